#include "devservice.h"

#include <cstdio>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>

#include "platform/crypto.h"
#include "routes.h"

namespace qs::dev {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

Recorded to_recorded(const http::request<http::string_body>& request, uint64_t connection) {
    Recorded rec;
    rec.method = std::string(request.method_string());
    rec.target = std::string(request.target());
    // Splits at the first question mark: "/a?b=1" gives the path "/a" and the query "b=1". Without
    // one, substr up to npos keeps the whole target as the path.
    std::size_t question = rec.target.find('?');
    rec.path = rec.target.substr(0, question);
    rec.query = question == std::string::npos ? std::string{} : rec.target.substr(question + 1);
    for (const auto& field : request)
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    rec.body = request.body();
    rec.connection = connection;
    return rec;
}

// The status line and headers of a reply, with the content-length of its whole body.
std::string head_of(const Reply& reply, bool keep_alive) {
    http::response<http::empty_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(reply.status));
    // insert keeps earlier fields of the same name, so a reply can carry a header more than once.
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    // A reply that brings its own framing header keeps it, even when that disagrees with the body.
    bool framed =
        find_header(reply.headers, "content-length") || find_header(reply.headers, "transfer-encoding");
    bool bodyless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    // Padding is counted although pad() sends it later: a body of 10 bytes with 100 of padding
    // declares 110. A cut is not subtracted, which is how the client can tell that bytes are
    // missing.
    if (!framed && !bodyless) res.content_length(reply.body.size() + reply.padding);
    res.keep_alive(keep_alive);
    std::ostringstream out;
    out << res.base();
    return out.str();
}

// The service's answers carry "meta" with a "correlationId", and the same id in
// the "x-correlation-id" header; the model's routes write only "data" or "error".
void add_correlation(Reply& reply, uint64_t number) {
    const auto type = find_header(reply.headers, "content-type");
    if (!type || !type->starts_with("application/json")) return;
    // With exceptions off, text that is not JSON parses to a discarded value; is_object() is false
    // for it and the reply stays as it was.
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    if (!body.is_object() || body.contains("meta") || (!body.contains("data") && !body.contains("error"))) return;
    const std::string id = "dev-" + std::to_string(number);
    body["meta"] = {{"correlationId", id}};
    reply.body = body.dump();
    reply.headers.emplace_back("x-correlation-id", id);
}

// A throwing handler answers 500 instead of ending the service's thread.
std::optional<Reply> guarded(const std::function<std::optional<Reply>()>& answer) {
    try {
        return answer();
    } catch (const std::exception& e) {
        return Reply::error(500, "INTERNAL_ERROR", e.what());
    } catch (...) {
        return Reply::error(500, "INTERNAL_ERROR", "handler failed");
    }
}

}  // namespace

// What exists only while the service listens. stop() destroys it and listen() builds a new one, so
// connection numbers start at 1 again after a restart, while requests and scripts live on in
// DevService.
struct DevService::Impl {
    class HttpSession;
    class WsSession;

    explicit Impl(DevService& owner) : service(owner) {}

    void accept();

    DevService& service;
    asio::io_context ioc;  // first member: outlives every socket below
    tcp::acceptor acceptor{ioc};
    // Weak pointers, because a session is kept alive by the handlers of its pending operations and
    // not by this map.
    std::map<uint64_t, std::weak_ptr<WsSession>> sockets;  // service thread only
    uint64_t next_connection = 1;                          // service thread only
    std::thread thread;
};

// One WebSocket connection. Each pending operation holds a shared pointer to the session, which
// therefore lives until the last of them ends. The stream allows one write at a time, so writing_
// marks the one under way and outbox_ holds it and those that wait.
class DevService::Impl::WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(Impl& impl, tcp::socket socket, Recorded handshake)
        : impl_(impl), ws_(std::move(socket)), handshake_(std::move(handshake)) {}

    void run(http::request<http::string_body> request) {
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            // The socket is registered only once the handshake has succeeded. A waiter woken by
            // open_socket may push at once: its posted send runs after this handler, when the map
            // entry below is in place.
            self->id_ = self->impl_.service.open_socket(self->handshake_);
            self->impl_.sockets[self->id_] = self;
            self->read();
        });
    }

    // Service thread only. Text that comes after close() was asked for is dropped.
    void send(std::string text) {
        if (closing_ || closed_) return;
        outbox_.push_back(std::move(text));
        if (!writing_) write_next();
    }

    void close() {
        if (closing_ || closed_) return;
        closing_ = true;
        // A close counts as a write: it waits for the queued messages.
        if (!writing_) send_close();
    }

private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // Any read error ends the session, including the one that follows a normal close by
            // either side.
            if (ec) return self->finish();
            self->impl_.service.update_socket(
                self->id_, [text = beast::buffers_to_string(self->buffer_.data())](SocketInfo& s) {
                    s.received.push_back(text);
                });
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }

    void write_next() {
        writing_ = true;
        ws_.text(true);
        // The buffer points into the front element, which must stay in place until the handler
        // pops it; adding to the back of a deque does not move it.
        ws_.async_write(asio::buffer(outbox_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->writing_ = false;
                            self->outbox_.pop_front();
                            if (ec) return;
                            if (!self->outbox_.empty()) {
                                // Queued messages are drained first, and a close requested
                                // meanwhile is sent only when none is left.
                                self->write_next();
                            } else if (self->closing_) {
                                self->send_close();
                            }
                        });
    }

    void send_close() {
        // The handler does nothing but keep the session alive. The pending read then ends with an
        // error, and finish() does the bookkeeping.
        ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
    }

    // Takes the session out of the map so that later pushes no longer find it, but keeps its
    // SocketInfo, marked as not open, for tests to inspect.
    void finish() {
        if (closed_) return;
        closed_ = true;
        impl_.sockets.erase(id_);
        impl_.service.update_socket(id_, [](SocketInfo& s) { s.open = false; });
    }

    Impl& impl_;
    websocket::stream<tcp::socket> ws_;
    Recorded handshake_;
    uint64_t id_ = 0;
    beast::flat_buffer buffer_;
    std::deque<std::string> outbox_;
    bool writing_ = false;
    bool closing_ = false;
    bool closed_ = false;
};

// One HTTP connection, handling one request at a time: read_request, on_request, deliver, then
// read_request again if the connection is kept. The reply and its bytes are members because the
// asynchronous writes refer to them after the functions return. When a handler returns without
// starting another operation, the last shared pointer goes and the session ends.
class DevService::Impl::HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Impl& impl, tcp::socket socket, uint64_t connection)
        : impl_(impl), socket_(std::move(socket)), timer_(impl.ioc), connection_(connection) {}

    void start() { read_request(); }

private:
    void read_request() {
        // A parser serves a single message, so each request gets a new one. buffer_ is kept, since
        // it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // uploads are large
        parser_->header_limit(64 * 1024);
        http::async_read(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
    }

    void on_request(beast::error_code ec) {
        if (ec) return close();
        http::request<http::string_body> request = parser_->release();
        Recorded rec = to_recorded(request, connection_);
        // For these bodies record() stores the digest and size in place of the bytes; resolve()
        // below still gets the full body.
        if (is_content_body(rec)) {
            rec.body_sha256 = platform::sha256_hex(rec.body);
            rec.body_size = rec.body.size();
        }
        // Recorded before it is answered, so wait_for_request can return while the reply is still
        // delayed or stalled, and a handler finds its own request in requests().
        impl_.service.record(rec);
        std::optional<Reply> reply = impl_.service.resolve(rec);
        // The upgrade goes ahead when nothing answered or the answer is 101. Any other status,
        // such as 401, is sent as a plain HTTP reply and so refuses the handshake.
        if (websocket::is_upgrade(request) && rec.path == realtime_path && (!reply || reply->status == 101)) {
            std::make_shared<WsSession>(impl_, std::move(socket_), std::move(rec))->run(std::move(request));
            return;
        }
        // resolve() adds the correlation id only to replies of the model's router, so this
        // fallback needs its own.
        if (!reply) {
            reply = not_found();
            impl_.service.with_correlation(rec, *reply);
        }
        reply_ = std::move(*reply);
        // A dropped, stalled or cut reply leaves the client without a complete answer, so no
        // further request can follow on this connection.
        keep_alive_ = request.keep_alive() && !reply_.drop && !reply_.stall && !reply_.cut_after;
        head_only_ = request.method() == http::verb::head;
        // A timer and not a sleep: the one service thread has to go on serving the other
        // connections.
        if (reply_.delay.count() > 0) {
            timer_.expires_after(reply_.delay);
            timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->deliver();
            });
        } else {
            deliver();
        }
    }

    void deliver() {
        if (reply_.drop) return close();
        if (reply_.stall) return hold();
        out_ = head_of(reply_, keep_alive_);
        // With a body of 100 bytes and a cut_after of 40, the head still declares 100 and 40 are
        // sent. A cut beyond the end sends the whole body, as substr clamps the count.
        if (!head_only_)
            out_ += std::string_view(reply_.body).substr(0, reply_.cut_after.value_or(reply_.body.size()));
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              // The cut is checked before the padding, so a cut reply never sends
                              // any. A HEAD request skips it too, although the head has counted
                              // it.
                              if (self->reply_.cut_after)
                                  return self->reply_.hold_after_cut ? self->hold() : self->close();
                              if (self->reply_.padding > 0 && !self->head_only_) return self->pad();
                              if (!self->keep_alive_) return self->close();
                              self->read_request();
                          });
    }

    // Sends the padding a piece at a time, each after the client took the last.
    void pad() {
        static const std::string spaces(64 * 1024, ' ');
        if (reply_.padding == 0) {
            if (!keep_alive_) return close();
            return read_request();
        }
        // Padding of 150000 bytes goes out as 65536, 65536 and 18928. The static string outlives
        // every write that refers to it.
        const std::size_t n = std::min(reply_.padding, spaces.size());
        asio::async_write(socket_, asio::buffer(spaces.data(), n),
                          [self = shared_from_this(), n](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->reply_.padding -= n;
                              // Counted once the write has completed, so a piece still waiting on
                              // a slow client is not included.
                              self->impl_.service.padding_sent_ += n;
                              self->pad();
                          });
    }

    // Keeps the connection open, sending nothing, until the client goes away.
    void hold() {
        // What the client sends is read and thrown away; the read is there to notice when it
        // disconnects.
        socket_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->hold();
                                });
    }

    void close() {
        beast::error_code ignored;
        // Errors are ignored because the client may have gone already, in which case shutdown
        // fails.
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    Impl& impl_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    uint64_t connection_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Reply reply_;
    bool keep_alive_ = true;
    bool head_only_ = false;
    std::string out_;
    std::array<char, 4096> scratch_{};
};

// Programs that tests start must not inherit the service's sockets: a child
// still running after its test would hold the port the next test listens on.
static void keep_from_children(int fd) {
    // Adds to the flags already set. If they cannot be read, the descriptor is left as it is.
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Accepts one connection and then queues itself again. An aborted accept ends the chain; after any
// other error it goes on, so one failed connection does not stop the service from listening.
void DevService::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            keep_from_children(socket.native_handle());
            std::make_shared<HttpSession>(*this, std::move(socket), next_connection++)->start();
        }
        accept();
    });
}

DevService::DevService() = default;

DevService::~DevService() { stop(); }

std::expected<std::unique_ptr<DevService>, std::string> DevService::start(uint16_t port, Model model) {
    std::unique_ptr<DevService> service(new DevService());
    // The model and its routes are in place before listen() starts the thread that uses them, so
    // no lock is taken here.
    service->model_ = std::move(model);
    add_model_routes(service->router_);
    if (auto listening = service->listen(port); !listening) return std::unexpected(listening.error());
    return service;
}

// Succeeds without doing anything when already listening. The new Impl is stored only after every
// step has worked, so a failure leaves the service stopped and able to try again.
std::expected<void, std::string> DevService::listen(uint16_t port) {
    std::lock_guard guard(impl_mutex_);
    if (impl_) return {};
    auto impl = std::make_unique<Impl>(*this);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    beast::error_code ec;
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) keep_from_children(impl->acceptor.native_handle());
    // Lets a restart bind the port while old connections on it are still in TIME_WAIT.
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    // Read back from the socket, because port 0 asks the system to choose one; listen_again() then
    // reuses the chosen port.
    port_ = impl->acceptor.local_endpoint().port();

    // Must come before run(), which returns at once when the io_context has no work.
    impl->accept();
    impl->thread = std::thread([raw = impl.get()] {
        for (;;) {
            try {
                // After an exception run() can be called again without a restart and goes on with
                // the remaining handlers.
                raw->ioc.run();
                return;
            } catch (...) {
                // A failing handler must not take the whole service down.
            }
        }
    });
    impl_ = std::move(impl);
    return {};
}

std::expected<void, std::string> DevService::listen_again() { return listen(port_); }

// Can be called repeatedly; calls after the first find no Impl and return. Model, scripts and
// recorded requests are kept for listen_again().
void DevService::stop() {
    std::unique_ptr<Impl> impl;
    {
        std::lock_guard lock(impl_mutex_);
        // Moved out so that the join below happens without impl_mutex_. A handler on the service
        // thread that calls push() needs that mutex, and holding it here would leave both waiting
        // forever.
        impl = std::move(impl_);
    }
    if (!impl) return;
    impl->ioc.stop();
    if (impl->thread.joinable()) impl->thread.join();
    impl.reset();  // destroys the sessions, which closes their sockets
    {
        std::lock_guard lock(mutex_);
        // Sessions destroyed with the io_context never reach finish(), so their records are closed
        // here, and waiters are woken to see it.
        for (auto& socket : sockets_) socket.open = false;
    }
    changed_.notify_all();
}

bool DevService::listening() const {
    std::lock_guard lock(impl_mutex_);
    return impl_ != nullptr;
}

void DevService::with_correlation(const Recorded& request, Reply& reply) {
    // The number is used up even when add_correlation leaves the reply unchanged, so ids rise but
    // may have gaps.
    if (request.path.starts_with("/v1/studio/")) add_correlation(reply, ++answered_);
}

uint16_t DevService::port() const { return port_; }

std::string DevService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string DevService::url(std::string_view target) const { return base_url() + std::string(target); }

void DevService::add_script(std::string method, std::string path, bool prefix, Handler handler,
                            Repeat repeat) {
    std::lock_guard lock(mutex_);
    // Scripts for the same method, path and kind share one route and wait in its queue, to be used
    // in the order they were added.
    auto route = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) {
        return r.method == method && r.path == path && r.prefix == prefix;
    });
    if (route == routes_.end()) {
        routes_.push_back({std::move(method), std::move(path), prefix, {}});
        route = std::prev(routes_.end());
    }
    route->queue.push_back({std::move(handler), repeat});
}

void DevService::script(std::string method, std::string path, Reply reply, Repeat repeat) {
    add_script(
        std::move(method), std::move(path), false, [reply](const Recorded&) { return reply; }, repeat);
}

void DevService::script_prefix(std::string method, std::string prefix, Reply reply, Repeat repeat) {
    add_script(
        std::move(method), std::move(prefix), true, [reply](const Recorded&) { return reply; }, repeat);
}

void DevService::on(std::string method, std::string path, Handler handler, Repeat repeat) {
    add_script(std::move(method), std::move(path), false, std::move(handler), repeat);
}

void DevService::on_prefix(std::string method, std::string prefix, Handler handler, Repeat repeat) {
    add_script(std::move(method), std::move(prefix), true, std::move(handler), repeat);
}

void DevService::clear_scripts() {
    std::lock_guard lock(mutex_);
    routes_.clear();
}

void DevService::add_model_route(std::string method, std::string pattern, ModelHandler handler) {
    // The router is guarded by model_mutex_ because resolve() dispatches through it under that
    // lock.
    std::lock_guard lock(model_mutex_);
    router_.add(std::move(method), std::move(pattern), std::move(handler));
}

std::optional<Reply> DevService::resolve(const Recorded& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // Exact paths before prefixes, longer prefixes first, a named method before "*".
        auto score = [&](const Route& r) -> long {
            bool method_ok = r.method == request.method || r.method == "*";
            bool path_ok = r.prefix ? request.path.starts_with(r.path) : request.path == r.path;
            if (!method_ok || !path_ok) return -1;
            // A prefix of 5 characters scores 10, or 11 with a named method; one of 6 scores 12
            // even with "*". The length therefore decides first and the method only between
            // equals. Half of the maximum puts exact paths above any prefix and leaves room for
            // the added 1.
            long rank =
                r.prefix ? static_cast<long>(r.path.size()) * 2 : std::numeric_limits<long>::max() / 2;
            return rank + (r.method == "*" ? 0 : 1);
        };
        auto best = routes_.end();
        long best_score = -1;
        for (auto it = routes_.begin(); it != routes_.end(); ++it) {
            long s = score(*it);
            if (s > best_score) {
                best = it;
                best_score = s;
            }
        }
        if (best != routes_.end()) {
            // Copied out, so that the handler runs after mutex_ is released and may itself add
            // scripts or read the requests.
            handler = best->queue.front().handler;
            // A one-time entry is used up before its handler runs, and a route without entries is
            // removed, so front() always has one. A repeating entry stays in front and hides those
            // queued after it.
            if (best->queue.front().repeat == Repeat::once) {
                best->queue.erase(best->queue.begin());
                if (best->queue.empty()) routes_.erase(best);
            }
        }
    }
    if (handler) return guarded([&] { return std::optional<Reply>(handler(request)); });

    // Held through dispatch and save, so the file shows the state this request left. Scripted
    // answers have returned above and are never saved or given a correlation id.
    std::lock_guard lock(model_mutex_);
    std::optional<Reply> reply = guarded([&] { return router_.dispatch(model_, request); });
    if (reply) with_correlation(request, *reply);
    if (reply && !state_path_.empty() && request.method != "GET" && request.method != "HEAD") {
        // A failed save is only reported on standard error; the client still gets its reply.
        if (auto saved = save_state(model_, state_path_); !saved) {
            std::fprintf(stderr, "quillaron-devservice: %s\n", saved.error().c_str());
        }
    }
    return reply;
}

void DevService::keep_state_in(std::string path) {
    std::lock_guard lock(model_mutex_);
    state_path_ = std::move(path);
}

void DevService::record(const Recorded& request) {
    Recorded kept;
    // Large uploads would otherwise pile up in memory for as long as the requests are kept.
    if (request.body_sha256) {
        kept = Recorded{request.method, request.target,     request.path,        request.query, request.headers,
                        std::string(),  request.connection, request.body_sha256, request.body_size};
    } else {
        kept = request;
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(kept));
    }
    changed_.notify_all();
}

std::vector<Recorded> DevService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void DevService::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Waits until an item matches or the time runs out, and then gives none. Items already present
// count as well. The vector must be one that mutex_ guards, and pred runs with that mutex held.
template <class T>
std::optional<T> DevService::wait_first(const std::vector<T>& items,
                                        const std::function<bool(const T&)>& pred,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    changed_.wait_for(lock, timeout, [&] {
        auto it = std::find_if(items.begin(), items.end(), pred);
        // Copied while locked, since the vector may grow and move its items as soon as the lock is
        // released.
        if (it != items.end()) found = *it;
        return found.has_value();
    });
    return found;
}

std::optional<Recorded> DevService::wait_for_request(const std::function<bool(const Recorded&)>& pred,
                                                     std::chrono::milliseconds timeout) const {
    return wait_first(requests_, pred, timeout);
}

uint64_t DevService::open_socket(const Recorded& handshake) {
    uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = next_socket_++;
        // Records are never removed from this list, so a test can still read what a closed socket
        // received.
        sockets_.push_back({id, handshake, {}, true});
    }
    changed_.notify_all();
    return id;
}

// Runs the change under mutex_. An unknown id changes nothing, though waiters are still woken to
// check again.
void DevService::update_socket(uint64_t id, const std::function<void(SocketInfo&)>& change) {
    {
        std::lock_guard lock(mutex_);
        for (auto& socket : sockets_) {
            if (socket.id == id) change(socket);
        }
    }
    changed_.notify_all();
}

std::vector<SocketInfo> DevService::sockets() const {
    std::lock_guard lock(mutex_);
    return sockets_;
}

std::optional<SocketInfo> DevService::wait_for_socket(const std::function<bool(const SocketInfo&)>& pred,
                                                      std::chrono::milliseconds timeout) const {
    return wait_first(sockets_, pred, timeout);
}

// True means that the text was handed to the service thread, not that it arrived: the socket may
// close before the posted handler runs, which then drops it. The two locks are taken one after the
// other, never together.
bool DevService::push(uint64_t socket, std::string text) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sockets_.begin(), sockets_.end(),
                               [&](const SocketInfo& s) { return s.id == socket; });
        if (it == sockets_.end() || !it->open) return false;
    }
    std::lock_guard lock(impl_mutex_);
    if (!impl_) return false;
    // The raw pointer stays valid because the posted handler belongs to the io_context, itself a
    // member of that Impl.
    asio::post(impl_->ioc, [impl = impl_.get(), socket, text = std::move(text)]() mutable {
        auto it = impl->sockets.find(socket);
        if (it == impl->sockets.end()) return;
        if (auto session = it->second.lock()) session->send(std::move(text));
    });
    return true;
}

void DevService::push_all(std::string text) {
    std::lock_guard lock(impl_mutex_);
    if (!impl_) return;
    asio::post(impl_->ioc, [impl = impl_.get(), text = std::move(text)] {
        // Goes to the sockets open when this runs, not when push_all was called. send() copies the
        // text for each session and only starts a write, so the map does not change during the
        // loop.
        for (auto& [id, weak] : impl->sockets) {
            if (auto session = weak.lock()) session->send(text);
        }
    });
}

// Returns before the close has happened. The socket's record turns to not open only when the
// session's read has ended, so a caller that depends on it should use wait_for_socket.
void DevService::close_socket(uint64_t socket) {
    std::lock_guard lock(impl_mutex_);
    if (!impl_) return;
    asio::post(impl_->ioc, [impl = impl_.get(), socket] {
        auto it = impl->sockets.find(socket);
        if (it == impl->sockets.end()) return;
        if (auto session = it->second.lock()) session->close();
    });
}

}  // namespace qs::dev

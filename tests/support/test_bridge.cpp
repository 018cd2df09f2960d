/*
 * Accepts HTTP/1.1 connections on the loopback address and answers each request from the
 * application core. One listener thread accepts, and each connection gets its own thread, which
 * reads requests in turn, tries the test controls first and passes the rest through the studio
 * gate. Those threads share the application state, the fakes and the stop flag; the list of
 * connections has its own mutex. Stopping sets the flag, wakes the blocked threads and joins the
 * listener before the connections.
 */
#include "support/test_bridge.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "account.h"
#include "app_state.h"
#include "shell.h"

namespace qs::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Compares names without regard to case, as HTTP does, and gives the first match when a header is
// repeated.
std::optional<std::string> header_of(const std::vector<app::Header>& headers, std::string_view name) {
    for (const auto& header : headers) {
        if (beast::iequals(header.name, beast::string_view(name.data(), name.size()))) return header.value;
    }
    return std::nullopt;
}

// The account failure word, if it is one.
std::optional<account::AccountError> account_error(std::string_view text) {
    // Tries each enumerator from 0 up to `unexpected`, so that one has to stay the last: a word
    // added after it would not be found here.
    for (int at = 0; at <= static_cast<int>(account::AccountError::unexpected); ++at) {
        const auto error = static_cast<account::AccountError>(at);
        if (account::word(error) == text) return error;
    }
    return std::nullopt;
}

}  // namespace

std::optional<app::StudioReply> bridge_control(AppState& state, const BridgeFakes& fakes,
                                               const BridgeRequest& request) {
    // None sends the caller on to bridge_answer. A target under the prefix never gets there: an
    // unknown one, a wrong method or a control whose fake is absent ends in the 404 below.
    if (!request.target.starts_with(control_prefix)) return std::nullopt;
    // None means a malformed body, which differs from an empty list, a valid answer. One item that
    // is not a string refuses the whole list: ["/a", 3] gives none, not "/a" alone.
    const auto paths = [&]() -> std::optional<std::vector<std::string>> {
        const auto list = json::parse_strict(request.body);
        if (!list || !list->is_array()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& item : *list) {
            if (!item.is_string()) return std::nullopt;
            out.push_back(item.get<std::string>());
        }
        return out;
    };
    if (request.method == "POST" && request.target == std::string(control_prefix) + "drop" && fakes.drag) {
        const auto dropped = paths();
        if (!dropped) return shell::plain(400, "text/plain", "a JSON list of paths");
        fakes.drag->drop(*dropped);
        return shell::plain(204, "text/plain", {});
    }
    if (request.method == "POST" && request.target == std::string(control_prefix) + "choose" && fakes.pickers) {
        const auto chosen = paths();
        if (!chosen) return shell::plain(400, "text/plain", "a JSON list of paths");
        std::vector<std::filesystem::path> files(chosen->begin(), chosen->end());
        // False means that no open chooser took the answer, so it joins the back of the queue,
        // behind answers posted earlier.
        if (!fakes.pickers->answer(files)) {
            std::lock_guard lock(fakes.pickers->mutex);
            fakes.pickers->answers.push_back(std::move(files));
        }
        return shell::plain(204, "text/plain", {});
    }
    if (request.method == "GET" && request.target == std::string(control_prefix) + "opened" && fakes.shell) {
        // Made as an array from the start, so that no addresses gives [] and not null.
        json::Json opened = json::Json::array();
        std::lock_guard lock(fakes.shell->mutex);
        for (const auto& address : fakes.shell->externals) opened.push_back(address);
        return shell::plain(200, "application/json", json::dump(opened));
    }
    if (request.method == "POST" && request.target == std::string(control_prefix) + "account-error") {
        // The body is an account failure word; empty clears the last error.
        const auto error = account_error(request.body);
        // An empty body passes this check with no error set, and that is what clears the state
        // below; an unknown word is refused before the state is touched.
        if (!request.body.empty() && !error) return shell::plain(400, "text/plain", "not an account failure word");
        state.account.set_error(error);
        return shell::plain(204, "text/plain", {});
    }
    return shell::plain(404, "text/plain", {});
}

app::StudioReply bridge_answer(AppState& state, std::string_view own_origin, const BridgeRequest& request) {
    app::StudioRequest studio{.label = "main",
                              .method = request.method,
                              .uri = std::string(app::studio_origin) + request.target,
                              .headers = {},
                              .body = {}};
    auto origin = header_of(request.headers, "origin");
    if (origin == own_origin) origin.reset();
    for (const auto& header : request.headers) {
        if (beast::iequals(header.name, "origin") && !origin) continue;
        studio.headers.push_back(header);
    }
    const auto marker = header_of(request.headers, app::body_marker_header);
    const auto verdict = app::studio_gate(studio.label, studio.method, studio.uri, origin, marker);
    if (verdict != app::GateVerdict::pass) return app::gate_reply(verdict);
    // Without the marker the studio request keeps an empty body, whatever the client sent.
    if (app::has_marked_body(marker)) {
        const std::string_view target = request.target;
        // The cap goes by path alone: "/a?b=1" is looked up as "/a". Without a query, find gives
        // npos and substr keeps the whole target.
        const auto cap = app::body_cap(studio.method, target.substr(0, target.find('?')));
        // A body of exactly the limit passes whole. Beyond it the cap decides: either a refusal is
        // returned, or the request goes on with only the first cap.limit bytes.
        if (request.body.size() > cap.limit) {
            if (auto refused = app::beyond_cap(cap)) return *refused;
            studio.body = request.body.substr(0, cap.limit);
        } else {
            studio.body = request.body;
        }
    }
    return app::serve_studio(state, studio);
}

struct BridgeServer::Impl {
    Impl(AppState& s, BridgeFakes f) : state(s), fakes(f) {}

    void accept_loop() {
        while (!stopping.load()) {
            beast::error_code ec;
            tcp::socket socket(ioc);
            acceptor.accept(socket, ec);
            if (ec) {
                if (stopping.load()) return;
                continue;
            }
            std::lock_guard lock(mutex);
            // Looked at again under the lock, for a stop that began while accept was returning:
            // the new socket then closes with its scope and no thread is started for it.
            if (stopping.load()) return;
            // Ended threads are joined only here and in stop(), so the list shrinks when the next
            // connection arrives.
            reap_locked();
            auto connection = std::make_unique<Connection>();
            connection->socket = std::make_shared<tcp::socket>(std::move(socket));
            Connection* raw = connection.get();
            // The thread keeps a plain pointer to its Connection. It stays valid when the vector
            // grows, because the vector holds unique_ptrs, and the object is freed only after its
            // thread is joined.
            connection->thread = std::thread([this, raw] {
                serve(*raw->socket);
                raw->done = true;
            });
            connections.push_back(std::move(connection));
        }
    }

    void serve(tcp::socket& socket) {
        // Kept across requests, since a read may take in bytes of the next request; the parser is
        // made anew because it serves one message only.
        beast::flat_buffer buffer;
        while (!stopping.load()) {
            beast::error_code ec;
            http::request_parser<http::string_body> parser;
            // 2 GiB, far above Beast's default for requests, so that large bodies reach the caps
            // in bridge_answer instead of failing in the parser.
            parser.body_limit(std::uint64_t(1) << 31);
            http::read(socket, buffer, parser, ec);
            if (ec) return;
            const auto& received = parser.get();
            BridgeRequest request{.method = std::string(received.method_string()),
                                  .target = std::string(received.target()),
                                  .headers = {},
                                  .body = received.body()};
            for (const auto& field : received) {
                request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
            }
            auto control = bridge_control(state, fakes, request);
            const auto reply = control ? std::move(*control) : bridge_answer(state, origin, request);
            const bool keep_alive = received.keep_alive();
            http::response<http::string_body> response;
            response.version(11);
            response.result(static_cast<unsigned>(reply.status));
            // insert, not set, so that a header given twice in the reply, such as Set-Cookie, is
            // sent twice.
            for (const auto& [name, value] : reply.headers) response.insert(name, value);
            response.keep_alive(keep_alive);
            // A HEAD answer states the length the body would have, but only the header is written;
            // body bytes here would be read as the start of the next response.
            if (request.method == "HEAD") {
                response.content_length(reply.body.size());
                http::response_serializer<http::string_body> head(response);
                http::write_header(socket, head, ec);
            } else {
                response.body() = reply.body;
                response.prepare_payload();
                http::write(socket, response, ec);
            }
            if (ec || !keep_alive) return;
        }
    }

    struct Connection {
        std::shared_ptr<tcp::socket> socket;
        std::thread thread;
        // Set by the connection's own thread as its last step, so a join after it hardly waits.
        std::atomic<bool> done{false};
    };

    // Joins the threads of connections that have ended; under `mutex`.
    void reap_locked() {
        std::erase_if(connections, [](const std::unique_ptr<Connection>& connection) {
            if (!connection->done) return false;
            connection->thread.join();
            return true;
        });
    }

    // Held by reference and used by the connection threads, so the state must outlive the server;
    // the same goes for what the fakes point to.
    AppState& state;
    BridgeFakes fakes;
    // Never run, as all calls on the sockets block. It is declared before the acceptor and the
    // connections so that it is destroyed after them.
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    // Written once before the listener starts, then read by the threads without a lock.
    std::string origin;
    std::atomic<bool> stopping{false};
    std::thread listener;
    std::mutex mutex;  // connections
    std::vector<std::unique_ptr<Connection>> connections;
};

std::expected<std::unique_ptr<BridgeServer>, std::string> BridgeServer::start(AppState& state, std::uint16_t port,
                                                                              BridgeFakes fakes) {
    auto impl = std::make_unique<Impl>(state, fakes);
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    // Read back from the socket, as port 0 lets the system choose. This has to come before the
    // listener thread starts, which may serve a request at once.
    impl->origin = "http://127.0.0.1:" + std::to_string(impl->acceptor.local_endpoint().port());
    impl->listener = std::thread([raw = impl.get()] { raw->accept_loop(); });
    return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() {
    stop();
}

std::uint16_t BridgeServer::port() const {
    return static_cast<std::uint16_t>(std::stoi(impl_->origin.substr(impl_->origin.rfind(':') + 1)));
}

std::string BridgeServer::origin() const {
    return impl_->origin;
}

void BridgeServer::stop() {
    // Only the first call does the work; the destructor after an explicit stop() finds the flag
    // set and returns.
    if (impl_->stopping.exchange(true)) return;
    // Shutting the sockets down wakes the threads blocked in accept and read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    // With the listener gone no connection can be added, so the list taken below is complete.
    if (impl_->listener.joinable()) impl_->listener.join();
    std::vector<std::unique_ptr<Impl::Connection>> connections;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& connection : impl_->connections) ::shutdown(connection->socket->native_handle(), SHUT_RDWR);
        connections.swap(impl_->connections);
    }
    // Joined outside the lock. A thread in the middle of a request first finishes its answer, so
    // this can take as long as that request does.
    for (auto& connection : connections) connection->thread.join();
}

}  // namespace qs::test

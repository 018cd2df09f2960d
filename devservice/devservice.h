#pragma once
// Loopback fake of the online service: HTTP and the realtime WebSocket on one port.
// Tests run it in-process on port 0, script answers per route and read back every
// request; the executable serves the demo studio for a development run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model.h"
#include "reply.h"
#include "router.h"

namespace qs::dev {

inline constexpr std::string_view realtime_path = "/v1/studio/realtime";

// How often a scripted route answers: once (then the next entry of its queue, or the
// model), or for every request from then on.
enum class Repeat { once, always };

using Handler = std::function<Reply(const Recorded&)>;

// One WebSocket client of the realtime channel.
struct SocketInfo {
    uint64_t id = 0;
    Recorded handshake;
    std::vector<std::string> received;  // text messages the client sent, in order
    bool open = true;
};

class DevService {
public:
    // Listens on 127.0.0.1 at `port` (0: any free port) and serves `model`.
    static std::expected<std::unique_ptr<DevService>, std::string> start(uint16_t port = 0,
                                                                         Model model = demo_model());
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Stops listening, closes every connection and joins the service's thread;
    // idempotent. The studio, the scripts and the recorded requests stay, so
    // listen_again() can bring the same service back, as a network that comes back.
    void stop();
    // Listens again on the port it had; nothing happens while it still listens.
    std::expected<void, std::string> listen_again();
    bool listening() const;

    // Bytes of `Reply::padding` sent so far, over all answers.
    std::uint64_t padding_sent() const { return padding_sent_.load(); }

    uint16_t port() const;
    std::string base_url() const;                    // "http://127.0.0.1:<port>"
    std::string url(std::string_view target) const;  // base_url() + target

    // Scripted answers, matched by method ("*": any) and path (query ignored). Exact
    // paths win over prefixes, longer prefixes over shorter. Each route keeps a queue:
    // `once` entries are used up in order, an `always` entry stays at the head.
    void script(std::string method, std::string path, Reply reply, Repeat repeat = Repeat::once);
    void script_prefix(std::string method, std::string prefix, Reply reply, Repeat repeat = Repeat::once);
    // Computed answers; the handler runs on the service's thread and may call back
    // into this object (requests(), push() ...).
    void on(std::string method, std::string path, Handler handler, Repeat repeat = Repeat::always);
    void on_prefix(std::string method, std::string prefix, Handler handler, Repeat repeat = Repeat::always);
    void clear_scripts();

    // Keeps the model in the state file at `path` (see save_state) after every
    // request to it that is not a GET or HEAD; a failure to write is reported
    // on standard error and the service goes on.
    void keep_state_in(std::string path);

    // Routes of the in-memory model (see routes.h); later additions win over earlier.
    void add_model_route(std::string method, std::string pattern, ModelHandler handler);
    template <class F>
    auto with_model(F&& f) {
        std::lock_guard lock(model_mutex_);
        return std::forward<F>(f)(model_);
    }

    std::vector<Recorded> requests() const;
    void clear_requests();
    // The first recorded request (past or arriving within `timeout`) that satisfies `pred`.
    std::optional<Recorded> wait_for_request(const std::function<bool(const Recorded&)>& pred,
                                             std::chrono::milliseconds timeout) const;

    // Realtime channel. An upgrade on realtime_path is accepted unless a scripted route
    // or a model route answers it with a status other than 101.
    std::vector<SocketInfo> sockets() const;
    std::optional<SocketInfo> wait_for_socket(const std::function<bool(const SocketInfo&)>& pred,
                                              std::chrono::milliseconds timeout) const;
    bool push(uint64_t socket, std::string text);  // false when the socket is not open
    void push_all(std::string text);
    void close_socket(uint64_t socket);

    struct Impl;  // the networking side (devservice.cpp)

private:
    DevService();
    std::expected<void, std::string> listen(uint16_t port);

    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        struct Entry {
            Handler handler;
            Repeat repeat;
        };
        std::vector<Entry> queue;
    };

    void add_script(std::string method, std::string path, bool prefix, Handler handler, Repeat repeat);
    // The answer for a request: scripts, then the model; nullopt when neither knows it.
    std::optional<Reply> resolve(const Recorded& request);
    void record(const Recorded& request);
    // Gives a JSON answer of the model (or the service's own 404) to a studio
    // path its correlation id.
    void with_correlation(const Recorded& request, Reply& reply);
    uint64_t open_socket(const Recorded& handshake);
    void update_socket(uint64_t id, const std::function<void(SocketInfo&)>& change);
    template <class T>
    std::optional<T> wait_first(const std::vector<T>& items, const std::function<bool(const T&)>& pred,
                                std::chrono::milliseconds timeout) const;

    std::atomic<std::uint64_t> padding_sent_{0};
    mutable std::mutex mutex_;  // requests, scripts, sockets
    mutable std::condition_variable changed_;
    std::vector<Recorded> requests_;
    std::vector<Route> routes_;
    std::vector<SocketInfo> sockets_;
    uint64_t next_socket_ = 1;

    std::mutex model_mutex_;  // never held together with mutex_
    Model model_;
    std::string state_path_;  // under model_mutex_; empty: none
    Router router_;
    std::atomic<uint64_t> answered_ = 0;  // numbers the correlation ids

    uint16_t port_ = 0;
    mutable std::mutex impl_mutex_;  // guards impl_ itself; stop() takes it out
    std::unique_ptr<Impl> impl_;
};

}  // namespace qs::dev

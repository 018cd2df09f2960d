// The test bridge: the studio scheme of the main window served over plain
// HTTP on 127.0.0.1, so that browser tests can drive the pages and the studio
// application against the real core. Test tooling, never part of the program.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"

namespace qs {
struct AppState;
}

namespace qs::test {

// One request as it reached the bridge.
struct BridgeRequest {
    std::string method;
    std::string target;  // path and query
    std::vector<app::Header> headers;
    std::string body;
};

// The answer of the studio scheme to a request of the main window: the URI
// is "studio://localhost" + the target; an Origin equal to `own_origin` is
// dropped, any other is passed on; every request goes through the scheme's
// gate, and the body is read only when the request guard marked one.
app::StudioReply bridge_answer(AppState& state, std::string_view own_origin, const BridgeRequest& request);

class BridgeServer {
public:
    // Listens on 127.0.0.1 at `port` (0: any free one).
    static std::expected<std::unique_ptr<BridgeServer>, std::string> start(AppState& state, std::uint16_t port);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // Closes the listener and every connection, and waits for their threads.
    void stop();

    struct Impl;

private:
    explicit BridgeServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qs::test

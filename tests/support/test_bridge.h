// The test bridge: the studio scheme of the main window served over plain
// HTTP on 127.0.0.1, so that browser tests can drive the pages and the studio
// application against the real core. Test tooling, never part of the program.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "support/fake_shell.h"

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

// The stand-ins of the bridge's choosers, drop record and windows, when it has them.
struct BridgeFakes {
    FakePickers* pickers = nullptr;
    FakeDragRecord* drag = nullptr;
    FakeShell* shell = nullptr;
};

// Test controls under "/__test/", never part of the scheme:
//   POST "/__test/account-error" with an account failure word as the body
//   sets the account's last error (an empty body clears it): 204.
//   POST "/__test/drop" with a JSON list of paths: a drop of those files on
//   the main window (an empty list: a drop without files): 204.
//   POST "/__test/choose" with a JSON list of paths: the answer of the oldest
//   open chooser, or of the next one (an empty list cancels): 204.
//   GET "/__test/opened": the addresses the program opened in the browser so
//   far, oldest first, as a JSON list: 200.
// None for any other target.
inline constexpr std::string_view control_prefix = "/__test/";
std::optional<app::StudioReply> bridge_control(AppState& state, const BridgeFakes& fakes,
                                               const BridgeRequest& request);

class BridgeServer {
public:
    // Listens on 127.0.0.1 at `port` (0: any free one).
    static std::expected<std::unique_ptr<BridgeServer>, std::string> start(AppState& state, std::uint16_t port,
                                                                           BridgeFakes fakes = {});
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

// `quillaron-test-bridge --port N [--fixture studio.json [--signed-out]]`: the core as the
// program runs it (local state in the user's data folder, the Secret Service
// keyring, the compiled-in service, the sync loop) with recording stand-ins
// for the windows, serving the main window's "studio" scheme over HTTP on
// 127.0.0.1 until SIGINT or SIGTERM. Test tooling for browser tests; never
// shipped.
//
// With --fixture it runs signed in, in a home of its own: it starts again
// inside a private session bus with its own keyring, serves the fixture's
// studio from a development service on the compiled-in port (with a device
// whose credential it stores in the keyring and an account row for the
// fixture's studios) with a sync loop that comes round every two seconds,
// and takes orders on standard input, one a line, until
// its end:
// "close" stops the service from listening (it answers "closed"), "open"
// lets it listen again ("listening again"), "synced" waits until the sync
// loop has ended a pass and none runs ("synced", or "not synced" after a
// minute), "answer METHOD PATH STATUS JSON" has the service give that
// answer to every such request ("scripted") until "clear" ("cleared"). It prints
// "quillaron-test-bridge service on <base>" before its listening line.
//
// With --signed-out as well, it starts the same way but stores neither the
// credential nor the account, so the main window's start is the welcome page;
// the order "sign in" then stores both, as a finished browser sign-in would
// ("signed in").
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account.h"
#include "app_state.h"
#include "build_config.h"
#include "command_line.h"
#include "devservice.h"
#include "platform/clock.h"
#include "platform/keyring.h"
#include "platform/main_thread.h"
#include "platform/worker_pool.h"
#include "store.h"
#include "support/fake_shell.h"
#include "support/private_keyring.h"
#include "support/sync_app.h"
#include "support/test_bridge.h"
#include "sync_loop.h"

namespace {

constexpr const char* credential = "test-bridge-credential";
constexpr const char* device_id = "dev-test-bridge";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "quillaron-test-bridge: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// Stores this bridge's device credential in the keyring and an account for
// `studios` (the fixture's memberships) in the catalog of the user's data folder.
void store_sign_in(qs::store::Store& store, const qs::json::Json& studios) {
    if (auto written = qs::platform::SecretServiceKeyring().write(qs::build::app_id, qs::account::keyring_account,
                                                                    credential);
        !written) {
        fail("cannot store the device credential");
    }
    const auto account = qs::account::account_from_json(qs::json::Json{{"email", "owner@example.test"},
                                                                        {"displayName", "Owner"},
                                                                        {"deviceId", device_id},
                                                                        {"deviceExpiresAt", "2099-12-31T00:00:00.000Z"},
                                                                        {"studios", studios}});
    if (!account) fail("the fixture's memberships do not make an account");
    if (!qs::account::write_account(store, *account)) fail("cannot write the account");
}

// The fixture's studio on the compiled-in port, with this bridge's device
// known to it; signed in, also its credential in the keyring and the account
// in the catalog. `studios` receives the fixture's memberships.
std::unique_ptr<qs::dev::DevService> fixture_service(const std::string& fixture, bool signed_in,
                                                     qs::json::Json& studios) {
    auto model = qs::dev::load_model(fixture);
    if (!model) fail(model.error());
    model->devices.push_back({{"credential", credential}, {"deviceId", device_id}, {"revoked", false}});
    studios = model->memberships;
    auto service = qs::dev::DevService::start(static_cast<std::uint16_t>(qs::build::dev_port), std::move(*model));
    if (!service) fail(service.error());
    if (signed_in) {
        const auto data_dir = qs::app::default_data_dir();
        std::filesystem::create_directories(data_dir);
        auto store = qs::store::Store::open(data_dir / "catalog.sqlite");
        if (!store) fail(store.error());
        store_sign_in(*store, studios);
    }
    return std::move(*service);
}

}  // namespace

int main(int argc, char** argv) {
    std::string fixture;
    // --signed-out is this program's own; the rest is the loopback programs' command line.
    std::vector<char*> args(argv, argv + argc);
    const bool signed_out = std::erase_if(args, [](const char* arg) { return std::string_view(arg) == "--signed-out"; }) > 0;
    const auto port = qs::dev::port_option(static_cast<int>(args.size()), args.data(), "quillaron-test-bridge", &fixture);
    if (!port) return 2;
    if (signed_out && fixture.empty()) {
        std::fprintf(stderr, "quillaron-test-bridge: --signed-out needs --fixture\n");
        return 2;
    }
    if (!fixture.empty()) qs::test::enter_private_keyring();
    // Blocked before any thread starts, so only sigwait below sees them.
    const sigset_t stop_signals = qs::dev::block_stop_signals();

    std::unique_ptr<qs::dev::DevService> service;
    qs::json::Json studios;
    if (!fixture.empty()) {
        service = fixture_service(fixture, !signed_out, studios);
        std::printf("quillaron-test-bridge service on %s\n", service->base_url().c_str());
    }

    qs::test::FakeShell shell;
    // Choosers and drops are driven through the bridge's test controls.
    qs::test::FakePickers pickers;
    qs::test::FakeDragRecord drag;
    qs::platform::LoopMainThread main_thread;
    qs::platform::WorkerPool workers;
    qs::platform::SystemClock clock;
    auto state = qs::app::open_local_state(qs::app::default_data_dir(), qs::build::studio_url,
                                           qs::app::Edges{&shell, &main_thread, &workers, &clock, &pickers, &drag});
    if (!state) fail(state.error());
    qs::test::RecordingHost sync_host;
    // Signed in, the sync loop comes round every two seconds, so that browser
    // tests see a change reach the service without waiting minutes.
    qs::sync::Timings timings;
    if (service) {
        using namespace std::chrono_literals;
        timings.loop = {.focused = 2s, .unfocused = 2s, .backoff_step = 1s, .longest = 2s};
    }
    auto sync = qs::sync::start_sync(**state, sync_host, timings);
    // The background tasks of the other subsystems start here, as the program starts them.

    auto server = qs::test::BridgeServer::start(**state, *port, {&pickers, &drag, &shell});
    if (!server) fail(server.error());
    std::printf("quillaron-test-bridge listening on %s\n", (*server)->origin().c_str());
    std::fflush(stdout);

    // Orders on standard input; its end ends the bridge, so a test that dies
    // leaves nothing running behind it.
    if (service) std::thread([&service, &sync_host, &studios, &state] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "close") {
                service->stop();
                std::printf("closed\n");
            } else if (line == "open") {
                if (auto again = service->listen_again(); !again) {
                    std::fprintf(stderr, "quillaron-test-bridge: %s\n", again.error().c_str());
                } else {
                    std::printf("listening again\n");
                }
            } else if (line == "synced") {
                // The host hears of each pass twice, at its start and at its end.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                bool done = false;
                while (!(done = sync_host.changes() >= 2 && sync_host.changes() % 2 == 0) &&
                       std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                std::printf(done ? "synced\n" : "not synced\n");
            } else if (line.starts_with("answer ")) {
                std::istringstream words(line.substr(7));
                std::string method, path;
                int status = 0;
                words >> method >> path >> status;
                std::string body;
                std::getline(words >> std::ws, body);
                auto value = nlohmann::json::parse(body, nullptr, false);
                if (value.is_discarded() || status < 100) {
                    std::printf("not scripted\n");
                } else {
                    service->script(method, path, qs::dev::Reply::json(status, value), qs::dev::Repeat::always);
                    std::printf("scripted\n");
                }
            } else if (line == "sign in") {
                store_sign_in((*state)->store, studios);
                std::printf("signed in\n");
            } else if (line == "clear") {
                service->clear_scripts();
                std::printf("cleared\n");
            } else if (line == "quit") {
                break;
            }
            std::fflush(stdout);
        }
        kill(getpid(), SIGTERM);
    }).detach();

    int received = 0;
    sigwait(&stop_signals, &received);
    (*server)->stop();
    // The background tasks end with the process, as the program's do.
    std::fflush(stdout);
    std::_Exit(0);
}

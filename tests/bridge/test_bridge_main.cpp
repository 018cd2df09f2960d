// `quillaron-test-bridge --port N [--fixture studio.json]`: the core as the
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
// fixture's studios), and takes orders on standard input, one a line, until
// its end:
// "close" stops the service from listening (it answers "closed"), "open"
// lets it listen again ("listening again"), "synced" waits until the sync
// loop has ended a pass and none runs ("synced", or "not synced" after a
// minute), "answer METHOD PATH STATUS JSON" has the service give that
// answer to every such request ("scripted") until "clear" ("cleared"). It prints
// "quillaron-test-bridge service on <base>" before its listening line.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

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

// The fixture's studio on the compiled-in port, with this bridge's device
// known to it, its credential in the keyring and the account in the catalog.
std::unique_ptr<qs::dev::DevService> signed_in_service(const std::string& fixture) {
    auto model = qs::dev::load_model(fixture);
    if (!model) fail(model.error());
    model->devices.push_back({{"credential", credential}, {"deviceId", device_id}, {"revoked", false}});
    const auto studios = model->memberships;
    auto service = qs::dev::DevService::start(static_cast<std::uint16_t>(qs::build::dev_port), std::move(*model));
    if (!service) fail(service.error());

    if (auto written = qs::platform::SecretServiceKeyring().write(qs::build::app_id, qs::account::keyring_account,
                                                                    credential);
        !written) {
        fail("cannot store the device credential");
    }
    const auto data_dir = qs::app::default_data_dir();
    std::filesystem::create_directories(data_dir);
    auto store = qs::store::Store::open(data_dir / "catalog.sqlite");
    if (!store) fail(store.error());
    const auto account = qs::account::account_from_json(qs::json::Json{{"email", "owner@example.test"},
                                                                        {"displayName", "Owner"},
                                                                        {"deviceId", device_id},
                                                                        {"deviceExpiresAt", "2099-12-31T00:00:00.000Z"},
                                                                        {"studios", studios}});
    if (!account) fail("the fixture's memberships do not make an account");
    if (!qs::account::write_account(*store, *account)) fail("cannot write the account");
    return std::move(*service);
}

}  // namespace

int main(int argc, char** argv) {
    std::string fixture;
    const auto port = qs::dev::port_option(argc, argv, "quillaron-test-bridge", &fixture);
    if (!port) return 2;
    if (!fixture.empty()) qs::test::enter_private_keyring();
    // Blocked before any thread starts, so only sigwait below sees them.
    const sigset_t stop_signals = qs::dev::block_stop_signals();

    std::unique_ptr<qs::dev::DevService> service;
    if (!fixture.empty()) {
        service = signed_in_service(fixture);
        std::printf("quillaron-test-bridge service on %s\n", service->base_url().c_str());
    }

    qs::test::FakeShell shell;
    qs::platform::LoopMainThread main_thread;
    qs::platform::WorkerPool workers;
    qs::platform::SystemClock clock;
    auto state = qs::app::open_local_state(qs::app::default_data_dir(), qs::build::studio_url,
                                           qs::app::Edges{&shell, &main_thread, &workers, &clock});
    if (!state) fail(state.error());
    qs::test::RecordingHost sync_host;
    auto sync = qs::sync::start_sync(**state, sync_host);
    // The background tasks of the other subsystems start here, as the program starts them.

    auto server = qs::test::BridgeServer::start(**state, *port);
    if (!server) fail(server.error());
    std::printf("quillaron-test-bridge listening on %s\n", (*server)->origin().c_str());
    std::fflush(stdout);

    // Orders on standard input; its end ends the bridge, so a test that dies
    // leaves nothing running behind it.
    if (service) std::thread([&service, &sync_host] {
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

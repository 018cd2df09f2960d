// `quillaron-test-bridge --port N`: the core as the program runs it (local
// state in the user's data folder, the Secret Service keyring, the compiled-in
// service, the sync loop) with recording stand-ins for the windows, serving
// the main window's "studio" scheme over HTTP on 127.0.0.1 until SIGINT or
// SIGTERM. Test tooling for browser tests; never shipped.
#include <cstdio>
#include <cstdlib>

#include "app_state.h"
#include "build_config.h"
#include "command_line.h"
#include "platform/clock.h"
#include "platform/main_thread.h"
#include "platform/worker_pool.h"
#include "support/fake_shell.h"
#include "support/sync_app.h"
#include "support/test_bridge.h"
#include "sync_loop.h"

int main(int argc, char** argv) {
    const auto port = qs::dev::port_option(argc, argv, "quillaron-test-bridge");
    if (!port) return 2;
    // Blocked before any thread starts, so only sigwait below sees them.
    const sigset_t stop_signals = qs::dev::block_stop_signals();

    qs::test::FakeShell shell;
    // Choosers and drops are driven through the bridge's test controls.
    qs::test::FakePickers pickers;
    qs::test::FakeDragRecord drag;
    qs::platform::LoopMainThread main_thread;
    qs::platform::WorkerPool workers;
    qs::platform::SystemClock clock;
    auto state = qs::app::open_local_state(qs::app::default_data_dir(), qs::build::studio_url,
                                           qs::app::Edges{&shell, &main_thread, &workers, &clock, &pickers, &drag});
    if (!state) {
        std::fprintf(stderr, "quillaron-test-bridge: %s\n", state.error().c_str());
        return 1;
    }
    qs::test::RecordingHost sync_host;
    auto sync = qs::sync::start_sync(**state, sync_host);
    // The background tasks of the other subsystems start here, as the program starts them.

    auto server = qs::test::BridgeServer::start(**state, *port, {&pickers, &drag});
    if (!server) {
        std::fprintf(stderr, "quillaron-test-bridge: %s\n", server.error().c_str());
        return 1;
    }
    std::printf("quillaron-test-bridge listening on %s\n", (*server)->origin().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    (*server)->stop();
    // The background tasks end with the process, as the program's do.
    std::fflush(stdout);
    std::_Exit(0);
}

// The development service as a program: `quillaron-devservice --port N` serves the
// demo studio on 127.0.0.1 until SIGINT or SIGTERM.
#include <cstdio>

#include "command_line.h"
#include "devservice.h"

int main(int argc, char** argv) {
    const auto port = qs::dev::port_option(argc, argv, "quillaron-devservice");
    if (!port) return 2;

    // Blocked before the service's thread starts, so only sigwait below sees them.
    const sigset_t stop_signals = qs::dev::block_stop_signals();

    auto service = qs::dev::DevService::start(*port);
    if (!service) {
        std::fprintf(stderr, "quillaron-devservice: %s\n", service.error().c_str());
        return 1;
    }
    std::printf("quillaron-devservice listening on %s\n", (*service)->base_url().c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    (*service)->stop();
    return 0;
}

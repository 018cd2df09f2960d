// The development service as a program: `quillaron-devservice --port N` serves the
// demo studio on 127.0.0.1 until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <pthread.h>

#include "devservice.h"

int main(int argc, char** argv) {
    long port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) {
                std::fprintf(stderr, "quillaron-devservice: bad port %s\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: quillaron-devservice --port N\n");
            return 2;
        }
    }

    // Blocked before the service's thread starts, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto service = qs::dev::DevService::start(static_cast<uint16_t>(port));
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

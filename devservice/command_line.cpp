/*
 * Parses the options of a loopback test program and prepares its stop signals. The parser walks
 * the arguments once and gives up at the first one it cannot use. Signals have to be blocked
 * before the program starts its threads, because a thread inherits the mask of its creator.
 */
#include "command_line.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qs::dev {

std::optional<std::uint16_t> port_option(int argc, char** argv, const char* program, std::string* fixture,
                                         std::string* releases, std::string* state) {
    // Stays 0 when no --port is given; a repeated option overwrites the earlier value.
    long port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            // The whole argument must be a number: "80x" stops at the x and is refused, as is
            // 70000.
            if (*end != '\0' || port < 0 || port > 65535) {
                std::fprintf(stderr, "%s: bad port %s\n", program, argv[i]);
                return std::nullopt;
            }
        } else if (fixture != nullptr && arg == "--fixture" && i + 1 < argc) {
            *fixture = argv[++i];
        } else if (releases != nullptr && arg == "--releases" && i + 1 < argc) {
            *releases = argv[++i];
        } else if (state != nullptr && arg == "--state" && i + 1 < argc) {
            *state = argv[++i];
        } else {
            // An option whose pointer is null, or whose value is missing, also ends here.
            std::fprintf(stderr, "usage: %s --port N%s%s%s\n", program,
                         fixture != nullptr ? " [--fixture studio.json]" : "",
                         releases != nullptr ? " [--releases DIR]" : "", state != nullptr ? " [--state FILE]" : "");
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(port);
}

sigset_t block_stop_signals(std::initializer_list<int> extra) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    for (int signal : extra) sigaddset(&stop_signals, signal);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    return stop_signals;
}

}  // namespace qs::dev

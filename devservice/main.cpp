// The development service as a program: `quillaron-devservice --port N` serves the
// studio of the fixture file (--fixture PATH, by default the one in the source
// tree) on 127.0.0.1 until SIGINT or SIGTERM. With --state FILE it keeps its
// records in that file after every change and starts from it when it exists,
// so that a later run knows the devices and sessions, uploads and edits of the
// earlier ones. Its first line of output is "quillaron-devservice listening on
// <base address>". SIGUSR1 closes the port, keeping every record, as a lost
// network would; SIGUSR2 opens the same port again. With --releases DIR, a
// folder that scripts/package wrote (its -u naming this service's "/desktop"
// address), the update feed offers that release.
#include <cstdio>

#include "command_line.h"
#include "devservice.h"

#ifndef QS_STUDIO_FIXTURE
#define QS_STUDIO_FIXTURE ""
#endif

int main(int argc, char** argv) {
    std::string fixture = QS_STUDIO_FIXTURE;
    std::string releases;
    std::string state;
    const auto port = qs::dev::port_option(argc, argv, "quillaron-devservice", &fixture, &releases, &state);
    if (!port) return 2;
    std::expected<qs::dev::Model, std::string> model = std::unexpected(std::string());
    auto kept = state.empty() ? std::expected<std::optional<qs::dev::Model>, std::string>()
                              : qs::dev::load_state(state);
    if (!kept) {
        std::fprintf(stderr, "quillaron-devservice: %s (move it away to start from the fixture)\n",
                     kept.error().c_str());
        return 1;
    }
    if (*kept) {
        model = std::move(**kept);
    } else {
        model = fixture.empty() ? std::expected<qs::dev::Model, std::string>(qs::dev::demo_model())
                                : qs::dev::load_model(fixture);
    }
    if (!model) {
        std::fprintf(stderr, "quillaron-devservice: %s\n", model.error().c_str());
        return 1;
    }
    model->releases = releases;

    // Blocked before the service's thread starts, so only sigwait below sees them.
    const sigset_t control = qs::dev::block_stop_signals({SIGUSR1, SIGUSR2});

    auto service = qs::dev::DevService::start(*port, std::move(*model));
    if (!service) {
        std::fprintf(stderr, "quillaron-devservice: %s\n", service.error().c_str());
        return 1;
    }
    if (!state.empty()) (*service)->keep_state_in(state);
    std::printf("quillaron-devservice listening on %s\n", (*service)->base_url().c_str());
    std::fflush(stdout);

    for (;;) {
        int received = 0;
        sigwait(&control, &received);
        if (received == SIGUSR1) {
            (*service)->stop();
            std::printf("closed\n");
        } else if (received == SIGUSR2) {
            if (auto again = (*service)->listen_again(); !again) {
                std::fprintf(stderr, "quillaron-devservice: %s\n", again.error().c_str());
            } else {
                std::printf("listening again\n");
            }
        } else {
            break;
        }
        std::fflush(stdout);
    }
    (*service)->stop();
    return 0;
}

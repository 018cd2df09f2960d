#pragma once
// What the loopback test programs share on their command line: `--port N` and
// a stop by SIGINT or SIGTERM.

#include <signal.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace qs::dev {

// The N of `--port N` (0 to 65535); with `fixture`, also `--fixture PATH`, with
// `releases`, `--releases DIR`, and with `state`, `--state PATH`, each stored
// there. None, after a message on standard error naming `program`, for anything else.
std::optional<std::uint16_t> port_option(int argc, char** argv, const char* program,
                                         std::string* fixture = nullptr, std::string* releases = nullptr,
                                         std::string* state = nullptr);

// Blocks SIGINT, SIGTERM and the `extra` signals in this thread and every
// thread started after it, so that only a sigwait on the returned set sees them.
sigset_t block_stop_signals(std::initializer_list<int> extra = {});

}  // namespace qs::dev

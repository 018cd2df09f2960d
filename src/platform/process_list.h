// The list of running processes, as the system's process-list command prints it.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace qs::platform {

class ProcessList {
public:
    virtual ~ProcessList() = default;
    // The command names of every process, one a line; an error when the list
    // cannot be had.
    virtual std::expected<std::string, std::string> read() = 0;
};

// Runs "/bin/ps -axo comm=" directly (no shell). Linux cuts command names to
// 15 characters in this list.
class SystemProcessList final : public ProcessList {
public:
    std::expected<std::string, std::string> read() override;
};

// Runs `program` with `arguments` (argv[0] included) without a shell and
// collects its standard output; an error when it cannot start or does not
// end with status 0.
std::expected<std::string, std::string> run_and_collect(const std::string& program,
                                                        const std::vector<std::string>& arguments);

}  // namespace qs::platform

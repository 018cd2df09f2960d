// The list of running processes, read from /proc.
#pragma once

#include <expected>
#include <filesystem>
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

// Reads /proc (or a folder laid out like it): for every process, its command
// name ("comm", which Linux cuts to 15 characters) and the program its
// command line names in full (the first argument; the second as well when the
// first is Wine's loader, which runs Windows programs such as Lightroom).
class SystemProcessList final : public ProcessList {
public:
    explicit SystemProcessList(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}
    std::expected<std::string, std::string> read() override;

private:
    std::filesystem::path proc_;
};

// Runs `program` with `arguments` (argv[0] included) without a shell and
// collects its standard output; an error when it cannot start or does not
// end with status 0.
std::expected<std::string, std::string> run_and_collect(const std::string& program,
                                                        const std::vector<std::string>& arguments);

}  // namespace qs::platform

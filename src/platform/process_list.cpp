/*
 * Runs a child program to collect its standard output, and builds a text list of process names
 * from a /proc-like folder. The two jobs share no state: `run_and_collect` drives one pipe and one
 * child from start to reaping, while `SystemProcessList::read` goes through the numbered folders
 * and reads two small files in each. A process may end between the listing and the reads, so a
 * file that cannot be read counts as empty rather than as an error.
 */
#include "platform/process_list.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/files.h"

extern char** environ;

namespace qs::platform {

// The order matters: spawn, close the write end, read to the end, then wait. Waiting first could
// hang, since a child that fills the pipe blocks until somebody reads it.
std::expected<std::string, std::string> run_and_collect(const std::string& program,
                                                        const std::vector<std::string>& arguments) {
    int pipe_ends[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
    // write end would hold back the end of the output. The dup2 below gives the child its own
    // stdout without that flag.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Gives back the error number itself instead of setting errno. `program` is taken as a path;
    // PATH is not searched.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds this end open, the read loop never sees the end of the output.
    close(pipe_ends[1]);
    if (spawned != 0) {
        close(pipe_ends[0]);
        return std::unexpected("cannot run " + program + ": " + std::strerror(spawned));
    }
    std::string output;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_ends[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(std::string("waitpid: ") + std::strerror(errno));
    }
    // Death by a signal counts as failure too, and the output gathered so far is then dropped.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected(program + " did not end with success");
    }
    return output;
}

namespace {

// The start of a file of /proc (which tells no size); empty when the process
// has ended.
std::string start_of(const std::filesystem::path& path) {
    const auto file = open_regular(path);
    if (!file) return {};
    return read_up_to(file->fd(), 64 * 1024).value_or("");
}

// Whether the program a command-line argument names is Wine's own loader.
bool is_wine_loader(std::string_view argument) {
    const auto slash = argument.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? argument : argument.substr(slash + 1);
    return name == "wine" || name == "wine64" || name == "wine-preloader" || name == "wine64-preloader";
}

}  // namespace

std::expected<std::string, std::string> SystemProcessList::read() {
    const auto entries = names_in(proc_);
    if (!entries) return std::unexpected("cannot read " + proc_.string());
    std::string out;
    for (const auto& name : entries->names) {
        // Process folders have names of digits only, so "1234" is read and "self" or "meminfo" is
        // passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto process = proc_ / name;
        std::string comm = start_of(process / "comm");
        if (comm.ends_with('\n')) comm.pop_back();
        if (!comm.empty()) out += comm + "\n";
        // Arguments end with a NUL each; the line breaks of an argument do not split it.
        const std::string cmdline = start_of(process / "cmdline");
        std::vector<std::string_view> arguments;
        // Takes two arguments at most. "wine\0C:\\a.exe\0-x\0" gives "wine" and "C:\\a.exe"; an
        // empty first argument still holds its place.
        for (std::string_view rest = cmdline; !rest.empty() && arguments.size() < 2;) {
            const auto end = rest.find('\0');
            arguments.push_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            if (i == 1 && !is_wine_loader(arguments[0])) break;
            std::string line(arguments[i]);
            std::replace(line.begin(), line.end(), '\n', ' ');
            if (!line.empty()) out += line + "\n";
        }
    }
    return out;
}

}  // namespace qs::platform

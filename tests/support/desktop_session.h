// Tests that start the real program: a private X server and session bus, a
// temporary home per program, and the windows looked at from outside.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/temp_dir.h"

namespace qs::test {

// Starts this test program again under xvfb-run and dbus-run-session, unless it
// already runs inside them (or only lists its tests); the outer process ends
// with the inner one's status.
void enter_desktop_session();

// The desktop session above, and inside it a private home and session bus
// whose keyring is started without the display (its unlock prompt would wait
// there for ever); windows get the display back afterwards.
void enter_desktop_session_with_keyring();

// A home folder with the XDG folders in it, for one program's run.
class DesktopHome {
public:
    DesktopHome();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path data() const { return dir_ / "data"; }
    std::filesystem::path config() const { return dir_ / "config"; }
    // The environment of a process that runs in this home.
    std::vector<std::string> environment() const;

private:
    TempDir dir_;
};

// One process started in a home, its output captured. Ends it on destruction
// when it still runs.
class Process {
public:
    Process(const DesktopHome& home, const std::vector<std::string>& argv);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status, or none when it still runs after the deadline; a
    // process ended by a signal gives 128 + the signal.
    std::optional<int> wait(std::chrono::milliseconds deadline);
    std::string output() const;  // standard output and error together

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path log_;
};

struct WindowInfo {
    unsigned long id = 0;
    bool mapped = false;
};

// The program's top-level windows by role (the window label), as xdotool,
// xprop and xwininfo see them.
std::map<std::string, WindowInfo> windows_of(pid_t pid);

// Asks the window to close, the way a window manager's close button does.
void request_close(unsigned long window);

// Closes the program's window `label` the way a user does and waits until it
// is no longer on screen (hidden or gone). A close that lands while the
// program is still busy showing the window is asked again, as a user clicks
// again; false if the window is still shown at the deadline.
bool close_until_hidden(pid_t pid, const std::string& label, std::chrono::milliseconds deadline);

// The processes running `program` in `home`, in pid order.
std::vector<pid_t> instances_of(const std::string& program, const DesktopHome& home);

// The built program.
std::string program_path();

// Whether a name on the session bus has an owner.
bool owned(const char* name);

}  // namespace qs::test

/*
 * Re-runs the test program inside a private X display and D-Bus session, then gives tests the
 * means to start programs there and watch them. The outer run becomes a supervisor that passes on
 * the inner run's exit code; the inner run sees the marker variable and carries on. DISPLAY and
 * the bus address travel through the environment, so the session has to be entered before a
 * process is started or a window looked up. Started processes get that environment with their home
 * directories swapped, and windows and instances are then found from outside, through X tools and
 * /proc.
 */
#include "support/desktop_session.h"

#include "support/own_invocation.h"
#include "support/private_keyring.h"

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qs::test {

namespace {

// Set in the outer run and inherited by the inner one, where its presence stops a second round of
// re-execution.
constexpr const char* marker = "QS_DESKTOP_SESSION";

// Runs the command through the shell and drops its exit status. A command that fails and one that
// prints nothing both give an empty string, which windows_of reads as a window without a role or
// one that is gone.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// The result points into the strings' own buffers, so the vector must stay alive and unchanged
// until the spawn call has returned. The closing null pointer is how exec finds the end of the
// list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}


// Starts a private X server that picks a free display itself (-displayfd), so
// tests started side by side never race for one display number the way
// `xvfb-run -a` does. Answers the display's number, or -1.
int start_private_display(pid_t& server) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> command = {"Xvfb", "-displayfd", fd_text, "-screen", "0", "1920x1080x24",
                                        "-nolisten", "tcp", "-noreset"};
    auto argv = pointers(command);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The write end must survive the exec in the server: clear close-on-exec by
    // duplicating it onto itself.
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    const int devnull_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull_out >= 0) posix_spawn_file_actions_adddup2(&actions, devnull_out, STDERR_FILENO);
    const int spawned = posix_spawnp(&server, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (devnull_out >= 0) close(devnull_out);
    // The parent's copy of the write end must go before the read below. While it stayed open, a
    // server that died without writing a number would leave the read waiting forever instead of
    // seeing end of file.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    // A server that exits early leaves the text empty, which becomes -1 here; the line "99" gives
    // display 99. The digit check also keeps stoi from throwing on other text.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(number);
}

}  // namespace

// Returns in the inner run, or when the tests are merely being listed, which needs no display. In
// other cases the calling process ends here, with the inner run's result, or throws if it cannot
// find its own program.
void enter_desktop_session() {
    if (std::getenv(marker) != nullptr) return;
    const auto own = own_invocation();
    if (!own) throw std::runtime_error("cannot find the test program");
    if (own->listing_tests) return;
    setenv(marker, "1", 1);
    pid_t server = -1;
    const int display = start_private_display(server);
    if (display < 0) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        std::_Exit(1);
    }
    setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    std::vector<std::string> command = {"dbus-run-session", "--", own->executable};
    command.insert(command.end(), own->arguments.begin(), own->arguments.end());
    auto argv = pointers(command);
    pid_t session = -1;
    // This start value stands for failure if the spawn below does not succeed: as a wait status, 1
    // does not count as a normal exit, so the last line exits with 1.
    int status = 1;
    if (posix_spawnp(&session, "dbus-run-session", nullptr, nullptr, argv.data(), environ) == 0) {
        while (waitpid(session, &status, 0) < 0 && errno == EINTR) {
        }
    } else {
        std::fprintf(stderr, "cannot start dbus-run-session\n");
    }
    // The server is stopped after the session has ended, because the inner tests draw on it until
    // then; the wait after it reaps the process.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    // Exit code 3 of the session is passed on as 3, and death by a signal becomes 1. _Exit skips
    // static destructors and exit handlers, as this process ran no tests itself.
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The display is kept under a second name across the keyring call and put back after it, so later
// code sees the same DISPLAY even if that call changes or removes it.
void enter_desktop_session_with_keyring() {
    enter_desktop_session();
    if (const char* display = std::getenv("DISPLAY")) setenv("QS_TEST_DISPLAY", display, 1);
    enter_private_keyring();
    if (const char* display = std::getenv("QS_TEST_DISPLAY")) setenv("DISPLAY", display, 1);
}

DesktopHome::DesktopHome() {
    for (const char* sub : {"data", "config", "cache", "run"}) {
        std::filesystem::create_directories(dir_ / sub);
    }
    // The XDG rules want the runtime directory open to its owner alone, mode 0700, and programs
    // may refuse or warn about a wider one.
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
}

// Inherited entries for the five names are left out before the new ones are added, since a doubled
// name would let a lookup find the old value first. The rest, such as DISPLAY and the bus address,
// passes through.
std::vector<std::string> DesktopHome::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const char* name : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=", "XDG_RUNTIME_DIR="}) {
            // The equals sign is part of each name, so "HOME=" matches "HOME=/x" but not
            // "HOMEPAGE=/x".
            replaced = replaced || entry.rfind(name, 0) == 0;
        }
        if (!replaced) env.push_back(entry);
    }
    env.push_back("HOME=" + root().string());
    env.push_back("XDG_DATA_HOME=" + data().string());
    env.push_back("XDG_CONFIG_HOME=" + config().string());
    env.push_back("XDG_CACHE_HOME=" + (root() / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root() / "run").string());
    return env;
}

Process::Process(const DesktopHome& home, const std::vector<std::string>& argv) {
    static int count = 0;
    // The counter is shared by all objects in this test program, so two processes in one home
    // write to separate logs, such as process-1.log and process-2.log.
    log_ = home.root() / ("process-" + std::to_string(++count) + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Error output is duplicated from descriptor 1, not opened separately, so both streams share
    // one file position and do not overwrite each other. It must follow the open above.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    auto args = argv;
    auto env = home.environment();
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(env);
    const int error = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + args[0]);
}

// Asks politely first and kills after ten seconds. An exit code of 0 still counts as ended,
// because wait answers an optional that is empty only on timeout.
Process::~Process() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

// Also collects the exit status, which can be reaped once; it is stored so that later calls do not
// wait on a process id the system may have reused. Death by a signal is stored as 128 plus its
// number, so SIGTERM gives 143.
bool Process::running() {
    if (status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

// Polls every 20 milliseconds. On timeout it answers nothing and leaves the process running, so
// the caller may wait again.
std::optional<int> Process::wait(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (running()) {
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

std::string Process::output() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Windows are keyed by role, so if two share one, the later in the search result wins.
std::map<std::string, WindowInfo> windows_of(pid_t pid) {
    std::map<std::string, WindowInfo> windows;
    std::istringstream ids(command_output("xdotool search --pid " + std::to_string(pid) + " 2>/dev/null"));
    unsigned long id = 0;
    while (ids >> id) {
        const auto role = command_output("xprop -id " + std::to_string(id) + " WM_WINDOW_ROLE 2>/dev/null");
        const auto open = role.find('"');
        if (open == std::string::npos) continue;  // the toolkit's own helper windows
        // From WM_WINDOW_ROLE(STRING) = "main" the first quote is at 25 and the second at 30, so
        // four characters from 26 are taken: main.
        const auto name = role.substr(open + 1, role.find('"', open + 1) - open - 1);
        const auto info = command_output("xwininfo -id " + std::to_string(id) + " 2>/dev/null");
        if (info.empty()) continue;  // gone meanwhile
        windows[name] = WindowInfo{id, info.find("Map State: IsViewable") != std::string::npos};
    }
    return windows;
}

// Sends the message a window manager sends when the user clicks close. It is a request: the
// program decides whether to hide, destroy or keep the window.
void request_close(unsigned long window) {
    // Loaded at run time so that the tests need no X11 link of their own.
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) throw std::runtime_error("cannot load libX11");
    auto open_display = reinterpret_cast<Display* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
    auto intern_atom = reinterpret_cast<Atom (*)(Display*, const char*, Bool)>(dlsym(x11, "XInternAtom"));
    auto send_event = reinterpret_cast<Status (*)(Display*, Window, Bool, long, XEvent*)>(dlsym(x11, "XSendEvent"));
    auto flush = reinterpret_cast<int (*)(Display*)>(dlsym(x11, "XFlush"));
    auto close_display = reinterpret_cast<int (*)(Display*)>(dlsym(x11, "XCloseDisplay"));
    Display* display = open_display(nullptr);
    if (display == nullptr) throw std::runtime_error("cannot open the display");
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = intern_atom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(intern_atom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    send_event(display, window, False, NoEventMask, &event);
    flush(display);
    close_display(display);
}

// A window that is absent counts as hidden, so a wrong label succeeds at once. The state is
// checked before the deadline, and the request is repeated when five seconds have passed since the
// last.
bool close_until_hidden(pid_t pid, const std::string& label, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    auto asked = std::chrono::steady_clock::time_point{};
    for (;;) {
        const auto windows = windows_of(pid);
        const auto found = windows.find(label);
        if (found == windows.end() || !found->second.mapped) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now > end) return false;
        if (now - asked > std::chrono::seconds(5)) {
            request_close(found->second.id);
            asked = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Matches on both the executable link and the home directory, so copies started for other tests
// are left out. The program must be given as the full path the kernel reports. The result is
// sorted to make it comparable.
std::vector<pid_t> instances_of(const std::string& program, const DesktopHome& home) {
    const std::string wanted_home = "HOME=" + home.root().string();
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path() / "exe", ignored) != program) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Entries in environ end with a zero byte; including it keeps the home /tmp/a from
        // matching /tmp/ab.
        if (env.find(wanted_home + '\0') == std::string::npos) continue;
        // A process that has ended but was not reaped yet no longer runs.
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        stat >> pid >> comm >> state;
        if (state == "Z") continue;
        found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string program_path() {
    return std::string(QS_BINARY_DIR) + "/quillaron-studio";
}

// Answers false also when there is no session bus or the call fails or exceeds ten seconds, so
// false alone does not prove that the name is free.
bool owned(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
    gboolean has = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return has;
}

}  // namespace qs::test

// The real program under a private X server and session bus, looked at from
// outside: its windows, its exit status and what it writes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "build_config.h"
#include "devservice.h"
#include "platform/worker_pool.h"
#include "support/desktop_session.h"
#include "support/eventually.h"

// Last: its macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qs::test {
namespace {

using namespace std::chrono_literals;

// Generous: CI may run on two cores with everything else.
constexpr auto deadline = 60s;

class Program : public ::testing::Test {
protected:
    static void SetUpTestSuite() { enter_desktop_session(); }

    // The program talks to the development service on the compiled-in port:
    // this test's own, so that no service left running answers it.
    void SetUp() override {
        auto started = dev::DevService::start(static_cast<std::uint16_t>(qs::build::dev_port));
        ASSERT_TRUE(started) << "port " << qs::build::dev_port << " is taken: " << started.error();
        service = std::move(*started);
    }

    std::filesystem::path data_dir() const { return home.data() / qs::build::app_id; }

    std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), program_path());
        return std::make_unique<Process>(home, args);
    }

    // Waits for the splash to give way to the main window, then closes the
    // main window the way a user would (closing only hides it), so that only
    // the program itself can show it again afterwards.
    void close_splash(Process& first) {
        ASSERT_TRUE(eventually(
            [&] {
                const auto windows = windows_of(first.pid());
                return windows.count("splash") == 0 && windows.count("main") && windows.at("main").mapped;
            },
            deadline))
            << first.output();
        ASSERT_TRUE(close_until_hidden(first.pid(), "main", deadline)) << first.output();
        ASSERT_TRUE(windows_of(first.pid()).count("main"));
    }

    std::unique_ptr<dev::DevService> service;
    DesktopHome home;
};

TEST_F(Program, ShowsTheSplashUntilTheWelcomePageIsReady) {
    const auto started = std::chrono::steady_clock::now();
    auto program = start();
    // The splash may be up for only 1.2 s, which a slow look at the windows
    // can miss; while it is seen, the main window is hidden.
    std::map<std::string, WindowInfo> shown;
    ASSERT_TRUE(eventually(
        [&] {
            shown = windows_of(program->pid());
            return shown["splash"].mapped || shown["main"].mapped;
        },
        deadline))
        << program->output();
    const auto seen = std::chrono::steady_clock::now();
    if (shown["splash"].mapped) {
        EXPECT_FALSE(shown["main"].mapped) << "the main window stays hidden behind the splash";
    }
    EXPECT_NE(shown["main"].id, 0u) << "the main window is created with the splash";
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "catalog.sqlite"));

    // The welcome page reports ready: the main window comes once the splash
    // has been up 1.2 s (counted from before the program started, which is
    // earlier), well before the 8 s fallback (counted from when the splash was
    // first seen, which is later than it came: a busy machine may take long to
    // start the program, but that does not count).
    ASSERT_TRUE(eventually([&] { return windows_of(program->pid())["main"].mapped; }, deadline));
    const auto now = std::chrono::steady_clock::now();
    EXPECT_GE(now - started, 1200ms);
    if (shown["splash"].mapped) EXPECT_LT(now - seen, 7s);
    ASSERT_TRUE(eventually([&] { return windows_of(program->pid()).count("splash") == 0; }, deadline));
    EXPECT_TRUE(program->running());
}

// When the program's windows of each role first came on screen, looked at
// straight through the X server every millisecond or two: much closer to the
// moment than the tools windows_of runs.
class Mapping {
public:
    // A window may go between two looks at it: its errors are ignored.
    Mapping() : display_(XOpenDisplay(nullptr)), handler_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
    ~Mapping() {
        if (display_ != nullptr) XCloseDisplay(display_);
        XSetErrorHandler(handler_);
    }
    bool usable() const { return display_ != nullptr; }

    // Looks once; remembers the first time each role of `pid` is viewable.
    void look(pid_t pid) {
        const auto now = std::chrono::steady_clock::now();
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return;
        for (unsigned int i = 0; i < count; ++i) {
            if (pid_of(children[i]) != pid) continue;
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display_, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
                continue;
            const auto role = text_of(children[i], "WM_WINDOW_ROLE");
            if (!role.empty() && !first_.contains(role)) first_[role] = now;
        }
        if (children != nullptr) XFree(children);
    }
    std::optional<std::chrono::steady_clock::time_point> first(const std::string& role) const {
        const auto found = first_.find(role);
        return found == first_.end() ? std::nullopt : std::optional(found->second);
    }

private:
    pid_t pid_of(Window window) {
        const auto value = property(window, "_NET_WM_PID", XA_CARDINAL);
        return value.size() == sizeof(long) ? static_cast<pid_t>(*reinterpret_cast<const long*>(value.data())) : 0;
    }
    std::string text_of(Window window, const char* name) { return property(window, name, XA_STRING); }
    std::string property(Window window, const char* name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False, type, &actual,
                               &format, &items, &after, &data) == Success &&
            data != nullptr) {
            const std::size_t unit = format == 32 ? sizeof(long) : format / 8;
            out.assign(reinterpret_cast<const char*>(data), items * unit);
        }
        if (data != nullptr) XFree(data);
        return out;
    }

    Display* display_;
    XErrorHandler handler_;
    std::map<std::string, std::chrono::steady_clock::time_point> first_;
};

// The splash is shown once its page has loaded; its 1.2 s on screen count
// from then, so it never merely flashes however fast the welcome page is.
TEST_F(Program, TheSplashStaysOnScreenItsMinimumFromWhenItShows) {
    Mapping mapping;
    ASSERT_TRUE(mapping.usable());
    auto program = start();
    ASSERT_TRUE(eventually(
        [&] {
            mapping.look(program->pid());
            return mapping.first("main").has_value();
        },
        deadline))
        << program->output();
    const auto splash = mapping.first("splash");
    ASSERT_TRUE(splash) << "the splash was never on screen";
    // Its time on screen as the X server saw it; a look at the splash that
    // comes late shortens what is measured, hence the leeway.
    EXPECT_GE(*mapping.first("main") - *splash, 1200ms - 100ms);
    EXPECT_TRUE(program->running());
}

TEST_F(Program, UnusableDataFolderEndsStartUpWithoutAWindow) {
    std::filesystem::create_directories(home.data());
    std::ofstream(data_dir()) << "a file where the data folder belongs";
    auto program = start();
    bool saw_window = false;
    std::optional<int> status;
    ASSERT_TRUE(eventually(
        [&] {
            saw_window = saw_window || !windows_of(program->pid()).empty();
            status = program->wait(0ms);
            return status.has_value();
        },
        deadline));
    EXPECT_NE(*status, 0);
    EXPECT_FALSE(saw_window);
    // The system's own words, passed on as they are.
    std::error_code error;
    std::filesystem::create_directories(data_dir(), error);
    ASSERT_TRUE(error);
    EXPECT_NE(program->output().find("Failed to setup app: " + error.message() + "\n"), std::string::npos)
        << program->output();
}

TEST_F(Program, CatalogOfANewerSchemaEndsStartUp) {
    std::filesystem::create_directories(data_dir());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "catalog.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 10", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto program = start();
    const auto status = program->wait(deadline);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    // The text names the catalog that failed, then the database's own words.
    EXPECT_NE(program->output().find("Failed to setup app: " + (data_dir() / "catalog.sqlite").string() +
                                     ": catalog schema 10 is newer than this build supports (9)"),
              std::string::npos)
        << program->output();
}

TEST_F(Program, SecondLaunchShowsTheFirstsMainWindowAndCloseOnlyHidesIt) {
    auto first = start();
    close_splash(*first);

    auto second = start({"--some-argument", "/tmp/whatever"});
    EXPECT_EQ(second->wait(deadline), 0) << second->output();
    EXPECT_TRUE(first->running());
    ASSERT_TRUE(eventually([&] { return windows_of(first->pid())["main"].mapped; }, deadline));

    // Closing the main window hides it; the program runs on.
    ASSERT_TRUE(close_until_hidden(first->pid(), "main", deadline)) << first->output();
    EXPECT_TRUE(windows_of(first->pid()).count("main"));
    EXPECT_TRUE(first->running());

    // And comes back with the next launch.
    auto third = start();
    EXPECT_EQ(third->wait(deadline), 0);
    ASSERT_TRUE(eventually([&] { return windows_of(first->pid())["main"].mapped; }, deadline));
}

TEST_F(Program, DeepLinkFromTheDesktopReachesTheRunningProgram) {
    Process install(home, {std::string(QS_SOURCE_DIR) + "/scripts/install-desktop-entry", program_path()});
    ASSERT_EQ(install.wait(deadline), 0) << install.output();
    std::ifstream entry(home.data() / "applications" / "quillaron-studio.desktop");
    const std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("MimeType=x-scheme-handler/quillaron-studio;"), std::string::npos) << text;
    // A plain path goes in as it stands, which every opener reads alike.
    EXPECT_NE(text.find("\nExec=" + program_path() + " %u\n"), std::string::npos) << text;
    Process query(home, {"xdg-mime", "query", "default", "x-scheme-handler/quillaron-studio"});
    ASSERT_EQ(query.wait(deadline), 0);
    EXPECT_EQ(query.output(), "quillaron-studio.desktop\n");

    auto first = start();
    close_splash(*first);

    // The system opens the link with the registered program: a second copy that
    // hands it to the running one and ends.
    Process open(home, {"gio", "open", "quillaron-studio://auth?code=c%C5%BC+1&state=s_-~"});
    ASSERT_EQ(open.wait(deadline), 0) << open.output();
    ASSERT_TRUE(eventually([&] { return instances_of(program_path(), home) == std::vector<pid_t>{first->pid()}; },
                           deadline));
    EXPECT_TRUE(first->running());

    // The link reaches the sign-in completion: with no sign-in pending it ends
    // in "state_mismatch", so the settings window opens to show it and the
    // main window is shown.
    ASSERT_TRUE(eventually(
        [&] {
            auto windows = windows_of(first->pid());
            return windows["settings"].mapped && windows["main"].mapped;
        },
        deadline));

    // A link given with anything else is a plain second launch.
    ASSERT_TRUE(close_until_hidden(first->pid(), "main", deadline)) << first->output();
    auto mixed = start({"quillaron-studio://auth", "/tmp/photo.jpg"});
    EXPECT_EQ(mixed->wait(deadline), 0);
    ASSERT_TRUE(eventually([&] { return windows_of(first->pid())["main"].mapped; }, deadline));
}

TEST_F(Program, LightroomConnectLinkShowsTheMainWindow) {
    auto first = start();
    close_splash(*first);

    // What the plug-in opens: a second launch with the link hands it over.
    const std::string challenge(64, 'a');
    auto other = start({"quillaron-studio://lightroom/connect?challenge=" + challenge + "&plugin=0.12.1"});
    EXPECT_EQ(other->wait(deadline), 0) << other->output();
    // Only a connect request shows it: any other link goes to the sign-in
    // return, which ignores what is not one of its own.
    ASSERT_TRUE(eventually([&] { return windows_of(first->pid())["main"].mapped; }, deadline));
}

TEST_F(Program, AFloodOfDeepLinksWaitsItsTurnAndTheProgramStillAnswers) {
    auto first = start();
    close_splash(*first);
    const auto threads = [&] {
        const auto tasks = std::filesystem::path("/proc") / std::to_string(first->pid()) / "task";
        std::error_code error;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(tasks, error); !error && it != std::filesystem::end(it);
             it.increment(error)) {
            ++n;
        }
        return n;
    };

    // A link that is not UTF-8 is handed over as bytes and refused quietly.
    auto odd = start({"quillaron-studio://auth?code=\xff\xfe&state=s"});
    EXPECT_EQ(odd->wait(deadline), 0) << odd->output();
    EXPECT_EQ(odd->output().find("CRITICAL"), std::string::npos) << odd->output();

    const std::size_t before = threads();
    std::size_t peak = before;
    const auto sample = [&] { peak = std::max(peak, threads()); };
    std::vector<std::string> links;
    for (int i = 0; i < 5000; ++i) links.push_back("quillaron-studio://auth?code=c" + std::to_string(i) + "&state=s");
    // A launch's exit status, the program's threads counted while it runs.
    const auto status_of = [&](Process& launch) {
        std::optional<int> status;
        EXPECT_TRUE(eventually(
            [&] {
                sample();
                status = launch.wait(0ms);
                return status.has_value();
            },
            deadline));
        return status.value_or(-1);
    };
    auto flood = start(links);
    EXPECT_EQ(status_of(*flood), 0) << flood->output();
    // Every link is a sign-in return without a sign-in in progress: the
    // settings window opens to say so, and the main window shows.
    ASSERT_TRUE(eventually(
        [&] {
            sample();
            auto windows = windows_of(first->pid());
            return windows["settings"].mapped && windows["main"].mapped;
        },
        deadline));

    // The program still answers a launch while the links are worked off.
    auto again = start();
    EXPECT_EQ(status_of(*again), 0) << again->output();
    EXPECT_TRUE(first->running());
    EXPECT_LE(peak - before, platform::WorkerPool::default_max_threads) << before << " threads before, " << peak;
    EXPECT_EQ(first->output().find("CRITICAL"), std::string::npos) << first->output();
}

}  // namespace
}  // namespace qs::test

// The real program under a private X server and session bus, looked at from
// outside: its windows, its exit status and what it writes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <memory>

#include "build_config.h"
#include "devservice.h"
#include "support/desktop_session.h"
#include "support/eventually.h"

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

    // Waits for the splash to be shown, then closes it the way a user would,
    // so that only the program itself can show the main window afterwards.
    void close_splash(Process& first) {
        ASSERT_TRUE(eventually([&] { return windows_of(first.pid())["splash"].mapped; }, deadline))
            << first.output();
        request_close(windows_of(first.pid())["splash"].id);
        ASSERT_TRUE(eventually([&] { return windows_of(first.pid()).count("splash") == 0; }, deadline));
        const auto windows = windows_of(first.pid());
        ASSERT_TRUE(windows.count("main"));
        ASSERT_FALSE(windows.at("main").mapped);
    }

    std::unique_ptr<dev::DevService> service;
    DesktopHome home;
};

TEST_F(Program, ShowsTheSplashWithTheMainWindowHiddenUntilTheFallback) {
    const auto started = std::chrono::steady_clock::now();
    auto program = start();
    ASSERT_TRUE(eventually([&] { return windows_of(program->pid())["splash"].mapped; }, deadline))
        << program->output();
    const auto at_splash = windows_of(program->pid());
    ASSERT_TRUE(at_splash.count("main")) << "the main window is created with the splash";
    EXPECT_FALSE(at_splash.at("main").mapped);
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "catalog.sqlite"));

    // Nothing reports ready yet, so the splash's fallback reveals the main window.
    std::map<std::string, WindowInfo> windows;
    ASSERT_TRUE(eventually(
        [&] {
            windows = windows_of(program->pid());
            return windows["main"].mapped;
        },
        deadline));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 8s);
    ASSERT_TRUE(eventually([&] { return windows_of(program->pid()).count("splash") == 0; }, deadline));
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
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 9", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto program = start();
    const auto status = program->wait(deadline);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(program->output().find("Failed to setup app: catalog schema 9 is newer than this build supports (8)"),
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
    request_close(windows_of(first->pid())["main"].id);
    ASSERT_TRUE(eventually([&] { return !windows_of(first->pid())["main"].mapped; }, deadline));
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
    EXPECT_NE(text.find("Exec=\"" + program_path() + "\" %u"), std::string::npos) << text;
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
    request_close(windows_of(first->pid())["main"].id);
    ASSERT_TRUE(eventually([&] { return !windows_of(first->pid())["main"].mapped; }, deadline));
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

}  // namespace
}  // namespace qs::test

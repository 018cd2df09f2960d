// A released copy of the real program as a user has it: packed with
// scripts/package, installed with scripts/install-release, started from its
// desktop entry and reached by its links through the desktop, and updated by
// itself to a newer release that the development service offers on its update
// feed. Looked at from outside through its windows and accessibility tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "account.h"
#include "build_config.h"
#include "devservice.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "platform/keyring.h"
#include "store.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/program_view.h"
#include "support/program_window.h"
#include "support/update_kit.h"

namespace qs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: CI may run on two cores with everything else. The update task's
// first check comes 30 s after the start.
constexpr auto deadline = 90s;
constexpr auto update_deadline = 180s;
constexpr const char* credential = "release-credential";
constexpr const char* current_version = "0.3.0";
constexpr const char* next_version = "0.4.0";

// The inode of the file a path names (following links), or 0.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class ReleasedProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        enter_desktop_session_with_keyring();
        setenv("LANGUAGE", "en", 1);
        // The program's windows are read through its accessibility tree.
        unsetenv("NO_AT_BRIDGE");
        // The build's program packed twice, the second time under a newer
        // number, each signed with the test key and named in its feed on the
        // development service's update routes.
        packages = new TempDir();
        const std::string base = "http://127.0.0.1:" + std::to_string(qs::build::dev_port) + "/desktop";
        DesktopHome home;
        for (const auto* version : {current_version, next_version}) {
            const auto packed =
                package_build(home, *packages / version, {"-V", version, "-s", test_secret_key_file().string(), "-u", base});
            ASSERT_EQ(packed.status, 0) << packed.output;
        }
    }

    static void TearDownTestSuite() { delete packages; }

    void SetUp() override {
        auto loaded = dev::load_model(QS_SOURCE_DIR "/devservice/fixtures/studio.json");
        ASSERT_TRUE(loaded) << loaded.error();
        model = std::move(*loaded);
        model.devices.push_back({{"credential", credential}, {"deviceId", "dev-release"}, {"revoked", false}});
        ASSERT_TRUE(platform::SecretServiceKeyring().write(qs::build::app_id, account::keyring_account, credential));
    }

    void TearDown() override {
        // A program started through the desktop is no child of the test.
        for (const pid_t pid : instances_of(installed_program().string(), home)) kill(pid, SIGKILL);
        end_web_helpers(home);
        if (service) service->stop();
        (void)platform::SecretServiceKeyring().remove(qs::build::app_id, account::keyring_account);
    }

    static fs::path archive(const char* version) { return *packages / version / package_name(version); }

    void serve(const fs::path& releases) {
        model.releases = releases;
        auto started = dev::DevService::start(static_cast<std::uint16_t>(qs::build::dev_port), model);
        ASSERT_TRUE(started) << "port " << qs::build::dev_port << " is taken: " << started.error();
        service = std::move(*started);
    }

    fs::path installed() const { return home.root() / ".local/opt/quillaron-studio"; }
    fs::path installed_program() const { return installed() / "quillaron-studio"; }

    void install(const char* version) {
        const auto ran = run_script(home, "install-release", {archive(version).string()});
        ASSERT_EQ(ran.status, 0) << ran.output;
    }

    // The account of the studio's person in the home's catalog, before the
    // program starts; the credential is in the session's keyring already.
    void sign_in() {
        fs::create_directories(catalog_of(home).parent_path());
        auto store = store::Store::open(catalog_of(home));
        ASSERT_TRUE(store) << store.error();
        ASSERT_TRUE(store_account(*store, model.memberships, "dev-release"));
    }

    // The accessibility tree of the program running as `pid`, once it has one.
    std::optional<Accessible> tree_of(pid_t pid) {
        std::optional<Accessible> app;
        EXPECT_TRUE(eventually([&] { return (app = application_of(pid)).has_value(); }, deadline));
        return app;
    }

    // The first node of the tree that `find` gives, waited for.
    template <typename Find>
    std::optional<Accessible> shown(pid_t pid, Find find, std::chrono::milliseconds limit = deadline) {
        std::optional<Accessible> node;
        eventually(
            [&] {
                const auto app = application_of(pid);
                return app && (node = find(*app)).has_value();
            },
            limit);
        return node;
    }

    // The main window of the program running as `pid`, once it shows and the
    // splash is gone; 0 when that never happens.
    unsigned long main_of(pid_t pid) {
        unsigned long window = 0;
        eventually(
            [&] {
                auto windows = windows_of(pid);
                window = windows["main"].mapped && !windows.contains("splash") ? windows["main"].id : 0;
                return window != 0;
            },
            deadline);
        return window;
    }

    static inline TempDir* packages = nullptr;
    dev::Model model;
    DesktopHome home;
    std::unique_ptr<dev::DevService> service;
};

TEST_F(ReleasedProgram, UpdatesItselfToTheNewerReleaseAndRestartsIntoIt) {
    install(current_version);
    sign_in();
    serve(*packages / next_version);
    const auto old_program = inode_of(installed_program());
    ASSERT_NE(old_program, 0u);

    Process program(home, {installed_program().string()});
    ASSERT_NE(main_of(program.pid()), 0u) << program.output();
    // The update task finds the newer release, fetches and checks it; the
    // footer offers it.
    const auto offer = shown(
        program.pid(),
        [](const Accessible& app) {
            // The item opens a menu, so the engine shows it as a button with a pop-up: a combo box.
            return app.find(ATSPI_ROLE_COMBO_BOX, std::string("Update ready · v") + next_version);
        },
        update_deadline);
    ASSERT_TRUE(offer) << program.output() << (application_of(program.pid()) ? application_of(program.pid())->outline() : "");
    ASSERT_TRUE(offer->activate());
    const auto restart = shown(program.pid(), [](const Accessible& app) {
        return app.find(ATSPI_ROLE_MENU_ITEM, "Restart and update");
    });
    ASSERT_TRUE(restart) << application_of(program.pid())->outline();
    const auto asked = service->requests().size();
    ASSERT_TRUE(restart->activate());

    // The same process goes on as the newer program of the same folder.
    const auto exe = fs::path("/proc") / std::to_string(program.pid()) / "exe";
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = inode_of(installed_program());
            return now != 0 && now != old_program && inode_of(exe) == now;
        },
        deadline))
        << program.output();
    EXPECT_TRUE(program.running());
    EXPECT_EQ(fs::read_symlink(exe), installed_program());

    // The folder holds the newer release and nothing of the older one is left
    // beside it.
    TempDir unpacked;
    ASSERT_TRUE(platform::unpack_tar_gz(archive(next_version), unpacked.path()));
    EXPECT_EQ(folder_contents(installed()), folder_contents(unpacked.path()));
    EXPECT_EQ(std::distance(fs::directory_iterator(installed().parent_path()), fs::directory_iterator()), 1);

    // It starts with the same catalog and credential: signed in, it shows the
    // studio and mints its sessions with the stored credential.
    const auto window = main_of(program.pid());
    ASSERT_NE(window, 0u) << program.output();
    EXPECT_TRUE(shown(program.pid(), [](const Accessible& app) { return app.find(ATSPI_ROLE_LINK, "Libraries"); }))
        << program.output();
    EXPECT_TRUE(eventually(
        [&] {
            const auto requests = service->requests();
            for (auto i = asked; i < requests.size(); ++i) {
                if (requests[i].path == "/v1/studio/device/session" &&
                    requests[i].header("authorization") == std::string("Bearer ") + credential) {
                    return true;
                }
            }
            return false;
        },
        deadline));
    EXPECT_TRUE(account_row(catalog_of(home)).has_value());
    // The hand-over went as planned, on both sides of it.
    EXPECT_EQ(program.output().find("CRITICAL"), std::string::npos) << program.output();
    quit(home, window, program);
}

TEST_F(ReleasedProgram, KeepsRunningAndSaysSoWhenTheNewerReleaseWasChangedAfterSigning) {
    install(current_version);
    // The newer release's feed and signature over an archive changed since.
    const TempDir changed;
    for (const auto& entry : fs::directory_iterator(*packages / next_version)) {
        fs::copy_file(entry.path(), changed / entry.path().filename());
    }
    const auto file = changed / package_name(next_version);
    auto bytes = platform::read_file(file).value();
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    ASSERT_TRUE(platform::write_file(file, bytes));
    serve(changed.path());
    const auto before = folder_contents(installed());
    const auto old_program = inode_of(installed_program());

    Process program(home, {installed_program().string()});
    const auto main = main_of(program.pid());
    ASSERT_NE(main, 0u) << program.output();
    press(home, main, "ctrl+comma");
    ASSERT_TRUE(eventually([&] { return windows_of(program.pid())["settings"].mapped; }, deadline)) << program.output();
    // The archive is fetched, and refused.
    EXPECT_TRUE(service->wait_for_request(
        [](const dev::Recorded& request) { return request.path.ends_with(".tar.gz"); }, update_deadline));
    const auto refusal = shown(program.pid(), [](const Accessible& app) {
        return app.find_text("The new version could not be downloaded. It will be tried again later.");
    });
    EXPECT_TRUE(refusal) << program.output() << tree_of(program.pid())->outline();

    EXPECT_TRUE(program.running());
    EXPECT_EQ(inode_of(fs::path("/proc") / std::to_string(program.pid()) / "exe"), old_program);
    EXPECT_EQ(folder_contents(installed()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(installed().parent_path()), fs::directory_iterator()), 1);
    quit(home, main, program);
}

TEST_F(ReleasedProgram, StartsFromItsDesktopEntryAndTakesItsLinks) {
    install(current_version);
    serve({});
    Process launch(home, {"gio", "launch", (home.data() / "applications/quillaron-studio.desktop").string()});
    ASSERT_EQ(launch.wait(deadline), 0) << launch.output();
    std::vector<pid_t> running;
    ASSERT_TRUE(eventually(
        [&] { return (running = instances_of(installed_program().string(), home)).size() == 1; }, deadline));
    const pid_t pid = running.front();
    ASSERT_NE(main_of(pid), 0u);
    ASSERT_TRUE(close_until_hidden(pid, "main", deadline));

    // A link opened through the desktop reaches the running copy: with no
    // sign-in under way the return ends in "state_mismatch", so the settings
    // window opens to say so, and the main window shows.
    Process open(home, {"xdg-open", "quillaron-studio://auth?code=c&state=s"});
    ASSERT_EQ(open.wait(deadline), 0) << open.output();
    ASSERT_TRUE(eventually(
        [&] {
            auto windows = windows_of(pid);
            return windows["settings"].mapped && windows["main"].mapped;
        },
        deadline));
    EXPECT_EQ(instances_of(installed_program().string(), home), std::vector<pid_t>{pid});

    press(home, windows_of(pid)["main"].id, "ctrl+q");
    EXPECT_TRUE(eventually([&] { return instances_of(installed_program().string(), home).empty(); }, deadline));
}

}  // namespace
}  // namespace qs::test

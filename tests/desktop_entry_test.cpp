// scripts/install-desktop-entry, tried the way the desktop uses what it
// writes: a quillaron-studio: link opened by GIO and by xdg-open outside any
// desktop it recognises (its generic mode), in a private X session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/desktop_session.h"
#include "support/eventually.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

constexpr auto deadline = 60s;
const std::string link = "quillaron-studio://auth?code=c%C5%BC+1&state=s_-~";

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Placement {
    const char* name;
    const char* folder;       // where the program lies, under the home
    const char* data_folder;  // the user's data folder, under the home
    bool xdg_open_runs_it;    // xdg-open's generic mode reaches the program
};

void PrintTo(const Placement& placement, std::ostream* out) { *out << placement.name; }

class DesktopEntry : public ::testing::TestWithParam<Placement> {
protected:
    static void SetUpTestSuite() { enter_desktop_session(); }

    // A command in the home, with the data folder of the placement and no
    // desktop that xdg-open would recognise.
    std::vector<std::string> in_home(std::vector<std::string> args) const {
        std::vector<std::string> command = {"env",
                                            "-u",
                                            "XDG_CURRENT_DESKTOP",
                                            "-u",
                                            "DESKTOP_SESSION",
                                            "-u",
                                            "KDE_FULL_SESSION",
                                            "-u",
                                            "GNOME_DESKTOP_SESSION_ID",
                                            "XDG_DATA_HOME=" + data().string()};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }

    std::filesystem::path data() const { return home.root() / GetParam().data_folder; }

    // A stand-in program that notes the arguments it is started with.
    std::filesystem::path stand_in() const {
        const auto file = home.root() / GetParam().folder / "quillaron-studio";
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$HOME/opened.log\"; done\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file;
    }

    std::string opened() const { return read_file(home.root() / "opened.log"); }

    DesktopHome home;
};

TEST_P(DesktopEntry, LinksReachTheProgramThroughGioAndXdgOpen) {
    const auto program = stand_in();
    Process install(home, in_home({std::string(QS_SOURCE_DIR) + "/scripts/install-desktop-entry", program.string()}));
    ASSERT_EQ(install.wait(deadline), 0) << install.output();
    const auto entry = read_file(data() / "applications" / "quillaron-studio.desktop");
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quillaron-studio;\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=quillaron-studio\n"), std::string::npos) << entry;
    if (GetParam().xdg_open_runs_it) {
        // The first word of Exec= is a path the generic mode can run as it stands.
        const auto exec = entry.find("\nExec=");
        ASSERT_NE(exec, std::string::npos) << entry;
        const auto first = entry.substr(exec + 6, entry.find(' ', exec) - exec - 6);
        std::error_code unused;
        EXPECT_EQ(std::filesystem::canonical(first, unused), std::filesystem::canonical(program)) << entry;
    } else {
        EXPECT_NE(install.output().find("warning:"), std::string::npos) << install.output();
    }

    // The icon, where an icon theme looks for it by the entry's name.
    EXPECT_EQ(read_file(data() / "icons/hicolor/256x256/apps/quillaron-studio.png"),
              read_file(std::filesystem::path(QS_SOURCE_DIR) / "ui/app-icon.png"));

    // (xdg-utils reads no data folder whose path has a blank at all.)
    if (GetParam().xdg_open_runs_it) {
        Process query(home, in_home({"xdg-mime", "query", "default", "x-scheme-handler/quillaron-studio"}));
        ASSERT_EQ(query.wait(deadline), 0) << query.output();
        EXPECT_EQ(query.output(), "quillaron-studio.desktop\n");
    }

    Process gio(home, in_home({"gio", "open", link}));
    ASSERT_EQ(gio.wait(deadline), 0) << gio.output();
    EXPECT_TRUE(eventually([&] { return opened() == link + "\n"; }, deadline)) << opened() << entry;

    if (GetParam().xdg_open_runs_it) {
        std::filesystem::remove(home.root() / "opened.log");
        Process xdg_open(home, in_home({"xdg-open", link}));
        EXPECT_EQ(xdg_open.wait(deadline), 0) << xdg_open.output();
        EXPECT_TRUE(eventually([&] { return opened() == link + "\n"; }, deadline))
            << opened() << entry << xdg_open.output();
    }

    // Installing again replaces the entry and the link in place.
    Process again(home, in_home({std::string(QS_SOURCE_DIR) + "/scripts/install-desktop-entry", program.string()}));
    ASSERT_EQ(again.wait(deadline), 0) << again.output();
    EXPECT_EQ(read_file(data() / "applications" / "quillaron-studio.desktop"), entry);
}

INSTANTIATE_TEST_SUITE_P(
    Placements, DesktopEntry,
    ::testing::Values(Placement{"PlainPath", "programs", "data", true},
                      Placement{"PathWithASpace", "my programs", "data", true},
                      Placement{"PathWithQuoteDollarAndPercent", "it's $HOME at 100%", "data", true},
                      Placement{"PathWithABackslash", "a\\b", "data", true},
                      // Neither the program's path nor a link in the data folder
                      // is plain: only the openers that parse quoting can run it.
                      Placement{"DataFolderWithASpace", "my programs", "my data", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qs::test

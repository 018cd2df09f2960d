// The real program's settings window, opened from the keyboard and looked at
// from outside, in each language of the settings.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "account.h"
#include "build_config.h"
#include "platform/keyring.h"
#include "devservice.h"
#include "settings.h"
#include "store.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/program_window.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

constexpr auto deadline = 60s;

using SettingsWindow = ProgramWindows;

TEST_F(SettingsWindow, OpensWithTheKeyboardInTheLanguageOfTheSettings) {
    struct Case {
        settings::UiLanguage language;
        const char* name;
        const char* title;
    };
    for (const auto& c : {Case{settings::UiLanguage::en, "en", "App Settings"},
                          Case{settings::UiLanguage::pl, "pl", "Ustawienia aplikacji"}}) {
        SCOPED_TRACE(c.name);
        DesktopHome home;
        choose_language(home, c.language);
        Process program(home, {program_path()});
        const auto main = main_shown(program);
        ASSERT_NE(main, 0u);
        press(home, main, "ctrl+comma");
        ASSERT_TRUE(eventually([&] { return windows_of(program.pid())["settings"].mapped; }, deadline))
            << program.output();
        const auto window = windows_of(program.pid())["settings"].id;
        EXPECT_EQ(title_of(home, window), c.title);
        Process raise(home, {"xdotool", "windowraise", std::to_string(window)});
        ASSERT_EQ(raise.wait(deadline), 0);

        // Once the page has drawn its sections, the picture is kept with the test's output.
        GdkPixbuf* shot = nullptr;
        ASSERT_TRUE(eventually(
            [&] {
                if (shot != nullptr) g_object_unref(shot);
                shot = capture(window);
                return shot != nullptr && colours(shot) > 64;
            },
            deadline))
            << program.output();
        keep_screenshot(shot, std::string("settings-window-") + c.name);
        g_object_unref(shot);

        quit(home, window, program);
    }
}

// "Connect account" in the settings window opens the browser on the sign-in
// page; the user allows this computer there, and the browser's return link
// reaches the program, which stores the account and its credential.
TEST_F(SettingsWindow, ConnectSignsInThroughTheBrowser) {
    DesktopHome home;
    // The program's deep links, and a browser that allows every sign-in and
    // follows the page's answer back to the program.
    install_test_browser(home, true);
    // A keyring on this bus for the credential.
    start_session_keyring(home);

    Process program(home, {program_path()});
    const auto main = main_shown(program);
    ASSERT_NE(main, 0u);
    press(home, main, "ctrl+comma");
    ASSERT_TRUE(eventually([&] { return windows_of(program.pid())["settings"].mapped; }, deadline));
    const auto window = windows_of(program.pid())["settings"].id;
    // The page is drawn once its picture has text; "Connect account" is its first control.
    ASSERT_TRUE(eventually(
        [&] {
            GdkPixbuf* shot = capture(window);
            const bool drawn = shot != nullptr && colours(shot) > 64;
            if (shot != nullptr) g_object_unref(shot);
            return drawn;
        },
        deadline));
    press(home, window, "Tab");
    press(home, window, "Return");

    expect_signed_in(home, program);

    quit(home, window, program);
}

}  // namespace
}  // namespace qs::test

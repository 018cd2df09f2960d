// The real program's main window while no account is stored: the welcome
// page, signing in from it with the keyboard, and files dragged onto it,
// looked at from outside under a private X server and session bus.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>

#include "account.h"
#include "build_config.h"
#include "devservice.h"
#include "settings.h"
#include "store.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/program_view.h"
#include "support/program_window.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

constexpr auto deadline = 60s;

// The primary button's colour on the desktop pages, light and dark theme.
constexpr std::uint32_t accent_light = 0x0033c4;
constexpr std::uint32_t accent_dark = 0x7d9bf5;

// Waits for the window to show a drawn desktop page, its primary button
// included, and answers its picture (the caller unrefs it), or none.
GdkPixbuf* page_drawn(const DesktopHome& home, Process& program, unsigned long window) {
    Process raise(home, {"xdotool", "windowraise", std::to_string(window)});
    EXPECT_EQ(raise.wait(deadline), 0);
    GdkPixbuf* picture = nullptr;
    const bool drawn = eventually(
        [&] {
            if (picture != nullptr) g_object_unref(picture);
            picture = capture(window);
            return picture != nullptr && colours(picture) > 64 &&
                   pixels_of(picture, accent_light) + pixels_of(picture, accent_dark) > 300;
        },
        deadline);
    EXPECT_TRUE(drawn) << program.output();
    if (!drawn && picture != nullptr) {
        keep_screenshot(picture, "welcome-not-drawn");
        g_object_unref(picture);
        picture = nullptr;
    }
    return picture;
}

using Welcome = ProgramWindows;

// The welcome page in each language of the settings; the pictures are kept
// with the test's output.
TEST_F(Welcome, ShowsInTheMainWindowInTheLanguageOfTheSettings) {
    struct Case {
        settings::UiLanguage language;
        const char* name;
    };
    GdkPixbuf* pictures[2] = {nullptr, nullptr};
    int at = 0;
    for (const auto& c : {Case{settings::UiLanguage::en, "en"}, Case{settings::UiLanguage::pl, "pl"}}) {
        SCOPED_TRACE(c.name);
        DesktopHome home;
        choose_language(home, c.language);
        Process program(home, {program_path()});
        const auto window = main_shown(program);
        ASSERT_NE(window, 0u);
        GdkPixbuf* picture = page_drawn(home, program, window);
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(title_of(home, window), "Quillaron Studio");
        keep_screenshot(picture, std::string("welcome-") + c.name);
        pictures[at++] = picture;
        quit(home, window, program);
    }
    // The same page in the other language: only its words differ.
    EXPECT_FALSE(same_picture(pictures[0], pictures[1]));
    for (auto* picture : pictures) g_object_unref(picture);
}

// "Connect account" pressed from the keyboard opens the development service's
// sign-in page in the browser; the browser's return link reaches the running
// program, which stores the account and keeps the credential in the keyring.
TEST_F(Welcome, ConnectAccountSignsInThroughTheBrowser) {
    DesktopHome home;
    install_test_browser(home, true);
    start_session_keyring(home);

    Process program(home, {program_path()});
    const auto window = main_shown(program);
    ASSERT_NE(window, 0u);
    GdkPixbuf* picture = page_drawn(home, program, window);
    ASSERT_NE(picture, nullptr);
    g_object_unref(picture);
    const auto catalog = catalog_of(home);
    EXPECT_FALSE(account_row(catalog));
    // The button is the page's only control.
    press(home, window, "Tab");
    press(home, window, "Return");

    expect_signed_in(home, program);
    EXPECT_TRUE(browser_log(home).starts_with(std::string(qs::build::studio_url) + "/device/authorize?"))
        << browser_log(home);
    // Only the running program signed in: the link's second launch ends.
    EXPECT_TRUE(eventually([&] { return instances_of(program_path(), home) == std::vector<pid_t>{program.pid()}; },
                           deadline));

    quit(home, window, program);
}

// No browser can be started: no handler for web addresses at all, or one that
// cannot be started (an application started over D-Bus that is not there).
// "Connect account" says so with the system's words instead of nothing
// happening.
TEST_F(Welcome, ConnectAccountSaysWhenNoBrowserCanBeStarted) {
    struct Case {
        const char* name;
        bool broken_handler;
        const char* words;  // what the system's message holds
    };
    for (const auto& c : {Case{"a handler that cannot be started", true, "org.quillaron.BrokenBrowser"},
                          Case{"no handler", false, "no application is set to open http addresses"}}) {
        SCOPED_TRACE(c.name);
        DesktopHome home;
        std::filesystem::create_directories(home.data() / "applications");
        std::filesystem::create_directories(home.config());
        std::ofstream(home.data() / "applications" / "org.quillaron.BrokenBrowser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Broken browser\nExec=/bin/true %u\nDBusActivatable=true\n"
               "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
        // Every browser of the machine is taken off web addresses in this home.
        Process known(home, {"gio", "mime", "x-scheme-handler/http"});
        ASSERT_EQ(known.wait(deadline), 0) << known.output();
        std::string removed;
        for (std::size_t at = known.output().find("\t"); at != std::string::npos;
             at = known.output().find("\t", at + 1)) {
            const auto end = known.output().find('\n', at);
            const auto app = known.output().substr(at + 1, end - at - 1);
            if (app != "org.quillaron.BrokenBrowser.desktop" && removed.find(app + ";") == std::string::npos) {
                removed += app + ";";
            }
        }
        if (!c.broken_handler) removed += "org.quillaron.BrokenBrowser.desktop;";
        std::ofstream(home.config() / "mimeapps.list")
            << "[Default Applications]\n"
            << (c.broken_handler ? "x-scheme-handler/http=org.quillaron.BrokenBrowser.desktop\n" : "")
            << "[Removed Associations]\nx-scheme-handler/http=" << removed << "\n";

        Process program(home, {program_path()});
        const auto window = main_shown(program);
        ASSERT_NE(window, 0u);
        GdkPixbuf* picture = page_drawn(home, program, window);
        ASSERT_NE(picture, nullptr);
        press(home, window, "Tab");
        press(home, window, "Return");
        std::optional<Accessible> app;
        ASSERT_TRUE(eventually([&] { return (app = application_of(program.pid())).has_value(); }, deadline));
        ASSERT_TRUE(eventually(
            [&] {
                return app->find_text([&](std::string_view text) {
                    return text.starts_with("The browser could not be opened: ") &&
                           text.size() > std::string_view("The browser could not be opened: ").size() &&
                           text.find(c.words) != std::string_view::npos;
                }).has_value();
            },
            deadline))
            << app->outline() << program.output();
        // Drawn in the colour of errors (dark red in the light theme).
        const auto error_red = [](GdkPixbuf* shown) {
            std::size_t n = 0;
            for_pixels(shown, [&](std::uint32_t rgb) {
                n += (rgb >> 16) > 120 && ((rgb >> 8) & 0xff) < 80 && (rgb & 0xff) < 80;
            });
            return n;
        };
        EXPECT_EQ(error_red(picture), 0u);
        GdkPixbuf* told = nullptr;
        EXPECT_TRUE(eventually(
            [&] {
                if (told != nullptr) g_object_unref(told);
                told = capture(window);
                return told != nullptr && error_red(told) > 20;
            },
            deadline));
        if (told != nullptr) {
            keep_screenshot(told, std::string("welcome-no-browser-") + (c.broken_handler ? "broken" : "none"));
            g_object_unref(told);
        }
        g_object_unref(picture);
        quit(home, window, program);
    }
}

// A photo dragged from another program onto the welcome page: the program
// takes the drop and asks for the file's address, but the page takes no
// photos and the window stays on its page, the photo loaded nowhere.
TEST_F(Welcome, DroppedPhotoLoadsNothing) {
    DesktopHome home;
    install_test_browser(home, false);
    Process program(home, {program_path()});
    const auto window = main_shown(program);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(xdotool(home, {"windowmove", "--sync", std::to_string(window), "0", "0"}));
    GdkPixbuf* before = page_drawn(home, program, window);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(red_pixels(before), 0u);
    g_object_unref(before);

    const auto photo = red_photo(home.root());
    const auto seen = drag_onto(home, photo, 300, 300, [](auto done, auto limit) { return eventually(done, limit); });
    ASSERT_FALSE(seen.empty());
    // The program asked for the file's address and got the drop.
    EXPECT_NE(seen.find("data\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("end 1\n"), std::string::npos) << seen;

    // Still the welcome page, drawn, with no red anywhere.
    GdkPixbuf* after = page_drawn(home, program, window);
    ASSERT_NE(after, nullptr);
    keep_screenshot(after, "welcome-after-drop");
    EXPECT_EQ(red_pixels(after), 0u);
    g_object_unref(after);
    // And its button still works.
    press(home, window, "Tab");
    press(home, window, "Return");
    EXPECT_TRUE(eventually([&] { return browser_log(home).find("/device/authorize?") != std::string::npos; },
                           deadline))
        << program.output();

    quit(home, window, program);
}

}  // namespace
}  // namespace qs::test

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

namespace qs::test {
namespace {

using namespace std::chrono_literals;

constexpr auto deadline = 60s;

// The window's pixels as the X server shows them; none while it cannot be read.
GdkPixbuf* capture(unsigned long id) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, id);
    if (window == nullptr) return nullptr;
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    g_object_unref(window);
    return pixels;
}

// How many colours the picture holds: a drawn page has text, a blank one few.
std::size_t colours(GdkPixbuf* pixels) {
    std::set<std::uint32_t> seen;
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    for (int y = 0; y < gdk_pixbuf_get_height(pixels); y += 2) {
        for (int x = 0; x < gdk_pixbuf_get_width(pixels); x += 2) {
            const guchar* p = data + y * stride + x * channels;
            seen.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
        }
    }
    return seen.size();
}

class SettingsWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        enter_desktop_session();
        gtk_init(nullptr, nullptr);
    }

    void SetUp() override {
        auto started = dev::DevService::start(static_cast<std::uint16_t>(qs::build::dev_port));
        ASSERT_TRUE(started) << "port " << qs::build::dev_port << " is taken: " << started.error();
        service = std::move(*started);
    }

    void press(DesktopHome& home, unsigned long window, const char* keys) {
        Process focus(home, {"xdotool", "windowfocus", "--sync", std::to_string(window)});
        ASSERT_EQ(focus.wait(deadline), 0) << focus.output();
        Process key(home, {"xdotool", "key", "--clearmodifiers", keys});
        ASSERT_EQ(key.wait(deadline), 0) << key.output();
    }

    std::string title_of(DesktopHome& home, unsigned long window) {
        Process name(home, {"xdotool", "getwindowname", std::to_string(window)});
        if (name.wait(deadline) != 0) return "";
        auto text = name.output();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::unique_ptr<dev::DevService> service;
};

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
        {
            // The language goes into the settings row before the program starts.
            const auto data = home.data() / qs::build::app_id;
            std::filesystem::create_directories(data);
            auto store = store::Store::open(data / "catalog.sqlite");
            ASSERT_TRUE(store) << store.error();
            settings::Settings chosen;
            chosen.language = c.language;
            ASSERT_TRUE(settings::save(*store, chosen));
        }
        Process program(home, {program_path()});
        ASSERT_TRUE(eventually([&] { return windows_of(program.pid())["main"].mapped; }, deadline)) << program.output();
        press(home, windows_of(program.pid())["main"].id, "ctrl+comma");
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
        const auto file = std::filesystem::path(QS_BINARY_DIR) / "screenshots" /
                          (std::string("settings-window-") + c.name + ".png");
        std::filesystem::create_directories(file.parent_path());
        EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
        g_object_unref(shot);
        std::printf("screenshot: %s\n", file.c_str());

        press(home, window, "ctrl+q");
        EXPECT_EQ(program.wait(deadline), 0) << program.output();
    }
}

// The stored account row's text, read beside the running program.
std::optional<std::string> account_row(const std::filesystem::path& catalog) {
    sqlite3* db = nullptr;
    std::optional<std::string> out;
    if (sqlite3_open_v2(catalog.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = 'account'", -1, &query, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW) {
            out = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return out;
}

// "Connect account" in the settings window opens the browser on the sign-in
// page; the user allows this computer there, and the browser's return link
// reaches the program, which stores the account and its credential.
TEST_F(SettingsWindow, ConnectSignsInThroughTheBrowser) {
    DesktopHome home;
    // The program's deep links, and a browser that allows every sign-in and
    // follows the page's answer back to the program.
    Process install(home, {std::string(QS_SOURCE_DIR) + "/scripts/install-desktop-entry", program_path()});
    ASSERT_EQ(install.wait(deadline), 0) << install.output();
    const auto browser = home.root() / "browser.sh";
    {
        std::ofstream script(browser);
        script << "#!/bin/sh\n"
                  "echo \"$1\" >> \"$HOME/browser.log\"\n"
                  "query=\"${1#*\\?}\"\n"
                  "base=\"${1%%/device/authorize*}\"\n"
                  "challenge=$(printf '%s' \"$query\" | tr '&' '\\n' | sed -n 's/^challenge=//p')\n"
                  "state=$(printf '%s' \"$query\" | tr '&' '\\n' | sed -n 's/^state=//p')\n"
                  "curl -fsS \"$1\" > /dev/null || exit 1\n"
                  "link=$(curl -sS -o /dev/null -w '%{redirect_url}' --data-urlencode \"challenge=$challenge\" "
                  "--data-urlencode \"state=$state\" --data 'decision=approve' \"$base/device/authorize\")\n"
                  "exec gio open \"$link\"\n";
    }
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home.data() / "applications");
    {
        std::ofstream entry(home.data() / "applications" / "test-browser.desktop");
        entry << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
              << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
    }
    Process handler(home, {"xdg-mime", "default", "test-browser.desktop", "x-scheme-handler/http"});
    ASSERT_EQ(handler.wait(deadline), 0) << handler.output();
    // A keyring on this bus for the credential.
    Process keyring(home, {"/bin/sh", "-c", "printf test | gnome-keyring-daemon --unlock --components=secrets"});
    ASSERT_EQ(keyring.wait(deadline), 0) << keyring.output();
    ASSERT_TRUE(eventually([] { return owned("org.freedesktop.secrets"); }, deadline));

    Process program(home, {program_path()});
    ASSERT_TRUE(eventually([&] { return windows_of(program.pid())["main"].mapped; }, deadline)) << program.output();
    press(home, windows_of(program.pid())["main"].id, "ctrl+comma");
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

    const auto catalog = home.data() / qs::build::app_id / "catalog.sqlite";
    ASSERT_TRUE(eventually([&] { return account_row(catalog).has_value(); }, deadline))
        << program.output() << "\nbrowser: " << std::ifstream(home.root() / "browser.log").rdbuf();
    EXPECT_NE(account_row(catalog)->find("photographer@example.test"), std::string::npos);
    platform::SecretServiceKeyring secrets;
    const auto credential = secrets.read(qs::build::app_id, account::keyring_account);
    ASSERT_TRUE(credential && *credential);
    EXPECT_TRUE(credential->value().starts_with("dev-credential-"));
    (void)secrets.remove(qs::build::app_id, account::keyring_account);

    press(home, window, "ctrl+q");
    EXPECT_EQ(program.wait(deadline), 0) << program.output();
}

}  // namespace
}  // namespace qs::test

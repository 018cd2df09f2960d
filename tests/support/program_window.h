// Looking at and driving the real program's windows from outside, for tests
// that run it under a private X server (support/desktop_session.h): pictures
// of a window, keys pressed into it, the stand-in browser of a sign-in and
// what the program stored.
#pragma once

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account.h"
#include "build_config.h"
#include "devservice.h"
#include "settings.h"
#include "store.h"
#include "support/desktop_session.h"
#include "support/eventually.h"

namespace qs::test {

// Tests of the real program that look at its windows: a private X server and
// session bus for the test program, GTK to read pictures with, and the
// development service on the compiled-in port the program talks to.
class ProgramWindows : public ::testing::Test {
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

    std::unique_ptr<dev::DevService> service;
};

// The window's pixels as the X server shows them; none while it cannot be
// read. Needs gtk_init in the test program.
inline GdkPixbuf* capture(unsigned long id) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, id);
    if (window == nullptr) return nullptr;
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
    g_object_unref(window);
    return pixels;
}

// Calls `each` with every second pixel of every second row as 0xRRGGBB.
template <typename Each>
void for_pixels(GdkPixbuf* pixels, Each each) {
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    for (int y = 0; y < gdk_pixbuf_get_height(pixels); y += 2) {
        for (int x = 0; x < gdk_pixbuf_get_width(pixels); x += 2) {
            const guchar* p = data + y * stride + x * channels;
            each(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
        }
    }
}

// How many colours the picture holds: a drawn page has text, a blank one few.
inline std::size_t colours(GdkPixbuf* pixels) {
    std::set<std::uint32_t> seen;
    for_pixels(pixels, [&](std::uint32_t rgb) { seen.insert(rgb); });
    return seen.size();
}

// How many of the looked-at pixels (see for_pixels) have exactly this colour.
inline std::size_t pixels_of(GdkPixbuf* pixels, std::uint32_t wanted) {
    std::size_t n = 0;
    for_pixels(pixels, [&](std::uint32_t rgb) { n += rgb == wanted; });
    return n;
}

// Whether two pictures of a window are the same size and differ in no pixel.
inline bool same_picture(GdkPixbuf* a, GdkPixbuf* b) {
    if (gdk_pixbuf_get_width(a) != gdk_pixbuf_get_width(b) || gdk_pixbuf_get_height(a) != gdk_pixbuf_get_height(b) ||
        gdk_pixbuf_get_n_channels(a) != gdk_pixbuf_get_n_channels(b)) {
        return false;
    }
    const int channels = gdk_pixbuf_get_n_channels(a);
    for (int y = 0; y < gdk_pixbuf_get_height(a); ++y) {
        const guchar* row_a = gdk_pixbuf_read_pixels(a) + y * gdk_pixbuf_get_rowstride(a);
        const guchar* row_b = gdk_pixbuf_read_pixels(b) + y * gdk_pixbuf_get_rowstride(b);
        if (!std::equal(row_a, row_a + gdk_pixbuf_get_width(a) * channels, row_b)) return false;
    }
    return true;
}

// Keeps the picture under the build folder's "screenshots" and names it in the
// test's output.
inline void keep_screenshot(GdkPixbuf* picture, const std::string& name) {
    const auto file = std::filesystem::path(QS_BINARY_DIR) / "screenshots" / (name + ".png");
    std::filesystem::create_directories(file.parent_path());
    EXPECT_TRUE(gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr)) << file;
    std::printf("screenshot: %s\n", file.c_str());
}

// The main window once it shows and the splash is gone (closing the splash
// would take the keyboard focus along); 0 when that never happens.
inline unsigned long main_shown(Process& program) {
    unsigned long window = 0;
    EXPECT_TRUE(eventually(
        [&] {
            auto windows = windows_of(program.pid());
            window = windows["main"].mapped && !windows.contains("splash") ? windows["main"].id : 0;
            return window != 0;
        },
        std::chrono::seconds(60)))
        << program.output();
    return window;
}

// Gives the window the keyboard focus and presses the keys into it, the way
// xdotool names them ("Tab", "Return", "ctrl+comma").
inline void press(const DesktopHome& home, unsigned long window, const char* keys) {
    constexpr auto deadline = std::chrono::seconds(60);
    Process focus(home, {"xdotool", "windowfocus", "--sync", std::to_string(window)});
    ASSERT_EQ(focus.wait(deadline), 0) << focus.output();
    Process key(home, {"xdotool", "key", "--clearmodifiers", keys});
    ASSERT_EQ(key.wait(deadline), 0) << key.output();
}

// The window's title as the X server has it, or an empty text.
inline std::string title_of(const DesktopHome& home, unsigned long window) {
    Process name(home, {"xdotool", "getwindowname", std::to_string(window)});
    if (name.wait(std::chrono::seconds(60)) != 0) return "";
    auto text = name.output();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The stored account row's text, read beside the running program.
inline std::optional<std::string> account_row(const std::filesystem::path& catalog) {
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

// Stores the account of the studio's person, signed in on the device
// `device_id` with these studios, the way a sign-in leaves it; whether it was.
inline bool store_account(store::Store& store, const std::vector<nlohmann::json>& studios,
                          const std::string& device_id) {
    const auto account = account::account_from_json(json::Json{{"email", "owner@example.test"},
                                                               {"displayName", "Owner"},
                                                               {"deviceId", device_id},
                                                               {"deviceExpiresAt", "2099-12-31T00:00:00.000Z"},
                                                               {"studios", studios}});
    return account && account::write_account(store, *account).has_value();
}

// Registers the program for its deep links in the home, and a browser for
// http and https addresses. What it is asked to open goes to "browser.log" in
// the home; when `signs_in`, it also allows every sign-in on the development
// service's page and follows the page's answer back to the program through
// the desktop (a second launch that hands the link over) with `opener`, whose
// output and exit status go to "opener.log".
inline void install_test_browser(const DesktopHome& home, bool signs_in, const std::string& opener = "gio open") {
    constexpr auto deadline = std::chrono::seconds(60);
    Process install(home, {std::string(QS_SOURCE_DIR) + "/scripts/install-desktop-entry", program_path()});
    ASSERT_EQ(install.wait(deadline), 0) << install.output();
    const auto browser = home.root() / "browser.sh";
    {
        std::ofstream script(browser);
        script << "#!/bin/sh\n"
                  "echo \"$1\" >> \"$HOME/browser.log\"\n"
               << (signs_in ? "" : "exit 0\n")
               << "query=\"${1#*\\?}\"\n"
                  "base=\"${1%%/device/authorize*}\"\n"
                  "challenge=$(printf '%s' \"$query\" | tr '&' '\\n' | sed -n 's/^challenge=//p')\n"
                  "state=$(printf '%s' \"$query\" | tr '&' '\\n' | sed -n 's/^state=//p')\n"
                  "curl -fsS \"$1\" > /dev/null || exit 1\n"
                  "link=$(curl -sS -o /dev/null -w '%{redirect_url}' --data-urlencode \"challenge=$challenge\" "
                  "--data-urlencode \"state=$state\" --data 'decision=approve' \"$base/device/authorize\")\n"
               << opener << " \"$link\" >> \"$HOME/opener.log\" 2>&1\n"
                  "status=$?\n"
                  "echo \"opener ended with $status\" >> \"$HOME/opener.log\"\n"
                  "exit $status\n";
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
}

// A keyring on the test's session bus for the program's credential, unlocked
// with a password. Started without a display, or its unlock prompter would
// wait for ever on the private X server.
inline void start_session_keyring(const DesktopHome& home) {
    Process keyring(home, {"env", "-u", "DISPLAY", "/bin/sh", "-c",
                           "printf test | gnome-keyring-daemon --unlock --components=secrets"});
    ASSERT_EQ(keyring.wait(std::chrono::seconds(60)), 0) << keyring.output();
    ASSERT_TRUE(eventually([] { return owned("org.freedesktop.secrets"); }, std::chrono::seconds(60)));
}

// The program's catalog in the home.
inline std::filesystem::path catalog_of(const DesktopHome& home) {
    return home.data() / qs::build::app_id / "catalog.sqlite";
}

// Saves the language choice into the home's catalog before the program starts.
inline void choose_language(const DesktopHome& home, settings::UiLanguage language) {
    std::filesystem::create_directories(catalog_of(home).parent_path());
    auto store = store::Store::open(catalog_of(home));
    ASSERT_TRUE(store) << store.error();
    settings::Settings chosen;
    chosen.language = language;
    ASSERT_TRUE(settings::save(*store, chosen));
}

// The helper processes of the web engine (its web, network and GPU
// processes) that still run in the home.
inline std::vector<pid_t> web_helpers_in(const DesktopHome& home) {
    const std::string wanted = "HOME=" + home.root().string() + '\0';
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::error_code ignored;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ignored).filename().string();
        if (!exe.starts_with("WebKit")) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (env.find(wanted) != std::string::npos) found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// The engine's helpers outlive the program by a moment and write their caches
// into the home meanwhile: before the home is removed, they are given a while
// to end, and those still there then are ended.
inline void end_web_helpers(const DesktopHome& home) {
    if (eventually([&] { return web_helpers_in(home).empty(); }, std::chrono::seconds(20))) return;
    for (const pid_t pid : web_helpers_in(home)) kill(pid, SIGKILL);
    eventually([&] { return web_helpers_in(home).empty(); }, std::chrono::seconds(20));
}

// Quits the program with its shortcut from the window, and waits for it and
// the web engine's helpers to end.
inline void quit(const DesktopHome& home, unsigned long window, Process& program) {
    press(home, window, "ctrl+q");
    EXPECT_EQ(program.wait(std::chrono::seconds(60)), 0) << program.output();
    end_web_helpers(home);
}

// What the stand-in browser was asked so far.
inline std::string browser_log(const DesktopHome& home);

// Waits for the program to have signed in through the stand-in browser: the
// account in its catalog, and the credential in the session's keyring as the
// desktop's own tool finds it.
inline void expect_signed_in(const DesktopHome& home, Process& program) {
    constexpr auto deadline = std::chrono::seconds(60);
    const auto catalog = catalog_of(home);
    ASSERT_TRUE(eventually([&] { return account_row(catalog).has_value(); }, deadline))
        << program.output() << "\nbrowser: " << browser_log(home);
    EXPECT_NE(account_row(catalog)->find("photographer@example.test"), std::string::npos);
    Process lookup(home, {"secret-tool", "lookup", "service", qs::build::app_id, "account",
                          std::string(account::keyring_account)});
    ASSERT_EQ(lookup.wait(deadline), 0) << lookup.output();
    EXPECT_TRUE(lookup.output().starts_with("dev-credential-")) << lookup.output();
}

// What the stand-in browser was asked to open so far.
inline std::string browser_log(const DesktopHome& home) {
    std::ifstream in(home.root() / "browser.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs xdotool with these arguments; whether it succeeded.
inline bool xdotool(const DesktopHome& home, std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    Process run(home, args);
    return run.wait(std::chrono::seconds(60)) == 0;
}

// How many pixels of the picture (every second one, see for_pixels) are red.
inline std::size_t red_pixels(GdkPixbuf* picture) {
    std::size_t n = 0;
    for_pixels(picture, [&](std::uint32_t rgb) {
        n += (rgb >> 16) > 200 && ((rgb >> 8) & 0xff) < 60 && (rgb & 0xff) < 60;
    });
    return n;
}

// A photo of one red colour in the folder, which would fill a window that
// loaded it.
inline std::filesystem::path red_photo(const std::filesystem::path& folder) {
    const auto file = folder / "red photo.jpg";
    GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 800, 600);
    gdk_pixbuf_fill(pixels, 0xff0000ffu);
    EXPECT_TRUE(gdk_pixbuf_save(pixels, file.c_str(), "jpeg", nullptr, nullptr));
    g_object_unref(pixels);
    return file;
}

// The window of `role` that the process shows, once it shows one; 0 when it
// never does within `limit`. `wait(condition, limit)` waits for a condition
// (see drag_onto).
template <typename Wait>
unsigned long shown_window(pid_t pid, const std::string& role, Wait wait, std::chrono::milliseconds limit) {
    unsigned long window = 0;
    wait(
        [&] {
            const auto found = windows_of(pid)[role];
            window = found.mapped ? found.id : 0;
            return window != 0;
        },
        limit);
    return window;
}

// Drags `file` the way a person does from a file manager: pressed in a window
// of its own, moved to (x, y) of the screen, and let go there once the window
// under the pointer has answered: by default once it said it takes the drop;
// a target that refuses says nothing, so `answered` (given what the drag
// source saw) can tell otherwise. `wait(condition, limit)` waits for a
// condition: a test whose own main loop serves the target window turns it
// meanwhile. Answers what the drag source saw (see tests/drag/drag_source.cpp),
// or an empty text when no drag started.
template <typename Wait>
std::string drag_onto(const DesktopHome& home, const std::filesystem::path& file, int x, int y, Wait wait,
                      std::function<bool(const std::string&)> answered = {}) {
    constexpr auto deadline = std::chrono::milliseconds(std::chrono::seconds(60));
    Process source(home, {std::string(QS_BINARY_DIR) + "/drag_source", file.string()});
    const unsigned long window = shown_window(source.pid(), "drag-source", wait, deadline);
    EXPECT_NE(window, 0u) << source.output();
    if (window == 0) return {};
    // Off the target: the source is 200 by 200 at (1680, 40).
    EXPECT_TRUE(xdotool(home, {"windowmove", "--sync", std::to_string(window), "1680", "40"}));
    EXPECT_TRUE(xdotool(home, {"windowraise", std::to_string(window)}));
    EXPECT_TRUE(xdotool(home, {"mousemove", "--sync", "1780", "140"}));
    EXPECT_TRUE(xdotool(home, {"mousedown", "1"}));
    const auto said = [&](const char* line) { return source.output().find(line) != std::string::npos; };
    // A drag starts once the pointer has moved a few pixels with the button down.
    const bool begun = wait([&] { return xdotool(home, {"mousemove_relative", "--", "-3", "3"}) && said("begin\n"); },
                                  deadline);
    EXPECT_TRUE(begun) << source.output();
    if (begun) {
        EXPECT_TRUE(xdotool(home, {"mousemove", "--sync", std::to_string(x), std::to_string(y)}));
        // Small moves over the target until it answers; each move gets a
        // while for the answer.
        if (!answered) answered = [](const std::string& seen) { return seen.find("accepted\n") != std::string::npos; };
        const auto end = std::chrono::steady_clock::now() + deadline;
        int step = 1;
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < end) {
            step = -step;
            done = xdotool(home, {"mousemove_relative", "--", std::to_string(step), "0"}) &&
                   wait([&] { return answered(source.output()); }, std::chrono::milliseconds(500));
        }
        EXPECT_TRUE(done) << source.output();
    }
    EXPECT_TRUE(xdotool(home, {"mouseup", "1"}));
    if (begun) {
        EXPECT_TRUE(wait([&] { return said("end "); }, deadline)) << source.output();
    }
    return begun ? source.output() : std::string();
}

}  // namespace qs::test

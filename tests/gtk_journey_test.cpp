// A new user's path through the real program, the way the user goes: signed
// out at first, signed in through the browser and the desktop's own link
// handler, the studio opened down to a gallery, a photo added with the file
// chooser, a rename made while the service is away, sent by itself once the
// service is back, and the program quit. Its own windows, the web engine, a
// private session bus with a keyring, and the development service with the
// fixture's studio on the compiled-in port; looked at from outside through the
// accessibility tree and pictures of the main window, kept in the build's
// "screenshots" as "journey-<step>-….png".
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "build_config.h"
#include "devservice.h"
#include "mirror.h"
#include "routes.h"
#include "store.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/program_view.h"
#include "support/program_window.h"
#include "support/studio_view.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

// Generous: CI may run on two cores with everything else.
constexpr auto deadline = 90s;
// What the program promises once the service is back: queued changes leave
// within seconds, with nothing pressed.
constexpr auto back_online = 30s;

const std::string gallery_id = "3c4d5e6f-0111-4c00-8000-000000000111";
const std::string new_title = "Vows at dusk";

// xdg-open as a bare X session runs it: no desktop it recognises.
const std::string generic_xdg_open =
    "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID xdg-open";

class Journey : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        enter_desktop_session();
        setenv("LANGUAGE", "en", 1);
        setenv("TZ", "UTC", 1);
        // The program's windows are read through its accessibility tree.
        unsetenv("NO_AT_BRIDGE");
        gtk_init(nullptr, nullptr);
    }

    void SetUp() override {
        auto model = dev::load_model(QS_SOURCE_DIR "/devservice/fixtures/studio.json");
        ASSERT_TRUE(model) << model.error();
        // The studio's realtime channel is off: its greeting after a reconnect
        // would wake the sync loop as well, and the return of the service is
        // to be noticed by the program itself.
        model->realtime = false;
        auto started = dev::DevService::start(static_cast<std::uint16_t>(qs::build::dev_port), std::move(*model));
        ASSERT_TRUE(started) << "port " << qs::build::dev_port << " is taken: " << started.error();
        service = std::move(*started);
    }

    std::string gallery_title() {
        return service->with_model([&](dev::Model& m) {
            const auto* found = dev::find(m.galleries, {{"id", gallery_id}});
            return found != nullptr ? found->value("title", "") : std::string();
        });
    }

    // Once the program has ended a pass of its studio with the failure `error`.
    bool pass_failed(const std::string& studio, const std::string& error) {
        return eventually(
            [&] {
                auto store = store::Store::open(catalog_of(home));
                if (!store) return false;
                const auto state = mirror::read_state(*store, studio);
                return state && state->last_error == error;
            },
            deadline);
    }

    // The text of a file in the home, empty when there is none.
    std::string home_file(const char* name) const {
        std::ifstream in(home.root() / name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::unique_ptr<dev::DevService> service;
    DesktopHome home;
};

// A node whose name or text holds `part`.
std::function<bool(std::string_view)> holding(std::string part) {
    return [part = std::move(part)](std::string_view text) { return text.find(part) != std::string_view::npos; };
}

// What says that something went wrong on a studio screen.
bool shows_an_error(const Accessible& program) {
    return program.find_text(holding("could not be")).has_value() || program.find_text(holding("Not sent")).has_value();
}

// A picture of the window that is drawn (many colours) and holds still.
std::function<bool(const Picture&)> drawn() { return shows(std::nullopt, std::nullopt); }

// A photo one red colour, with 40 MiB after its picture, as a camera's
// "motion photo" carries its clip: past the API's limit for JSON answers.
std::filesystem::path large_red_photo(const std::filesystem::path& folder) {
    const auto file = red_photo(folder);
    std::ofstream(file, std::ios::binary | std::ios::app) << std::string(std::size_t{40} << 20, '\0');
    return file;
}

bool is_red(const Picture& picture, const Accessible::Box& where) {
    const auto colour = picture.middle(where);
    return colour.red > 200 && colour.green < 60 && colour.blue < 60;
}

TEST_F(Journey, ANewUserSignsInAddsAPhotoAndHerChangesLeaveWhenTheServiceIsBack) {
    install_test_browser(home, true, generic_xdg_open);
    start_session_keyring(home);
    const auto photo = large_red_photo(home.root());

    // 1. Signed out, the welcome page offers "Connect account".
    Process program(home, {program_path()});
    const auto window = main_shown(program);
    ASSERT_NE(window, 0u) << program.output();
    ASSERT_TRUE(xdotool(home, {"windowmove", "--sync", std::to_string(window), "0", "0"}));
    std::optional<Accessible> app;
    ASSERT_TRUE(eventually([&] { return (app = application_of(program.pid())).has_value(); }, deadline));
    std::optional<Accessible> connect;
    ASSERT_TRUE(eventually([&] { return (connect = app->find(ATSPI_ROLE_PUSH_BUTTON, "Connect account")).has_value(); },
                           deadline))
        << app->outline() << program.output();
    ASSERT_TRUE(settled_picture(window, "journey-1-welcome", drawn(), deadline));

    // 2. Pressed: the browser stand-in opens the sign-in page, allows it and
    // hands the returned link to xdg-open, which starts the program as the
    // desktop entry says; that second launch gives the link to this one.
    ASSERT_TRUE(connect->activate());
    const Screen dashboard{"dashboard", {}, "Dashboard"};
    ASSERT_TRUE(open(*app, dashboard, deadline))
        << "browser: " << home_file("browser.log") << "\nopener: " << home_file("opener.log") << program.output();
    EXPECT_TRUE(home_file("browser.log").starts_with(std::string(qs::build::studio_url) + "/device/authorize?"))
        << home_file("browser.log");
    EXPECT_NE(home_file("opener.log").find("opener ended with 0"), std::string::npos) << home_file("opener.log");
    EXPECT_TRUE(eventually([&] { return instances_of(program_path(), home) == std::vector<pid_t>{program.pid()}; },
                           deadline));
    auto previous = settled_picture(window, "journey-2-dashboard", drawn(), deadline);
    ASSERT_TRUE(previous);

    // 3. Libraries, a library, an album and a gallery, with its photos drawn.
    const Screen path[] = {
        {"libraries", {"Libraries"}, "Libraries"},
        {"library", {"Weddings"}, "Weddings"},
        {"album", {"Anna & Piotr"}, "Anna & Piotr"},
        {"gallery", {"Ceremony"}, "Ceremony", "photo-001.jpg"},
    };
    for (const auto& screen : path) {
        ASSERT_TRUE(open(*app, screen, deadline));
        std::optional<Accessible::Box> where;
        if (!screen.photo.empty()) {
            ASSERT_TRUE(eventually([&] { return (where = photo_box(*app, screen)).has_value(); }, deadline));
        }
        auto taken = settled_picture(window, "journey-3-" + screen.name, shows(where, previous), deadline);
        ASSERT_TRUE(taken) << screen.name;
        if (where) {
            EXPECT_TRUE(shows_photo(*taken, *where)) << screen.name;
        }
        previous = std::move(taken);
    }
    EXPECT_FALSE(shows_an_error(*app)) << app->outline();

    // 4. "Add photos…" with the photo, typed into the system's file chooser.
    std::optional<Accessible> add;
    ASSERT_TRUE(eventually([&] { return (add = app->find(ATSPI_ROLE_PUSH_BUTTON, "Add photos…")).has_value(); },
                           deadline));
    ASSERT_TRUE(add->activate());
    const auto chooser = shown_window(
        program.pid(), "GtkFileChooserDialog", [](auto done, auto limit) { return eventually(done, limit); }, deadline);
    ASSERT_NE(chooser, 0u) << program.output();
    // Its location field (Ctrl+L shows it) takes the path, and "Open"; a
    // chooser that still looks at what it was given does nothing yet, so a
    // person tries again.
    const auto chooser_gone = [&] { return !windows_of(program.pid())["GtkFileChooserDialog"].mapped; };
    const auto chooser_picture = std::filesystem::path(QS_BINARY_DIR) / "screenshots" / "journey-4-chooser.png";
    ASSERT_TRUE(eventually(
        [&] {
            xdotool(home, {"windowfocus", "--sync", std::to_string(chooser)});
            xdotool(home, {"key", "--clearmodifiers", "ctrl+l"});
            const auto dialog = app->find(ATSPI_ROLE_FILE_CHOOSER, [](std::string_view) { return true; });
            auto field = dialog ? dialog->find(ATSPI_ROLE_TEXT, [](std::string_view) { return true; }) : std::nullopt;
            if (!field && dialog) field = dialog->find(ATSPI_ROLE_ENTRY, [](std::string_view) { return true; });
            const auto open = app->find(ATSPI_ROLE_PUSH_BUTTON, "Open");
            if (!field || !open || !field->set_text(photo.string())) return false;
            save_window_picture(chooser, chooser_picture);
            return open->activate() && eventually(chooser_gone, 5s);
        },
        deadline))
        << "the chooser as last seen: " << chooser_picture << "\n" << app->outline() << program.output();
    // Its tile comes into the gallery's grid with its own picture.
    std::optional<Accessible::Box> tile;
    ASSERT_TRUE(eventually(
        [&] {
            const auto grid = app->find(ATSPI_ROLE_PANEL, "Photos");
            const auto image = grid ? grid->find(ATSPI_ROLE_PUSH_BUTTON, photo.filename().string()) : std::nullopt;
            tile = image ? image->box() : std::nullopt;
            return tile.has_value();
        },
        deadline))
        << app->outline() << program.output();
    const auto added = settled_picture(
        window, "journey-4-photo-added", [&](const Picture& now) { return is_red(now, *tile); }, deadline);
    ASSERT_TRUE(added);
    EXPECT_TRUE(is_red(*added, *tile));
    EXPECT_FALSE(shows_an_error(*app)) << app->outline();
    ASSERT_TRUE(connection(*app, "Online", deadline)) << app->outline();

    // 5. The service stops listening. The next screens come from the copy and
    // the footer says "Offline"; the gallery renamed meanwhile waits.
    service->stop();
    ASSERT_TRUE(open(*app, path[0], deadline));
    for (const auto& screen : {path[1], path[2], path[3]}) ASSERT_TRUE(open(*app, screen, deadline));
    ASSERT_TRUE(connection(*app, "Offline", deadline)) << app->outline();
    // "Rename…" opens the dialog that asks for the new title.
    std::optional<Accessible> open_rename;
    ASSERT_TRUE(eventually([&] { return (open_rename = app->find(ATSPI_ROLE_PUSH_BUTTON, "Rename…")).has_value(); },
                           deadline))
        << app->outline();
    ASSERT_TRUE(open_rename->activate());
    std::optional<Accessible> rename;
    // The field is named by its label (the engine adds what it holds).
    const auto new_title_field = [](std::string_view name) { return name.starts_with("New title"); };
    ASSERT_TRUE(eventually([&] { return (rename = app->find(ATSPI_ROLE_ENTRY, new_title_field)).has_value(); },
                           deadline))
        << app->outline();
    ASSERT_TRUE(rename->focus());
    press(home, window, "ctrl+a");
    ASSERT_TRUE(xdotool(home, {"type", "--delay", "20", new_title}));
    press(home, window, "Return");
    const Screen renamed{"renamed", {}, new_title};
    ASSERT_TRUE(open(*app, renamed, deadline));
    ASSERT_TRUE(eventually([&] { return app->find_text(holding("Changes waiting")).has_value(); }, deadline))
        << app->outline();
    ASSERT_TRUE(connection(*app, "Offline · 1 change waiting", deadline)) << app->outline();
    ASSERT_TRUE(settled_picture(window, "journey-5-offline-rename", drawn(), deadline));
    // The program has tried to send it meanwhile and failed: its next try is
    // a back-off away.
    const auto studio = service->with_model([](dev::Model& m) { return m.studio.value("tenantId", ""); });
    ASSERT_TRUE(pass_failed(studio, "network"));
    EXPECT_NE(gallery_title(), new_title);

    // 6. The service listens again: with nothing pressed, the rename reaches
    // it within seconds and the mark goes.
    ASSERT_TRUE(service->listen_again());
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return gallery_title() == new_title; }, back_online))
        << "the service has \"" << gallery_title() << "\"\n" << program.output();
    EXPECT_TRUE(eventually([&] { return !app->find_text(holding("Changes waiting")).has_value(); },
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               back_online - (std::chrono::steady_clock::now() - back))))
        << app->outline();
    EXPECT_TRUE(connection(*app, "Online", deadline)) << app->outline();
    EXPECT_TRUE(app->find(ATSPI_ROLE_HEADING, [](std::string_view name) { return name.starts_with(new_title); }))
        << app->outline();
    EXPECT_TRUE(settled_picture(window, "journey-6-sent", drawn(), deadline));

    // 7. Ctrl+Q ends it with status 0.
    quit(home, window, program);
}

}  // namespace
}  // namespace qs::test

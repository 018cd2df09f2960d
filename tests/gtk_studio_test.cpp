// The studio application in the program's real main window, under a private
// X server and session bus with a keyring of its own: signed in to the
// development service on the compiled-in port, once while it listens and once
// after it stopped listening, when every screen comes from the copy the sync
// loop kept. Screenshots of the screens go into the build's "screenshots".
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "account.h"
#include "app_state.h"
#include "build_config.h"
#include "devservice.h"
#include "gtk/desktop.h"
#include "platform/clock.h"
#include "platform/keyring.h"
#include "platform/worker_pool.h"
#include "shell.h"
#include "store.h"
#include "uploads.h"
#include "support/desktop_session.h"
#include "support/gtk_pages.h"
#include "support/private_keyring.h"
#include "support/program_window.h"
#include "support/sync_app.h"
#include "support/temp_dir.h"
#include "sync_loop.h"

namespace qs::gtk {
namespace {

using namespace std::chrono_literals;

constexpr auto deadline = 60s;
constexpr const char* credential = "studio-window-credential";
const std::string gallery_path =
    "/libraries/1a2b3c4d-0001-4a00-8000-000000000001/albums/2b3c4d5e-0011-4b00-8000-000000000011/galleries/"
    "3c4d5e6f-0111-4c00-8000-000000000111";

class StudioWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::enter_desktop_session_with_keyring();
        setenv("LANGUAGE", "en", 1);
        gtk_init(nullptr, nullptr);
        application = gtk_application_new("com.quillaron.studio.studiotest", G_APPLICATION_NON_UNIQUE);
        GError* error = nullptr;
        ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, &error))
            << (error ? error->message : "");
    }

    void SetUp() override {
        auto model = dev::load_model(QS_SOURCE_DIR "/devservice/fixtures/studio.json");
        ASSERT_TRUE(model) << model.error();
        model->devices.push_back({{"credential", credential}, {"deviceId", "dev-window"}, {"revoked", false}});
        const auto studios = model->memberships;
        auto started = dev::DevService::start(static_cast<std::uint16_t>(qs::build::dev_port), std::move(*model));
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);

        // Signed in: the credential in the keyring and the account in the catalog.
        ASSERT_TRUE(platform::SecretServiceKeyring().write(qs::build::app_id, account::keyring_account, credential));
        std::filesystem::create_directories(dir / "data");
        {
            auto store = store::Store::open(dir / "data" / "catalog.sqlite");
            ASSERT_TRUE(store) << store.error();
            const auto account = account::account_from_json(json::Json{{"email", "owner@example.test"},
                                                                       {"displayName", "Owner"},
                                                                       {"deviceId", "dev-window"},
                                                                       {"deviceExpiresAt", "2099-12-31T00:00:00.000Z"},
                                                                       {"studios", json::Json::parse(nlohmann::json(studios).dump())}});
            ASSERT_TRUE(account);
            ASSERT_TRUE(account::write_account(*store, *account));
        }

        main_thread = std::make_unique<GlibMainThread>();
        desktop = std::make_unique<Desktop>(application, *main_thread, [](const std::string&, Launched done) { done({}); });
        auto state = app::open_local_state(dir / "data", qs::build::studio_url,
                                           app::Edges{desktop.get(), main_thread.get(), &*workers, &clock, desktop.get(), desktop.get()});
        ASSERT_TRUE(state) << state.error();
        desktop->attach(std::move(*state));
        sync = sync::start_sync(*desktop->state(), host);
    }

    void TearDown() override {
        desktop->close_all();
        test::end_while_turning(sync);
        test::end_while_turning(workers);
        service->stop();
        (void)platform::SecretServiceKeyring().remove(qs::build::app_id, account::keyring_account);
    }

    std::string run(WebKitWebView* view, const std::string& body) { return test::run_script(view, body, deadline); }

    // Once the sync loop's first pass has kept the studio's copy on this
    // computer, shows the main window and waits for its page to load.
    bool open_after_first_pass() {
        if (!test::spin_until([&] { return host.changes() >= 2 && host.changes() % 2 == 0; }, deadline)) return false;
        desktop->open_main(true);
        return test::spin_until(
            [&] { return desktop->view_of("main") != nullptr && !webkit_web_view_is_loading(desktop->view_of("main")); },
            deadline);
    }

    // Shows the studio's screen at `path` and waits until `text` is on it and
    // the footer says `connection` first.
    WebKitWebView* show(const std::string& path, const std::string& text, const std::string& connection) {
        WebKitWebView* view = desktop->view_of("main");
        if (view == nullptr) return nullptr;
        webkit_web_view_load_uri(view, ("studio://localhost/s/demo-studio" + path).c_str());
        const std::string probe = "return (document.body.innerText.includes(" + json::dump(json::Json(text)) +
                                  ") && (document.querySelector('.qln-connection button')?.textContent ?? '').startsWith(" +
                                  json::dump(json::Json(connection)) + "));";
        // A script sent while the page is being replaced may never be answered:
        // each look is given a short while, and the next one is sent to the new page.
        const bool shown =
            test::spin_until([&] { return test::run_script(view, probe, std::chrono::seconds(5)) == "true"; }, deadline);
        EXPECT_TRUE(shown) << path << ": " << run(view, "return document.body.innerText;");
        return shown ? view : nullptr;
    }

    void screenshot(const std::string& name) {
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(desktop->view_of("main")));
        // Images finish loading and the page paints before the picture is taken.
        run(desktop->view_of("main"),
            "await document.fonts.ready; await new Promise((r) => setTimeout(r, 1000));"
            "return await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(0))));");
        test::spin_until([] { return false; }, 300ms);
        const auto file = std::filesystem::path(QS_BINARY_DIR) / "screenshots" / ("studio-" + name + ".png");
        EXPECT_TRUE(test::save_screenshot(window, file)) << file;
        std::printf("screenshot: %s\n", file.c_str());
    }

    static inline GtkApplication* application = nullptr;
    test::TempDir dir;
    std::unique_ptr<dev::DevService> service;
    std::unique_ptr<GlibMainThread> main_thread;
    std::optional<platform::WorkerPool> workers{std::in_place};
    platform::SystemClock clock;
    std::unique_ptr<Desktop> desktop;
    test::RecordingHost host;
    std::unique_ptr<sync::Tasks> sync;
};

TEST_F(StudioWindow, ShowsTheStudioOnlineAndFromItsCopyWhenTheServiceIsGone) {
    ASSERT_TRUE(open_after_first_pass());

    struct Screen {
        std::string name, path, text;
    };
    const Screen screens[] = {
        {"libraries", "/libraries", "Weddings"},
        {"gallery", gallery_path, "Ceremony"},
        {"folders", "/folders", "Folders on this computer"},
    };
    for (const auto& screen : screens) {
        ASSERT_TRUE(show(screen.path, screen.text, "Online")) << screen.name;
        screenshot(screen.name + "-online");
    }

    service->stop();
    for (const auto& screen : screens) {
        ASSERT_TRUE(show(screen.path, screen.text, "Offline")) << screen.name;
        screenshot(screen.name + "-offline");
    }
}

// A photo dragged from a file manager onto the window. The engine shows the
// page such a drag as a list of addresses with no files in it, which the
// open gallery still takes as a drop: the drop brings the file's address to
// the program before the page asks for the dropped paths, so the photo is
// queued from where it lies. Another screen takes no drop and opens nothing.
TEST_F(StudioWindow, PhotoDraggedOntoTheWindowIsQueuedOnlyFromAGallery) {
    ASSERT_TRUE(open_after_first_pass());

    auto& state = *desktop->state();
    const auto account = account::read_account(state.store);
    ASSERT_TRUE(account);
    const auto studio = shell::active_studio(state.store, *account);
    ASSERT_TRUE(studio);
    test::DesktopHome home;
    const auto photo = test::red_photo(dir.path());
    const auto wait = [](auto done, auto limit) { return test::spin_until(done, limit); };

    WebKitWebView* view = show("/libraries", "Weddings", "Online");
    ASSERT_TRUE(view);
    // Where the drags below go.
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(desktop->view_of("main")));
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    ASSERT_TRUE(test::spin_until(
        [&] {
            int x = -1, y = -1;
            gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
            return x == 0 && y == 0;
        },
        deadline));
    const std::string address = webkit_web_view_get_uri(view);
    // The screen refuses without a word to the drag: it has answered once the
    // page has seen the pointer over it.
    run(view, "window.__overs = 0; window.addEventListener('dragover', () => { window.__overs += 1; }); return 0;");
    const auto refused = test::drag_onto(home, photo, 600, 500, wait, [&](const std::string&) {
        return run(view, "return window.__overs > 0;") == "true";
    });
    ASSERT_NE(refused.find("end "), std::string::npos) << refused;
    EXPECT_EQ(refused.find("accepted"), std::string::npos) << refused;
    // The page stays, and nothing is queued once the page has settled.
    EXPECT_EQ(run(view, "return await new Promise((r) => setTimeout(() => r(location.href), 500));"),
              json::dump(json::Json(address)));
    EXPECT_EQ(webkit_web_view_get_uri(view), address);
    EXPECT_TRUE(uploads::list_ids(state.store, *studio).empty());

    ASSERT_TRUE(show(gallery_path, "Ceremony", "Online"));
    const auto before = desktop->read().count;
    const auto taken = test::drag_onto(home, photo, 600, 500, wait);
    ASSERT_NE(taken.find("end "), std::string::npos) << taken;
    EXPECT_EQ(desktop->read().count, before + 1);
    EXPECT_EQ(desktop->read().paths, std::vector<std::string>{photo.string()});
    std::vector<std::int64_t> queued;
    ASSERT_TRUE(test::spin_until([&] { return !(queued = uploads::list_ids(state.store, *studio)).empty(); }, deadline))
        << taken;
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(uploads::file_of(state.store, *studio, queued[0]), photo.string());
}

}  // namespace
}  // namespace qs::gtk

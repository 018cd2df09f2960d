// The document window, the tray and menu, and the main window's way home
// and its guard against pages of other origins, in real windows of this
// process under a private X server and session bus.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "app_state.h"
#include "build_config.h"
#include "config.h"
#include "gtk/desktop.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"
#include "settings.h"
#include "shell.h"
#include "support/desktop_session.h"
#include "support/foreign_host.h"
#include "support/gtk_pages.h"
#include "support/temp_dir.h"
#include "tray.h"

namespace qs::gtk {
namespace {

using namespace std::chrono_literals;

// Upper bound given to the waits and page scripts below. A test that hangs fails after a minute,
// and one whose condition comes true goes on without waiting this long.
constexpr auto deadline = 60s;

std::filesystem::path screenshot_path(const std::string& name) {
    return std::filesystem::path(QS_BINARY_DIR) / "screenshots" / (name + ".png");
}

// Fixture that builds a whole desktop for each test: real windows, a local state in a temporary
// directory and a worker pool. Opening an address outside the program is replaced by a recorder.
// The test body runs on the GTK main thread, so no window progresses unless the test turns the
// main loop, which is why the waits spin instead of sleeping.
class Windows : public ::testing::Test {
protected:
    // ForeignPages inherits this function, so it runs again for that suite; the check on the
    // shared pointer keeps GTK and the application from being set up twice.
    static void SetUpTestSuite() {
        if (application != nullptr) return;  // one for every suite of this file
        // The session has to be entered and the language set before gtk_init, which connects to
        // the display named in the environment and sets up the locale.
        test::enter_desktop_session();
        setenv("LANGUAGE", "en", 1);
        gtk_init(nullptr, nullptr);
        // One registered application for the whole run: windows join it, and
        // its shortcuts and menu are installed by each test's desktop.
        application = gtk_application_new("com.quillaron.studio.windowstest", G_APPLICATION_NON_UNIQUE);
        GError* error = nullptr;
        // Registering emits the application's startup, which GTK needs before windows can join it.
        // g_application_run is not called; the tests turn the default main context themselves.
        ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, &error))
            << (error ? error->message : "");
    }

    void SetUp() override {
        // The chosen language does not live in any object of the fixture, so one test's choice
        // would reach the next. It is reset here and again in TearDown.
        app::choose_language(app::Language::system);
        main_thread = std::make_unique<GlibMainThread>();
        // Stands in for the browser: it notes the address and reports back with an empty result.
        // The lock ends before done is called, so whatever done leads to can open another address
        // or call handed_out without blocking on this non-recursive mutex.
        desktop = std::make_unique<Desktop>(application, *main_thread, [this](const std::string& address, Launched done) {
            {
                std::lock_guard lock(opened_mutex);
                opened.push_back(address);
            }
            done({});
        });
        // The desktop and the state need each other. The desktop is therefore built first without
        // a state, its address goes into the edges, and the finished state is moved into it with
        // attach. The edges are plain pointers into this fixture and must stay valid as long as
        // the state does.
        auto state = app::open_local_state(dir / "data", qs::build::studio_url,
                                           app::Edges{desktop.get(), main_thread.get(), &*workers, &clock, desktop.get(), desktop.get()});
        ASSERT_TRUE(state) << state.error();
        desktop->attach(std::move(*state));
    }

    void TearDown() override {
        // Windows close first, while the state and the workers behind them still exist. The pool
        // is then ended with the main loop turning, because a task may be waiting for the main
        // thread and a plain join from here would block both.
        desktop->close_all();
        test::end_while_turning(workers);
        app::choose_language(app::Language::system);
    }

    // Valid once SetUp has attached the state; before that there is nothing to dereference.
    AppState& state() { return *desktop->state(); }

    // Answers a copy taken under the lock, so a test can compare the list while further addresses
    // may still be added.
    std::vector<std::string> handed_out() {
        std::lock_guard lock(opened_mutex);
        return opened;
    }

    // The body runs as an async function, so it may use return and await, and its result comes
    // back as JSON text: a string result carries its own quotes, as in "\"Terms of Service\"". The
    // bare word timeout therefore cannot be confused with a page's answer.
    std::string run(WebKitWebView* view, const std::string& body) {
        auto json = test::run_script(view, body, deadline);
        EXPECT_NE(json, "timeout");
        return json;
    }

    // Waits until the window of that label shows `path` (on the shell's own
    // scheme) and has finished loading it.
    WebKitWebView* showing(std::string_view label, const std::string& path) {
        WebKitWebView* view = nullptr;
        const bool there = test::spin_until(
            [&] {
                // Looked up anew on each turn, since the window may not exist yet when the wait
                // begins. Both conditions count: the view can already name the new address while
                // the page is still loading. A page that was finished before the call satisfies
                // this at once, so a reload has to be seen starting first.
                view = desktop->view_of(label);
                const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
                return uri != nullptr && std::string(uri) == config::shell_page_url(path) &&
                       !webkit_web_view_is_loading(view);
            },
            deadline);
        EXPECT_TRUE(there) << label << " " << path;
        // A miss is a soft failure and gives null, so callers assert on the result before they use
        // the view.
        return there ? view : nullptr;
    }

    // The window of that label must be open and have a title, because a null title cannot be made
    // into a std::string.
    std::string title_of(std::string_view label) {
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(desktop->view_of(label)));
        return gtk_window_get_title(GTK_WINDOW(window));
    }

    // A round trip through the page: whatever the last script started has
    // been decided by now.
    void settle(WebKitWebView* view) { run(view, "return await new Promise((r) => setTimeout(() => r(0), 50));"); }

    // Labels of the tray menu's items, separators as "-".
    std::vector<std::string> tray_labels() {
        std::vector<std::string> out;
        // The menu's own list; not to be freed.
        for (GList* child = dbusmenu_menuitem_get_children(desktop->tray_menu()); child != nullptr;
             child = child->next) {
            auto* item = DBUSMENU_MENUITEM(child->data);
            const char* type = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_TYPE);
            const char* label = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
            // An ordinary item may carry no type, which g_strcmp0 accepts as null. A missing label
            // becomes an empty string, so an index into the result is also the item's position in
            // the menu.
            out.emplace_back(g_strcmp0(type, "separator") == 0 ? "-" : (label ? label : ""));
        }
        return out;
    }

    // Labels of the application menu's entries, section by section.
    std::vector<std::string> menu_labels() {
        std::vector<std::string> out;
        // The model has two levels: each top entry is just a link to a section, and the entries
        // with labels sit inside. The link getter hands out a new reference, released below, while
        // the menu itself stays the desktop's.
        GMenuModel* menu = desktop->app_menu();
        for (int section = 0; section < g_menu_model_get_n_items(menu); ++section) {
            GMenuModel* items = g_menu_model_get_item_link(menu, section, G_MENU_LINK_SECTION);
            for (int i = 0; i < g_menu_model_get_n_items(items); ++i) {
                char* label = nullptr;
                char* action = nullptr;
                g_menu_model_get_item_attribute(items, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
                g_menu_model_get_item_attribute(items, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
                // Label and action are joined with a space, for example "Quit app.quit", so one
                // comparison covers both the words and what the entry triggers. The "s" lookups
                // allocate each string, hence the two frees; g_free accepts null for a missing
                // attribute.
                out.push_back(std::string(label ? label : "") + " " + (action ? action : ""));
                g_free(label);
                g_free(action);
            }
            g_object_unref(items);
        }
        return out;
    }

    static inline GtkApplication* application = nullptr;
    test::TempDir dir;
    // Members are destroyed in reverse order, so the desktop goes before the main thread, clock,
    // workers and directory that its state points to. The pool is optional so that TearDown can
    // end it before the fixture itself is destroyed.
    std::optional<platform::WorkerPool> workers{std::in_place};
    platform::SystemClock clock;
    std::unique_ptr<GlibMainThread> main_thread;
    std::unique_ptr<Desktop> desktop;
    // Guards opened, which the opener writes and handed_out reads.
    std::mutex opened_mutex;
    std::vector<std::string> opened;
};

// Comparing the view and its toplevel by pointer shows that a second document reuses the window;
// equal titles or addresses alone would not tell a reused window from a new one. The second
// argument picks the language: true gives the .pl page, false the .en page.
TEST_F(Windows, DocumentWindowIsOneWindowRetitledAndRetargeted) {
    desktop->open_document("privacy", true);
    WebKitWebView* view = showing("document", "legal/privacy.pl.html");
    ASSERT_NE(view, nullptr);
    GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
    EXPECT_EQ(title_of("document"), "Polityka prywatności");
    EXPECT_EQ(run(view, R"js(return [document.documentElement.lang, document.querySelector("h1").textContent];)js"),
              R"(["pl","Polityka prywatności"])");

    desktop->open_document("terms", false);
    ASSERT_EQ(showing("document", "legal/terms.en.html"), view);
    EXPECT_EQ(gtk_widget_get_toplevel(GTK_WIDGET(desktop->view_of("document"))), window);
    EXPECT_EQ(title_of("document"), "Terms of Service");
    EXPECT_EQ(run(view, R"js(return document.querySelector("h1").textContent;)js"), R"("Terms of Service")");

    // The links between the documents stay in the window.
    run(view, R"js(document.getElementById("other-language").click(); return 0;)js");
    ASSERT_EQ(showing("document", "legal/terms.pl.html"), view);
    run(view, R"js(document.getElementById("other-document").click(); return 0;)js");
    ASSERT_EQ(showing("document", "legal/privacy.pl.html"), view);
    EXPECT_TRUE(handed_out().empty());

    // Another name opens nothing, even with no window open.
    desktop->close_all();
    desktop->open_document("cookies", false);
    // That no window appears cannot be waited for directly. Opening the main window afterwards,
    // loading it and making a round trip through its page gives a wrongly opened document window
    // the time to show up before the check.
    desktop->open_main(false);
    WebKitWebView* main = nullptr;
    // The assignment inside the condition is intended: main takes the current view on each turn
    // and is null until the window exists.
    ASSERT_TRUE(test::spin_until([&] { return (main = desktop->view_of("main")) && !webkit_web_view_is_loading(main); },
                                 deadline));
    settle(main);
    EXPECT_EQ(desktop->view_of("document"), nullptr);
}

TEST_F(Windows, LegalPageHandsOutOnlyWebAndMailLinksAndKeepsItsPage) {
    desktop->open_document("terms", false);
    WebKitWebView* view = showing("document", "legal/terms.en.html");
    ASSERT_NE(view, nullptr);
    // The ftp link is clicked between the two permitted ones. If it were handed out it would show
    // up in the list, either between them or as a third entry.
    run(view, R"js(
        const ftp = document.createElement("a");
        ftp.href = "ftp://files.example.com/x";
        ftp.id = "ftp";
        document.body.appendChild(ftp);
        document.getElementById("contact").click();
        document.getElementById("ftp").click();
        document.getElementById("site").click();
        return 0;)js");
    // Waits for the two expected addresses, then settles before comparing the whole list, so that
    // a late third address would still be caught. The order checked is the order of the clicks.
    ASSERT_TRUE(test::spin_until([&] { return handed_out().size() == 2; }, deadline));
    settle(view);
    EXPECT_EQ(handed_out(), (std::vector<std::string>{"mailto:hello@quillaron.com", "https://quillaron.com/"}));
    EXPECT_EQ(webkit_web_view_get_uri(view), config::shell_page_url("legal/terms.en.html"));
    EXPECT_NE(desktop->view_of("document"), nullptr);
}

TEST_F(Windows, LegalPagesStyleThemselvesUnderThePolicyInLightAndDark) {
    GtkSettings* settings = gtk_settings_get_default();
    struct Theme {
        const char* name;
        gboolean dark;
        const char* background;
    };
    for (const auto& theme : {Theme{"light", FALSE, "rgb(247, 248, 249)"}, Theme{"dark", TRUE, "rgb(17, 19, 22)"}}) {
        SCOPED_TRACE(theme.name);
        // GtkSettings is shared by every window of the process, and it is set before the window
        // opens so that the page is loaded under this theme.
        g_object_set(settings, "gtk-application-prefer-dark-theme", theme.dark, nullptr);
        desktop->open_document("privacy", false);
        WebKitWebView* view = showing("document", "legal/privacy.en.html");
        ASSERT_NE(view, nullptr);
        // Every refusal of the page's policy is counted from the first byte on.
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
        // Injected at document start, the listener is in place before the page's own content is
        // parsed. The page has already loaded once without it, so the reload below is what makes
        // the count complete. The content manager keeps its own reference, which allows the unref
        // right after adding.
        WebKitUserScript* watch = webkit_user_script_new(
            "window.refusals = []; document.addEventListener('securitypolicyviolation', "
            "(e) => window.refusals.push(e.violatedDirective + ' ' + e.blockedURI));",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), watch);
        webkit_user_script_unref(watch);
        webkit_web_view_reload(view);
        // The reload has to be seen starting. Without this wait, showing would accept the old
        // page, which has the same address and is not loading, and the script would find no
        // refusals list.
        ASSERT_TRUE(test::spin_until([&] { return webkit_web_view_is_loading(view); }, deadline));
        ASSERT_EQ(showing("document", "legal/privacy.en.html"), view);
        // The image is awaited only if it is not complete, since a load event that has passed does
        // not fire again. Animation callbacks run before painting, so the second of two nested
        // ones follows a painted frame. In the light round the expected answer is ["rgb(247, 248,
        // 249)","640px",true,[]], the empty list meaning that the policy refused nothing.
        EXPECT_EQ(run(view, R"js(
            const mark = document.querySelector("header img");
            if (!mark.complete) await new Promise((r) => mark.addEventListener("load", r, {once: true}));
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            return [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.querySelector("main")).maxWidth,
                    mark.naturalWidth > 0, window.refusals];)js"),
                  std::string(R"([")") + theme.background + R"(","640px",true,[]])");
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
        const auto file = screenshot_path(std::string("legal-page-") + theme.name);
        EXPECT_TRUE(test::save_screenshot(window, file));
        std::printf("screenshot: %s\n", file.c_str());
        // An open document window would be reused by the next open_document, so it is closed to
        // let the dark round start with a new one.
        desktop->close_all();
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

TEST_F(Windows, SplashScreenshotsInLightAndDark) {
    GtkSettings* settings = gtk_settings_get_default();
    for (const auto& [name, dark] : {std::pair<const char*, gboolean>{"light", FALSE}, {"dark", TRUE}}) {
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
        desktop->open_splash();
        WebKitWebView* view = showing("splash", "splash.html");
        ASSERT_NE(view, nullptr);
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
        // A page can finish loading before its window is on the screen, and the screenshot needs a
        // mapped window.
        ASSERT_TRUE(test::spin_until([&] { return gtk_widget_get_mapped(window); }, deadline));
        // Drawn once the picture is in and a frame has been painted.
        EXPECT_EQ(run(view, R"js(
            const picture = document.querySelector(".dsk-splash__picture");
            if (!picture.complete) await new Promise((r) => picture.addEventListener("load", r, {once: true}));
            await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            return [picture.naturalWidth, document.getElementById("note").textContent];)js"),
                  R"([960,"Starting…"])");
        const auto file = screenshot_path(std::string("splash-") + name);
        EXPECT_TRUE(test::save_screenshot(window, file));
        std::printf("screenshot: %s\n", file.c_str());
        desktop->close_all();
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

TEST_F(Windows, TrayRefreshesFromManyThreadsAtOnceEndWithTheLastTexts) {
    ASSERT_TRUE(desktop->install_menu());
    ASSERT_TRUE(desktop->install_tray());
    EXPECT_EQ(tray_labels(), (std::vector<std::string>{"Open Quillaron Studio", "-", "No account connected",
                                                       "Sync now", "Pause sending photos", "-", "App Settings…", "-",
                                                       "Quit"}));
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    // Eight threads call refresh_tray without pause while the main thread does the same, so
    // refreshes overlap from both sides.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!stop) desktop->refresh_tray();
        });
    }
    // The main thread refreshes too, and keeps its loop turning for the others.
    const auto end = std::chrono::steady_clock::now() + 3s;
    // The iteration does not block when nothing is pending, so the loop keeps checking the clock
    // and ends after its three seconds.
    while (std::chrono::steady_clock::now() < end) {
        desktop->refresh_tray();
        g_main_context_iteration(nullptr, FALSE);
    }
    stop = true;
    std::atomic<int> joined = 0;
    // Joining from the main thread would stop its loop, and a refresh waiting for that loop would
    // then never finish. A helper thread joins instead and raises a flag, while the main thread
    // spins until it sees it.
    std::thread joiner([&] {
        for (auto& thread : threads) thread.join();
        joined = 1;
    });
    EXPECT_TRUE(test::spin_until([&] { return joined == 1; }, deadline));
    joiner.join();

    // The setting changes after all the refreshing threads have ended, and a single refresh from
    // yet another thread follows. The new text can therefore come only from a refresh that read
    // the state after the change.
    ASSERT_TRUE(settings::update(state().store, [](settings::Settings& s) -> std::expected<void, std::string> {
        s.uploadsPaused = true;
        return {};
    }));
    std::thread last([&] { desktop->refresh_tray(); });
    std::atomic<bool> refreshed = false;
    std::thread waiter([&] {
        last.join();
        refreshed = true;
    });
    EXPECT_TRUE(test::spin_until([&] { return refreshed.load(); }, deadline));
    waiter.join();
    // Positions count separators: 0 is the open entry, 1 a separator, 2 the account line, 3 "Sync
    // now" and 4 the pause entry, the one whose words follow uploadsPaused.
    EXPECT_EQ(tray_labels()[2], "No account connected");
    EXPECT_EQ(tray_labels()[4], "Resume sending photos");
}

TEST_F(Windows, LanguageChangeRelabelsEveryTrayAndMenuItem) {
    // Chosen explicitly so that the first set of labels does not depend on the system's language.
    app::choose_language(app::Language::english);
    ASSERT_TRUE(desktop->install_menu());
    ASSERT_TRUE(desktop->install_tray());
    EXPECT_EQ(menu_labels(), (std::vector<std::string>{"App Settings… app.desktop-settings", "Quit app.quit"}));
    desktop->open_settings();
    ASSERT_NE(showing("settings", "settings.html"), nullptr);
    EXPECT_EQ(title_of("settings"), "App Settings");

    // From a task, as the page's preference change comes: it waits for the main thread.
    std::atomic<bool> done = false;
    // The call's own result is dropped because the labels and the title checked below show whether
    // the change took effect. The main thread spins until done is set; joining straight away would
    // block the thread this task waits for.
    std::thread change([&] {
        (void)app::set_preferences(state(), *settings::PreferencesPatch::parse(R"({"locale":"pl"})"));
        done = true;
    });
    EXPECT_TRUE(test::spin_until([&] { return done.load(); }, deadline));
    change.join();
    EXPECT_EQ(tray_labels(), (std::vector<std::string>{"Otwórz Quillaron Studio", "-", "Konto niepołączone",
                                                       "Synchronizuj teraz", "Wstrzymaj wysyłanie zdjęć", "-",
                                                       "Ustawienia aplikacji…", "-", "Zakończ"}));
    // The labels are translated while the action names stay as they were, so the entries remain
    // bound to the same actions.
    EXPECT_EQ(menu_labels(),
              (std::vector<std::string>{"Ustawienia aplikacji… app.desktop-settings", "Zakończ app.quit"}));
    EXPECT_EQ(title_of("settings"), "Ustawienia aplikacji");

    // The replaced menu entries still act: the settings entry brings the window forward.
    desktop->close_all();
    // The name has no "app." prefix here: the prefix belongs to the menu's references, and the
    // application itself is the action group. With all windows closed first, showing can succeed
    // only if the action opens the settings again.
    g_action_group_activate_action(G_ACTION_GROUP(application), "desktop-settings", nullptr);
    EXPECT_NE(showing("settings", "settings.html"), nullptr);
}

TEST_F(Windows, MainViewReturnsHomeFromAnyOutsideAddress) {
    desktop->open_main(true);
    WebKitWebView* main = nullptr;
    const std::string home = app::start_url(state());
    // Also refreshes main on each turn, so after the wait it holds the view that the signal
    // handler is connected to.
    const auto at_home = [&] {
        main = desktop->view_of("main");
        const char* uri = main ? webkit_web_view_get_uri(main) : nullptr;
        return uri != nullptr && uri == home && !webkit_web_view_is_loading(main);
    };
    ASSERT_TRUE(test::spin_until(at_home, deadline));

    std::vector<std::string> committed;
    // Connected once the start page has loaded, so the first address recorded is the one this test
    // loads. The unary plus turns the lambda, which captures nothing, into a plain function
    // pointer; the vector travels as the user data.
    g_signal_connect(main, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer out) {
                         if (event == WEBKIT_LOAD_COMMITTED) {
                             static_cast<std::vector<std::string>*>(out)->push_back(webkit_web_view_get_uri(view));
                         }
                     }),
                     &committed);
    // What the navigation filter lets through though it is no page of the
    // application (a blank page) does not stay: it is committed, and the view
    // goes back to its start.
    webkit_web_view_load_uri(main, "about:blank");
    // at_home alone could hold before the navigation has begun. Two commits are required as well:
    // the blank page, then the page that the view returned to.
    ASSERT_TRUE(test::spin_until([&] { return committed.size() >= 2 && at_home(); }, deadline))
        << testing::PrintToString(committed);
    EXPECT_EQ(committed.front(), "about:blank");
    // The vector is local, but the view lives on until TearDown, so the handler must not keep
    // pointing to it.
    g_signal_handlers_disconnect_by_data(main, &committed);
}

// The main view with every https host of the world served by a foreign host
// of this test (through its proxy): what a page of another origin would do
// inside the main view, had it got in.
class ForeignPages : public Windows {
protected:
    // Order matters here. The scheme handler goes in before the main window opens, so its first
    // requests are recorded too. The proxy is set after that, since it belongs to the view's data
    // manager, and the signal recorders come last, so that their lists start empty with the view
    // at home.
    void SetUp() override {
        Windows::SetUp();
        // Every request the main view makes of the scheme, as it reaches the
        // server; and a page of the application that embeds a video player
        // and shows one of the video service's pictures, under the policy of
        // the application's pages.
        desktop->serve_studio_with([this](AppState& app, const app::StudioRequest& request) {
            {
                // The lock covers just the recording; the answer is built outside it, so requests
                // served at the same time do not wait for one another.
                std::lock_guard lock(scheme_mutex);
                scheme_requests.push_back(request.uri);
            }
            if (request.uri == player_page) {
                auto reply = shell::plain(200, "text/html",
                                          "<!doctype html><title>player</title>"
                                          "<iframe src='" + player + "'></iframe>"
                                          "<img src='https://i.vimeocdn.com/poster.png'>");
                reply.headers.push_back({"content-security-policy", shell::page_policy()});
                return reply;
            }
            return app::serve_studio(app, request);
        });
        // A video player's page that, once inside, reads the studio with the
        // user's session and takes the preferences script.
        foreign.serve("/video/76979871",
                      {"text/html",
                       "<!doctype html><img src='studio://localhost/v1/studio/libraries?by=foreign'>"
                       "<script src='studio://localhost/__desktop/preferences.js?by=foreign'></script>"
                       "<link rel='stylesheet' href='studio://localhost/__desktop/ui/app.css?by=foreign'>"
                       "<iframe src='studio://localhost/__desktop/state?by=foreign'></iframe>"
                       "<script>fetch('studio://localhost/v1/plans?by=foreign', {mode: 'no-cors'});</script>"});
        // The by= marks tell whose page made a request. They are matched as substrings: "foreign"
        // finds this one too, while "foreign-link" finds this one alone.
        foreign.serve("/video/2", {"text/html", "<img src='studio://localhost/v1/plans?by=foreign-link'>"});
        // Only that it is asked for counts.
        foreign.serve("/poster.png", {"image/png", "not drawn"});

        desktop->open_main(true);
        const std::string home = app::start_url(state());
        ASSERT_TRUE(test::spin_until(
            [&] {
                main = desktop->view_of("main");
                const char* uri = main ? webkit_web_view_get_uri(main) : nullptr;
                return uri != nullptr && uri == home && !webkit_web_view_is_loading(main);
            },
            deadline));
        WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(main);
        WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(foreign.proxy_url().c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
        webkit_network_proxy_settings_free(proxy);
        // The foreign host answers in the name of other https hosts, so its certificate cannot be
        // expected to verify. Without this, a failed load could be put down to TLS instead of the
        // view's filter.
        webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_IGNORE);

        // Every navigation the main view's filter is asked about, before it answers.
        decided_hook = g_signal_add_emission_hook(
            g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
            +[](GSignalInvocationHint*, guint, const GValue* values, gpointer self) -> gboolean {
                auto* test = static_cast<ForeignPages*>(self);
                // Returning TRUE keeps the hook installed; FALSE would remove it after this call.
                // The values are the signal's arguments: the view, the decision and its type.
                if (g_value_get_object(&values[0]) != test->main) return TRUE;
                // Response decisions are another class of object, without a navigation action to
                // read, so they are left out before the cast.
                if (g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
                auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
                WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
                test->decided.push_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                return TRUE;
            },
            this, nullptr);
        g_signal_connect(main, "resource-load-started",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer out) {
                             static_cast<std::vector<std::string>*>(out)->push_back(
                                 webkit_web_resource_get_uri(resource));
                         }),
                         &started);
        g_signal_connect(main, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer out) {
                             if (event == WEBKIT_LOAD_COMMITTED) {
                                 static_cast<std::vector<std::string>*>(out)->push_back(webkit_web_view_get_uri(view));
                             }
                         }),
                         &committed);
    }

    void TearDown() override {
        // The hook belongs to the signal, not to a view, and holds a pointer to this fixture. It
        // has to go before the fixture does, or a view of a later test would call it with a dead
        // pointer.
        g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), decided_hook);
        if (main != nullptr) g_signal_handlers_disconnect_by_data(main, &started);
        if (main != nullptr) g_signal_handlers_disconnect_by_data(main, &committed);
        Windows::TearDown();
    }

    bool was_decided(const std::string& address) {
        return std::find(decided.begin(), decided.end(), address) != decided.end();
    }
    // Compares the request target as a whole, path and query without the host. The list is fetched
    // once into a local, so both iterators belong to the same copy.
    bool foreign_asked_for(std::string_view path) {
        const auto asked = foreign.asked();
        return std::any_of(asked.begin(), asked.end(), [&](const auto& a) { return a.target == path; });
    }
    std::vector<std::string> scheme_requests_by(std::string_view mark) {
        std::lock_guard lock(scheme_mutex);
        std::vector<std::string> out;
        for (const auto& uri : scheme_requests) {
            if (uri.find(mark) != std::string::npos) out.push_back(uri);
        }
        return out;
    }

    const std::string player = "https://player.vimeo.com/video/76979871";
    // An address of the application itself, so the filter lets it load; the handler from SetUp
    // recognises it and answers with the page that embeds the player.
    const std::string player_page = shell::app_url("/__test/player/");
    test::ForeignHost foreign;
    WebKitWebView* main = nullptr;
    gulong decided_hook = 0;
    // Three stages of a load: decided holds what the filter was asked about, started the resources
    // that began to load, committed the pages the view really changed to. An address in the first
    // list but not in the others was refused.
    std::vector<std::string> decided;
    std::vector<std::string> started;
    std::vector<std::string> committed;
    // Guards scheme_requests. The three lists above need no lock, as GTK signals and the test body
    // run on the main thread.
    std::mutex scheme_mutex;
    std::vector<std::string> scheme_requests;
};

TEST_F(ForeignPages, NoFrameOfAnotherOriginLoadsInTheMainView) {
    // The picture beside the player shows that the service is reachable.
    webkit_web_view_load_uri(main, player_page.c_str());
    // Both halves are needed. The decision shows that the frame was really attempted, and the
    // picture's arrival shows that the proxy works, so the player's absence from the host is not
    // just a broken connection.
    ASSERT_TRUE(test::spin_until([&] { return was_decided(player) && foreign_asked_for("/poster.png"); }, deadline))
        << testing::PrintToString(decided);
    // A round trip through the page after the decision: a frame let through
    // has started to load by the time it answers.
    settle(main);
    EXPECT_EQ(std::count(started.begin(), started.end(), player), 0) << testing::PrintToString(started);
    EXPECT_FALSE(foreign_asked_for("/video/76979871"));
    EXPECT_TRUE(scheme_requests_by("foreign").empty()) << testing::PrintToString(scheme_requests_by("foreign"));
    EXPECT_TRUE(handed_out().empty()) << "a frame is not the user's click";
    // The application's own page is the single commit, so neither the frame nor a return home
    // replaced it.
    EXPECT_EQ(committed, std::vector<std::string>{player_page});
    EXPECT_EQ(webkit_web_view_get_uri(main), player_page);
}

TEST_F(ForeignPages, AVideoLinkClickedInTheMainViewOpensInTheBrowser) {
    const std::string link = "https://player.vimeo.com/video/2";
    run(main, "const a = document.createElement('a'); a.href = '" + link +
                  "'; a.textContent = 'film'; document.body.appendChild(a); a.click(); return 0;");
    // The link reaching the opener proves that the click was handled. Settling afterwards gives a
    // load that slipped through as well the time to show in the lists.
    ASSERT_TRUE(test::spin_until([&] { return !handed_out().empty(); }, deadline));
    settle(main);
    EXPECT_EQ(handed_out(), std::vector<std::string>{link});
    // The view never left its page: nothing was loaded, so nothing bounced back.
    EXPECT_TRUE(committed.empty()) << testing::PrintToString(committed);
    EXPECT_EQ(webkit_web_view_get_uri(main), app::start_url(state()));
    EXPECT_FALSE(foreign_asked_for("/video/2"));
    EXPECT_TRUE(scheme_requests_by("foreign-link").empty());
}

}  // namespace
}  // namespace qs::gtk

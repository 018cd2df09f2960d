// The shell's windows and bridges in this process, under a private X server:
// pages run real scripts against the schemes and the command channel.
#include <gtest/gtest.h>

#include <cstdlib>

#include "build_config.h"
#include "gtk/desktop.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"
#include "support/desktop_session.h"
#include "support/gtk_pages.h"
#include "support/temp_dir.h"

namespace qs::gtk {
namespace {

using namespace std::chrono_literals;

constexpr auto deadline = 60s;

template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = deadline) {
    return test::spin_until(done, limit);
}

class Bridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::enter_desktop_session();
        setenv("LANGUAGE", "en", 1);
        gtk_init(nullptr, nullptr);
    }

    void SetUp() override {
        main_thread = std::make_unique<GlibMainThread>();
        desktop = std::make_unique<Desktop>(nullptr, *main_thread);
        auto state = app::open_local_state(dir / "data", qs::build::studio_url,
                                           app::Edges{desktop.get(), main_thread.get(), &workers, &clock});
        ASSERT_TRUE(state) << state.error();
        desktop->attach(std::move(*state));
    }

    void TearDown() override { desktop->close_all(); }

    WebKitWebView* loaded(std::string_view label) {
        WebKitWebView* view = nullptr;
        EXPECT_TRUE(spin_until([&] {
            view = desktop->view_of(label);
            return view != nullptr && webkit_web_view_get_uri(view) != nullptr && !webkit_web_view_is_loading(view);
        }));
        return view;
    }

    // Runs the body of an async function in the page and answers its result as JSON.
    std::string run(WebKitWebView* view, const std::string& body) {
        auto json = test::run_script(view, body, deadline);
        EXPECT_NE(json, "timeout");
        return json;
    }

    test::TempDir dir;
    platform::WorkerPool workers;
    platform::SystemClock clock;
    std::unique_ptr<GlibMainThread> main_thread;
    std::unique_ptr<Desktop> desktop;
};

TEST_F(Bridge, FileBodiesFromTheMainWindowAreGuardedAndAnswered) {
    desktop->open_main(true);
    WebKitWebView* main = loaded("main");
    ASSERT_NE(main, nullptr);
    EXPECT_STREQ(webkit_web_view_get_uri(main), "studio://localhost/__desktop/welcome");
    // Without the guard the first three would take the whole program down.
    const auto statuses = run(main, R"js(
        const form = new FormData();
        form.append("file", new Blob(["y"]), "b.jpg");
        form.append("title", "t");
        const text = new FormData();
        text.append("title", "t");
        const bodies = [new Blob(["abc"], {type: "text/plain"}), new File(["x"], "a.jpg"), form, text, "text",
                        new Uint8Array(20 * 1024 * 1024).buffer, new URLSearchParams("a=1"), null];
        const out = [];
        for (const body of bodies) out.push((await fetch("/__desktop/x", {method: "POST", body})).status);
        out.push((await fetch("/__desktop/x")).status);
        out.push(await new Promise((resolve) => {
            const xhr = new XMLHttpRequest();
            xhr.open("PUT", "/v1/x");
            xhr.onloadend = () => resolve(xhr.status);
            xhr.send(new File(["z"], "c.jpg"));
        }));
        out.push(await new Promise((resolve) => {
            const xhr = new XMLHttpRequest();
            xhr.open("DELETE", "/v1/x");
            xhr.onloadend = () => resolve(xhr.status);
            xhr.send();
        }));
        return out;
    )js");
    EXPECT_EQ(statuses, "[404,404,404,404,404,404,404,404,404,404,404]");
    // The main window has no command channel.
    EXPECT_EQ(run(main, "return [typeof window.webkit, typeof window.__QUILLARON_IPC__];"),
              R"(["undefined","undefined"])");
}

TEST_F(Bridge, MainWindowStaysOnItsOwnOrigin) {
    desktop->open_main(true);
    WebKitWebView* main = loaded("main");
    ASSERT_NE(main, nullptr);
    run(main, R"js(location.href = "https://example.com/"; return 0;)js");
    run(main, R"js(window.open("https://example.com/other"); return 0;)js");
    // A later round trip: the refused navigation would have started by now.
    run(main, "return 0;");
    EXPECT_STREQ(webkit_web_view_get_uri(main), "studio://localhost/__desktop/welcome");
    EXPECT_FALSE(desktop->view_of("document"));
}

TEST_F(Bridge, SplashShowsItsVersionAndLanguage) {
    desktop->open_splash();
    WebKitWebView* splash = loaded("splash");
    ASSERT_NE(splash, nullptr);
    EXPECT_EQ(run(splash, R"js(return [window.__QUILLARON_VERSION__, document.getElementById("note").textContent,
                                      document.getElementById("version").textContent, document.documentElement.lang,
                                      window.__QUILLARON_PREFERENCES__];)js"),
              R"(["0.3.0","Starting…","v0.3.0","en",{"locale":null,"theme":null}])");
    // The splash cannot call commands either.
    EXPECT_EQ(run(splash, "return typeof window.webkit;"), R"("undefined")");
}

TEST_F(Bridge, SettingsWindowCallsCommandsAndHearsEvents) {
    desktop->open_settings();
    WebKitWebView* settings = loaded("settings");
    ASSERT_NE(settings, nullptr);
    const auto rejection = [&](const std::string& call) {
        return run(settings, "try { await " + call + "; return 'answered'; } catch (e) { return String(e.message); }");
    };
    EXPECT_EQ(rejection(R"(window.__QUILLARON_IPC__.invoke("open_settings", {}))"),
              R"("Command open_settings not allowed by ACL")");
    EXPECT_EQ(rejection(R"(window.__QUILLARON_IPC__.invoke("settings_update", {}))"),
              R"("invalid args `patch` for command `settings_update`: command settings_update missing required key patch")");
    const auto unbuilt = rejection(R"(window.__QUILLARON_IPC__.invoke("desktop_state"))");
    EXPECT_EQ(unbuilt.rfind(R"("desktop_state is not available yet)", 0), 0u) << unbuilt;

    run(settings, R"js(
        window.heard = 0;
        await window.__QUILLARON_IPC__.listen("desktop-state-changed", () => { window.heard += 1; });
        return 0;)js");
    desktop->emit("settings", "desktop-state-changed");
    ASSERT_TRUE(spin_until([&] { return run(settings, "return window.heard;") == "1"; }));
}

}  // namespace
}  // namespace qs::gtk

// The shell's windows and bridges in this process, under a private X server:
// pages run real scripts against the schemes and the command channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "build_config.h"
#include "gtk/desktop.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/url.h"
#include "platform/worker_pool.h"
#include "account.h"
#include "settings.h"
#include "support/commands_fixture.h"
#include "support/desktop_session.h"
#include "support/gtk_pages.h"
#include "support/temp_dir.h"

namespace qs::gtk {
namespace {

using namespace std::chrono_literals;

// Opens the shell's real windows in this process and checks them from both sides: scripts run
// inside the pages answer as JSON, while the fixture records what reached the native side. Each
// test gets its own desktop over a fresh data directory, with the studio's answers and the
// system's openers replaced by recorders. Pages load and answer while this thread turns the main
// loop, so the tests wait by spinning and not by sleeping. This limit bounds each such wait, and a
// hang becomes a failed expectation.
constexpr auto deadline = 60s;

// Answers false when the limit passes first, so a caller has to check the result. The condition is
// evaluated again and again while the loop turns, and may itself run a script in a page.
template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = deadline) {
    return test::spin_until(done, limit);
}

class Bridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The session and the language have to be in place before gtk_init, which connects to the
        // display and sets up the locale from the environment. The English texts expected from the
        // splash rely on this language.
        test::enter_desktop_session();
        setenv("LANGUAGE", "en", 1);
        gtk_init(nullptr, nullptr);
    }

    void SetUp() override {
        // The desktop holds a reference to the main thread object, so that one is made first. It
        // is also declared before the desktop and so destroyed after it.
        main_thread = std::make_unique<GlibMainThread>();
        desktop = std::make_unique<Desktop>(nullptr, *main_thread);
        // The state and the desktop need each other: the state takes the desktop as several of its
        // edges, and the desktop works on the state. So the desktop starts with none and gets it
        // through attach().
        auto state = app::open_local_state(dir / "data", qs::build::studio_url,
                                           app::Edges{desktop.get(), main_thread.get(), &*workers, &clock, desktop.get(), desktop.get()});
        ASSERT_TRUE(state) << state.error();
        desktop->attach(std::move(*state));
        // The three replacements are set before a window opens, so no page reaches the studio's
        // real answers and no address or folder is handed to the system.
        desktop->serve_studio_with([this](AppState&, const app::StudioRequest& request) { return echo(request); });
        desktop->open_externally_with([this](const std::string& address, Launched done) {
            opened.push_back(address);
            // Reports a successful launch at once, so a page waiting for the answer goes on
            // without a program having started.
            done({});
        });
        desktop->reveal_folders_with([this](const std::string& uri, Launched done) {
            revealed.push_back(uri);
            done({});
        });
    }

    void TearDown() override {
        // The windows close first, so that pages send no new work. The workers are then ended
        // while the loop still turns, because a job may be waiting for the main thread, and a
        // plain join here would block both.
        desktop->close_all();
        test::end_while_turning(workers);
    }

    // Until the scheme's own routes exist: a page for every GET, and every
    // other request answered with its own body, its length, its SHA-256 and
    // its content type.
    app::StudioReply echo(const app::StudioRequest& request) {
        // An address that does not parse is recorded with an empty path instead of failing the
        // request.
        const std::string path = platform::parse_url(request.uri) ? platform::parse_url(request.uri)->path : "";
        {
            // Requests can be answered on a worker thread while the test reads the list, hence the
            // lock. The scope ends it before the body is hashed.
            std::lock_guard lock(served_mutex);
            served.push_back(request.method + " " + path);
        }
        if (request.method == "GET" || request.method == "HEAD") {
            // The empty body element matters: the scripts append frames and forms to document.body
            // and send events to it.
            return {200, {{"content-type", "text/html"}}, "<!doctype html><title>studio</title><body></body>"};
        }
        std::string type;
        for (const auto& header : request.headers) {
            // Header names are compared without regard to case. The page needs its own content
            // type back to parse an echoed form, since the boundary between the parts is named
            // there.
            if (g_ascii_strcasecmp(header.name.c_str(), "content-type") == 0) type = header.value;
        }
        return {200,
                {{"content-type", "application/octet-stream"},
                 {"x-echo-length", std::to_string(request.body.size())},
                 {"x-echo-sha256", platform::sha256_hex(request.body)},
                 {"x-echo-type", type}},
                request.body};
    }

    std::vector<std::string> served_requests() {
        // Answers a copy made under the lock, so the caller can go through it while further
        // requests are being served.
        std::lock_guard lock(served_mutex);
        return served;
    }

    // The status of every page or frame answer the view received, by address.
    void watch_answers(WebKitWebView* view) {
        // Listens without deciding: answering FALSE leaves the choice to WebKit's default
        // handling. The handler keeps a bare pointer to the fixture, which works because TearDown
        // closes the windows while the fixture still exists.
        g_signal_connect(view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer self) -> gboolean {
                             if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                             WebKitURIResponse* response =
                                 webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
                             // One entry for each address, so a later answer from the same address
                             // replaces the earlier one. Requests made with fetch do not pass
                             // here, as this signal is about pages and frames.
                             static_cast<Bridge*>(self)->answers[webkit_uri_response_get_uri(response)] =
                                 webkit_uri_response_get_status_code(response);
                             return FALSE;
                         }),
                         this);
    }

    WebKitWebView* loaded(std::string_view label) {
        WebKitWebView* view = nullptr;
        // A view that was just created is not loading yet, so the check for an address keeps it
        // from passing as loaded. After a timeout the result can be null, which is why the callers
        // assert on it.
        EXPECT_TRUE(spin_until([&] {
            view = desktop->view_of(label);
            return view != nullptr && webkit_web_view_get_uri(view) != nullptr && !webkit_web_view_is_loading(view);
        }));
        return view;
    }

    // Runs the body of an async function in the page and answers its result as JSON.
    std::string run(WebKitWebView* view, const std::string& body) {
        auto json = test::run_script(view, body, deadline);
        // A string returned by the page arrives with its JSON quotes, so the bare word timeout
        // cannot be mistaken for a page's answer.
        EXPECT_NE(json, "timeout");
        return json;
    }

    test::TempDir dir;
    // Optional, so that TearDown can end the pool at a moment of its choosing, while the loop
    // still turns, and not when the members are destroyed.
    std::optional<platform::WorkerPool> workers{std::in_place};
    platform::SystemClock clock;
    std::unique_ptr<GlibMainThread> main_thread;
    std::unique_ptr<Desktop> desktop;
    // Guards served alone. The lists of opened addresses and revealed folders and the map of
    // answers are used on the main thread and need no lock.
    std::mutex served_mutex;
    std::vector<std::string> served;  // "METHOD path" of every request the scheme answered past its checks
    std::vector<std::string> opened;  // addresses handed to the system, main thread only
    std::vector<std::string> revealed;  // folders handed to the file browser, main thread only
    std::map<std::string, unsigned> answers;
};

TEST_F(Bridge, BodiesFromTheMainWindowArriveByteForByte) {
    desktop->open_main(true);
    WebKitWebView* main = loaded("main");
    ASSERT_NE(main, nullptr);
    EXPECT_STREQ(webkit_web_view_get_uri(main), "studio://localhost/__desktop/welcome");
    // Without the guard, Blob, File and a form holding a file would take the
    // whole program down.
    const auto outcomes = run(main, R"js(
        const hex = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)),
                                                (b) => b.toString(16).padStart(2, "0")).join("");
        // The answer holds the very bytes the page meant to send, and the
        // length and digest the shell computed of what it read.
        const same = async (name, status, headers, answered, sent) => {
            const got = new Uint8Array(answered);
            const want = new Uint8Array(await new Response(sent).arrayBuffer());
            const equal = got.length === want.length && got.every((b, i) => b === want[i]) &&
                          headers("x-echo-length") === String(want.length) &&
                          headers("x-echo-sha256") === await hex(want);
            return name + ":" + status + ":" + (equal ? "same" : "differs");
        };
        const big = new Uint8Array(20 * 1024 * 1024);
        for (let i = 0; i < big.length; i += 4093) big[i] = (i >> 4) & 255;
        const bodies = [["blob", new Blob(["abc"], {type: "text/plain"})], ["file", new File(["x\u00ffy"], "a.jpg")],
                        ["text", "text \u00fc"], ["20 MiB", big.buffer], ["params", new URLSearchParams("a=1&b=2")],
                        ["none", null]];
        const out = [];
        for (const [name, body] of bodies) {
            const r = await fetch("/__desktop/x", {method: "POST", body});
            out.push(await same(name, r.status, (h) => r.headers.get(h), await r.arrayBuffer(), body));
        }
        // Forms come back as forms: with a file (written by the guard) and text only (by the engine).
        const withFile = new FormData();
        withFile.append("file", new File(["y-z"], "b.jpg", {type: "image/jpeg"}));
        withFile.append("title", "t");
        const textOnly = new FormData();
        textOnly.append("title", "t \u00fc");
        for (const [name, body] of [["form", withFile], ["text form", textOnly]]) {
            const r = await fetch("/__desktop/x", {method: "POST", body});
            const form = await new Response(await r.arrayBuffer(),
                                            {headers: {"content-type": r.headers.get("x-echo-type")}}).formData();
            const file = form.get("file");
            out.push(name + ":" + r.status + ":" +
                     (file ? [file.name, file.type, await file.text()].join("|") + "|" : "") + form.get("title"));
        }
        const xhr = (method, body) => new Promise((resolve) => {
            const request = new XMLHttpRequest();
            request.open(method, "/v1/x");
            request.responseType = "arraybuffer";
            request.onloadend = async () => resolve(await same("xhr " + method, request.status,
                (h) => request.getResponseHeader(h), request.response, body));
            request.send(body);
        });
        out.push(await xhr("PUT", new File(["zz"], "c.jpg")));
        out.push(await xhr("DELETE", null));
        return out;
    )js");
    // Each entry reads name, status, result. For the form with a file the result is the file's
    // name, type and content followed by the title: b.jpg, image/jpeg, y-z and t.
    EXPECT_EQ(outcomes,
              R"(["blob:200:same","file:200:same","text:200:same","20 MiB:400:differs","params:200:same",)"
              R"("none:200:same","form:200:b.jpg|image/jpeg|y-z|t","text form:200:t ü","xhr PUT:200:same",)"
              R"("xhr DELETE:200:same"])");
    // The main window has no command channel.
    EXPECT_EQ(run(main, "return [typeof window.webkit, typeof window.__QUILLARON_IPC__];"),
              R"(["undefined","undefined"])");
}

TEST_F(Bridge, AnUnmarkedWriteAndAForeignOriginAreRefusedBeforeAnythingIsRead) {
    desktop->open_main(true);
    WebKitWebView* main = loaded("main");
    ASSERT_NE(main, nullptr);
    // Connected after the welcome page has loaded and before the frames are made, so the map
    // starts with their answers.
    watch_answers(main);
    // A form posts past the page's request guard, so its request has no body
    // marker; a sandboxed frame has an origin of its own ("null").
    run(main, R"js(
        const sink = document.createElement("iframe");
        sink.name = "sink";
        document.body.appendChild(sink);
        const form = document.createElement("form");
        form.method = "post";
        form.action = "/__desktop/unmarked";
        form.target = "sink";
        form.innerHTML = '<input name="secret" value="s">';
        document.body.appendChild(form);
        form.submit();
        const foreign = document.createElement("iframe");
        foreign.sandbox = "allow-scripts allow-forms";
        foreign.srcdoc = '<form method="post" action="studio://localhost/__desktop/foreign"><input name="a" value="b">' +
                         '</form><script>document.forms[0].submit();<\/script>';
        document.body.appendChild(foreign);
        return 0;
    )js");
    const std::string unmarked = "studio://localhost/__desktop/unmarked";
    const std::string foreign = "studio://localhost/__desktop/foreign";
    // The two frames load independently and in no fixed order, so the test waits until both
    // addresses have an answer before it compares them.
    ASSERT_TRUE(spin_until([&] { return answers.contains(unmarked) && answers.contains(foreign); }))
        << "answers seen: " << answers.size();
    // A missing body marker is answered with 400 and a foreign origin with 403, so the two
    // refusals can be told apart.
    EXPECT_EQ(answers[unmarked], 400u);
    EXPECT_EQ(answers[foreign], 403u);
    // The status alone would not show when the request was refused. echo() records each request it
    // is given, so a missing path proves that neither form got as far as the handler.
    for (const auto& request : served_requests()) {
        EXPECT_EQ(request.find("/__desktop/unmarked"), std::string::npos) << request;
        EXPECT_EQ(request.find("/__desktop/foreign"), std::string::npos) << request;
    }
}

TEST_F(Bridge, MainWindowStaysOnItsOwnOriginAndHandsWindowOpenToTheSystem) {
    desktop->open_main(true);
    WebKitWebView* main = loaded("main");
    ASSERT_NE(main, nullptr);
    const std::string other = "https://example.com/other";
    run(main, R"js(window.open("https://example.com/other"); return 0;)js");
    // The address travels from the page to the native side after the script has already returned,
    // so the list is polled and not read once.
    ASSERT_TRUE(spin_until([&] { return std::find(opened.begin(), opened.end(), other) != opened.end(); }))
        << "window.open never reached the system's opener";
    // Sets off a navigation of the window itself, unlike the window.open above. It must be
    // refused, since the address has another origin.
    run(main, R"js(location.href = "https://example.com/"; return 0;)js");
    // A later round trip: the refused navigation would have started by now.
    run(main, "return 0;");
    EXPECT_STREQ(webkit_web_view_get_uri(main), "studio://localhost/__desktop/welcome");
    // The foreign address must not end up in a document window of the shell either.
    EXPECT_FALSE(desktop->view_of("document"));
}

TEST_F(Bridge, DroppedFilesReachThePageAndNeverItsDefault) {
    desktop->open_main(true);
    WebKitWebView* main = loaded("main");
    ASSERT_NE(main, nullptr);
    // dispatchEvent runs the listeners before it returns, so defaultPrevented already tells
    // whether the guard stepped in: true for both file events, false for both text events. The
    // list heard shows that the guard does not keep drops from the page's own listener. Were the
    // default not prevented, the engine could open a dropped file in place of the page.
    EXPECT_EQ(run(main, R"js(
        const heard = [];
        document.body.addEventListener("drop", (e) => heard.push(Array.from(e.dataTransfer.types).join(",")));
        const drop = (type, fill) => {
            const data = new DataTransfer();
            fill(data);
            const event = new DragEvent(type, {dataTransfer: data, bubbles: true, cancelable: true});
            document.body.dispatchEvent(event);
            return event.defaultPrevented;
        };
        const file = (data) => data.items.add(new File(["x"], "a.jpg", {type: "image/jpeg"}));
        const text = (data) => data.setData("text/plain", "x");
        return [drop("dragover", file), drop("drop", file), drop("dragover", text), drop("drop", text), heard];
    )js"),
              R"([true,true,false,false,["Files","text/plain"]])");
}

TEST_F(Bridge, SplashShowsItsVersionAndLanguage) {
    desktop->open_splash();
    WebKitWebView* splash = loaded("splash");
    ASSERT_NE(splash, nullptr);
    // The version is checked as the global and as the text drawn from it, which adds a "v". Both
    // preferences are null because the fresh data directory holds no choice of language or theme;
    // the page is in English all the same.
    EXPECT_EQ(run(splash, R"js(return [window.__QUILLARON_VERSION__, document.getElementById("note").textContent,
                                      document.getElementById("version").textContent, document.documentElement.lang,
                                      Object.entries(window.__QUILLARON_PREFERENCES__).sort()];)js"),
              R"(["0.3.0","Starting…","v0.3.0","en",[["locale",null],["theme",null]]])");
    // The splash cannot call commands either.
    EXPECT_EQ(run(splash, "return typeof window.webkit;"), R"("undefined")");
}

// The web processes this test program has started that still run.
std::set<pid_t> own_web_processes() {
    // Goes through /proc and keeps the processes whose executable is the web process and whose
    // parent is this program, so those of other programs running at the same time do not count.
    std::set<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::error_code ignored;
        // Entries that are not processes, or whose link may not be read, give an empty path here
        // and are passed over.
        if (std::filesystem::read_symlink(entry.path() / "exe", ignored).filename() != "WebKitWebProcess") continue;
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state;
        pid_t parent = 0;
        // The line starts with the process id, the name in parentheses, the state and the parent's
        // id. Splitting at spaces works because this name holds none. If the process has ended in
        // the meantime the parent stays 0 and it is not counted.
        stat >> pid >> name >> state >> parent;
        // A process in state Z has ended and is just waiting to be collected, so it does not count
        // as running.
        if (parent == getpid() && state != "Z") found.insert(std::stoi(pid));
    }
    return found;
}

// As at start-up: the main window opened while the splash shows comes up in
// the splash's web process, and each page keeps its own scripts and settings.
TEST_F(Bridge, MainWindowBesideTheSplashSharesItsProcessAndKeepsItsOwnScripts) {
    desktop->open_splash();
    WebKitWebView* splash = loaded("splash");
    ASSERT_NE(splash, nullptr);
    const auto before = own_web_processes();
    // If the search found nothing, both snapshots would be empty and the comparison below would
    // pass without having shown anything.
    ASSERT_FALSE(before.empty());
    desktop->open_main(false);
    WebKitWebView* main = loaded("main");
    ASSERT_NE(main, nullptr);
    // A script that answers proves that the page's web process is up, so a new one would already
    // be in the second snapshot.
    EXPECT_EQ(run(main, "return 0;"), "0");
    std::vector<pid_t> started;
    // set_difference needs sorted input, which std::set gives. The result holds the processes that
    // are new since the first snapshot; one that ended in between does not matter.
    std::ranges::set_difference(own_web_processes(), before, std::back_inserter(started));
    EXPECT_TRUE(started.empty()) << "the main window started a web process of its own";

    // The request guard marks the write (an unmarked one is refused before
    // it is served), the drop guard takes files, the splash's globals stay
    // on the splash, and window.open reaches the system's opener.
    EXPECT_EQ(run(main, R"js(
        const written = await fetch("/__desktop/x", {method: "POST", body: "text"});
        const data = new DataTransfer();
        data.items.add(new File(["x"], "a.jpg", {type: "image/jpeg"}));
        const drop = new DragEvent("dragover", {dataTransfer: data, bubbles: true, cancelable: true});
        document.body.dispatchEvent(drop);
        window.open("https://example.com/beside");
        return [written.status, await written.text(), drop.defaultPrevented, typeof window.__QUILLARON_VERSION__,
                typeof window.__QUILLARON_PREFERENCES__, typeof window.webkit];
    )js"),
              R"([200,"text",true,"undefined","undefined","undefined"])");
    const std::string beside = "https://example.com/beside";
    EXPECT_TRUE(spin_until([&] { return std::find(opened.begin(), opened.end(), beside) != opened.end(); }))
        << "window.open never reached the system's opener";
    // Asked again after the main window has loaded and run its scripts: opening it in the same
    // process must not have taken the splash's globals away.
    EXPECT_EQ(run(splash, "return [window.__QUILLARON_VERSION__, typeof window.webkit];"), R"(["0.3.0","undefined"])");
}

TEST_F(Bridge, SettingsWindowCallsCommandsAndHearsEvents) {
    desktop->open_settings();
    WebKitWebView* settings = loaded("settings");
    ASSERT_NE(settings, nullptr);
    // Turns both ends of a call into one string: the message of the error it was rejected with, or
    // "answered". The calls can then be compared without an exception reaching run().
    const auto rejection = [&](const std::string& call) {
        return run(settings, "try { await " + call + "; return 'answered'; } catch (e) { return String(e.message); }");
    };
    // The command is refused because this window may not call it, before its arguments matter. The
    // next call is allowed but lacks its patch, so its message comes from the check of the
    // arguments.
    EXPECT_EQ(rejection(R"(window.__QUILLARON_IPC__.invoke("open_settings", {}))"),
              R"("Command open_settings not allowed by ACL")");
    EXPECT_EQ(rejection(R"(window.__QUILLARON_IPC__.invoke("settings_update", {}))"),
              R"("invalid args `patch` for command `settings_update`: command settings_update missing required key patch")");
    // Admitted calls are answered with the document, its keys in their order.
    EXPECT_EQ(run(settings, R"js(const state = await window.__QUILLARON_IPC__.invoke("desktop_state", {});
                                 return [Object.keys(state).join(","), state.app.platform];)js"),
              R"(["account,sync,journal,uploads,settings,cache,catalog,plugin,update,app","linux"])");
    EXPECT_EQ(rejection(R"(window.__QUILLARON_IPC__.invoke("reveal", {target: "cache"}))"), R"("answered")");
    // No waiting is needed: the folder was handed over before the command was answered, and run()
    // returned after that answer. The address is the cache folder inside this test's own data
    // directory.
    EXPECT_EQ(revealed, std::vector<std::string>{"file://" + (dir / "data" / "cache").string()});

    // The script waits until listen() has been accepted. An event sent before that could find no
    // listener, and the count would stay at 0.
    run(settings, R"js(
        window.heard = 0;
        await window.__QUILLARON_IPC__.listen("desktop-state-changed", () => { window.heard += 1; });
        return 0;)js");
    desktop->emit("settings", "desktop-state-changed");
    // Each check is a script call that turns the loop, and this is also what lets the event arrive
    // in the page.
    ASSERT_TRUE(spin_until([&] { return run(settings, "return window.heard;") == "1"; }));
}

// The settings page itself over prepared rows, in both languages.
TEST_F(Bridge, SettingsPageShowsEverySectionInBothLanguages) {
    auto& state = *desktop->state();
    // The account, the three failed uploads and the failed operation are written before the page
    // opens, so its first drawing already has something to show in those sections.
    ASSERT_TRUE(account::write_account(state.store, {"ana@example.com", "Ana", "d1", "2099-01-01T00:00:00.000Z",
                                                     {{"s1", "Studio One", "owner", std::string("one")}}}));
    test::add_failed_uploads(state, 3);
    test::add_failed_operation(state);
    struct Case {
        const char* language;
        std::string headings;
        std::vector<std::string> texts;
    };
    // Each list of headings starts with the document's title and goes on with the seven section
    // headings, so it has eight entries. The texts are a sample from the prepared rows and the
    // controls; "0 B" and "Studio One" are the same in both languages.
    const Case cases[] = {
        {"en",
         R"(["App Settings","Account","Sync","Lightroom Classic","Folders","Cache","Uploads","Application"])",
         {"Not sent: 3", "Could not be sent", "Studio One", "Clear everything", "Parallel uploads", "0 B"}},
        {"pl",
         R"(["Ustawienia aplikacji","Konto","Synchronizacja","Lightroom Classic","Foldery","Cache","Wysyłka","Aplikacja"])",
         {"Nie wysłano: 3", "Nie udało się wysłać", "Studio One", "Wyczyść wszystko", "Równoległe wysyłki", "0 B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        // The language is stored before the window opens, and the window is closed at the end of
        // each pass, so each language is checked on a page drawn from the start.
        ASSERT_TRUE(settings::update(state.store, [&](settings::Settings& s) -> std::expected<void, std::string> {
            s.language = settings::language_from(c.language);
            return {};
        }));
        desktop->open_settings();
        WebKitWebView* view = loaded("settings");
        ASSERT_NE(view, nullptr);
        // The sections are drawn by a script after the page has loaded, so the end of loading is
        // not enough. The test waits for the seventh heading, and on failure prints what the page
        // showed.
        ASSERT_TRUE(spin_until([&] { return run(view, "return document.querySelectorAll('h2').length;") == "7"; }))
            << run(view, "return document.body.innerText;");
        EXPECT_EQ(run(view, "return [document.title, ...Array.from(document.querySelectorAll('h2'), (e) => e.textContent)];"),
                  c.headings);
        EXPECT_EQ(run(view, "return document.documentElement.lang;"), std::string("\"") + c.language + "\"");
        const auto text = run(view, "return document.body.innerText;");
        // The text is searched in its JSON form, where line breaks are escaped. The expected texts
        // therefore have to lie within one line and hold no quotation marks.
        for (const auto& expected : c.texts) EXPECT_NE(text.find(expected), std::string::npos) << expected;
        desktop->close_all();
        // Closing takes effect as the loop turns. Without this wait the next pass could be given
        // the old window, still in the other language.
        ASSERT_TRUE(spin_until([&] { return desktop->view_of("settings") == nullptr; }));
    }
}

TEST_F(Bridge, SettingsPageKeepsAFocusedFieldAcrossARefresh) {
    desktop->open_settings();
    WebKitWebView* view = loaded("settings");
    ASSERT_NE(view, nullptr);
    // The field is drawn after loading, so its presence is awaited; the double negation turns the
    // element into a plain true or false.
    ASSERT_TRUE(spin_until([&] { return run(view, "return !!document.getElementById('limit');") == "true"; }));
    // Stores 55 while the page shows an older value. The text typed below is 77, so the stored and
    // the typed value cannot be confused.
    ASSERT_TRUE(settings::update(desktop->state()->store, [](settings::Settings& s) -> std::expected<void, std::string> {
        s.cacheLimitGb = 55;
        return {};
    }));
    // Keeps the element itself in a global, so that the test can tell a field left alone from a
    // new one with the same text. The probe entry marks the present preferences object; it
    // disappears when the refresh puts a new one in its place.
    run(view, R"js(
        window.typed = document.getElementById("limit");
        window.typed.focus();
        window.typed.value = "77";
        window.__QUILLARON_PREFERENCES__ = {locale: null, theme: null, probe: true};
        return 0;)js");
    desktop->emit("settings", "desktop-state-changed");
    // The refresh has read the document once the preferences global is replaced.
    ASSERT_TRUE(spin_until([&] { return run(view, "return 'probe' in window.__QUILLARON_PREFERENCES__;") == "false"; }));
    // Both parts are needed: the same element shows that the field was not drawn anew, which would
    // lose the focus, and 77 shows that the stored 55 was not written over the typing.
    EXPECT_EQ(run(view, R"js(return [document.getElementById("limit") === window.typed, window.typed.value];)js"),
              R"([true,"77"])");
    // Without the focus the next refresh draws the stored value.
    run(view, "window.typed.blur(); return 0;");
    desktop->emit("settings", "desktop-state-changed");
    // The typed 77 was never saved, so once the field has lost the focus the refresh replaces it
    // with the 55 from the store.
    ASSERT_TRUE(spin_until([&] { return run(view, R"js(return document.getElementById("limit").value;)js") == R"("55")"; }));
}

}  // namespace
}  // namespace qs::gtk

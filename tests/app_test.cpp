/*
 * Checks the program's start-up and window logic without a desktop: a fake shell records what
 * would have happened on screen, and a manual clock moves only when told. The sections go from
 * opening the local state, through language and preferences, to the splash, deep links,
 * navigation, bundled pages and the studio scheme. Most tests are tables over one decision
 * function, while the others build a TestApp and compare its recorded calls. The chosen language
 * and the environment are shared by the whole process, so tests that change them restore them
 * through a fixture or a scope object.
 */
#include "app.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "commands.h"
#include "config.h"
#include "embedded.h"
#include "platform/crypto.h"
#include "settings.h"
#include "shell.h"
#include "support/eventually.h"
#include "support/fake_shell.h"

namespace qs::app {
namespace {

using namespace std::chrono_literals;
using test::FakeShell;
using test::TempDir;
using test::TestApp;

// Sets an environment variable for one scope; none unsets it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string before the variable is changed, since the pointer from getenv may
        // stop being valid after setenv or unsetenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // An empty old_ means the variable did not exist. It is then removed again, because a
        // variable set to empty text is not the same as an absent one.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name has to outlive the object; the callers pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// The chosen language survives a test, so it is reset after each one. TearDown also runs when a
// fatal assertion has ended the test body early.
class LanguageReset : public ::testing::Test {
protected:
    void TearDown() override { choose_language(Language::system); }
};

// ---------------------------------------------------------------------------
// Local state

using OpenLocalState = LanguageReset;

TEST_F(OpenLocalState, FirstStartCreatesFolderCatalogAndCacheTiers) {
    TempDir dir;
    FakeShell shell;
    platform::LoopMainThread main_thread;
    platform::WorkerPool workers;
    platform::ManualClock clock;
    // Neither folder exists yet, so opening has to create the whole path and not just the last
    // part.
    const auto data = dir / "nested" / "data";
    // The edges are plain pointers to the objects above. Those are declared before the state and
    // therefore destroyed after it.
    auto state = open_local_state(data, "https://studio.example.com", Edges{&shell, &main_thread, &workers, &clock});
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(std::filesystem::is_regular_file(data / "catalog.sqlite"));
    for (const char* tier : {"thumbs", "previews", "originals"}) {
        EXPECT_TRUE(std::filesystem::is_directory(data / "cache" / tier)) << tier;
    }
    EXPECT_EQ((*state)->data_dir, data);
    EXPECT_EQ((*state)->studio_url.host, "studio.example.com");
    EXPECT_EQ((*state)->http.user_agent(), "QuillaronStudioDesktop/0.3.0");
    // A new catalog holds no language setting, which leaves the choice with the system.
    EXPECT_EQ(chosen_language(), Language::system);
    EXPECT_EQ(*(*state)->store.schema_version(), store::schema_target);
}

TEST_F(OpenLocalState, StoredLanguageWinsOverThePolishSystem) {
    TestApp app;
    ASSERT_TRUE(settings::update(app.state->store, [](settings::Settings& s) -> std::expected<void, std::string> {
        s.language = settings::UiLanguage::en;
        return {};
    }));
    // Copied out before the reset, because data_dir is a member of the state that is about to go.
    const auto data = app.state->data_dir;
    // Ends the first state before the same catalog is opened again, so the language can only come
    // from what was stored.
    app.state.reset();
    // The system now says Polish, so English below can come only from the stored setting.
    ScopedEnv language("LANGUAGE", "pl_PL");
    auto reopened = open_local_state(data, qs::build::studio_url,
                                     Edges{&app.shell, &app.main_thread, &app.workers, &app.clock});
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(chosen_language(), Language::english);
    EXPECT_FALSE(speaks_polish());
}

TEST_F(OpenLocalState, FailuresEndStartUpWithTheirText) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& data)> prepare;
        std::string studio_url;
        std::string expected;  // a part of the error text; "{catalog}" stands for the catalog's path
    };
    // Each row breaks a different step: making the folder, checking the catalog's schema, opening
    // the catalog and parsing the address. The catalog errors must name the file. The third row
    // puts a folder where SQLite expects a file, and checks only the path before the colon, since
    // the rest is SQLite's own wording.
    const std::vector<Case> cases = {
        {"data folder is a file",
         [](const std::filesystem::path& data) { std::ofstream(data) << "not a folder"; },
         qs::build::studio_url, std::make_error_code(std::errc::not_a_directory).message()},
        {"catalog of a newer schema",
         [](const std::filesystem::path& data) {
             std::filesystem::create_directories(data);
             sqlite3* db = nullptr;
             // A failed ASSERT leaves only this lambda, not the test; the row would then go on and
             // fail on the missing error.
             ASSERT_EQ(sqlite3_open((data / "catalog.sqlite").c_str(), &db), SQLITE_OK);
             // One above the 9 this build supports. An otherwise empty database is enough, since
             // the schema number alone has to stop the start.
             ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 10", nullptr, nullptr, nullptr), SQLITE_OK);
             sqlite3_close(db);
         },
         qs::build::studio_url, "{catalog}: catalog schema 10 is newer than this build supports (9)"},
        {"catalog that cannot be opened",
         [](const std::filesystem::path& data) { std::filesystem::create_directories(data / "catalog.sqlite"); },
         qs::build::studio_url, "{catalog}: "},
        {"studio address that does not parse", [](const std::filesystem::path&) {}, "not a url",
         "STUDIO_URL is a valid URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeShell shell;
        platform::LoopMainThread main_thread;
        platform::WorkerPool workers;
        platform::ManualClock clock;
        c.prepare(dir / "data");
        auto state = open_local_state(dir / "data", c.studio_url, Edges{&shell, &main_thread, &workers, &clock});
        ASSERT_FALSE(state);
        std::string expected = c.expected;
        // The path is known only once this row's temporary folder exists, so the table holds a
        // placeholder. The 9 in the replacement is the length of "{catalog}".
        if (const auto at = expected.find("{catalog}"); at != std::string::npos) {
            expected.replace(at, 9, (dir / "data" / "catalog.sqlite").string());
        }
        EXPECT_NE(state.error().find(expected), std::string::npos) << state.error();
    }
}

TEST(DataFolder, FollowsXdgDataHomeAndTheIdentifier) {
    const auto folder = default_data_dir();
    // Looks at the last part only, so the test holds wherever the base data folder of the machine
    // running it is.
    EXPECT_EQ(folder.filename(), std::string(config::app_id()));
}

// ---------------------------------------------------------------------------
// Language

TEST(Language, ChoiceThenSystemLanguage) {
    struct Case {
        Language chosen;
        std::optional<std::string> system;
        bool polish;
    };
    // An explicit choice wins over any system language, in both directions. Only when the choice
    // is left to the system does its value count; "pl", "PL" and "pl_PL.UTF-8" all mean Polish,
    // and no system language at all means not Polish.
    const Case cases[] = {
        {Language::polish, "en_GB.UTF-8", true},  {Language::english, "pl_PL.UTF-8", false},
        {Language::system, "pl_PL.UTF-8", true},  {Language::system, "PL", true},
        {Language::system, "pl", true},           {Language::system, "en_GB", false},
        {Language::system, std::nullopt, false},  {Language::system, "de_DE", false},
        {Language::english, std::nullopt, false}, {Language::polish, std::nullopt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(speaks_polish(c.chosen, c.system), c.polish)
            << static_cast<int>(c.chosen) << " " << c.system.value_or("(none)");
    }
}

TEST(Language, SettingGivesTheChoice) {
    EXPECT_EQ(language_of_setting(settings::UiLanguage::pl), Language::polish);
    EXPECT_EQ(language_of_setting(settings::UiLanguage::en), Language::english);
    // No stored setting is a choice of its own: it hands the decision back to the system.
    EXPECT_EQ(language_of_setting(std::nullopt), Language::system);
}

TEST(Language, SystemLanguageFromTheEnvironmentInGLibsOrder) {
    struct Case {
        std::optional<std::string> language, lc_all, lc_messages, lang;
        std::optional<std::string> expected;
    };
    // The rows show LANGUAGE beating LC_ALL, LC_ALL beating LANG, and LC_MESSAGES beating LANG.
    // "C" names no language and so gives the same answer as no variable at all.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "pl_PL.UTF-8", "pl_PL.UTF-8"},
        {std::nullopt, "en_GB.UTF-8", std::nullopt, "pl_PL.UTF-8", "en_GB.UTF-8"},
        {"pl", "en_GB.UTF-8", std::nullopt, "en_GB.UTF-8", "pl"},
        {std::nullopt, std::nullopt, "pl_PL", "en_US", "pl_PL"},
        {std::nullopt, std::nullopt, std::nullopt, "C", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // All four are set or removed in each row, otherwise a variable of the machine running the
        // tests could decide the result. They are restored at the end of every turn.
        ScopedEnv language("LANGUAGE", c.language);
        ScopedEnv all("LC_ALL", c.lc_all);
        ScopedEnv messages("LC_MESSAGES", c.lc_messages);
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(system_language(), c.expected) << c.lang.value_or("(no LANG)");
    }
}

// ---------------------------------------------------------------------------
// Preferences

using Preferences = LanguageReset;

TEST_F(Preferences, EnglishOnAPolishSystemRelabelsRetitlesAndTells) {
    ScopedEnv language("LANGUAGE", "pl_PL");
    TestApp app;
    // Only an open settings window gets a new title, so one is registered here and taken away
    // again for the second half.
    app.shell.windows.insert("settings");
    bool lock_was_free = false;
    // Runs inside set_preferences, at the moment of relabelling, which is the only time the state
    // of the lock tells anything. A lock taken for the check is given back at once, because later
    // setting changes need it.
    app.shell.on_relabel = [&] {
        // Relabelling waits for the main thread: the settings-write lock must be free by now.
        lock_was_free = settings::write_lock().try_lock();
        if (lock_was_free) settings::write_lock().unlock();
    };
    const auto answer = set_preferences(*app.state, *settings::PreferencesPatch::parse(R"({"locale":"en"})"));
    ASSERT_TRUE(answer) << answer.error();
    // The answer carries both settings, also the one the patch did not mention; the theme was
    // never stored and reads as null.
    EXPECT_EQ(json::dump(*answer), R"({"locale":"en","theme":null})");
    EXPECT_TRUE(lock_was_free);
    EXPECT_EQ(chosen_language(), Language::english);
    // The recorded flag tells whether the labels are to be Polish: false for English here, and
    // true after the reset below, where LANGUAGE decides again.
    EXPECT_EQ(app.shell.relabels, std::vector<bool>{false});
    ASSERT_EQ(app.shell.titles.size(), 1u);
    EXPECT_EQ(app.shell.titles[0], std::make_pair(std::string("settings"), std::string("App Settings")));
    EXPECT_EQ(app.shell.tray_refreshes, 1);
    ASSERT_EQ(app.shell.events.size(), 1u);
    EXPECT_EQ(app.shell.events[0], std::make_pair(std::string("settings"), std::string("desktop-state-changed")));
    EXPECT_EQ(settings::load(app.state->store)->language, settings::UiLanguage::en);

    // Reset: back to the system's Polish, and no settings window to retitle.
    app.shell.windows.clear();
    // An explicit null clears the stored language. That differs from leaving the member out, as
    // the theme is here, which changes nothing.
    const auto reset = set_preferences(*app.state, *settings::PreferencesPatch::parse(R"({"locale":null})"));
    ASSERT_TRUE(reset) << reset.error();
    EXPECT_EQ(json::dump(*reset), R"({"locale":null,"theme":null})");
    EXPECT_EQ(chosen_language(), Language::system);
    EXPECT_EQ(app.shell.relabels, (std::vector<bool>{false, true}));
    // Still the one title from the first half, as there was no settings window to rename.
    EXPECT_EQ(app.shell.titles.size(), 1u);
    EXPECT_EQ(settings::load(app.state->store)->language, std::nullopt);
}

TEST_F(Preferences, ThemeOnlyStillRelabelsAndTells) {
    TestApp app;
    const auto answer = set_preferences(*app.state, *settings::PreferencesPatch::parse(R"({"theme":"dark"})"));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(json::dump(*answer), R"({"locale":null,"theme":"dark"})");
    // Only the number is checked: the flag itself depends on the language of the machine, which
    // this test does not set.
    EXPECT_EQ(app.shell.relabels.size(), 1u);
    EXPECT_EQ(app.shell.tray_refreshes, 1);
    EXPECT_EQ(app.shell.events.size(), 1u);
    EXPECT_EQ(settings::load(app.state->store)->theme, settings::UiTheme::dark);
}

TEST_F(Preferences, AChoiceThatCannotBeStoredIsRefusedAndNothingChanges) {
    TestApp app;
    app.shell.windows.insert("settings");
    // Makes every write to the settings table fail while reads go on working. Both events are
    // covered because saving may insert a row or update one. Being temporary, the triggers live on
    // this connection only and leave the schema in the file as it was.
    ASSERT_TRUE(app.state->store.with([](sqlite::Connection& conn) -> sqlite::Result<void> {
        for (const char* event : {"INSERT", "UPDATE"}) {
            auto made = conn.exec(std::string("CREATE TEMP TRIGGER refuse_") + event + " BEFORE " + event +
                                  " ON main.settings BEGIN SELECT RAISE(ABORT, 'disk full'); END");
            if (!made) return made;
        }
        return {};
    }));
    const auto answer = set_preferences(*app.state, *settings::PreferencesPatch::parse(R"({"locale":"pl","theme":"dark"})"));
    ASSERT_FALSE(answer);
    // The trigger's own text, so the store's error reaches the caller unchanged.
    EXPECT_EQ(answer.error(), "disk full");
    // The choice is stored before it is applied. In the opposite order a failed write would leave
    // the program speaking Polish until the next start and then fall back.
    EXPECT_EQ(chosen_language(), Language::system);
    EXPECT_TRUE(app.shell.relabels.empty());
    EXPECT_TRUE(app.shell.titles.empty());
    EXPECT_EQ(app.shell.tray_refreshes, 0);
    EXPECT_TRUE(app.shell.events.empty());
    const auto stored = settings::load(app.state->store);
    EXPECT_EQ(stored->language, std::nullopt);
    EXPECT_EQ(stored->theme, std::nullopt);
    // The page is told it failed, and the next page load reads the old choice.
    const auto reply = shell::own(*app.state, "POST", "/__desktop/preferences", R"({"locale":"pl"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "{}");
    EXPECT_EQ(shell::preferences_script(*app.state), "window.__QUILLARON_PREFERENCES__ = {\"locale\":null,\"theme\":null};\n");
}

TEST(PageGlobals, PreferencesAndVersionOfTheSplash) {
    TestApp app;
    // The second argument adds the version, which the call with false further down leaves out.
    // Both forms read the stored preferences at the time of the call.
    EXPECT_EQ(page_globals_script(*app.state, true),
              R"(window.__QUILLARON_PREFERENCES__ = {"locale":null,"theme":null}; window.__QUILLARON_VERSION__ = "0.3.0";)");
    ASSERT_TRUE(settings::update(app.state->store, [](settings::Settings& s) -> std::expected<void, std::string> {
        s.language = settings::UiLanguage::pl;
        s.theme = settings::UiTheme::light;
        return {};
    }));
    EXPECT_EQ(page_globals_script(*app.state, false),
              R"(window.__QUILLARON_PREFERENCES__ = {"locale":"pl","theme":"light"};)");
}

// ---------------------------------------------------------------------------
// Reveal of the main window

TEST(Reveal, DelayKeepsTheSplashUpAtLeastTheMinimum) {
    // A made-up time point instead of now(), so the differences are exact and the test never
    // waits.
    const auto opened = std::chrono::steady_clock::time_point(10s);
    struct Case {
        std::optional<std::chrono::steady_clock::time_point> since;
        std::chrono::milliseconds after;
        std::chrono::milliseconds delay;
    };
    // The delay is what is left of 1200 ms since the splash appeared, never below zero: 300 ms
    // after opening leaves 900, and 5 s leaves 0. With no opening time there is no splash to keep
    // up, so the delay is 0 as well.
    const Case cases[] = {
        {opened, 300ms, 900ms}, {opened, 0ms, 1200ms},     {opened, 1200ms, 0ms},
        {opened, 5s, 0ms},      {std::nullopt, 300ms, 0ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reveal_delay(c.since, opened + c.after), c.delay) << c.after.count();
    }
}

TEST(Reveal, ReadyWaitsForTheMinimumThenRevealsOnce) {
    FakeShell shell;
    platform::ManualClock clock;
    shell.windows = {"splash", "main"};
    shell.since = clock.monotonic();
    clock.advance(300);
    main_ready(shell, clock);
    ASSERT_EQ(shell.timers.size(), 1u);
    // The minimum of 1200 ms less the 300 ms the splash has already been up.
    EXPECT_EQ(shell.timers[0].delay, 900ms);
    // Being ready only sets the timer; the window changes when the timer fires.
    EXPECT_EQ(shell.reveals, 0);
    shell.fire_timers();
    EXPECT_EQ(shell.reveals, 1);

    // The splash is gone: a later report does nothing.
    main_ready(shell, clock);
    EXPECT_TRUE(shell.timers.empty());
    EXPECT_EQ(shell.reveals, 1);
}

// The splash comes on screen only once its page has loaded: a main page ready
// before that still leaves it the whole minimum, counted from when it shows.
TEST(Reveal, ReadyBeforeTheSplashShowsCountsTheMinimumFromWhenItShows) {
    FakeShell shell;
    platform::ManualClock clock;
    shell.windows = {"splash", "main"};
    main_ready(shell, clock);
    EXPECT_TRUE(shell.timers.empty()) << "nothing is counted while the splash is not on screen";
    // Time that must not count. If the minimum ran from the ready report, the delay below would be
    // 500 ms instead of the full 1200.
    clock.advance(700);
    // The earlier ready report is remembered, so showing the splash is what sets the timer.
    shell.show_splash(clock.monotonic());
    ASSERT_EQ(shell.timers.size(), 1u);
    EXPECT_EQ(shell.timers[0].delay, 1200ms);
    shell.fire_timers();
    EXPECT_EQ(shell.reveals, 1);

    // Ready long after it showed: at once.
    FakeShell later;
    later.windows = {"splash", "main"};
    later.show_splash(clock.monotonic());
    clock.advance(3000);
    main_ready(later, clock);
    ASSERT_EQ(later.timers.size(), 1u);
    // 3000 ms are past the minimum, yet the reveal still goes through a timer, one with no delay.
    EXPECT_EQ(later.timers[0].delay, 0ms);
}

// The page's first "ready" opens the state's gate, whatever the splash does;
// what waits behind it runs once, and what comes later runs at once.
TEST(Reveal, ReadyOpensThePageGateOnce) {
    TestApp app;
    auto& gate = app.state->page_ready;
    std::vector<std::string> ran;
    // Queued, not run: the gate is still closed, and the tasks have to come out in the order they
    // went in.
    gate.then([&] { ran.push_back("first"); });
    gate.then([&] { ran.push_back("second"); });
    EXPECT_TRUE(ran.empty());
    main_ready(*app.state);
    EXPECT_TRUE(gate.is_open());
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    main_ready(*app.state);
    // Opening an open gate again must not repeat the tasks that have already run.
    gate.open();
    // On an open gate the task runs inside then() itself, which is why the next line can check it
    // without waiting.
    gate.then([&] { ran.push_back("late"); });
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "late"}));
}

// Opened from many threads at once (pages and the fallback): each task runs exactly once.
TEST(Reveal, PageGateRunsEachTaskOnceWhenOpenedTogether) {
    // Repeated because one round may happen to run the threads one after another; more rounds give
    // them more chances to meet.
    for (int round = 0; round < 20; ++round) {
        Gate gate;
        std::atomic<int> runs = 0;
        // These eight wait in the gate before any thread starts, so all the openers compete to run
        // them.
        for (int i = 0; i < 8; ++i) gate.then([&] { runs.fetch_add(1); });
        std::vector<std::jthread> openers;
        for (int i = 0; i < 8; ++i) {
            openers.emplace_back([&, i] {
                // The even threads 0, 2, 4 and 6 add a task each while others may be opening. It
                // may be queued or run at once, but must run exactly once either way. i is
                // captured by value, since the loop goes on changing its own.
                if (i % 2 == 0) gate.then([&] { runs.fetch_add(1); });
                gate.open();
            });
        }
        // Destroying the jthreads joins them, so the count is final: 8 queued before plus 4 added
        // by the threads make 12.
        openers.clear();
        EXPECT_EQ(runs.load(), 12);
    }
}

TEST(Reveal, FallbackRevealsAfterEightSeconds) {
    FakeShell shell;
    shell.windows = {"splash", "main"};
    start_splash_fallback(shell);
    ASSERT_EQ(shell.timers.size(), 1u);
    // The fallback is set at start without any report from the page, so a main page that never
    // gets ready cannot keep the splash up for good.
    EXPECT_EQ(shell.timers[0].delay, 8000ms);
    shell.fire_timers();
    EXPECT_EQ(shell.reveals, 1);
}

// ---------------------------------------------------------------------------
// Second launches and deep links

TEST(DeepLinks, OpenIsADeepLinkEventOnlyWhenEveryAddressIsOne) {
    struct Case {
        std::vector<std::string> uris;
        OpenKind kind;
    };
    // The scheme is compared without regard to case and must match as a whole: "quillaron-studios"
    // does not count. A single foreign address turns the whole open into a second launch. An empty
    // list is a second launch too, although a plain test that every address matches would be true
    // for it.
    const Case cases[] = {
        {{"quillaron-studio://auth?code=a&state=b"}, OpenKind::deep_links},
        {{"QUILLARON-STUDIO://auth"}, OpenKind::deep_links},
        {{"quillaron-studio://auth", "quillaron-studio://lightroom/connect"}, OpenKind::deep_links},
        {{"quillaron-studio://auth", "file:///home/x/photo.jpg"}, OpenKind::second_launch},
        {{"file:///home/x/quillaron-studio:auth"}, OpenKind::second_launch},
        {{"quillaron-studios://auth"}, OpenKind::second_launch},
        {{}, OpenKind::second_launch},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_open(c.uris), c.kind) << (c.uris.empty() ? "(none)" : c.uris[0]);
    }
}

TEST(DeepLinks, RoutesEachLinkInOrderByteForByte) {
    const std::string connect = "quillaron-studio://lightroom/connect?challenge=" + std::string(64, 'a');
    // Holds an escaped letter, an escaped space and the marks "_", "-" and "~". Decoding or
    // normalising it on the way would change the text and fail the comparison.
    const std::string auth = "quillaron-studio://auth?code=%C5%BC%20x&state=Ab_-~";
    struct Case {
        const char* name;
        std::vector<std::string> urls;
        std::vector<std::string> connects;
        std::vector<std::string> returns;
        std::size_t shown;
    };
    const std::vector<Case> cases = {
        {"sign-in return", {auth}, {}, {auth}, 0},
        {"two connect requests", {connect, connect + "&plugin=1.2.3"}, {connect, connect + "&plugin=1.2.3"}, {}, 2},
        {"mixed, in order", {auth, connect, "quillaron-studio://other"}, {connect},
         {auth, "quillaron-studio://other"}, 1},
        {"empty event", {}, {}, {}, 0},
        {"one element not a URL spoils the event", {auth, "not a url"}, {}, {}, 0},
        {"bytes that are not UTF-8 are no URL", {auth, "quillaron-studio://auth?code=\xff\xfe&state=s"}, {}, {}, 0},
        {"UTF-8 beyond ASCII is kept", {"quillaron-studio://auth?code=\xc5\xbc&state=s"}, {},
         {"quillaron-studio://auth?code=\xc5\xbc&state=s"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShell shell;
        std::vector<std::string> seen_connects, seen_returns;
        const DeepLinkRoutes routes{
            .lightroom_connect =
                [&](const std::string& url) {
                    // The result tells the router whether the link was taken. False passes it on
                    // to sign_in_return, so each link ends up with one of the two.
                    if (!url.starts_with("quillaron-studio://lightroom/connect")) return false;
                    seen_connects.push_back(url);
                    return true;
                },
            .sign_in_return = [&](const std::string& url) { seen_returns.push_back(url); },
        };
        route_deep_links(c.urls, routes, shell);
        EXPECT_EQ(seen_connects, c.connects);
        EXPECT_EQ(seen_returns, c.returns);
        // One entry for each connect request, all true. Sign-in links add none here, as showing
        // the windows is left to their own handler.
        EXPECT_EQ(shell.opened, std::vector<bool>(c.shown, true));
    }
}

TEST(DeepLinks, ASignInReturnWakesTheSyncLoopAndShowsTheWindows) {
    TestApp app;
    // No sign-in is in progress: the return fails, and still wakes the loop.
    handle_return(*app.state, "quillaron-studio://auth?code=c&state=s");
    EXPECT_TRUE(app.state->sync.notify.wait_for(10s));
    // The windows may be opened after handle_return has come back, so the test polls. The lock is
    // held only within each look, leaving the shell free to record in between.
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(app.shell.mutex);
        return !app.shell.opened.empty();
    }));
    std::lock_guard lock(app.shell.mutex);
    EXPECT_EQ(app.shell.opened, std::vector<bool>{true});
    EXPECT_EQ(app.shell.settings_opened, 1);
    // With no sign-in in progress there is no state for "s" to match, and the account keeps that
    // as its last error.
    EXPECT_EQ(app.state->account.snapshot(app.state->store).lastError, account::AccountError::state_mismatch);
}

// ---------------------------------------------------------------------------
// Pages and navigation

TEST(Navigation, EachWindowKeepsToItsPages) {
    using N = Navigation;
    const std::string shell_page = config::shell_page_url("splash.html");
    struct Case {
        const char* label;
        std::string address;
        bool new_window;
        bool gesture;
        N expected;
    };
    const Case cases[] = {
        {"main", "studio://localhost/s/x/", false, false, N::allow},
        {"main", "about:blank", false, false, N::allow},
        {"main", "about:srcdoc", false, false, N::allow},
        // No page of another origin loads in the main view, in a frame or in
        // its main frame: the video service's pages are no exception.
        {"main", "https://player.vimeo.com/video/1", false, false, N::refuse},
        {"main", "https://player.vimeo.com/video/1", false, true, N::open_external},
        {"main", "https://a.cloudflarestream.com/x", false, false, N::refuse},
        {"main", "https://cloudflarestream.com/x", false, false, N::refuse},
        {"main", "http://127.0.0.1:8080/", false, false, N::refuse},
        {"main", "data:text/html,<p>x</p>", false, false, N::refuse},
        {"main", "blob:studio://localhost/0f9a", false, false, N::refuse},
        {"main", "https://example.com/", false, false, N::refuse},
        {"main", "https://example.com/", false, true, N::open_external},
        {"main", "studio://other/", false, true, N::open_external},
        {"main", "studio://localhost:8080/", false, false, N::refuse},
        {"main", shell_page, false, false, N::refuse},
        {"main", "studio://localhost/x", true, false, N::open_external},
        {"splash", shell_page, false, false, N::allow},
        {"splash", "https://example.com/", false, true, N::refuse},
        {"splash", shell_page, true, true, N::refuse},
        {"settings", config::shell_page_url("settings.html"), false, false, N::allow},
        {"settings", "studio://localhost/", false, true, N::refuse},
        {"document", "mailto:hello@example.com", false, true, N::open_external},
        {"document", config::shell_page_url("legal/terms.en.html"), false, false, N::allow},
        {"document", "https://example.com/", true, true, N::refuse},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_navigation(c.label, c.address, c.new_window, c.gesture), c.expected)
            << c.label << " " << c.address << " new window " << c.new_window;
    }
}

TEST(Navigation, OnlyWebMailAndPhoneLinksLeaveTheProgram) {
    for (const char* yes : {"http://example.com", "https://example.com/x", "mailto:a@b.c", "tel:+48123"}) {
        EXPECT_TRUE(opens_externally(yes)) << yes;
    }
    for (const char* no : {"ftp://example.com", "file:///etc/passwd", "javascript:alert(1)", "studio://localhost/",
                           "HTTPS://example.com", "quillaron-studio://auth", "no scheme"}) {
        EXPECT_FALSE(opens_externally(no)) << no;
    }
}

TEST(Navigation, BundledPagesAreExactlyTheShellScheme) {
    EXPECT_TRUE(is_bundled_page(config::shell_page_url("splash.html")));
    // Only the scheme counts; the host, path, query and fragment may be anything. The last line
    // shows that a scheme merely starting with the same text does not match.
    EXPECT_TRUE(is_bundled_page(std::string(config::shell_scheme) + "://any-host/any/path?x#y"));
    EXPECT_FALSE(is_bundled_page("studio://localhost/"));
    EXPECT_FALSE(is_bundled_page("http://localhost/splash.html"));
    EXPECT_FALSE(is_bundled_page("https://localhost/"));
    EXPECT_FALSE(is_bundled_page(std::string(config::shell_scheme) + "-x://localhost/"));
}

TEST(ShellPages, ServedToShellWindowsWithThePolicy) {
    const auto page = shell_page_reply("splash", "/splash.html");
    ASSERT_EQ(page.status, 200);
    // Gives a visible word for a header that is not there, so tests can assert its absence and a
    // failure prints something readable.
    const auto header = [](const StudioReply& reply, std::string_view name) {
        for (const auto& h : reply.headers) {
            if (h.name == name) return h.value;
        }
        return std::string("(absent)");
    };
    EXPECT_EQ(header(page, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(page, "cache-control"), "no-store");
    const auto policy = header(page, "content-security-policy");
    const auto script = embedded::find("splash.js");
    ASSERT_TRUE(script);
    const auto hash = "'sha256-" + platform::base64(platform::sha256(script->bytes)) + "'";
    // A SHA-256 digest is 32 bytes, which base64 writes as 44 characters; "sha256-" adds 7 and the
    // two quotes 2, making 53. Without the quotes a browser would not read the entry as a hash.
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_NE(policy.find("script-src 'self' "), std::string::npos) << policy;
    EXPECT_NE(policy.find(hash), std::string::npos) << policy;
    EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
    EXPECT_NE(policy.find("img-src 'self' data:"), std::string::npos);
    // The hash in the policy is computed from the embedded script's exact bytes, and the page too
    // must go out as embedded.
    EXPECT_EQ(page.body, embedded::find("splash.html")->bytes);

    const auto style = shell_page_reply("settings", "/tokens.css");
    EXPECT_EQ(style.status, 200);
    // A style sheet may be stored but has to be checked before reuse, unlike a page, which is not
    // stored at all. It also carries no policy, which matters only for documents.
    EXPECT_EQ(header(style, "cache-control"), "no-cache");
    EXPECT_EQ(header(style, "content-security-policy"), "(absent)");

    // The window's label is looked at as well as the path: a page that exists is refused with 403
    // to the main view and to a view with no label. Only a shell window gets the 404 for an
    // unknown path.
    EXPECT_EQ(shell_page_reply("main", "/splash.html").status, 403);
    EXPECT_EQ(shell_page_reply("", "/splash.html").status, 403);
    EXPECT_EQ(shell_page_reply("splash", "/missing.html").status, 404);
}

// The shell pages' policy names every script of the shell pages and none of the
// studio web application, which is served under its own policy.
TEST(ShellPages, OneHashPerShippedScript) {
    std::size_t scripts = 0;
    std::size_t studio_scripts = 0;
    const auto& hashes = config::script_hashes();
    for (const auto& file : embedded::files()) {
        if (!file.key.ends_with(".js")) continue;
        if (!file.key.starts_with("studio/")) {
            ++scripts;
            continue;
        }
        ++studio_scripts;
        const auto hash = "'sha256-" + platform::base64(platform::sha256(file.bytes)) + "'";
        // Scripts of the studio application must not be allowed by the shell pages' policy, so
        // their hashes must not appear even once.
        EXPECT_EQ(std::count(hashes.begin(), hashes.end(), hash), 0) << file.key;
    }
    EXPECT_EQ(hashes.size(), scripts);
    // Without this the equality above would also hold with no scripts and no hashes.
    EXPECT_GE(scripts, 1u);
    EXPECT_GE(studio_scripts, 1u) << "the built studio application is embedded";
    // The settings page's script is built into one file and hashed like the others.
    const auto settings = embedded::find("settings.js");
    ASSERT_TRUE(settings) << "the settings page's script is embedded";
    EXPECT_NE(settings->bytes.find("desktop-state-changed"), std::string_view::npos);
    const auto hash = "'sha256-" + platform::base64(platform::sha256(settings->bytes)) + "'";
    EXPECT_EQ(std::count(hashes.begin(), hashes.end(), hash), 1);
    EXPECT_TRUE(embedded::find("settings.html"));
}

TEST(ShellPages, EveryServingGetsFreshStyleNonces) {
    // Two placeholders in one page, so the test covers every occurrence being filled in and not
    // just the first.
    const std::string html = R"(<style nonce="{{style-nonce}}">a{}</style><style nonce="{{style-nonce}}">b{}</style>)";
    const auto first = config::shell_page(html);
    const auto second = config::shell_page(html);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body.find("{{style-nonce}}"), std::string::npos);
    // The same source served twice has to differ, and the nonces are the only thing that can make
    // it so.
    EXPECT_NE(first->body, second->body);
    // Each nonce in the page stands in the header too.
    std::size_t at = 0;
    int found = 0;
    while ((at = first->body.find("nonce=\"", at)) != std::string::npos) {
        // Steps over the 7 characters of nonce=" to the value itself, and also keeps the next
        // search from finding the same place again.
        at += 7;
        const auto nonce = first->body.substr(at, first->body.find('"', at) - at);
        EXPECT_NE(first->policy.find("'nonce-" + nonce + "'"), std::string::npos) << first->policy;
        ++found;
    }
    // Guards the loop: had it found no nonce at all, its checks would have passed without running.
    EXPECT_EQ(found, 2);
    EXPECT_NE(first->policy.find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos);
}

// A stored account row with these studios ("tenantId" and an optional slug each).
std::string account_row(const std::vector<std::pair<std::string, std::optional<std::string>>>& studios) {
    json::Json list = json::Json::array();
    for (const auto& [id, slug] : studios) {
        json::Json studio = {{"tenantId", id}, {"studioName", "S " + id}, {"role", "owner"}};
        // Without a slug the member is left out altogether, not written as null.
        if (slug) studio["slug"] = *slug;
        list.push_back(studio);
    }
    return json::dump(json::Json{{"email", "a@b.c"},
                                 {"displayName", "A"},
                                 {"deviceId", "d"},
                                 {"deviceExpiresAt", "2099-12-31T00:00:00.000Z"},
                                 {"studios", list}});
}

TEST(StartAddress, WelcomeWithoutAccountElseTheActiveStudio) {
    struct Case {
        const char* name;
        std::optional<std::string> account;
        std::optional<std::string> active;
        std::string expected;
    };
    const std::string two = account_row({{"t1", "first"}, {"t2", "second-2"}});
    // The account is looked at first, so a remembered studio without one changes nothing. The
    // remembered value must be a JSON string naming a listed studio; white space around it is
    // fine, but a number, a trailing comma or an unknown id falls back to the first studio. A slug
    // of lower-case letters, digits and hyphens up to 40 characters gives a studio address, and
    // one that is absent or breaks the rule gives the root.
    const std::vector<Case> cases = {
        {"no account", std::nullopt, std::nullopt, "studio://localhost/__desktop/welcome"},
        {"unreadable account", R"({"studios":[{"tenantId":"t1","slug":"first"}]})", std::nullopt,
         "studio://localhost/__desktop/welcome"},
        {"no account, a studio remembered", std::nullopt, R"("t2")", "studio://localhost/__desktop/welcome"},
        {"first studio", two, std::nullopt, "studio://localhost/s/first/"},
        {"remembered studio", two, R"("t2")", "studio://localhost/s/second-2/"},
        {"remembered with white space", two, " \"t2\"\n", "studio://localhost/s/second-2/"},
        {"stale remembered studio", two, R"("t9")", "studio://localhost/s/first/"},
        {"remembered as a number", two, "2", "studio://localhost/s/first/"},
        {"remembered with a trailing comma", two, R"("t2",)", "studio://localhost/s/first/"},
        {"no studios", account_row({}), std::nullopt, "studio://localhost/"},
        {"slug with upper case", account_row({{"t", "Bad"}}), std::nullopt, "studio://localhost/"},
        {"slug with an underscore", account_row({{"t", "a_b"}}), std::nullopt, "studio://localhost/"},
        {"slug of 40 characters", account_row({{"t", std::string(40, 'a')}}), std::nullopt,
         "studio://localhost/s/" + std::string(40, 'a') + "/"},
        {"slug of 41 characters", account_row({{"t", std::string(41, 'a')}}), std::nullopt, "studio://localhost/"},
        {"studio without slug", account_row({{"t", std::nullopt}}), std::nullopt, "studio://localhost/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row, so a key left by the row before cannot stand in for one this
        // row leaves out.
        TestApp app;
        if (c.account) {
            ASSERT_TRUE(app.state->store.kv_set("account", *c.account));
        }
        if (c.active) {
            ASSERT_TRUE(app.state->store.kv_set("active_studio", *c.active));
        }
        EXPECT_EQ(start_url(*app.state), c.expected);
    }
}

TEST(StartAddress, ShowStartSendsAnExistingMainWindowBack) {
    TestApp app;
    show_start(*app.state);
    // show_start only redirects a window that exists; it does not open one.
    EXPECT_TRUE(app.shell.navigations.empty()) << "no main window, nothing to send";
    app.shell.windows.insert("main");
    show_start(*app.state);
    ASSERT_EQ(app.shell.navigations.size(), 1u);
    EXPECT_EQ(app.shell.navigations[0],
              std::make_pair(std::string("main"), std::string("studio://localhost/__desktop/welcome")));
}

// ---------------------------------------------------------------------------
// The "studio" scheme

TEST(StudioScheme, GateChecksHostOriginLabelThenMarker) {
    using G = GateVerdict;
    const std::optional<std::string> none;
    struct Case {
        const char* label;
        const char* method;
        const char* uri;
        std::optional<std::string> origin;
        std::optional<std::string> marker;
        G expected;
    };
    // GET and HEAD need no marker, the other methods must carry "0" or "1". Host and origin are
    // compared exactly, so LOCALHOST and the origin "null" are refused, while an absent origin
    // passes. The last two rows break two rules each: a POST without a marker from the wrong
    // window gives forbidden, not bad_request, which fixes the order of the checks.
    const Case cases[] = {
        {"main", "GET", "studio://localhost/x", none, none, G::pass},
        {"main", "HEAD", "studio://localhost/x", "studio://localhost", none, G::pass},
        {"main", "POST", "studio://localhost/__desktop/ready", none, "0", G::pass},
        {"main", "PUT", "studio://localhost/v1/x", none, "1", G::pass},
        {"main", "POST", "studio://localhost/x", none, none, G::bad_request},
        {"main", "DELETE", "studio://localhost/x", none, "2", G::bad_request},
        {"main", "GET", "studio://evil/x", none, none, G::forbidden},
        {"main", "GET", "studio://LOCALHOST/x", none, none, G::forbidden},
        {"main", "GET", "studio://localhost/x", "https://evil.example", none, G::forbidden},
        {"main", "GET", "studio://localhost/x", "null", none, G::forbidden},
        {"settings", "GET", "studio://localhost/x", none, none, G::forbidden},
        {"", "GET", "studio://localhost/x", none, none, G::forbidden},
        // Host and origin come before the label, the label before the marker.
        {"settings", "POST", "studio://evil/x", none, none, G::forbidden},
        {"document", "POST", "studio://localhost/x", none, none, G::forbidden},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(studio_gate(c.label, c.method, c.uri, c.origin, c.marker), c.expected)
            << c.label << " " << c.method << " " << c.uri;
    }
    EXPECT_EQ(gate_reply(G::forbidden).status, 403);
    EXPECT_EQ(gate_reply(G::bad_request).status, 400);
    EXPECT_TRUE(has_marked_body("1"));
    // "0" satisfies the gate but declares that there is no body. It is an answer, unlike an absent
    // marker, even though both give false here.
    EXPECT_FALSE(has_marked_body("0"));
    EXPECT_FALSE(has_marked_body(none));
}

TEST(StudioScheme, AdmittedRequestsAreServedByTheScheme) {
    TestApp app;
    // This PUT carries no marker, which studio_gate would answer with 400. The 405 shows that
    // serve_studio does not ask the gate itself, so a caller has to do that first.
    const auto reply = serve_studio(*app.state, StudioRequest{.label = "main",
                                                              .method = "PUT",
                                                              .uri = "studio://localhost/index.html",
                                                              .headers = {},
                                                              .body = {}});
    EXPECT_EQ(reply.status, 405);
    EXPECT_TRUE(reply.body.empty());
    ASSERT_EQ(reply.headers.size(), 3u);
    EXPECT_EQ(reply.headers[0].name, "content-type");
    EXPECT_EQ(reply.headers[0].value, "text/plain");
    // The gate's refusals carry the same headers in the same order.
    for (const auto verdict : {GateVerdict::forbidden, GateVerdict::bad_request}) {
        const auto refused = gate_reply(verdict);
        // Fatal, because the loop below indexes three headers in both replies.
        ASSERT_EQ(refused.headers.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(refused.headers[i].name, reply.headers[i].name);
            EXPECT_EQ(refused.headers[i].value, reply.headers[i].value);
        }
    }
}

}  // namespace
}  // namespace qs::app

/*
 * Checks what the tray shows and what its items and clicks do, against a fake shell that records
 * each effect. The status line is built in two steps, which are tested apart: the inputs are read
 * from the account, flags, settings and upload queue, and then turned into words without touching
 * any state. The second half drives the choices and clicks and looks at the shell's counters, the
 * stored setting and the sync wake-up. Those effects add up within a test, so the order of its
 * steps matters.
 */
#include "tray.h"

#include <gtest/gtest.h>

#include "account.h"
#include "app.h"
#include "journal.h"
#include "settings.h"
#include "support/eventually.h"
#include "support/fake_shell.h"

namespace {

using qs::tray::Inputs;
using qs::tray::Words;

// The first phrase follows a fixed precedence: no account, then syncing, then offline or a studio
// in error, then up to date. The second row sets running, offline and error together, yet only the
// missing account is named. The queue is appended after that. Sendable photos come first and
// change their wording when paused; local-only ones appear only when none is sendable, and the
// pause does not alter them.
TEST(TrayWords, StatusLineAndPauseItemInBothLanguages) {
    struct Case {
        const char* name;
        Inputs inputs;
        Words english;
        Words polish;
    };
    // account, running, offline, studio in error, sendable, local only, paused
    const Case cases[] = {
        {"no account", {false, false, false, false, 0, 0, false},
         {"No account connected", "Pause sending photos"},
         {"Konto niepołączone", "Wstrzymaj wysyłanie zdjęć"}},
        {"no account, photos queued", {false, true, true, true, 2, 0, false},
         {"No account connected · 2 photos queued", "Pause sending photos"},
         {"Konto niepołączone · 2 zdjęć w kolejce", "Wstrzymaj wysyłanie zdjęć"}},
        {"running comes before offline", {true, true, true, false, 0, 0, false},
         {"Syncing…", "Pause sending photos"},
         {"Synchronizuję…", "Wstrzymaj wysyłanie zdjęć"}},
        {"offline", {true, false, true, false, 0, 0, false},
         {"Offline — showing the saved state", "Pause sending photos"},
         {"Offline — pokazuję zapisany stan", "Wstrzymaj wysyłanie zdjęć"}},
        {"a studio in error while online", {true, false, false, true, 0, 0, false},
         {"Offline — showing the saved state", "Pause sending photos"},
         {"Offline — pokazuję zapisany stan", "Wstrzymaj wysyłanie zdjęć"}},
        {"only local-only photos", {true, false, false, false, 0, 2, false},
         {"Up to date · 2 photos wait for “Synchronise”", "Pause sending photos"},
         {"Aktualne · 2 zdjęć czeka na „Synchronizuj”", "Wstrzymaj wysyłanie zdjęć"}},
        {"sendable photos hide local-only ones", {true, false, false, false, 1, 2, false},
         {"Up to date · 1 photos queued", "Pause sending photos"},
         {"Aktualne · 1 zdjęć w kolejce", "Wstrzymaj wysyłanie zdjęć"}},
        {"paused with photos", {true, false, false, false, 3, 0, true},
         {"Up to date · 3 photos waiting — sending is paused", "Resume sending photos"},
         {"Aktualne · 3 zdjęć czeka — wysyłanie wstrzymane", "Wznów wysyłanie zdjęć"}},
        {"paused, local-only photos", {true, false, false, false, 0, 4, true},
         {"Up to date · 4 photos wait for “Synchronise”", "Resume sending photos"},
         {"Aktualne · 4 zdjęć czeka na „Synchronizuj”", "Wznów wysyłanie zdjęć"}},
        {"paused, nothing queued", {true, false, false, false, 0, 0, true},
         {"Up to date", "Resume sending photos"},
         {"Aktualne", "Wznów wysyłanie zdjęć"}},
    };
    for (const auto& c : cases) {
        // The flag picks the language, Polish when true, so this function needs no global language
        // setting.
        EXPECT_EQ(qs::tray::words(c.inputs, false), c.english) << c.name;
        EXPECT_EQ(qs::tray::words(c.inputs, true), c.polish) << c.name;
    }
}

// GoogleTest builds a new fixture for each test, so the store, the flags and the shell's counters
// start afresh every time.
class TrayState : public ::testing::Test {
protected:
    // Must be the id of a studio in the account written by sign_in, as the local gallery is
    // recorded under it.
    static constexpr const char* studio = "s1";

    qs::AppState& state() { return *app.state; }

    void sign_in() {
        const qs::account::Account account{"a@b.c", "A", "d1", "2099-01-01T00:00:00.000Z",
                                           {{studio, "Studio", "owner", std::string("studio")},
                                            {"s2", "Other", "owner", std::nullopt}}};
        // An assertion in a helper leaves only the helper: the test goes on after a failure, which
        // is still reported.
        ASSERT_TRUE(qs::account::write_account(state().store, account));
    }

    // Writes rows straight into the table, so a test can set up any state word without running an
    // upload.
    void queue(const std::string& studio_id, const std::string& gallery, const std::string& state_word, int rows) {
        for (int i = 0; i < rows; ++i) {
            const auto done = state().store.with([&](qs::sqlite::Connection& conn) -> qs::sqlite::Result<void> {
                auto insert = conn.prepare(
                    "INSERT INTO upload_queue (studio_id, library_id, album_id, gallery_id, path, operation_key, "
                    "size_bytes, state, created_at) VALUES (?1, ?2, ?3, ?4, '/p.jpg', ?5, 1, ?6, 'now')");
                if (!insert) return std::unexpected(insert.error());
                // Each row gets an operation key of its own from a counter that runs on across
                // calls: k1, k2 and so on.
                return insert->bind(1, studio_id).bind(2, "L1").bind(3, "A1").bind(4, gallery)
                    .bind(5, "k" + std::to_string(++keys)).bind(6, state_word).run();
            });
            ASSERT_TRUE(done) << done.error();
        }
    }

    // A gallery created on this computer and not sent yet.
    void create_locally(const std::string& gallery) {
        // The pending creation carries the gallery's id as entityId and belongs to the first
        // studio. Together these mark the gallery as local, and rows queued for it there count as
        // local-only.
        const qs::journal::NewOperation creation{"POST", "/v1/studio/libraries/L1/albums/A1/galleries",
                                                 "create-" + gallery, "{}", {{"entityId", gallery}}};
        ASSERT_TRUE(qs::journal::enqueue(state().store, studio, creation, {}, "2026-01-01T00:00:00.000Z"));
    }

    // A row with an error text is what puts a studio in error. The id need not belong to the
    // account.
    void fail_studio(const std::string& studio_id) {
        const auto done = state().store.with([&](qs::sqlite::Connection& conn) -> qs::sqlite::Result<void> {
            auto insert = conn.prepare("INSERT INTO sync_state (studio_id, last_error) VALUES (?1, 'network')");
            if (!insert) return std::unexpected(insert.error());
            return insert->bind(1, studio_id).run();
        });
        ASSERT_TRUE(done) << done.error();
    }

    int keys = 0;
    qs::test::TestApp app;
};

TEST_F(TrayState, ReadsTheAccountFlagsSyncErrorsAndTheQueueSplitByLocalGalleries) {
    // With an empty store every input has its default: no account, no flags, no photos.
    EXPECT_EQ(qs::tray::read_inputs(state()), Inputs{});

    sign_in();
    // Counted: queued, hashing, uploading and the unused paused; not done or failed.
    queue(studio, "G1", "queued", 2);
    queue(studio, "G1", "uploading", 1);
    queue("s2", "G1", "hashing", 1);
    queue("s2", "G2", "paused", 1);
    queue(studio, "G2", "done", 3);
    queue(studio, "G2", "failed", 2);
    // A gallery that exists only here.
    create_locally("G9");
    queue(studio, "G9", "queued", 3);
    // The same gallery id in another studio is not local there.
    queue("s2", "G9", "queued", 1);
    // Sendable photos are 2 queued and 1 uploading in the first studio, then 1 hashing, 1 paused
    // and 1 for G9 in the second, which makes 6. The 3 rows for G9 in the first studio are the
    // local-only ones. Done and failed rows add nothing.
    EXPECT_EQ(qs::tray::read_inputs(state()), (Inputs{true, false, false, false, 6, 3, false}));

    fail_studio("s2");
    state().sync.running = true;
    state().proxy.offline = true;
    ASSERT_TRUE(qs::settings::update(state().store, [](qs::settings::Settings& s) -> std::expected<void, std::string> {
        s.uploadsPaused = true;
        return {};
    }));
    // The flags change and both counts stay: pausing or being offline does not alter what is
    // queued.
    EXPECT_EQ(qs::tray::read_inputs(state()), (Inputs{true, true, true, true, 6, 3, true}));
    qs::app::choose_language(qs::app::Language::english);
    // All flags are set now, so this also shows the precedence on real state: syncing hides
    // offline, and the 6 sendable photos hide the 3 local ones. The language is chosen outside the
    // app state, so it is put back below for the tests that follow.
    EXPECT_EQ(qs::tray::current_words(state()),
              (Words{"Syncing… · 6 photos waiting — sending is paused", "Resume sending photos"}));
    qs::app::choose_language(qs::app::Language::system);

    // A studio in error that is no longer the account's does not count.
    ASSERT_TRUE(state().store.kv_delete("account"));
    // The row with the error is still in the table; only the account that listed the studio is
    // gone.
    EXPECT_FALSE(qs::tray::read_inputs(state()).studio_in_error);
}

TEST_F(TrayState, ChoosingItems) {
    sign_in();
    using qs::tray::Choice;
    // Pausing twice returns the setting to where it was; each time the tray
    // is refreshed and the settings window told.
    for (const bool expected : {true, false}) {
        // The shell's counts are taken anew in each round, so each toggle is checked for exactly
        // one refresh and one event.
        const int refreshes = app.shell.tray_refreshes;
        const auto events = app.shell.events.size();
        EXPECT_EQ(qs::tray::choose(state(), qs::tray::tray_pause), Choice::handled);
        EXPECT_EQ(qs::settings::load(state().store)->uploadsPaused, expected);
        EXPECT_EQ(app.shell.tray_refreshes, refreshes + 1);
        // Asserted, because the next line reads the last element, which an empty list does not
        // have.
        ASSERT_EQ(app.shell.events.size(), events + 1);
        EXPECT_EQ(app.shell.events.back(), (std::pair<std::string, std::string>{"settings", "desktop-state-changed"}));
    }

    // Nothing happens for the status line and unknown identifiers.
    const int refreshes = app.shell.tray_refreshes;
    for (const auto id : {qs::tray::tray_status, std::string_view("unknown"), std::string_view("")}) {
        EXPECT_EQ(qs::tray::choose(state(), id), Choice::handled);
    }
    EXPECT_EQ(app.shell.tray_refreshes, refreshes);
    EXPECT_TRUE(app.shell.opened.empty());
    EXPECT_EQ(app.shell.settings_opened, 0);
    // A wait of zero only asks whether a wake-up is pending. None is, so neither the ignored
    // identifiers nor the two pause toggles above started a sync.
    EXPECT_FALSE(state().sync.notify.wait_for(std::chrono::milliseconds(0)));

    EXPECT_EQ(qs::tray::choose(state(), qs::tray::tray_open.id), Choice::handled);
    EXPECT_EQ(app.shell.opened, std::vector<bool>{true});
    EXPECT_EQ(qs::tray::choose(state(), qs::tray::tray_sync.id), Choice::handled);
    EXPECT_TRUE(state().sync.notify.wait_for(std::chrono::milliseconds(0)));
    // Both settings items open the window, each from a thread of its own.
    EXPECT_EQ(qs::tray::choose(state(), qs::tray::tray_settings.id), Choice::handled);
    EXPECT_EQ(qs::tray::choose(state(), qs::tray::menu_settings.id), Choice::handled);
    // The counter is written by other threads, so it is read under the shell's mutex and polled
    // until both have arrived.
    EXPECT_TRUE(qs::test::eventually([&] {
        std::lock_guard lock(app.shell.mutex);
        return app.shell.settings_opened == 2;
    }));
    // Quitting is told by the return value, where every other item answers handled.
    EXPECT_EQ(qs::tray::choose(state(), qs::tray::tray_quit.id), Choice::quit);
    EXPECT_EQ(qs::tray::choose(state(), qs::tray::menu_quit.id), Choice::quit);
}

TEST_F(TrayState, OnlyALeftClickOnTheIconShowsTheMainWindow) {
    using qs::tray::Click;
    struct Case {
        const char* name;
        Click click;
        std::vector<bool> opened;
    };
    const Case cases[] = {
        {"left", Click::primary, {true}},
        {"middle", Click::secondary, {}},
        {"right, the host asking the item for its menu", Click::context, {}},
        {"scroll", Click::scroll, {}},
    };
    for (const auto& c : cases) {
        // One app serves all the cases, so the list of openings is emptied before each click. The
        // counters checked below are not reset and must stay at zero through the whole table.
        app.shell.opened.clear();
        qs::tray::clicked(state(), c.click);
        EXPECT_EQ(app.shell.opened, c.opened) << c.name;
        // Nothing else stirs: no settings window, no wake-up, no refresh.
        EXPECT_EQ(app.shell.settings_opened, 0) << c.name;
        EXPECT_FALSE(state().sync.notify.wait_for(std::chrono::milliseconds(0))) << c.name;
        EXPECT_EQ(app.shell.tray_refreshes, 0) << c.name;
    }
}

}  // namespace

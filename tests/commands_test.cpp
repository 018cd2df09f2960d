/*
 * Follows the settings window's commands from the gate to the answer. refuse_call judges label,
 * page and name, find_command turns a name into an index, and run_command reads the arguments,
 * checks the window, does the work and mostly answers with a fresh document of the whole state;
 * call joins these and works on another thread. Effects are read from the store, from the fake
 * shell and pickers, and from wake-ups. Looking at a wake-up uses it up, so the order of such
 * checks counts. The account commands run against the development service.
 */
#include "commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <future>

#include "cache.h"
#include "mirror.h"
#include "platform/files.h"

#include "config.h"
#include "support/commands_fixture.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/store_rows.h"
#include "support/sync_app.h"

namespace qs::commands {
namespace {

using json::Json;

// Built by the same function that makes the program's page addresses, so the tests do not spell
// out the form of a shell address.
const std::string settings_page = config::shell_page_url("settings.html");

TEST(AccessRule, OnlyTheSettingsWindowOnAShellPageMayCall) {
    struct Case {
        const char* label;
        std::string page;
        std::string name;
        bool admitted;
    };
    // Label, page and name must all fit. The main window is refused even on the settings page, and
    // the settings window on another page, on the web or without a page. Names and labels are
    // compared exactly, so a capital letter or a trailing space is enough for a refusal.
    const Case cases[] = {
        {"settings", settings_page, "desktop_state", true},
        {"settings", settings_page, "uploads_retry", true},
        {"settings", settings_page, "settings_clear_path", true},
        {"main", "studio://localhost/s/x/", "desktop_state", false},
        {"main", settings_page, "desktop_state", false},
        {"splash", config::shell_page_url("splash.html"), "desktop_state", false},
        {"document", config::shell_page_url("legal/terms.en.html"), "sync_now", false},
        {"settings", "studio://localhost/", "desktop_state", false},
        {"settings", "https://example.com/settings.html", "desktop_state", false},
        {"settings", "", "desktop_state", false},
        {"settings", settings_page, "Desktop_State", false},
        {"settings", settings_page, "desktop_state ", false},
        {"settings", settings_page, "plugin:event|emit", false},
        {"settings", settings_page, "open_settings", false},
        {"Settings", settings_page, "desktop_state", false},
    };
    for (const auto& c : cases) {
        // An empty result means the call is admitted; otherwise it holds the text for the caller.
        const auto refusal = refuse_call(c.label, c.page, c.name);
        if (c.admitted) {
            EXPECT_FALSE(refusal) << c.label << " " << c.name;
        } else {
            ASSERT_TRUE(refusal) << c.label << " " << c.name;
            // The text is the same whichever of the three parts failed, and repeats the name as it
            // was given, trailing space included.
            EXPECT_EQ(*refusal, "Command " + c.name + " not allowed by ACL");
        }
    }
}

TEST(Dispatcher, MatchesTheNineteenNamesExactly) {
    // The index must be the position in names, since run_command is given the index alone. A name
    // listed twice would fail here, because one of its two positions could not be found.
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(find_command(names[i]), i) << names[i];
    }
    // Near misses: a leading part, an extra character, another case, a hyphen, a space in front
    // and a cut-off name. A search by prefix or without regard to case would let some of them in.
    for (const char* other : {"", "sync", "sync_now_", "SYNC_NOW", "sync-now", " sync_now", "desktop_stat"}) {
        EXPECT_FALSE(find_command(other)) << other;
    }
    EXPECT_EQ(not_found_text("x"), "Command x not found");
}

class Frame : public ::testing::Test {
protected:
    // Goes straight to run_command and past refuse_call, so a label that the gate would stop
    // reaches the second window check inside the command.
    Result run(std::string_view name, std::string_view label, const std::string& args) {
        const auto index = find_command(name);
        EXPECT_TRUE(index) << name;
        return run_command(*app.state, *index, label, Json::parse(args));
    }
    std::filesystem::path dir_path() const { return app.dir.path(); }
    test::TestApp app;
};

TEST_F(Frame, ArgumentsAreReadBeforeTheWindowIsChecked) {
    // One failed upload and one failed operation are there so that a retry or a dismissal that
    // slipped through would leave a trace.
    test::add_failed_uploads(*app.state, 1);
    test::add_failed_operation(*app.state);
    struct Case {
        const char* name;
        const char* label;
        const char* args;
        std::string error;  // exact text, or a leading part when it ends in "…"
    };
    // The first two rows differ only in the window and give the same complaint, which shows that
    // arguments are read first; the last rows have valid arguments and meet the window check. 1.5
    // has the wrong type for an id, while 18446744073709551615 is an integer above the largest
    // i64, 9223372036854775807, and so is a wrong value. A concurrency of 300 is refused already
    // while reading, whereas 9 gets as far as the range check of the settings.
    const std::vector<Case> cases = {
        {"settings_update", "settings", "{}",
         "invalid args `patch` for command `settings_update`: command settings_update missing required key patch"},
        {"settings_update", "main", "{}",
         "invalid args `patch` for command `settings_update`: command settings_update missing required key patch"},
        {"settings_update", "settings", R"({"patch":{"theme":"dark"}})",
         "invalid args `patch` for command `settings_update`: …"},
        {"settings_update", "settings", R"({"patch":{"cacheLimitGb":-1}})",
         "invalid args `patch` for command `settings_update`: …"},
        {"settings_update", "settings", R"({"patch":[]})", "invalid args `patch` for command `settings_update`: …"},
        {"cache_clear", "settings", "{}",
         "invalid args `includeThumbs` for command `cache_clear`: command cache_clear missing required key "
         "includeThumbs"},
        {"cache_clear", "settings", R"({"includeThumbs":null})",
         "invalid args `includeThumbs` for command `cache_clear`: invalid type: null, expected a boolean"},
        {"cache_clear", "settings", R"({"includeThumbs":"yes"})",
         "invalid args `includeThumbs` for command `cache_clear`: invalid type: string \"yes\", expected a boolean"},
        {"reveal", "settings", R"({"target":"home"})",
         "invalid args `target` for command `reveal`: unknown variant `home`, expected one of `cache`, `data`"},
        {"settings_pick_path", "settings", R"({"kind":"cachedir"})",
         "invalid args `kind` for command `settings_pick_path`: unknown variant `cachedir`, expected one of "
         "`cacheDir`, `exportDir`, `pluginDir`, `lightroomApp`, `lightroomCatalog`"},
        {"settings_clear_path", "settings", R"({"kind":"exportDir","value":3})",
         "invalid args `value` for command `settings_clear_path`: invalid type: integer `3`, expected a string"},
        {"uploads_retry", "settings", R"({"id":1.5})",
         "invalid args `id` for command `uploads_retry`: invalid type: floating point `1.5`, expected i64"},
        {"uploads_remove", "settings", R"({"id":18446744073709551615})",
         "invalid args `id` for command `uploads_remove`: invalid value: integer `18446744073709551615`, expected "
         "i64"},
        {"settings_update", "settings", R"({"patch":{"uploadConcurrency":300}})",
         "invalid args `patch` for command `settings_update`: …"},
        {"settings_update", "settings", R"({"patch":{"uploadsPaused":true,"theme":"dark"}})",
         "invalid args `patch` for command `settings_update`: …"},
        {"uploads_retry", "settings", R"({"id":"7"})",
         "invalid args `id` for command `uploads_retry`: invalid type: string \"7\", expected i64"},
        // Valid arguments from the wrong window.
        {"desktop_state", "main", "{}", "not available in this window"},
        {"sync_now", "Settings", "{}", "not available in this window"},
        {"sync_rebuild", "main", "{}", "not available in this window"},
        {"settings_update", "main", R"({"patch":{"uploadsPaused":true}})", "not available in this window"},
        {"uploads_retry", "main", "{}", "not available in this window"},
        {"journal_dismiss", "main", "{}", "not available in this window"},
        {"account_disconnect", "main", "{}", "not available in this window"},
        {"settings_clear_path", "main", R"({"kind":"exportDir"})", "not available in this window"},
        {"uploads_retry", "splash", R"({"id":null})", "not available in this window"},
        {"cache_clear", "document", R"({"includeThumbs":true})", "not available in this window"},
    };
    for (const auto& c : cases) {
        const auto answer = run(c.name, c.label, c.args);
        ASSERT_FALSE(answer) << c.name << " " << c.args;
        if (c.error.ends_with("…")) {
            // The ellipsis takes several bytes in UTF-8, so its length is measured and not assumed
            // to be one.
            const auto head = c.error.substr(0, c.error.size() - std::string("…").size());
            EXPECT_TRUE(answer.error().starts_with(head)) << answer.error();
            // Something must follow the fixed part, or the caller would not learn what was wrong
            // with the patch.
            EXPECT_GT(answer.error().size(), head.size()) << "the reader's complaint is missing";
        } else {
            EXPECT_EQ(answer.error(), c.error);
        }
    }
    // None of them had any effect: no wake-up, no tray refresh, no row changed.
    EXPECT_FALSE(app.state->sync.notify.wait_for(std::chrono::milliseconds(0)));
    // A wait of zero only looks whether a wake-up is pending.
    for (auto& wake : app.state->uploads.wakes) EXPECT_FALSE(wake.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(app.shell.tray_refreshes, 0);
    // The defaults are still in force, so the valid patch sent from the main window was not saved.
    EXPECT_EQ(*settings::load(app.state->store), settings::Settings{});
    // A retry would have turned this row to queued.
    EXPECT_EQ(test::column_texts(app.state->store, "SELECT state FROM upload_queue"), std::vector<std::string>{"failed"});
    EXPECT_EQ(test::column_texts(app.state->store, "SELECT count(*) FROM operations WHERE state = 'failed'"),
              std::vector<std::string>{"1"});
}

// The table above accepts any text after the fixed part for this call; here the text must name the
// member that was not known.
TEST_F(Frame, UnknownPatchMemberIsNamedInTheComplaint) {
    const auto answer = run("settings_update", "settings", R"({"patch":{"theme":"dark"}})");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("theme"), std::string::npos) << answer.error();
}

TEST_F(Frame, CallsAreRefusedAtOnceOrAnsweredFromAWorker) {
    // A refusal is answered inside call() itself, so the future is ready without waiting.
    std::promise<Result> refused;
    call(*app.state, Call{"main", "studio://localhost/", "desktop_state", Json::object()},
         [&](Result answer) { refused.set_value(std::move(answer)); });
    auto refusal = refused.get_future();
    ASSERT_EQ(refusal.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(refusal.get().error(), "Command desktop_state not allowed by ACL");

    // The thread id travels with the answer to show where the callback ran. The callback refers to
    // this local promise, so the test has to wait for it before returning.
    std::promise<std::pair<std::thread::id, Result>> admitted;
    call(*app.state, Call{"settings", settings_page, "sync_now", Json::object()},
         [&](Result answer) {
             admitted.set_value({std::this_thread::get_id(), std::move(answer)});
         });
    auto result = admitted.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [thread, answer] = result.get();
    // The work may take long, so it must not run on the thread that made the call.
    EXPECT_NE(thread, std::this_thread::get_id());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["app"]["platform"], "linux");
    // The wake-up of the sync loop is already there when the answer arrives.
    EXPECT_TRUE(app.state->sync.notify.wait_for(std::chrono::milliseconds(0)));
}

// ---------------------------------------------------------------------------
// The document and the commands' work.

class Work : public Frame {
protected:
    // Runs a command as the settings window and expects success. A failure is recorded with its
    // text and gives an empty value, so the test goes on.
    json::Ordered ok(std::string_view name, const std::string& args = "{}") {
        auto answer = run(name, "settings", args);
        EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error());
        return answer ? *answer : json::Ordered();
    }
    // The counterpart of ok(): expects a refusal and returns its text, or empty text if the
    // command succeeded.
    std::string refused(std::string_view name, const std::string& args = "{}") {
        auto answer = run(name, "settings", args);
        EXPECT_FALSE(answer) << name;
        return answer ? "" : answer.error();
    }
    // Takes the pending wake-up away. A second call gives false unless a command has woken the
    // loop again.
    bool synced_woken() { return app.state->sync.notify.wait_for(std::chrono::milliseconds(0)); }
    // Counts the upload tasks with a pending wake-up and takes those wake-ups away. It is 4 when
    // all the tasks were woken, however many commands did it since the last look.
    int uploads_woken() {
        int woken = 0;
        for (auto& wake : app.state->uploads.wakes) woken += wake.wait_for(std::chrono::milliseconds(0)) ? 1 : 0;
        return woken;
    }
    std::vector<std::string> rows(const std::string& sql) { return test::column_texts(app.state->store, sql); }
    std::filesystem::path data() const { return app.state->data_dir; }
};

// The ordered JSON type keeps members as they were inserted, so this list can be compared with the
// order the page expects.
std::vector<std::string> keys_of(const json::Ordered& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

TEST_F(Work, TheDocumentWithoutAnAccountIsCompleteAndKeepsItsOrder) {
    const auto document = ok("desktop_state");
    // Order is part of the check: a member moved within the document fails just as a missing one
    // does.
    EXPECT_EQ(keys_of(document), (std::vector<std::string>{"account", "sync", "journal", "uploads", "settings", "cache",
                                                          "catalog", "plugin", "update", "app"}));
    EXPECT_EQ(json::dump(document["account"]), R"({"account":null,"pending":false,"lastError":null})");
    EXPECT_EQ(json::dump(document["sync"]), R"({"running":false,"studios":[]})");
    EXPECT_EQ(json::dump(document["journal"]), R"({"pending":0,"failed":[]})");
    EXPECT_EQ(json::dump(document["uploads"]), R"({"waiting":0,"paused":false,"failed":[],"failedCount":0})");
    EXPECT_EQ(keys_of(document["settings"]).front(), "cacheDir");
    EXPECT_EQ(json::dump(document["app"]), R"({"version":"0.3.0","platform":"linux"})");
    const auto& cache = document["cache"];
    EXPECT_EQ(keys_of(cache), (std::vector<std::string>{"dir", "isDefault", "available", "tiers", "totalBytes"}));
    // Without a chosen folder the cache lies in the data directory and is reported as the default.
    EXPECT_EQ(cache["dir"], as_string(data() / "cache"));
    EXPECT_TRUE(cache["isDefault"].get<bool>());
    EXPECT_TRUE(cache["available"].get<bool>());
    // A tier without files is still listed with zeros.
    EXPECT_EQ(json::dump(cache["tiers"][2]), R"({"tier":"originals","bytes":0,"files":0})");
    const auto& catalog = document["catalog"];
    EXPECT_EQ(keys_of(catalog), (std::vector<std::string>{"path", "schemaVersion", "bytes"}));
    EXPECT_EQ(catalog["path"], as_string(data() / "catalog.sqlite"));
    // Compared with the store's own answer, so a schema change does not need a new number here.
    EXPECT_EQ(catalog["schemaVersion"], *app.state->store.schema_version());
    EXPECT_GT(catalog["bytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(keys_of(document["update"]).front(), "phase");
    // Nothing was written to build it.
    EXPECT_EQ(rows("SELECT count(*) FROM settings"), std::vector<std::string>{"0"});
}

TEST_F(Work, TheDocumentShowsAMissingCacheFolderAndInvalidPathBytes) {
    const std::string gone = as_string(dir_path() / "gone");
    // The path is saved without making the folder, as if the place had gone after it was chosen.
    ASSERT_TRUE(settings::update(app.state->store, [&](settings::Settings& s) -> std::expected<void, std::string> {
        s.cacheDir = gone;
        return {};
    }));
    const auto document = ok("desktop_state");
    EXPECT_EQ(document["cache"]["dir"], gone);
    // A chosen folder counts as not the default even when it is missing, and its size is zero and
    // not an error.
    EXPECT_FALSE(document["cache"]["isDefault"].get<bool>());
    EXPECT_FALSE(document["cache"]["available"].get<bool>());
    EXPECT_EQ(document["cache"]["totalBytes"], 0);
    // The bytes ff and fe never occur in UTF-8, and each becomes one replacement character. The
    // literal is split because the b would otherwise be read as another digit of the escape.
    EXPECT_EQ(as_string(std::filesystem::path("/a/\xff\xfe" "b")), "/a/\uFFFD\uFFFDb");
}

TEST_F(Work, AnUnreadableCatalogRefusesTheDocumentAfterTheWork) {
    // The settings table gone: the first read of the document fails, yet the
    // wake-up of "sync_now" has happened.
    test::exec_sql(app.state->store, "DROP TABLE settings");
    const auto refusal = refused("sync_now");
    // The text is the database's complaint, which names the missing table.
    EXPECT_NE(refusal.find("settings"), std::string::npos) << refusal;
    // The document is built after the work, so a refusal does not mean that nothing was done.
    EXPECT_TRUE(synced_woken());
}

TEST_F(Work, FailedUploadsListTheTwoHundredSmallestIdsAndCountThemAll) {
    // These rows get the ids 1 to 300, which the checks of the first and last listed entry below
    // rely on.
    test::add_failed_uploads(*app.state, 300);
    test::add_failed_uploads(*app.state, 2, "s1", "queued");
    const auto uploads = ok("desktop_state")["uploads"];
    // The count covers all 300, while the list ends at 200, so the page must not take the length
    // of the list for the number of failures.
    EXPECT_EQ(uploads["failedCount"], 300);
    // Only the two queued uploads wait; failed ones are not counted as waiting.
    EXPECT_EQ(uploads["waiting"], 2);
    ASSERT_EQ(uploads["failed"].size(), 200u);
    EXPECT_EQ(uploads["failed"][0]["id"], 1);
    EXPECT_EQ(uploads["failed"][199]["id"], 200);
    EXPECT_EQ(keys_of(uploads["failed"][0]), (std::vector<std::string>{"id", "studioId", "libraryId", "albumId",
                                                                      "galleryId", "fileName", "error", "place"}));
    EXPECT_EQ(uploads["failed"][0]["error"], "refused");
    EXPECT_TRUE(uploads["failed"][0]["place"].is_null()) << "no title is known";
}

TEST_F(Work, AFailedUploadShowsThePlaceTheMirrorKnows) {
    test::add_failed_uploads(*app.state, 1);
    // Asks for a new document each time, so titles kept in between show up.
    const auto place = [&] { return ok("desktop_state")["uploads"]["failed"][0]["place"]; };
    ASSERT_TRUE(mirror::keep_answer(app.state->store, "s1", "/v1/studio/libraries/l1/albums/a1/galleries/g1",
                                    Json{{"title", "Ceremony"}}, "2026-01-01T00:00:00.000Z"));
    // Only the gallery's title is known, so it stands alone, without a separator or a gap for what
    // is missing.
    EXPECT_EQ(place(), "Ceremony");
    ASSERT_TRUE(mirror::keep_answer(app.state->store, "s1", "/v1/studio/libraries/l1", Json{{"title", "Weddings"}},
                                    "2026-01-01T00:00:00.000Z"));
    // The library's title goes in front. The album between the two has no title yet and is simply
    // left out.
    EXPECT_EQ(place(), "Weddings \u203A Ceremony");
}

TEST_F(Work, RetryPutsFailedUploadsBackAndAlwaysWakesTheWorkersAndTheTray) {
    test::add_failed_uploads(*app.state, 300);
    test::add_failed_uploads(*app.state, 1, "s1", "queued");  // id 301
    // Not failed, or not there: nothing changes, yet the workers and the tray hear of it.
    for (const char* args : {R"({"id":301})", R"({"id":999})"}) {
        // Upload 301 is queued and 999 does not exist; both calls succeed and leave the 300
        // failures as they are.
        const auto answer = ok("uploads_retry", args);
        EXPECT_EQ(answer["uploads"]["failedCount"], 300) << args;
        EXPECT_EQ(uploads_woken(), 4) << args;
    }
    // One refresh for each of the two calls, although neither changed a row.
    EXPECT_EQ(app.shell.tray_refreshes, 2);
    EXPECT_EQ(ok("uploads_retry", R"({"id":5})")["uploads"]["failedCount"], 299);
    // The old error goes along with the failed state. COALESCE is needed because joining text with
    // NULL gives NULL and would hide the state as well.
    EXPECT_EQ(rows("SELECT state || ' ' || COALESCE(last_error, '-') FROM upload_queue WHERE id = 5"),
              std::vector<std::string>{"queued -"});
    // Without an id every one goes back, also those the document did not list.
    for (const char* args : {"{}", R"({"id":null})"}) {
        // A missing id and a null id mean the same. The first call puts the remaining 299 back,
        // and the second finds none left and still succeeds.
        EXPECT_EQ(ok("uploads_retry", args)["uploads"]["failedCount"], 0) << args;
    }
    // The 300 that had failed and the one that was queued from the start.
    EXPECT_EQ(rows("SELECT count(*) FROM upload_queue WHERE state = 'queued'"), std::vector<std::string>{"301"});
    // Three retries ran since the last look, yet the result is 4 and not 12, as wake-ups of one
    // task do not add up.
    EXPECT_EQ(uploads_woken(), 4);
}

TEST_F(Work, RebuildMarksStudiosInOrderAndStopsAtTheFirstFailure) {
    // Without an account nothing is marked, and the loop is woken.
    ok("sync_rebuild");
    EXPECT_TRUE(synced_woken());
    // Three studios make it visible where the work stops: one before the failing one and one after
    // it.
    const account::Account three{"a@b.c", "A", "d", "2099-01-01T00:00:00.000Z",
                                 {{"s1", "One", "owner", std::nullopt},
                                  {"s2", "Two", "owner", std::nullopt},
                                  {"s3", "Three", "owner", std::nullopt}}};
    ASSERT_TRUE(account::write_account(app.state->store, three));
    // The trigger makes the database refuse an update of s2 alone, which puts the failure in the
    // middle.
    test::exec_sql(app.state->store,
                   "INSERT INTO sync_state (studio_id, cursor) VALUES ('s1', 10), ('s2', 20), ('s3', 30);"
                   "CREATE TRIGGER refuse_s2 BEFORE UPDATE ON sync_state WHEN OLD.studio_id = 's2' "
                   "BEGIN SELECT RAISE(ABORT, 'studio two refused'); END;");
    EXPECT_EQ(refused("sync_rebuild"), "studio two refused");
    // s1 has lost its cursor and keeps that state, s2 is unchanged and s3 was not reached. The
    // studios are thus marked one by one and not in a single transaction.
    EXPECT_EQ(rows("SELECT studio_id || ':' || COALESCE(cursor, 'null') FROM sync_state ORDER BY studio_id"),
              (std::vector<std::string>{"s1:null", "s2:20", "s3:30"}));
    // The loop is not woken after a failure, even though s1 has been marked.
    EXPECT_FALSE(synced_woken());
    test::exec_sql(app.state->store, "DROP TRIGGER refuse_s2");
    // With the trigger gone a repeat marks all three. s1, already without a cursor, is no
    // obstacle.
    const auto studios = ok("sync_rebuild")["sync"]["studios"];
    ASSERT_EQ(studios.size(), 3u);
    for (const auto& studio : studios) EXPECT_TRUE(studio["cursor"].is_null()) << studio["tenantId"];
    EXPECT_TRUE(synced_woken());
}

TEST_F(Work, DismissDeletesOnlyFailedOperations) {
    ok("journal_dismiss");  // nothing failed: succeeds
    test::add_failed_operation(*app.state);
    // No state is given, so the row takes the table's default, which the document counts as
    // pending.
    test::exec_sql(app.state->store,
                   "INSERT INTO operations (studio_id, operation_key, method, path, edited_at) "
                   "VALUES ('s1', 'op-pending', 'POST', '/v1/studio/libraries', '2026-01-01T00:00:00.000Z')");
    EXPECT_EQ(ok("desktop_state")["journal"]["failed"].size(), 1u);
    const auto journal = ok("journal_dismiss")["journal"];
    // The failed entry is gone while the pending one, which has still to be sent, remains.
    EXPECT_EQ(json::dump(journal), R"({"pending":1,"failed":[]})");
}

TEST_F(Work, SettingsUpdateSavesAllOrNothingThenWakesUploadsAndTheTray) {
    struct Case {
        const char* patch;
        std::optional<std::string> refusal;
    };
    // The second row joins a bad member with a good one, and the patch is refused as a whole. The
    // refused rows come first, so that no wake-up or tray refresh of an accepted one can be
    // mistaken for theirs.
    const Case cases[] = {
        {R"({"cacheLimitGb":0})", "cacheLimitGb out of range"},
        {R"({"cacheLimitGb":0,"uploadsPaused":true})", "cacheLimitGb out of range"},
        {R"({"uploadConcurrency":9})", "uploadConcurrency out of range"},
        {R"({"cacheLimitGb":4000})", std::nullopt},
        {R"({"uploadsPaused":true,"cacheLevel":"previews"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string args = std::string(R"({"patch":)") + c.patch + "}";
        if (c.refusal) {
            EXPECT_EQ(refused("settings_update", args), *c.refusal) << c.patch;
            // A refused patch wakes nobody.
            EXPECT_EQ(uploads_woken(), 0) << c.patch;
        } else {
            ok("settings_update", args);
            EXPECT_EQ(uploads_woken(), 4) << c.patch;
        }
    }
    // Five patches were sent and two accepted.
    EXPECT_EQ(app.shell.tray_refreshes, 2);
    const auto stored = *settings::load(app.state->store);
    // The limit of 4000 was set by the fourth patch and survives the fifth, which does not name
    // it: a patch changes only its own members.
    EXPECT_EQ(stored.cacheLimitGb, 4000u);
    EXPECT_TRUE(stored.uploadsPaused);
    EXPECT_EQ(stored.cacheLevel, settings::CacheLevel::previews);
    // Resuming answers the new state and wakes every upload task at once.
    const auto answer = ok("settings_update", R"({"patch":{"uploadsPaused":false}})");
    EXPECT_FALSE(answer["settings"]["uploadsPaused"].get<bool>());
    EXPECT_FALSE(answer["uploads"]["paused"].get<bool>());
    EXPECT_EQ(uploads_woken(), 4);
}

TEST_F(Work, APickedCacheFolderAlwaysEndsInTheCacheFolderName) {
    struct Case {
        std::string picked;
        std::string stored;
    };
    const auto base = dir_path();
    // The first row gets the folder name added, and the second already ends in it and is not
    // nested again. The comparison minds case, so the third row gets a second folder below the
    // first.
    const Case cases[] = {
        {as_string(base / "Photos"), as_string(base / "Photos" / "Quillaron Cache")},
        {as_string(base / "Quillaron Cache"), as_string(base / "Quillaron Cache")},
        {as_string(base / "quillaron cache"), as_string(base / "quillaron cache" / "Quillaron Cache")},
    };
    for (const auto& c : cases) {
        // Hands the path over directly, as if the chooser had just returned it; the chooser itself
        // has its own test.
        const auto answer = store_picked_path(*app.state, PathKind::cacheDir, std::filesystem::path(c.picked));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["settings"]["cacheDir"], c.stored);
        // Settings and cache must name the same folder, so the answer was built after the change
        // was saved.
        EXPECT_EQ((*answer)["cache"]["dir"], c.stored);
        for (const auto tier : cache::tiers) {
            // The tiers exist as soon as the command answers, so the cache can be used without a
            // further step.
            EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(c.stored) / tier)) << c.stored << tier;
        }
    }
    // Cancelled: the document as it is.
    const auto cancelled = store_picked_path(*app.state, PathKind::cacheDir, std::nullopt);
    ASSERT_TRUE(cancelled);
    // An empty choice stands for a cancelled chooser and leaves the last folder in force.
    EXPECT_EQ((*cancelled)["settings"]["cacheDir"], cases[2].stored);
}

TEST_F(Work, ACacheRootThatCannotBeMadeChangesNothing) {
    // A plain file is picked in place of a folder, and no cache folder can be made below a file.
    const auto blocked = dir_path() / "file";
    ASSERT_TRUE(platform::write_file(blocked, "x"));
    const auto answer = store_picked_path(*app.state, PathKind::cacheDir, blocked);
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().empty());
    // The setting is still empty. The folders have to be made before the path is saved, or the
    // program would be left with a root it cannot use.
    EXPECT_FALSE(settings::load(app.state->store)->cacheDir);
}

TEST_F(Work, PickPathAsksTheChooserOverTheSettingsWindow) {
    const auto base = dir_path();
    // picker and filter describe what the user is asked, setting and stored what is kept of the
    // choice.
    struct Case {
        const char* kind;
        std::filesystem::path chosen;
        app::PickRequest::Kind picker;
        std::string filter;  // name: extensions
        const char* setting;
        std::string stored;
    };
    // The first three ask for a folder without a filter, the other two for a file. A catalog is
    // added to a list, which is why its expected value is written as a JSON array.
    const Case cases[] = {
        {"cacheDir", base / "Photos", app::PickRequest::Kind::folder, "", "cacheDir",
         as_string(base / "Photos" / "Quillaron Cache")},
        {"exportDir", base / "export", app::PickRequest::Kind::folder, "", "exportDir", as_string(base / "export")},
        {"pluginDir", base / "Modules", app::PickRequest::Kind::folder, "", "pluginDir", as_string(base / "Modules")},
        {"lightroomApp", base / "Lightroom.exe", app::PickRequest::Kind::file, "Lightroom Classic: app exe",
         "lightroomApp", as_string(base / "Lightroom.exe")},
        {"lightroomCatalog", base / "Main.lrcat", app::PickRequest::Kind::file, "Lightroom Catalog: lrcat",
         "lightroomCatalogs", "[\"" + as_string(base / "Main.lrcat") + "\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The answer is queued before the command runs, and the fake chooser hands it out at once.
        app.pickers.answers.push_back({c.chosen});
        const auto answer = ok("settings_pick_path", std::string(R"({"kind":")") + c.kind + R"("})");
        const auto& stored = answer["settings"][c.setting];
        // Plain paths are compared as text and the catalog list in its JSON form, so one column of
        // the table serves both.
        EXPECT_EQ(stored.is_string() ? stored.get<std::string>() : json::dump(stored), c.stored);
        const auto& request = app.pickers.requests.back();
        EXPECT_EQ(request.kind, c.picker);
        // The chooser belongs to the settings window, from which the command was called.
        EXPECT_EQ(request.parent, "settings");
        // Flattened to the form of the table, the name, a colon and the extensions with a space
        // before each, so one comparison covers names, extensions and their order.
        std::string filter;
        for (const auto& f : request.filters) {
            filter += f.name + ":";
            for (const auto& extension : f.extensions) filter += " " + extension;
        }
        EXPECT_EQ(filter, c.filter);
    }
    // Cancelled: nothing changes.
    app.pickers.answers.push_back({});
    EXPECT_EQ(ok("settings_pick_path", R"({"kind":"exportDir"})")["settings"]["exportDir"], as_string(base / "export"));
    // A chooser still open when the call comes waits for the user.
    std::promise<Result> answered;
    // Sent through call() so that a worker waits for the chooser. run() would block this thread,
    // and the cancellation below could never happen.
    call(*app.state, Call{"settings", settings_page, "settings_pick_path", Json{{"kind", "pluginDir"}}},
         [&](Result answer) { answered.set_value(std::move(answer)); });
    // The worker opens the chooser at a time of its own, and there is nothing to cancel before
    // that.
    ASSERT_TRUE(test::eventually([&] { return app.pickers.open_count() == 1; }, std::chrono::seconds(30)));
    ASSERT_TRUE(app.pickers.cancel());
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Cancelling is a success that shows the folder stored by the table above.
    EXPECT_EQ(future.get().value()["settings"]["pluginDir"], as_string(base / "Modules"));
}

TEST_F(Work, PickedAndClearedPathsAndCatalogs) {
    const auto base = dir_path();
    const auto catalog = base / "Main.lrcat";
    // The catalog is picked twice on purpose; a path already in the list must not be added again.
    for (const auto& [kind, path] : {std::pair{PathKind::exportDir, base / "export"},
                                     std::pair{PathKind::pluginDir, base / "Modules"},
                                     std::pair{PathKind::lightroomApp, base / "Lightroom"},
                                     std::pair{PathKind::lightroomCatalog, catalog},
                                     std::pair{PathKind::lightroomCatalog, catalog}}) {
        ASSERT_TRUE(store_picked_path(*app.state, kind, path));
    }
    // The name has to end in .lrcat; having it somewhere in the middle is not enough.
    EXPECT_EQ(store_picked_path(*app.state, PathKind::lightroomCatalog, base / "Main.lrcat.bak"),
              std::unexpected(std::string("not a Lightroom catalog (.lrcat)")));
    auto stored = *settings::load(app.state->store);
    EXPECT_EQ(stored.exportDir, as_string(base / "export"));
    EXPECT_EQ(stored.pluginDir, as_string(base / "Modules"));
    EXPECT_EQ(stored.lightroomApp, as_string(base / "Lightroom"));
    // One entry after two picks of the same catalog.
    EXPECT_EQ(stored.lightroomCatalogs, std::vector<std::string>{as_string(catalog)});

    // A catalog listed twice (by an older build) goes with one clearing; without a value nothing goes.
    ASSERT_TRUE(settings::update(app.state->store, [&](settings::Settings& s) -> std::expected<void, std::string> {
        // Written past the command, which would not let the same path in twice.
        s.lightroomCatalogs = {as_string(catalog), "/other.lrcat", as_string(catalog)};
        return {};
    }));
    ok("settings_clear_path", R"({"kind":"lightroomCatalog"})");
    // Clearing a catalog without saying which succeeds and leaves all three entries.
    EXPECT_EQ(settings::load(app.state->store)->lightroomCatalogs.size(), 3u);
    // Both copies go in one call, and the other catalog stays.
    const auto cleared = ok("settings_clear_path", json::dump(json::Json{{"kind", "lightroomCatalog"},
                                                                          {"value", as_string(catalog)}}));
    EXPECT_EQ(json::dump(cleared["settings"]["lightroomCatalogs"]), R"(["/other.lrcat"])");
    for (const char* kind : {"exportDir", "pluginDir", "lightroomApp"}) {
        // These kinds hold a single path, so the value is accepted but has no influence on what is
        // cleared.
        ok("settings_clear_path", std::string(R"({"kind":")") + kind + R"(","value":"ignored"})");
    }
    stored = *settings::load(app.state->store);
    EXPECT_FALSE(stored.exportDir || stored.pluginDir || stored.lightroomApp);

    // Back to the default cache folder, which is made again when it is gone.
    ASSERT_TRUE(store_picked_path(*app.state, PathKind::cacheDir, base / "elsewhere"));
    // The default folder is deleted so that the check of thumbs below shows it being made again.
    std::filesystem::remove_all(data() / "cache");
    const auto back = ok("settings_clear_path", R"({"kind":"cacheDir"})");
    EXPECT_TRUE(back["settings"]["cacheDir"].is_null());
    EXPECT_TRUE(back["cache"]["isDefault"].get<bool>());
    EXPECT_TRUE(std::filesystem::is_directory(data() / "cache" / "thumbs"));
    // Leaving a chosen folder does not delete it; its tiers stay on the disk.
    EXPECT_TRUE(std::filesystem::is_directory(base / "elsewhere" / "Quillaron Cache" / "previews"));
}

TEST_F(Work, CacheClearEmptiesTheAskedTiersAndTheirIndexRows) {
    const auto root = data() / "cache";
    // Puts one file of 5 bytes and one index row into each tier. Old rows are deleted first, so it
    // can be called again after a partial clear.
    const auto fill = [&] {
        for (const auto tier : cache::tiers) {
            std::filesystem::create_directories(root / tier / "ab");
            ASSERT_TRUE(platform::write_file(root / tier / "ab" / "abcd", "12345"));
        }
        test::exec_sql(app.state->store,
                       "DELETE FROM cache_entries; INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) "
                       "VALUES ('thumbs', 'abcd', 5, 'x'), ('previews', 'abcd', 5, 'x'), ('originals', 'abcd', 5, 'x')");
    };
    fill();
    auto tiers = ok("cache_clear", R"({"includeThumbs":false})")["cache"]["tiers"];
    // thumbs keeps its 5 bytes, while the two emptied tiers stay in the list with zeros.
    EXPECT_EQ(json::dump(tiers), R"([{"tier":"thumbs","bytes":5,"files":1},{"tier":"previews","bytes":0,"files":0},)"
                                 R"({"tier":"originals","bytes":0,"files":0}])");
    // The index follows the disk: only the row of the tier that was kept is left.
    EXPECT_EQ(rows("SELECT tier FROM cache_entries"), std::vector<std::string>{"thumbs"});
    // Clearing also wakes the sync loop.
    EXPECT_TRUE(synced_woken());
    for (const auto tier : cache::tiers) EXPECT_TRUE(std::filesystem::is_directory(root / tier));

    fill();
    EXPECT_EQ(ok("cache_clear", R"({"includeThumbs":true})")["cache"]["totalBytes"], 0);
    EXPECT_EQ(rows("SELECT count(*) FROM cache_entries"), std::vector<std::string>{"0"});

    // A cache folder that is not there: nothing to remove, the rows go all the same.
    ASSERT_TRUE(settings::update(app.state->store, [&](settings::Settings& s) -> std::expected<void, std::string> {
        // From here on the cache root is a folder that does not exist.
        s.cacheDir = as_string(dir_path() / "unplugged");
        return {};
    }));
    // This fills the default folder, not the configured one, but the index rows it writes are what
    // the next call has to remove.
    fill();
    const auto unplugged = ok("cache_clear", R"({"includeThumbs":true})");
    // Still not available: the clear must not create the missing folder.
    EXPECT_FALSE(unplugged["cache"]["available"].get<bool>());
    EXPECT_EQ(rows("SELECT count(*) FROM cache_entries"), std::vector<std::string>{"0"});
    EXPECT_TRUE(synced_woken());
}

TEST_F(Work, RevealHandsTheFolderToTheShellAndAnswersNull) {
    // The one command here that answers null and not the document, as revealing a folder changes
    // no state.
    EXPECT_TRUE(ok("reveal", R"({"target":"data"})").is_null());
    EXPECT_TRUE(ok("reveal", R"({"target":"cache"})").is_null());
    EXPECT_EQ(app.shell.revealed, (std::vector<std::string>{as_string(data()), as_string(data() / "cache")}));
    app.shell.reveal_refusal = "no such folder";
    // The shell's own text becomes the refusal, without anything added.
    EXPECT_EQ(refused("reveal", R"({"target":"cache"})"), "no such folder");
}

// A process list under the test's control. It counts its readings, so a test can tell whether a
// command asked at all.
class Processes final : public platform::ProcessList {
public:
    std::expected<std::string, std::string> read() override {
        ++reads;
        // One process name per line, with Lightroom among them only while running is set.
        return running ? "bash\nAdobe Lightroom Classic\n" : "bash\n";
    }
    bool running = false;
    int reads = 0;
};

TEST_F(Work, PluginCommandsAskLightroomOnlyWhereACopyIsAtStake) {
    Processes processes;
    // The state keeps a plain pointer, so the list has to live as long as the commands of this
    // test run.
    app.state->processes = &processes;
    const auto modules = dir_path() / "Modules";
    std::filesystem::create_directories(modules);
    ASSERT_TRUE(settings::update(app.state->store, [&](settings::Settings& s) -> std::expected<void, std::string> {
        s.pluginDir = as_string(modules);
        return {};
    }));
    processes.running = true;
    // No copy: the document does not ask, and installing needs no asking either.
    EXPECT_EQ(ok("desktop_state")["plugin"]["copy"], "none");
    // The document is built often, and without a copy of the plug-in it must not read the process
    // list.
    EXPECT_EQ(processes.reads, 0);
    // Removing asks even though there is no copy, and is refused while Lightroom runs.
    EXPECT_EQ(refused("plugin_remove"), "lightroom-running");
    const auto installed = ok("plugin_install");
    EXPECT_EQ(installed["plugin"]["copy"], "ours");
    // Once a copy is there, the document does ask and reports the running program.
    EXPECT_TRUE(installed["plugin"]["lightroomRunning"].get<bool>());
    // A copy of ours while Lightroom runs stays where it is.
    EXPECT_EQ(refused("plugin_install"), "lightroom-running");
    // Installing over the copy and removing it are both refused for the same reason.
    EXPECT_EQ(refused("plugin_remove"), "lightroom-running");
    processes.running = false;
    EXPECT_EQ(ok("plugin_remove")["plugin"]["copy"], "none");
    EXPECT_EQ(ok("plugin_remove")["plugin"]["copy"], "none");  // nothing there is success
    // A copy put there by hand is never touched.
    std::filesystem::create_directories(modules / "quillaron.lrplugin");
    // Lightroom no longer runs, so this refusal is about the folder alone. It is empty, and that
    // is enough for it not to count as ours.
    EXPECT_EQ(refused("plugin_install"), "a plug-in installed by hand is already there");
}

TEST_F(Work, UpdateCommandsWakeTheTaskOrRefuseWithTheirWords) {
    // The command wakes the update task and answers at once without waiting for a result, so the
    // phase is still idle.
    EXPECT_EQ(ok("update_check")["update"]["phase"], "idle");
    EXPECT_TRUE(app.state->updates.wake.wait_for(std::chrono::milliseconds(0)));
    // Nothing has been fetched, so there is nothing to install, and the phase stays as it was.
    EXPECT_EQ(refused("update_install"), "nothing-ready");
    EXPECT_EQ(ok("desktop_state")["update"]["phase"], "idle");
}

TEST_F(Work, ConnectStartsTheBrowserSignIn) {
    const auto account = ok("account_connect")["account"];
    // The command does not wait for the user to finish in the browser; the sign-in is merely
    // marked as pending.
    EXPECT_EQ(json::dump(account), R"({"account":null,"pending":true,"lastError":null})");
    ASSERT_EQ(app.shell.externals.size(), 1u);
    // What follows the question mark differs between sign-ins, so only the fixed start of the
    // address is compared.
    EXPECT_TRUE(app.shell.externals[0].starts_with(std::string(qs::build::studio_url) + "/device/authorize?"))
        << app.shell.externals[0];
}

// No browser can be started: the refusal is the system's own words, and the
// sign-in it began waits for a browser opened by hand.
TEST_F(Work, ConnectIsRefusedWithTheSystemsWordsWhenNoBrowserStarts) {
    app.shell.open_refusal = "No application is registered as handling this file";
    EXPECT_EQ(refused("account_connect"), "No application is registered as handling this file");
    // The shell was asked exactly once; the refusal came from that attempt and is not followed by
    // another.
    ASSERT_EQ(app.shell.externals.size(), 1u);
    // pending is still true and no error is kept, so the refused command did not undo the sign-in.
    EXPECT_EQ(json::dump(ok("desktop_state")["account"]), R"({"account":null,"pending":true,"lastError":null})");
}

// What the catalog takes on disk: with its write-ahead log, which holds most
// of it until a checkpoint.
TEST_F(Work, TheCatalogSizeCountsItsWriteAheadLogAndSharedMemory) {
    const auto catalog = data() / "catalog.sqlite";
    // A reader holds a snapshot, so the log cannot be written back meanwhile.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(catalog.c_str(), &reader), SQLITE_OK);
    // BEGIN alone takes no snapshot in SQLite; the first read does, hence the SELECT.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM settings;", nullptr, nullptr, nullptr), SQLITE_OK);
    // 4 MiB of text. Three such values make about 12 MiB, clearly more than the 8 MiB the log is
    // checked for below.
    const std::string big(4 << 20, 'w');
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(app.state->store.kv_set("filler-" + std::to_string(i), "\"" + big + "\""));
    const auto size = [&](const char* suffix) {
        // The form with an error code makes a missing file count as zero instead of throwing.
        std::error_code error;
        const auto bytes = std::filesystem::file_size(catalog.string() + suffix, error);
        return error ? std::uintmax_t{0} : bytes;
    };
    // Makes sure that most of the data really lies in the log; with a small log, a size without it
    // would be hard to tell from the right one.
    ASSERT_GT(size("-wal"), std::uintmax_t{8} << 20);
    ASSERT_GT(size("-shm"), 0u);
    const auto shown = ok("desktop_state")["catalog"]["bytes"].get<std::uintmax_t>();
    // Three files make up the size: the catalog, its log and the shared memory file.
    EXPECT_EQ(shown, size("") + size("-wal") + size("-shm"));
    EXPECT_EQ(catalog_bytes(catalog), shown);
    // Ends the snapshot that held the log in place.
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    // A catalog that is not there takes nothing.
    EXPECT_EQ(catalog_bytes(data() / "nothing.sqlite"), 0u);
}

// ---------------------------------------------------------------------------
// Account commands against the development service.

class AccountCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake shell has to know a main window, since signing out sends that window to another
        // page.
        sync_app.shell.windows.insert("main");
        // A local copy, and what must outlive a sign-out.
        test::exec_sql(state().store,
                       "INSERT INTO mirror_responses (studio_id, path, body) VALUES ('s1', '/v1/studio/x', '{}');"
                       "INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) VALUES ('thumbs', 'k', 1, 'x');");
        test::add_failed_operation(state());
        test::add_failed_uploads(state(), 2);
        // 77 is a value to recognise afterwards, showing that signing out does not reset the
        // settings.
        ASSERT_TRUE(settings::update(state().store, [](settings::Settings& s) -> std::expected<void, std::string> {
            s.cacheLimitGb = 77;
            return {};
        }));
    }
    AppState& state() { return *sync_app.state; }
    json::Ordered ok(std::string_view name) {
        auto answer = run_command(state(), *find_command(name), "settings", Json::object());
        EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error());
        return answer ? *answer : json::Ordered();
    }
    // True only if the keyring could be read and the entry is there, so an unreadable keyring
    // counts as not kept.
    bool credential_kept() {
        auto read = sync_app.keyring->read(test::SyncApp::keyring_service, account::keyring_account);
        return read && *read;
    }
    // The local copy is gone; the queue, the failed uploads and the settings stay.
    void expect_local_copy_deleted() {
        // The three counts are added up; none can be negative, so a sum of zero means that all
        // three tables are empty. The failed operation of SetUp() goes as well.
        EXPECT_EQ(test::column_texts(state().store,
                                     "SELECT (SELECT count(*) FROM mirror_responses) + (SELECT count(*) FROM "
                                     "operations) + (SELECT count(*) FROM cache_entries)"),
                  std::vector<std::string>{"0"});
        // The two uploads of SetUp() remain, as they stand for files that exist only on this
        // machine until they are sent.
        EXPECT_EQ(test::column_texts(state().store, "SELECT count(*) FROM upload_queue"),
                  std::vector<std::string>{"2"});
        EXPECT_EQ(settings::load(state().store)->cacheLimitGb, 77u);
    }
    // Prepares an error for one request only; later ones get the service's normal answer. The
    // status is copied into the handler, which runs after this function has returned.
    void answer_device_calls(const char* method, const char* path, int status) {
        sync_app.service->on(method, path, [status](const dev::Recorded&) {
            return dev::Reply::error(status, "X", "refused by the test");
        }, dev::Repeat::once);
    }
    test::SyncApp sync_app;
};

TEST_F(AccountCommands, CheckThatWorksKeepsEverything) {
    const auto account = ok("account_check")["account"];
    EXPECT_FALSE(account["account"].is_null());
    EXPECT_TRUE(account["lastError"].is_null());
    EXPECT_TRUE(credential_kept());
    EXPECT_EQ(test::column_texts(state().store, "SELECT count(*) FROM mirror_responses"), std::vector<std::string>{"1"});
    // One request for a session is how the check asks the service about the device.
    EXPECT_EQ(sync_app.sent("/v1/studio/device/session").size(), 1u);
    // A second check within ten seconds reuses that session and sends nothing.
    ok("account_check");
    EXPECT_EQ(sync_app.sent("/v1/studio/device/session").size(), 1u);
}

TEST_F(AccountCommands, ARefusedDeviceIsSignedOutAndItsLocalCopyDeleted) {
    // A 403 on the session request means that the service no longer accepts this device.
    answer_device_calls("POST", "/v1/studio/device/session", 403);
    const auto document = ok("account_check");
    // The account is gone, and the reason is kept for the page to show.
    EXPECT_EQ(json::dump(document["account"]), R"({"account":null,"pending":false,"lastError":"rejected"})");
    EXPECT_EQ(json::dump(document["sync"]["studios"]), "[]");
    EXPECT_FALSE(credential_kept());
    expect_local_copy_deleted();
}

TEST_F(AccountCommands, CheckWithoutNetworkKeepsTheAccount) {
    // A stopped service gives no answer at all, which must not be taken for a refusal.
    sync_app.service->stop();
    const auto account = ok("account_check")["account"];
    EXPECT_EQ(account["lastError"], "network");
    // Only the error is noted. Signing out here would throw away the local copy whenever the
    // connection drops.
    EXPECT_FALSE(account["account"].is_null());
    EXPECT_TRUE(credential_kept());
}

TEST_F(AccountCommands, DisconnectSignsOutLocallyWhateverTheServiceSays) {
    struct Case {
        std::optional<int> status;  // none: the service's own answer (204)
        Json last_error;
    };
    // The service's own answer and a 401 leave no error, as the device is signed out there in both
    // cases. 403 and 500 are reported, but the local sign-out happens all the same.
    const Case cases[] = {{std::nullopt, nullptr}, {401, nullptr}, {403, "rejected"}, {500, "unexpected"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.value_or(204));
        // The pass before has removed both the account and the credential, so each pass has to put
        // them back.
        sync_app.sign_in({{sync_app.studio_id, "Demo Studio", "owner", std::string("demo-studio")}});
        (void)sync_app.keyring->write(test::SyncApp::keyring_service, account::keyring_account,
                                      test::SyncApp::credential);
        if (c.status) answer_device_calls("DELETE", "/v1/studio/device", *c.status);
        // A sign-in left pending could bring an account back after the disconnect, so the command
        // has to end it too.
        ASSERT_TRUE(account::begin(state().account, state().studio_url));  // a sign-in in progress
        const auto account = ok("account_disconnect")["account"];
        EXPECT_TRUE(account["account"].is_null());
        EXPECT_FALSE(account["pending"].get<bool>());
        // The document uses the ordered JSON type and the table the plain one; going through text
        // makes them comparable.
        EXPECT_EQ(Json::parse(json::dump(account["lastError"])), c.last_error);
        EXPECT_FALSE(credential_kept());
        expect_local_copy_deleted();
    }
    // The main window went back to the welcome page each time.
    ASSERT_EQ(sync_app.shell.navigations.size(), 4u);
    for (const auto& [label, address] : sync_app.shell.navigations) {
        EXPECT_EQ(label, "main");
        EXPECT_TRUE(address.ends_with("/__desktop/welcome")) << address;
    }
    // One request per pass, also in those the service refused.
    EXPECT_EQ(sync_app.sent("/v1/studio/device").size(), 4u);
}

TEST_F(AccountCommands, RemoveTakesOutOnlyFailedUploadsAndDeletesTheirCreatedRecords) {
    sync_app.mint_for_any_studio();
    // Removes the two uploads of SetUp(). New ids go on from there, so the next 300 rows get 3 to
    // 302.
    test::exec_sql(state().store, "DELETE FROM upload_queue");
    test::add_failed_uploads(state(), 300, sync_app.studio_id);
    test::add_failed_uploads(state(), 1, sync_app.studio_id, "queued");  // id 303
    // Marks the even ids from 4 to 302 as created at the service, which makes 150.
    test::exec_sql(state().store, "UPDATE upload_queue SET created_remote = 1 WHERE id % 2 = 0");
    // Counts the deletions of media seen so far. They may still be under way when the command has
    // answered, so the final count is waited for.
    const auto deletes = [&] {
        std::size_t count = 0;
        for (const auto& request : sync_app.service->requests()) {
            if (request.method == "DELETE" && request.path.find("/media/") != std::string::npos) ++count;
        }
        return count;
    };
    // An upload that did not fail is not touched.
    auto answer = run_command(state(), *find_command("uploads_remove"), "settings", Json{{"id", 303}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["uploads"]["failedCount"], 300);
    // Upload 4 is one of the even ids, so its deletion at the service is among the 150.
    answer = run_command(state(), *find_command("uploads_remove"), "settings", Json{{"id", 4}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["uploads"]["failedCount"], 299);
    // Without an id all remaining failed uploads go, also those beyond the 200 that the document
    // lists.
    answer = run_command(state(), *find_command("uploads_remove"), "settings", Json::object());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["uploads"]["failedCount"], 0);
    // The queued upload is still the only row: removing everything means everything that failed.
    EXPECT_EQ(test::column_texts(state().store, "SELECT id FROM upload_queue"), std::vector<std::string>{"303"});
    // One deletion at the service for each of the 150 records that were created there.
    EXPECT_TRUE(test::eventually([&] { return deletes() == 150; }, std::chrono::seconds(60))) << deletes();
    // One refresh per call, the first included, although it removed nothing.
    EXPECT_EQ(sync_app.shell.tray_refreshes, 3);
}

TEST_F(AccountCommands, DisconnectWithoutACredentialSendsNothing) {
    (void)sync_app.keyring->remove(test::SyncApp::keyring_service, account::keyring_account);
    const auto account = ok("account_disconnect")["account"];
    EXPECT_EQ(json::dump(account), R"({"account":null,"pending":false,"lastError":null})");
    // Without a credential there is nothing to identify the device with, so no request is made,
    // yet the local sign-out is complete.
    EXPECT_TRUE(sync_app.sent("/v1/studio/device").empty());
    expect_local_copy_deleted();
}

}  // namespace
}  // namespace qs::commands

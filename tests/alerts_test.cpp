/*
 * Checks the way an alert takes from JSON text to a desktop notification, in three layers. The
 * table tests call the reading and wording functions directly, with no store or network. The
 * AlertsCheck tests make one request to a scripted service and then look at three things: what was
 * asked, which cursor is stored and what the host was shown. The AlertsPoll tests run the endless
 * loop on its own thread, so they wait for results with eventually and start further cycles
 * through the wake signal. A stored cursor links one check to the next, which is why most tests
 * assert on it as well as on the alerts.
 */
#include "alerts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "alert_words.h"
#include "app.h"
#include "support/eventually.h"
#include "support/sync_app.h"

namespace {

using namespace std::chrono_literals;
using qs::alert_words::Alert;
using qs::alerts::Outcome;
using qs::dev::Recorded;
using qs::dev::Repeat;
using qs::dev::Reply;
using qs::json::Json;

// ---------------------------------------------------------------------------
// Reading

TEST(AlertWords, ReadsAnAlertWithDefaultsAndTypedMembers) {
  struct Case {
    const char* item;
    // Empty means the item as a whole is refused: one member of the wrong type or range costs the
    // entire alert, not just that member.
    std::optional<Alert> alert;
  };
  // Filled by position, so the order must follow the fields of Alert: id, kind, gallery title,
  // author, excerpt, then accepted 10, changes 2, rejected 1, and zero for likes and people.
  // Reordering the fields would shift these values without a compile error where the types agree.
  Alert full{"a1", "approval", "Wedding", "Ann", "Nice", 10, 2, 1, 0, 0};
  Alert likes;
  likes.kind = "likes";
  // The largest value 32 unsigned bits can hold. It must be read exactly, while 5000000000 in the
  // table below is past the range and must be refused rather than wrapped.
  likes.likes = 4'294'967'295u;
  likes.people = 2;
  const Case cases[] = {
      {R"({"id":"a1","kind":"approval","galleryTitle":"Wedding","author":"Ann","excerpt":"Nice",)"
       R"("accepted":10,"changes":2,"rejected":1,"unknown":[1,2]})",
       full},
      {R"({})", Alert{}},
      {R"({"kind":"likes","likes":4294967295,"people":2})", likes},
      {R"({"likes":-1})", std::nullopt},
      {R"({"likes":5000000000})", std::nullopt},
      {R"({"likes":1.5})", std::nullopt},
      {R"({"likes":"3"})", std::nullopt},
      {R"({"author":7})", std::nullopt},
      {R"({"excerpt":null})", std::nullopt},
      {R"("an alert")", std::nullopt},
      {R"([])", std::nullopt},
  };
  // Each item has to be well-formed JSON, because the parse result is dereferenced unchecked;
  // broken text belongs in the page test further down. The refused rows fail in read_alert, not in
  // the parser.
  for (const auto& c : cases) EXPECT_EQ(qs::alert_words::read_alert(*qs::json::parse_strict(c.item)), c.alert) << c.item;
}

// The id and the three approval counts keep their defaults, so an approval built here reads as 0,
// 0, 0 until the caller sets them.
Alert alert_of(const char* kind, const char* author, std::uint32_t likes = 0, std::uint32_t people = 0,
               const char* excerpt = "", const char* gallery = "Wedding") {
  Alert alert;
  alert.kind = kind;
  alert.author = author;
  alert.likes = likes;
  alert.people = people;
  alert.excerpt = excerpt;
  alert.galleryTitle = gallery;
  return alert;
}

TEST(AlertWords, NotificationOfEachKindInBothLanguages) {
  using qs::alert_words::Notification;
  struct Case {
    const char* name;
    Alert alert;
    std::optional<Notification> english;
    std::optional<Notification> polish;
  };
  Alert approval = alert_of("approval", "Ann");
  approval.accepted = 10;
  approval.changes = 2;
  approval.rejected = 1;
  // Polish has three plural forms. 1 takes the first; a last digit of 2 to 4 takes the few form
  // unless the last two digits are 12 to 14; the rest take the many form. So 22 gives
  // "polubienia", while 12 and 114 give "polubień". The others are people minus names left after
  // trimming: "  A , ,B  " names two, so 5 people leave 3. With three names for 2 people nothing
  // is left over, and the names are simply joined.
  const Case cases[] = {
      {"one like, one person", alert_of("likes", "A", 1, 1),
       Notification{"❤️ 1 like — \"Wedding\"", "A"}, Notification{"❤️ 1 polubienie — „Wedding\"", "A"}},
      {"22 likes take the few form", alert_of("likes", "A", 22, 1),
       Notification{"❤️ 22 likes — \"Wedding\"", "A"}, Notification{"❤️ 22 polubienia — „Wedding\"", "A"}},
      {"12 likes take the many form", alert_of("likes", "A", 12, 1),
       Notification{"❤️ 12 likes — \"Wedding\"", "A"}, Notification{"❤️ 12 polubień — „Wedding\"", "A"}},
      {"25 likes", alert_of("likes", "A", 25, 1),
       Notification{"❤️ 25 likes — \"Wedding\"", "A"}, Notification{"❤️ 25 polubień — „Wedding\"", "A"}},
      {"114 likes", alert_of("likes", "A", 114, 1),
       Notification{"❤️ 114 likes — \"Wedding\"", "A"}, Notification{"❤️ 114 polubień — „Wedding\"", "A"}},
      {"0 likes", alert_of("likes", "A", 0, 1),
       Notification{"❤️ 0 likes — \"Wedding\"", "A"}, Notification{"❤️ 0 polubień — „Wedding\"", "A"}},
      {"names trimmed, empty pieces dropped, 3 others", alert_of("likes", "  A , ,B  ", 9, 5),
       Notification{"❤️ 9 likes — \"Wedding\"", "A, B and 3 others"},
       Notification{"❤️ 9 polubień — „Wedding\"", "A, B i 3 inne osoby"}},
      {"5 others", alert_of("likes", "A,B", 9, 7),
       Notification{"❤️ 9 likes — \"Wedding\"", "A, B and 5 others"},
       Notification{"❤️ 9 polubień — „Wedding\"", "A, B i 5 innych osób"}},
      {"one other", alert_of("likes", "A", 2, 2),
       Notification{"❤️ 2 likes — \"Wedding\"", "A and 1 other"},
       Notification{"❤️ 2 polubienia — „Wedding\"", "A i 1 inna osoba"}},
      {"more names than people", alert_of("likes", "A,B,C", 3, 2),
       Notification{"❤️ 3 likes — \"Wedding\"", "A and B and C"},
       Notification{"❤️ 3 polubienia — „Wedding\"", "A i B i C"}},
      {"nobody named", alert_of("likes", " , ", 3, 3),
       Notification{"❤️ 3 likes — \"Wedding\"", "Somebody liked your photos."},
       Notification{"❤️ 3 polubienia — „Wedding\"", "Ktoś polubił Twoje zdjęcia."}},
      {"approval", approval,
       Notification{"Approval answer — \"Wedding\"", "Ann: ✓ 10 · ✎ 2 · ✗ 1"},
       Notification{"Odpowiedź akceptacyjna — „Wedding\"", "Ann: ✓ 10 · ✎ 2 · ✗ 1"}},
      {"comment", alert_of("comment", "Ann", 0, 0, " so  nice "),
       Notification{"New comment — \"Wedding\"", "Ann:  so  nice "},
       Notification{"Nowy komentarz — „Wedding\"", "Ann:  so  nice "}},
      {"comment with a blank excerpt", alert_of("comment", "Ann", 0, 0, " \t\n"),
       Notification{"New comment — \"Wedding\"", "Ann"}, Notification{"Nowy komentarz — „Wedding\"", "Ann"}},
      {"empty fields", alert_of("comment", "", 0, 0, "", ""),
       Notification{"New comment — \"\"", ""}, Notification{"Nowy komentarz — „\"", ""}},
      {"a kind that is not shown", alert_of("rating", "Ann"), std::nullopt, std::nullopt},
      {"an alert of no kind", Alert{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The same alert is worded twice, so a kind without words must give nothing in both languages.
    EXPECT_EQ(qs::alert_words::words(c.alert, false), c.english) << c.name;
    EXPECT_EQ(qs::alert_words::words(c.alert, true), c.polish) << c.name;
  }
}

TEST(AlertWords, FourAtOnceThenASummaryAndTheStudioName) {
  using qs::alert_words::Notification;
  const auto comment = [](const char* author) { return alert_of("comment", author); };
  // Joins title and body into one string, so that a failing row prints readable text and the order
  // of the notifications is compared too.
  const auto titles = [](const std::vector<Notification>& shown) {
    std::vector<std::string> out;
    for (const auto& n : shown) out.push_back(n.title + " / " + n.body);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Alert> alerts;
    std::optional<std::string> studio;
    bool polish;
    std::vector<std::string> shown;
  };
  // The first four alerts take the four places and the summary counts those after them: six alerts
  // give four notifications and "2 more". A rating has no words but still uses up its place, so of
  // five alerts with one rating among the first four, three are shown and the summary says 1. With
  // exactly four there is nothing left and no summary.
  const Case cases[] = {
      {"six of three kinds", {alert_of("likes", "A", 1, 1), comment("B"), alert_of("approval", "C"), comment("D"),
                              comment("E"), comment("F")}, std::nullopt, false,
       {"❤️ 1 like — \"Wedding\" / A", "New comment — \"Wedding\" / B",
        "Approval answer — \"Wedding\" / C: ✓ 0 · ✎ 0 · ✗ 0", "New comment — \"Wedding\" / D",
        "Quillaron / …and 2 more in Studio."}},
      {"a rating takes a place", {comment("A"), alert_of("rating", "B"), comment("C"), comment("D"), comment("E")},
       std::nullopt, true,
       {"Nowy komentarz — „Wedding\" / A", "Nowy komentarz — „Wedding\" / C", "Nowy komentarz — „Wedding\" / D",
        "Quillaron / …i 1 więcej w Studiu."}},
      {"exactly four", {comment("A"), comment("B"), comment("C"), comment("D")}, std::nullopt, false,
       {"New comment — \"Wedding\" / A", "New comment — \"Wedding\" / B", "New comment — \"Wedding\" / C",
        "New comment — \"Wedding\" / D"}},
      {"a studio name prefixes titles, not the summary", {comment("A"), comment("B"), comment("C"), comment("D"),
                                                           comment("E")}, "Studio", false,
       {"Studio · New comment — \"Wedding\" / A", "Studio · New comment — \"Wedding\" / B",
        "Studio · New comment — \"Wedding\" / C", "Studio · New comment — \"Wedding\" / D",
        "Quillaron / …and 1 more in Studio."}},
      {"an empty studio name adds nothing", {comment("A")}, "", false, {"New comment — \"Wedding\" / A"}},
      {"none", {}, "Studio", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(titles(qs::alert_words::notifications(c.alerts, c.studio, c.polish)), c.shown) << c.name;
  }
}

TEST(AlertsPage, NeedsDataAndACursorThatIsTextOrNull) {
  struct Case {
    const char* body;
    // Empty when the whole page is refused; the cursor of such a row is not compared.
    std::optional<std::size_t> alerts;
    std::string cursor;
  };
  // The cursor member must be present, though it may be null, which reads as empty text. The
  // alerts member may be absent, which counts as no alerts, but must be a list if it is there.
  // Entries are not judged at this stage: [1,"x",{}] still counts 3. Text after the document and a
  // repeated key both refuse the page.
  const Case cases[] = {
      {R"({"data":{"alerts":[{},{}],"cursor":"c-2"}})", 2, "c-2"},
      {R"({"data":{"cursor":"c"},"meta":{}})", 0, "c"},
      {R"({"data":{"alerts":[],"cursor":null}})", 0, ""},
      {R"({"data":{"alerts":[1,"x",{}],"cursor":""}})", 3, ""},
      {R"({"data":{"alerts":[]}})", std::nullopt, ""},
      {R"({"data":{"alerts":[],"cursor":5}})", std::nullopt, ""},
      {R"({"data":{"alerts":{},"cursor":"c"}})", std::nullopt, ""},
      {R"({"alerts":[],"cursor":"c"})", std::nullopt, ""},
      {R"({"data":{"alerts":[],"cursor":"c"}} tail)", std::nullopt, ""},
      {R"({"data":{"alerts":[],"cursor":"c","cursor":"d"}})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto page = qs::alerts::read_page(c.body);
    // Stops the test on a mismatch, because the lines below dereference both optionals. Refused
    // pages that were expected to be refused then skip to the next row.
    ASSERT_EQ(page.has_value(), c.alerts.has_value()) << c.body;
    if (!page) continue;
    EXPECT_EQ(page->alerts.size(), *c.alerts) << c.body;
    EXPECT_EQ(page->cursor, c.cursor) << c.body;
  }
}

// ---------------------------------------------------------------------------
// Asking one studio

class AlertsCheck : public ::testing::Test {
 protected:
  // The result says whether the studio should be left alone for a while, not whether the check
  // succeeded or showed something. Tests read those from the host and the stored cursor.
  bool check(const std::optional<std::string>& name = std::nullopt) {
    return qs::alerts::check_studio(client, *app.state, host, app.studio_id, name);
  }
  // An absent key comes back as an empty optional. A failed read makes value() throw, so it cannot
  // pass for a deleted cursor.
  std::optional<std::string> stored_cursor() {
    return app.state->store.kv_get("alerts.cursor." + app.studio_id).value();
  }
  std::vector<Recorded> asked() { return app.sent("/v1/studio/alerts"); }
  void add_alerts(std::vector<Json> alerts) {
    app.service->with_model([&](qs::dev::Model& model) {
      for (auto& alert : alerts) model.alerts.push_back(std::move(alert));
    });
  }

  // Declared first and so destroyed last: the host and the client go before the state and the
  // service they were used with.
  qs::test::SyncApp app;
  qs::test::RecordingHost host;
  qs::http::Client client{"QuillaronStudioDesktop/test"};
};

TEST_F(AlertsCheck, KeepsTheCursorAsSentAndAsksAfterIt) {
  add_alerts({{{"id", "1"}, {"kind", "comment"}, {"author", "Ann"}},
              {{"id", "2"}, {"kind", "likes"}, {"likes", -1}},
              {{"id", "3"}, {"kind", "approval"}}});
  EXPECT_FALSE(check());
  const auto first = asked();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].query, "");
  // A prefix test: rfind with position 0 can match only at the very start. An absent header
  // becomes empty text, which does not match, so it fails here instead of being dereferenced.
  EXPECT_EQ(first[0].header("authorization").value_or("").rfind("Bearer dev-session-", 0), 0u);
  EXPECT_EQ(first[0].header("x-quillaron-client"), "desktop");
  // The unreadable second alert is left out; the others are shown in order.
  const auto shown = host.shown();
  // One entry for each batch handed to the host, not for each alert: two readable alerts arrive
  // together.
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].alerts.size(), 2u);
  EXPECT_EQ(shown[0].alerts[0].id, "1");
  EXPECT_EQ(shown[0].alerts[1].id, "3");
  EXPECT_FALSE(shown[0].studio_name);
  // Stored as the text itself, not as JSON.
  EXPECT_EQ(stored_cursor(), "3");

  // Nothing new: asked after the cursor, nothing shown.
  EXPECT_FALSE(check("Studio"));
  EXPECT_EQ(asked().back().param("after"), "3");
  // Still the one batch from before, so an empty page does not reach the host at all.
  EXPECT_EQ(host.shown().size(), 1u);

  add_alerts({{{"id", "4"}, {"kind", "comment"}}});
  EXPECT_FALSE(check("Studio"));
  ASSERT_EQ(host.shown().size(), 2u);
  EXPECT_EQ(host.shown()[1].studio_name, "Studio");
  EXPECT_EQ(stored_cursor(), "4");
}

TEST_F(AlertsCheck, ACursorIsSentEncodedAndEmptyOrNullOnesAreDeleted) {
  // Holds a space and an ampersand. Sent raw, "a b&c" would end the value at "&" and start a
  // second parameter named c; encoded, it stays one value.
  ASSERT_TRUE(app.state->store.kv_set("alerts.cursor." + app.studio_id, "a b&c"));
  app.service->script("GET", "/v1/studio/alerts", Reply::data(Json{{"alerts", Json::array()}, {"cursor", nullptr}}));
  EXPECT_FALSE(check());
  EXPECT_EQ(asked().back().query, "after=a%20b%26c");
  EXPECT_FALSE(stored_cursor());
  EXPECT_TRUE(host.shown().empty());

  // A cursor is put back first, otherwise the deletion by the empty one could not be told from the
  // deletion above.
  ASSERT_TRUE(app.state->store.kv_set("alerts.cursor." + app.studio_id, "c"));
  app.service->script("GET", "/v1/studio/alerts", Reply::data(Json{{"alerts", Json::array()}, {"cursor", ""}}));
  EXPECT_FALSE(check());
  EXPECT_FALSE(stored_cursor());

  // An empty stored cursor is no cursor.
  ASSERT_TRUE(app.state->store.kv_set("alerts.cursor." + app.studio_id, ""));
  EXPECT_FALSE(check());
  EXPECT_EQ(asked().back().query, "");
}

TEST_F(AlertsCheck, MapsEveryAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    bool cool;
    std::optional<std::string> cursor_after;  // the stored cursor was "kept"
  };
  // A whole page with an alert and a new cursor, whose body then ends early. If the part that
  // arrived were taken as an answer, "new" would replace "kept" or the alert would be shown.
  Reply cut = Reply::data(Json{{"alerts", Json::array({Json{{"id", "x"}}})}, {"cursor", "new"}});
  cut.cut_after = 10;
  const Case cases[] = {
      {"400 starts again", Reply::error(400, "BAD_CURSOR", "x"), false, std::nullopt},
      {"403 cools down", Reply::error(403, "FORBIDDEN", "x"), true, "kept"},
      {"404 cools down", Reply::error(404, "NOT_FOUND", "x"), true, "kept"},
      {"500", Reply::error(500, "BROKEN", "x"), false, "kept"},
      {"page without cursor", Reply::data(Json{{"alerts", Json::array()}}), false, "kept"},
      {"cut body", cut, false, "kept"},
      {"no answer", Reply::dropped(), false, "kept"},
  };
  for (const auto& c : cases) {
    // Written again for each row, since the 400 row deletes it and the later rows need something
    // to keep.
    ASSERT_TRUE(app.state->store.kv_set("alerts.cursor." + app.studio_id, "kept"));
    app.service->script("GET", "/v1/studio/alerts", c.reply);
    EXPECT_EQ(check(), c.cool) << c.name;
    EXPECT_EQ(stored_cursor(), c.cursor_after) << c.name;
  }
  // Checked once for all rows: none of these answers, not even the cut page that held an alert,
  // may show anything.
  EXPECT_TRUE(host.shown().empty());
}

TEST_F(AlertsCheck, ARefusedTokenIsReplacedOnce) {
  // The cached token is older than ten seconds, so the forced retry mints.
  app.state->sync.keep(app.studio_id, {"old-token", app.clock.now_ms() + 3'600'000, app.clock.now_ms() - 60'000});
  add_alerts({{{"id", "1"}, {"kind", "comment"}}});
  app.service->script("GET", "/v1/studio/alerts", Reply::error(401, "UNAUTHENTICATED", "x"));
  EXPECT_FALSE(check());
  // One check made both requests: the refused one with the old token and the repeat with a new
  // one.
  ASSERT_EQ(asked().size(), 2u);
  EXPECT_EQ(asked()[0].header("authorization"), "Bearer old-token");
  EXPECT_NE(asked()[1].header("authorization"), "Bearer old-token");
  EXPECT_EQ(host.shown().size(), 1u);

  // Refused twice: nothing shown, nothing held back.
  app.service->script("GET", "/v1/studio/alerts", Reply::error(401, "UNAUTHENTICATED", "x"), Repeat::always);
  EXPECT_FALSE(check());
  // Two requests from before plus two now: a second refusal ends the check instead of leading to a
  // third attempt.
  EXPECT_EQ(asked().size(), 4u);
  EXPECT_EQ(host.shown().size(), 1u);
}

TEST_F(AlertsCheck, ReachTheShellAsNotificationsInTheLanguageOfTheMoment) {
  // Markup characters stay as they are here: the notifier escapes them
  // where the desktop reads markup.
  add_alerts({{{"id", "1"}, {"kind", "comment"}, {"author", "<b>Ann</b> & Co"}, {"galleryTitle", "Ślub"},
               {"excerpt", "Piękne"}},
              {{"id", "2"}, {"kind", "rating"}}});
  qs::sync::ShellHost shell_host(app.shell);
  // The chosen language belongs to the process, not to this fixture, so it goes back to the
  // system's right after the check, before later tests can see it.
  qs::app::choose_language(qs::app::Language::polish);
  EXPECT_FALSE(qs::alerts::check_studio(client, *app.state, shell_host, app.studio_id, std::string("Demo")));
  qs::app::choose_language(qs::app::Language::system);
  std::lock_guard lock(app.shell.mutex);
  // A single pair although two alerts were sent: the rating reached the shell host but has no
  // words.
  EXPECT_EQ(app.shell.notifications,
            (std::vector<std::pair<std::string, std::string>>{
                {"Demo · Nowy komentarz — „Ślub\"", "<b>Ann</b> & Co: Piękne"}}));
}

// ---------------------------------------------------------------------------
// The poll

class AlertsPoll : public ::testing::Test {
 protected:
  AlertsPoll() {
    app.mint_for_any_studio();
    // Each studio has one alert of its own; "no-access" is refused.
    app.service->on("GET", "/v1/studio/alerts", [](const Recorded& r) {
      const std::string studio = qs::test::SyncApp::studio_of(r);
      if (studio == "no-access") return Reply::error(403, "FORBIDDEN", "x");
      // Once a cursor is stored the list is empty and the cursor the same, so each studio's alert
      // is shown in the first cycle only, however many cycles follow.
      if (r.param("after")) return Reply::data(Json{{"alerts", Json::array()}, {"cursor", "1"}});
      return Reply::data(Json{{"alerts", Json::array({Json{{"id", studio}, {"kind", "comment"}}})}, {"cursor", "1"}});
    });
  }
  void poll(qs::alerts::Timings timings) {
    // The thread uses app and host by reference. The jthread asks for a stop and joins when it is
    // destroyed, which has to happen while both still exist.
    loop = std::jthread([this, timings](std::stop_token stop) { qs::alerts::run_forever(*app.state, host, timings, stop); });
  }
  // Keeps the order in which the requests arrived, repeats included, so tests can check the order
  // of a cycle as well as its members.
  std::vector<std::string> asked_studios() {
    std::vector<std::string> out;
    for (const auto& r : app.sent("/v1/studio/alerts")) out.push_back(qs::test::SyncApp::studio_of(r));
    return out;
  }
  std::size_t asked(const std::string& studio) {
    const auto all = asked_studios();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), studio));
  }

  qs::test::SyncApp app;
  qs::test::RecordingHost host;
  std::jthread loop;  // last: stops first
};

TEST_F(AlertsPoll, SkipsAssistantsNamesStudiosAndCoolsRefusedOnesDown) {
  // The role is compared exactly: "assistant" is skipped, while "Assistant" with a capital is
  // asked like an owner.
  app.sign_in({{"owned", "Owned", "owner", std::nullopt},
               {"helped", "Helped", "assistant", std::nullopt},
               {"cased", "Cased", "Assistant", std::nullopt},
               {"no-access", "Gone", "owner", std::nullopt}});
  // With an hour between cycles, further cycles within the test come only from wake-ups. The
  // cool-down is measured on the app's manual clock, so 1800 seconds pass only when the test moves
  // it.
  poll({.cycle = 1h, .after_wake = 1ms, .cool_down = 1800s});
  ASSERT_TRUE(qs::test::eventually([&] { return asked_studios().size() == 3; }));
  EXPECT_EQ(asked_studios(), (std::vector<std::string>{"owned", "cased", "no-access"}));
  // With several studios every notification carries its studio's name.
  ASSERT_TRUE(qs::test::eventually([&] { return host.shown().size() == 2; }));
  EXPECT_EQ(host.shown()[0].studio_name, "Owned");
  EXPECT_EQ(host.shown()[1].studio_name, "Cased");

  // A wake-up starts the next cycle; the refused studio is not asked.
  app.state->alerts.wake.notify();
  ASSERT_TRUE(qs::test::eventually([&] { return asked("owned") == 2 && asked("cased") == 2; }));
  app.state->alerts.wake.notify();
  // The third request to "owned" proves that the second cycle is over. Only then does a count of 1
  // for "no-access", which comes last in a cycle, show that it was really passed over.
  ASSERT_TRUE(qs::test::eventually([&] { return asked("owned") == 3; }));
  EXPECT_EQ(asked("no-access"), 1u);
  EXPECT_EQ(asked("helped"), 0u);

  // Once the cool-down is over it is asked again, and refused again.
  app.clock.advance(1800s);
  app.state->alerts.wake.notify();
  ASSERT_TRUE(qs::test::eventually([&] { return asked("no-access") == 2; }));
  // The clock may have moved while the previous cycle still ran, so that cycle
  // may be the one that asked; keep waking until two more cycles have run.
  ASSERT_TRUE(qs::test::eventually([&] {
    app.state->alerts.wake.notify();
    return asked("owned") >= 5;
  }));
  // The second refusal started a new cool-down, and the manual clock has not moved since, so the
  // extra cycles add nothing.
  EXPECT_EQ(asked("no-access"), 2u);
}

TEST_F(AlertsPoll, OneStudioGetsNoNameAndAWakeUpDuringACycleGivesAnEarlyCycle) {
  app.sign_in({{"solo", "Solo", "owner", std::nullopt}});
  // Drops the fixture's answers so that this test can give its own; minting is then set up again,
  // because the poll needs a token before it can ask.
  app.service->clear_scripts();
  app.mint_for_any_studio();
  // The first request signals the poll several times while its cycle runs.
  std::atomic<bool> signalled = false;
  app.service->on("GET", "/v1/studio/alerts", [this, &signalled](const Recorded& r) {
    // exchange returns the previous value, so only the first request signals. Otherwise each cycle
    // would bring on the next and the timing below would mean nothing.
    if (!signalled.exchange(true)) {
      for (int i = 0; i < 3; ++i) app.state->alerts.wake.notify();
    }
    return Reply::data(Json{{"alerts", r.param("after") ? Json::array() : Json::array({Json{{"id", "a"}}})},
                            {"cursor", "1"}});
  });
  poll({.cycle = 1h, .after_wake = 200ms, .cool_down = 1800s});
  ASSERT_TRUE(qs::test::eventually([&] { return app.sent("/v1/studio/alerts").size() == 1; }));
  const auto first = std::chrono::steady_clock::now();
  // Not at once, but after the extra wait; never the hour.
  ASSERT_TRUE(qs::test::eventually([&] { return app.sent("/v1/studio/alerts").size() == 2; }));
  // The bound is below the configured 200 ms because the first time is taken when the test notices
  // the request, a little after it arrived, so the measured gap can come out shorter than the real
  // one.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 150ms);
  ASSERT_EQ(host.shown().size(), 1u);
  EXPECT_FALSE(host.shown()[0].studio_name);
}

}  // namespace

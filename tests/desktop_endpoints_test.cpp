// The local endpoints of the main window over a catalog signed in to the
// development service: routes, the state document, the journal, adding
// photos, pinned folders, queued items and the Lightroom approval; and the
// chooser and drop edges they use.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <fstream>
#include <thread>

#include "app.h"
#include "account.h"
#include "app_state.h"
#include "journal.h"
#include "mirror.h"
#include "platform/clock.h"
#include "platform/computer_name.h"
#include "sync.h"
#include "support/test_bridge.h"
#include "shell.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/store_rows.h"
#include "support/sync_app.h"
#include "support/upload_files.h"
#include "uploads.h"

namespace qs::shell {
namespace {

using namespace std::chrono_literals;
using test::SyncApp;

// ---------------------------------------------------------------------------
// Choosers and drops

TEST(Choosers, TheBlockingFormWaitsForTheUsersAnswer) {
  test::FakePickers pickers;
  // pick_and_wait holds its caller until the chooser is answered, so it runs on a second thread
  // while this one plays the user.
  auto waiting = std::async(std::launch::async, [&] {
    return app::pick_and_wait(pickers, app::PickRequest{.kind = app::PickRequest::Kind::folder, .parent = "settings", .filters = {}});
  });
  // The request has to be open before it can be answered, and the second thread may not have got
  // that far yet.
  ASSERT_TRUE(test::eventually([&] { return pickers.open_count() == 1; }));
  // Still waiting after 50 ms with the request open: the call is held by the missing answer, not
  // by a slow start.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(pickers.answer({"/home/u/Photos"}));
  EXPECT_EQ(waiting.get(), std::vector<std::filesystem::path>{"/home/u/Photos"});
  EXPECT_EQ(pickers.requests.at(0).parent, "settings");

  app::NoPickers none;
  // Where there is no chooser at all, the blocking form has to come back with an empty list
  // instead of waiting for an answer nobody can give.
  EXPECT_TRUE(app::pick_and_wait(none, {}).empty());
}

TEST(Choosers, OnlyFilesOnThisComputerCount) {
  struct Case {
    const char* uri;
    std::optional<std::filesystem::path> expected;
  };
  // A file address counts when its host is empty or localhost, and its escapes are decoded, so %20
  // becomes a blank. A bare path is refused too: without the file scheme it is not an address of a
  // file.
  const Case cases[] = {
      {"file:///home/u/a%20b.jpg", "/home/u/a b.jpg"},
      {"file://localhost/home/u/a.jpg", "/home/u/a.jpg"},
      {"file://other/home/u/a.jpg", std::nullopt},
      {"smb://server/share/a.jpg", std::nullopt},
      {"https://example.com/a.jpg", std::nullopt},
      {"/home/u/a.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app::local_file_of(c.uri), c.expected) << c.uri;
}

// A row of upload_queue together with the file on disk that it was made from.
struct Queued {
  std::int64_t id = 0;
  std::filesystem::path file;
};

// Puts a photo into the queue through the real enqueue call, without a route. The file is a JPEG
// head filled up to 2048 bytes, a size the preview test counts on, and it lies in the app's
// temporary folder, so two photos of one test need different names.
Queued queue_photo(SyncApp& app, const uploads::Target& target, const std::string& name) {
  const auto file = app.dir.path() / name;
  test::write_bytes(file, test::jpeg_head, 2048, static_cast<std::uint32_t>(name.size()));
  auto queued = uploads::enqueue_each(app.state->store, target, {file});
  // One file in must give exactly one Added result. A failure throws because the ASSERT macros
  // only work in functions that return nothing.
  if (!queued || queued->size() != 1 || !std::holds_alternative<uploads::Added>(queued->front())) {
    throw std::runtime_error("cannot queue " + name);
  }
  return {std::get<uploads::Added>(queued->front()).id, file};
}

// The same three ids as in good_target, so photos queued directly and photos sent through a route
// end up in one gallery.
uploads::Target gallery_of(SyncApp& app) {
  return {.studio_id = app.studio_id, .library_id = "lib-1", .album_id = "alb-1", .gallery_id = "gal-1"};
}

// Gives an empty string when the row is gone, so a test that needs the media id of an item reads
// it before taking the item out.
std::string media_of_row(SyncApp& app, std::int64_t id) {
  const auto rows = test::column_texts(app.state->store, "SELECT media_id FROM upload_queue WHERE id = " + std::to_string(id));
  return rows.empty() ? "" : rows.front();
}

// A queued photo whose upload failed for good.
std::int64_t failed_photo(SyncApp& app, const std::string& name) {
  const auto item = queue_photo(app, gallery_of(app), name);
  // The helper collects a column of results, so the UPDATE ends in RETURNING to supply one. Other
  // tests here write to the database in the same way.
  test::column_texts(app.state->store, "UPDATE upload_queue SET state = 'failed', last_error = 'refused' WHERE id = " +
                                           std::to_string(item.id) + " RETURNING id");
  return item.id;
}

// ---------------------------------------------------------------------------
// Calling the routes

struct Answer {
  int status = 0;
  std::string type;
  std::string body;
};

// Calls the route handler directly, with no server or bridge in between. Limits on the body size
// therefore do not apply to these calls; the BodyCaps tests go through the bridge for that.
Answer call(AppState& state, std::string_view method, std::string_view path, std::string_view body = {}) {
  const auto reply = own(state, method, path, body);
  Answer answer{.status = reply.status, .type = {}, .body = reply.body};
  for (const auto& header : reply.headers) {
    // Only this header is carried over, and the type stays empty when the reply has none. A test
    // that needs another header, such as allow, has to call own itself.
    if (header.name == "content-type") answer.type = header.value;
  }
  return answer;
}

// A body that does not parse becomes a text value beginning with "(not JSON)", so a comparison
// fails and prints what was really answered.
json::Json json_of(const Answer& answer) {
  auto value = json::parse_strict(answer.body);
  return value ? *value : json::Json("(not JSON) " + answer.body);
}

// Takes every stored wake-up, so that the next check sees only new ones.
struct Wakes {
  bool sync = false;
  // Counts the upload wake-ups that were set, not photos. The table of wake-ups expects 4 from a
  // route that wakes the uploads and 0 from one that does not.
  int uploads = 0;
  bool folders = false;
};
Wakes take_wakes(AppState& state) {
  Wakes seen;
  // A wait of zero does not block: it tells whether a wake-up was stored and takes it. A test
  // therefore calls this function once before the request to clear old ones and once after it to
  // see what the request caused.
  seen.sync = state.sync.notify.wait_for(0ms);
  for (auto& wake : state.uploads.wakes) seen.uploads += wake.wait_for(0ms) ? 1 : 0;
  seen.folders = state.folder_wake.wake.wait_for(0ms);
  return seen;
}

// The smallest body that names a gallery. It carries no ticket, so the commit route answers it
// with 404.
constexpr std::string_view good_target = R"({"libraryId":"lib-1","albumId":"alb-1","galleryId":"gal-1"})";

// A journal entry; `meta` and `rest` are JSON text put inside the operation
// and after it.
std::string entry(std::string_view method, std::string_view target, std::string_view key, std::string_view meta = {},
                  std::string_view rest = {}) {
  // The parts are pasted in as they stand, without JSON escaping, so a quote inside a target or
  // key would end the string early. The body member is the text "{}", not an object.
  std::string text = std::string(R"({"operation":{"method":")") + std::string(method) + R"(","target":")" +
                     std::string(target) + R"(","operationKey":")" + std::string(key) + R"(","body":"{}")";
  // Without meta the member is left out altogether, which is not the same as sending null.
  if (!meta.empty()) text += R"(,"meta":)" + std::string(meta);
  // The first brace closes the operation and the last one the whole entry. What is in rest lands
  // between them at the top level, so it has to begin with a comma, as in ,"patches":[].
  return text + "}" + std::string(rest) + "}";
}

// ---------------------------------------------------------------------------
// Route table

TEST(RouteTable, MethodsPathsAndAnswers) {
  SyncApp app;
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    bool signed_in;
    int status;
    const char* type;
    std::optional<std::string> answer;  // none: not compared
  };
  // One character more than the 64 that a plain id may have.
  const std::string long_id(65, 'a');
  // Rows that differ only in the account show which check comes first. Signed out, the pick route
  // answers 400 to "{}" but 401 to a good target, so the target is read before the account. A
  // malformed item id gives 404 even when signed out, while a well-formed one gives 401.
  const Case cases[] = {
      {"GET", "/__desktop/state", "", true, 200, "application/json", std::nullopt},
      {"GET", "/__desktop/state/", "", true, 404, "text/plain", ""},
      {"HEAD", "/__desktop/state", "", true, 405, "text/plain", ""},
      {"POST", "/__desktop/state", "", true, 405, "text/plain", ""},
      {"GET", "/__desktop/welcome", "", false, 200, "text/html", std::nullopt},
      {"GET", "/__desktop/ui/theme.js", "", true, 200, "text/javascript", std::nullopt},
      {"GET", "/__desktop/ui/welcome.js", "", true, 200, "text/javascript", std::nullopt},
      {"GET", "/__desktop/ui/tokens.css", "", true, 200, "text/css", std::nullopt},
      {"GET", "/__desktop/ui/splash.js", "", true, 404, "text/plain", ""},
      {"GET", "/__desktop/ui/welcome.html", "", true, 404, "text/plain", ""},
      {"GET", "/__desktop/ui/", "", true, 404, "text/plain", ""},
      {"GET", "/__desktop/preferences.js", "", false, 200, "text/javascript", std::nullopt},
      {"GET", "/__desktop/media/m-1/place", "", true, 404, "application/json", "{}"},
      {"GET", "/__desktop/media/m_1/place", "", true, 404, "application/json", "{}"},
      {"GET", "/__desktop/uploads/gallery/gal-1", "", true, 200, "application/json",
       R"({"items":[],"rejected":[],"sent":0})"},
      {"GET", "/__desktop/uploads/gallery/gal-1", "", false, 404, "application/json", "{}"},
      {"GET", "/__desktop/uploads/gallery/" + long_id, "", true, 404, "application/json", "{}"},
      {"GET", "/__desktop/uploads/gallery/g.1", "", true, 404, "application/json", "{}"},
      {"POST", "/__desktop/sync", "{}", true, 200, "application/json", R"({"released":0})"},
      {"POST", "/__desktop/sync", "not json", true, 200, "application/json", R"({"released":0})"},
      {"POST", "/__desktop/sync", R"({"path":"/v1/studio/libraries?x=1"})", true, 400, "application/json", "{}"},
      {"POST", "/__desktop/sync", R"({"path":"/v2/elsewhere"})", true, 400, "application/json", "{}"},
      {"POST", "/__desktop/sync", R"({"path":"/v1/studio/libraries/%2e%2e"})", true, 400, "application/json", "{}"},
      {"POST", "/__desktop/sync", R"({"path":"/v1/studio/libraries%2Fl-1"})", true, 400, "application/json", "{}"},
      {"POST", "/__desktop/sync", "{}", false, 401, "application/json", "{}"},
      {"PUT", "/__desktop/sync", "{}", true, 405, "text/plain", ""},
      {"POST", "/__desktop/ready", "", false, 200, "application/json", "{}"},
      {"POST", "/__desktop/document", R"({"document":"terms"})", false, 200, "application/json", "{}"},
      {"POST", "/__desktop/preferences", "nonsense", true, 400, "application/json", "{}"},
      {"POST", "/__desktop/update/install", "", true, 409, "application/json", R"({"error":"nothing-ready"})"},
      {"POST", "/__desktop/journal", entry("POST", "/v1/studio/libraries", "k-1"), false, 401, "application/json",
       "{}"},
      {"POST", "/__desktop/uploads/drop", std::string(good_target), false, 401, "application/json", "{}"},
      {"POST", "/__desktop/uploads/pick", "{}", false, 400, "application/json", "{}"},
      {"POST", "/__desktop/uploads/pick", std::string(good_target), false, 401, "application/json", "{}"},
      {"POST", "/__desktop/uploads/choose-folder", "{}", false, 401, "application/json", "{}"},
      {"POST", "/__desktop/uploads/commit", std::string(good_target), true, 404, "application/json", "{}"},
      {"GET", "/__desktop/uploads/drop", "", true, 405, "text/plain", ""},
      {"POST", "/__desktop/uploads/item/abc/retry", "", false, 404, "application/json", "{}"},
      {"POST", "/__desktop/uploads/item/12/retry", "", false, 401, "application/json", "{}"},
      {"POST", "/__desktop/uploads/item/12/retry", "", true, 404, "application/json", "{}"},
      {"GET", "/__desktop/uploads/item/12/thumb", "", true, 404, "text/plain", ""},
      {"GET", "/__desktop/uploads/item/+12/preview", "", true, 404, "text/plain", ""},
      {"DELETE", "/__desktop/uploads/item/12", "", true, 409, "application/json", "{}"},
      {"PATCH", "/__desktop/uploads/item/12", "", true, 405, "text/plain", ""},
      {"PATCH", "/__desktop/uploads/item/1x", "", true, 404, "application/json", "{}"},
      {"POST", "/__desktop/lightroom/approve", "", false, 401, "application/json", std::nullopt},
      {"POST", "/__desktop/nothing", "", true, 404, "text/plain", ""},
      {"GET", "/__desktop/", "", true, 404, "text/plain", ""},
      {"GET", "/__desktop/folders", "", false, 401, "application/json", "{}"},
      {"GET", "/__desktop/folders", "", true, 200, "application/json", R"({"folders":[]})"},
      {"GET", "/__desktop/folders/", "", true, 404, "application/json", "{}"},
      {"PUT", "/__desktop/folders/12", "", true, 405, "text/plain", ""},
      {"PUT", "/__desktop/folders/12/other", "", true, 404, "application/json", "{}"},
      {"POST", "/__desktop/folders/gallery/gal-1", "", true, 405, "text/plain", ""},
      {"GET", "/__desktop/folders/gallery/gal-1", "", false, 404, "application/json", "{}"},
      {"POST", "/__desktop/folders/pin", "{}", true, 400, "application/json", "{}"},
  };
  for (const auto& c : cases) {
    // The account is set again for each row, so a row does not depend on whether the one before it
    // was signed in.
    if (c.signed_in) {
      app.sign_in({{app.studio_id, "Demo Studio", "owner", std::string("demo-studio")}});
    } else {
      app.sign_out();
    }
    const auto answer = call(*app.state, c.method, c.path, c.body);
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    EXPECT_EQ(answer.status, c.status);
    // Only the beginning is compared, so a parameter after the type, such as a character set, does
    // not matter.
    EXPECT_TRUE(answer.type.starts_with(c.type)) << answer.type;
    // An empty string in the table is compared and demands an empty body. Only nullopt leaves the
    // body open, for answers that are long or change.
    if (c.answer) {
      EXPECT_EQ(answer.body, *c.answer);
    }
  }
}

// Where the path names a route of another method: 405 with that method in
// "allow", before anything else is looked at; where it names none, 404.
TEST(RouteTable, AWrongMethodIsAnsweredWithTheRightOne) {
  SyncApp app;
  struct Case {
    const char* method;
    std::string path;
    std::optional<std::string> allow;  // none: not 405
  };
  // HEAD is not treated as GET here. The ids -3 and +12 are well-formed row numbers, so their
  // paths name a route and give 405, while x is no number and its path gives 404.
  const Case cases[] = {
      {"PUT", "/__desktop/state", "GET"},
      {"DELETE", "/__desktop/state", "GET"},
      {"PATCH", "/__desktop/state", "GET"},
      {"OPTIONS", "/__desktop/state", "GET"},
      {"TRACE", "/__desktop/state", "GET"},
      {"HEAD", "/__desktop/welcome", "GET"},
      {"POST", "/__desktop/preferences.js", "GET"},
      {"DELETE", "/__desktop/folders", "GET"},
      {"GET", "/__desktop/journal", "POST"},
      {"GET", "/__desktop/preferences", "POST"},
      {"GET", "/__desktop/uploads/bytes", "POST"},
      {"GET", "/__desktop/folders/pin", "POST"},
      {"GET", "/__desktop/document", "POST"},
      {"GET", "/__desktop/lightroom/request/done", "POST"},
      {"PUT", "/__desktop/ui/theme.js", "GET"},
      {"DELETE", "/__desktop/media/m-1/place", "GET"},
      {"POST", "/__desktop/uploads/gallery/gal-1", "GET"},
      {"DELETE", "/__desktop/folders/gallery/gal-1", "GET"},
      {"GET", "/__desktop/folders/12", "DELETE"},
      {"GET", "/__desktop/folders/-3/scan", "POST"},
      {"DELETE", "/__desktop/folders/12/pause", "POST"},
      {"POST", "/__desktop/uploads/item/12", "DELETE"},
      {"POST", "/__desktop/uploads/item/12/thumb", "GET"},
      {"DELETE", "/__desktop/uploads/item/+12/preview", "GET"},
      {"GET", "/__desktop/uploads/item/12/retry", "POST"},
      // No route of any method: still 404.
      {"PUT", "/__desktop/state/", std::nullopt},
      {"PUT", "/__desktop/ui/splash.js", std::nullopt},
      {"PUT", "/__desktop/nothing", std::nullopt},
      {"GET", "/__desktop/folders/x/scan", std::nullopt},
      {"GET", "/__desktop/uploads/item/12/other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Called without the helper, which would drop the allow header.
    const auto reply = own(*app.state, c.method, c.path, "{}");
    std::optional<std::string> allow;
    for (const auto& header : reply.headers) {
      if (header.name == "allow") allow = header.value;
    }
    EXPECT_EQ(reply.status, c.allow ? 405 : 404);
    // Both sides are optional, so this also checks that a 404 carries no allow header.
    EXPECT_EQ(allow, c.allow);
    if (c.allow) EXPECT_EQ(reply.body, "");
  }
  // Nothing was done by the refused requests.
  EXPECT_EQ(app.state->sync.notify.wait_for(0ms), false);
}

TEST(RouteTable, WakeUpsFollowTheRoutes) {
  SyncApp app;
  // Made before the table, because two of its paths contain the id of this row.
  const auto failed = failed_photo(app, "failed.jpg");
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    bool sync;
    int uploads;
    bool state_event;
  };
  // The rows run in order and two pairs rely on it. Sending the entry k-1 again still wakes the
  // sync loop, although it is already queued. The first retry puts the failed photo back in the
  // queue, so the second finds nothing failed and wakes nobody.
  const Case cases[] = {
      {"POST", "/__desktop/sync", "{}", true, 4, false},
      {"POST", "/__desktop/sync", R"({"path":"/v1/studio/libraries/l-1"})", true, 4, false},
      {"POST", "/__desktop/sync", R"({"path":"/v1/x?y"})", false, 0, false},
      {"POST", "/__desktop/uploads/pause", "{}", false, 4, true},
      {"POST", "/__desktop/uploads/pause", R"({"paused":false})", false, 4, true},
      {"POST", "/__desktop/preferences", R"({"locale":"pl"})", false, 0, true},
      {"POST", "/__desktop/journal", entry("PATCH", "/v1/studio/libraries/l-1", "k-1"), true, 0, false},
      {"POST", "/__desktop/journal", entry("PATCH", "/v1/studio/libraries/l-1", "k-1"), true, 0, false},
      {"POST", "/__desktop/journal", entry("get", "/v1/studio/libraries/l-1", "k-2"), false, 0, false},
      {"POST", "/__desktop/uploads/item/" + std::to_string(failed) + "/retry", "", false, 4, false},
      {"POST", "/__desktop/uploads/item/" + std::to_string(failed) + "/retry", "", false, 0, false},
      {"GET", "/__desktop/state", "", false, 0, false},
      {"POST", "/__desktop/ready", "", false, 0, false},
  };
  for (const auto& c : cases) {
    (void)take_wakes(*app.state);
    // The fake shell keeps the events of all rows in one list, so its length is noted before the
    // call.
    const auto events_before = app.shell.events.size();
    const auto answer = call(*app.state, c.method, c.path, c.body);
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body + " -> " + std::to_string(answer.status));
    const auto seen = take_wakes(*app.state);
    EXPECT_EQ(seen.sync, c.sync);
    EXPECT_EQ(seen.uploads, c.uploads);
    EXPECT_FALSE(seen.folders);
    std::lock_guard lock(app.shell.mutex);
    // Searches only the events that arrived during this row. Other events may be among them; one
    // state change is enough.
    const bool event = std::any_of(app.shell.events.begin() + static_cast<std::ptrdiff_t>(events_before),
                                   app.shell.events.end(),
                                   [](const auto& e) { return e.second == app::state_changed_event; });
    EXPECT_EQ(event, c.state_event);
  }
}

TEST(RouteTable, SmallRoutesDoTheirWork) {
  SyncApp app;
  // Pausing: only false resumes.
  for (const auto& [body, paused] : std::vector<std::pair<std::string, bool>>{
           {"{}", true}, {R"({"paused":false})", false}, {"x", true}, {R"({"paused":0})", true}}) {
    // The number 0 is not the value false, and "x" is not JSON, so both pause. The answer is read
    // like a state document, with the flag under uploads.
    const auto answer = json_of(call(*app.state, "POST", "/__desktop/uploads/pause", body));
    EXPECT_EQ(answer["uploads"]["paused"], paused) << body;
  }
  // The document opens on the main thread later; the answer does not wait.
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/document", R"({"document":"privacy","locale":"pl"})").status, 200);
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/document", R"({"document":"terms","locale":"PL"})").status, 200);
  {
    std::lock_guard lock(app.shell.mutex);
    // The flag beside each name is true only for the locale written exactly "pl". The capitals in
    // "PL" give false.
    EXPECT_EQ(app.shell.documents,
              (std::vector<std::pair<std::string, bool>>{{"privacy", true}, {"terms", false}}));
  }
  // The Lightroom request is forgotten only for its own challenge.
  const std::string challenge(64, 'a');
  app.state->connect.ask({challenge, "1.2.0"}, app.clock.monotonic());
  auto state = json_of(call(*app.state, "POST", "/__desktop/lightroom/request/done", R"({"challenge":"other"})"));
  // A challenge that does not match leaves the request in place. Otherwise a page finishing an old
  // request could wipe out a newer one.
  EXPECT_EQ(state["lightroomRequest"]["challenge"], challenge);
  state = json_of(call(*app.state, "POST", "/__desktop/lightroom/request/done", R"({"challenge":")" + challenge + "\"}"));
  EXPECT_TRUE(state["lightroomRequest"].is_null());
  // Preferences answer the stored result.
  const auto prefs = call(*app.state, "POST", "/__desktop/preferences", R"({"locale":"en","theme":"dark"})");
  EXPECT_EQ(prefs.body, R"({"locale":"en","theme":"dark"})");
  // The ready signal reaches the reveal of the main window.
  app.shell.since = std::chrono::steady_clock::now() - 5s;
  app.shell.windows.insert("splash");
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/ready").status, 200);
  // The timers are fired by hand, so the test does not have to wait, and one ready signal must
  // lead to exactly one reveal.
  app.shell.fire_timers();
  EXPECT_EQ(app.shell.reveals, 1);
}

TEST(RouteTable, ConnectStartsTheBrowserSignIn) {
  SyncApp app;
  app.sign_out();
  const auto answer = call(*app.state, "POST", "/__desktop/connect");
  ASSERT_EQ(answer.status, 200);
  // The answer already reports the sign-in as running, though no browser has come back yet.
  EXPECT_EQ(json_of(answer)["connecting"], true);
  std::lock_guard lock(app.shell.mutex);
  ASSERT_EQ(app.shell.externals.size(), 1u);
  // The address has to begin with that of the service under test, so the sign-in goes to the same
  // service as the other requests.
  EXPECT_TRUE(app.shell.externals[0].starts_with(app.service->base_url())) << app.shell.externals[0];
}

// No browser can be started: the page gets the system's words to show, and the
// sign-in waits for a browser opened by hand.
TEST(RouteTable, ConnectSaysWhenNoBrowserCanBeStarted) {
  SyncApp app;
  app.sign_out();
  // Makes the fake shell refuse to open anything, with this text as the reason. The curly quotes
  // also show that characters outside ASCII reach the page unchanged.
  app.shell.open_refusal = "Failed to execute child process \u201c/opt/browser\u201d (Permission denied)";
  const auto answer = call(*app.state, "POST", "/__desktop/connect");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(json_of(answer), (json::Json{{"error", *app.shell.open_refusal}}));
  // The refusal ends the request with 500 but not the sign-in, which still counts as connecting.
  EXPECT_EQ(json_of(call(*app.state, "GET", "/__desktop/state"))["connecting"], true);
}

TEST(RowIds, SignedDecimalWithin64Bits) {
  // Leading zeros and a sign are accepted, so several texts can name the same row: "00012" and
  // "12" are both row 12.
  EXPECT_EQ(local_row_id("00012"), 12);
  EXPECT_EQ(local_row_id("+7"), 7);
  EXPECT_EQ(local_row_id("-7"), -7);
  EXPECT_EQ(local_row_id("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(local_row_id("-9223372036854775808"), INT64_MIN);
  // The long number is one above the largest 64-bit value. It has to be refused, because wrapping
  // or clamping it would address some other row.
  for (const char* bad : {"", "+", "-", "12a", " 12", "9223372036854775808", "+-1", "1.0", "0x10"}) {
    EXPECT_EQ(local_row_id(bad), std::nullopt) << bad;
  }
  // Exactly 64 characters are still allowed. The refused texts below include an underscore and a
  // letter outside ASCII.
  EXPECT_TRUE(is_plain_id(std::string(64, 'z')));
  EXPECT_FALSE(is_plain_id(std::string(65, 'z')));
  for (const char* bad : {"", "a_b", "a.b", "a/b", "ą"}) EXPECT_FALSE(is_plain_id(bad)) << bad;
  // Only the first two steps are kept and what follows is ignored. That is why paths such as
  // /retry/again and /scan/again act like the shorter ones in later tests.
  EXPECT_EQ(split_item("12/scan/x"), (std::pair<std::string_view, std::string_view>{"12", "scan"}));
  EXPECT_EQ(split_item("12"), (std::pair<std::string_view, std::string_view>{"12", ""}));
}


// ---------------------------------------------------------------------------
// State document

std::vector<std::string> keys_in_order(const std::string& object_text) {
  // Parsed in the order of the text, because an object type that sorts its keys would hide a
  // document served in the wrong order.
  const auto value = json::parse_strict_ordered(object_text);
  std::vector<std::string> keys;
  // Text that is no object gives an empty list, which then fails the comparison in the test.
  if (value && value->is_object()) {
    for (const auto& [key, _] : value->items()) keys.push_back(key);
  }
  return keys;
}

TEST(StateDocument, EveryKeySortedAndNeutralWithoutAccount) {
  SyncApp app;
  // Work for a studio called "other", left behind when nobody is signed in. It still counts in the
  // totals, pending 1 and waiting 1, while the lists of the state document stay empty.
  const auto other = uploads::Target{.studio_id = "other", .library_id = "l", .album_id = "a", .gallery_id = "g"};
  queue_photo(app, other, "x.jpg");
  // The mark "m" would turn up in the queued list if that list were not limited to the active
  // studio.
  ASSERT_TRUE(journal::enqueue(app.state->store, "other",
                               {.method = "PATCH", .target = "/v1/studio/libraries/l", .operation_key = "k",
                                .body = "{}", .meta = json::Json{{"mark", "m"}}},
                               {}, "2026-01-01T00:00:00.000Z"));
  app.sign_out();
  const auto answer = call(*app.state, "GET", "/__desktop/state");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(keys_in_order(answer.body),
            (std::vector<std::string>{"connected", "connecting", "failed", "lastError", "lightroomRequest", "local",
                                      "online", "pending", "queued", "sending", "syncing", "update", "uploads",
                                      "version", "waiting"}));
  const auto doc = json_of(answer);
  EXPECT_EQ(doc["connected"], false);
  EXPECT_EQ(doc["pending"], 1);
  EXPECT_EQ(doc["failed"], 0);
  // Without an account the lists are empty arrays, not null or absent, so a page can go through
  // them without asking first.
  for (const char* list : {"local", "waiting", "sending", "queued"}) EXPECT_EQ(doc[list], json::Json::array()) << list;
  EXPECT_EQ(doc["uploads"], (json::Json{{"failed", 0}, {"local", 0}, {"paused", false}, {"waiting", 1}}));
  EXPECT_EQ(json::dump(doc["uploads"]), R"({"failed":0,"local":0,"paused":false,"waiting":1})");
  EXPECT_TRUE(doc["lastError"].is_null());
  EXPECT_TRUE(doc["update"].is_null());
  EXPECT_EQ(doc["version"], "0.3.0");
  EXPECT_EQ(doc["online"], true);
}

TEST(StateDocument, TheActiveStudiosListsAndTheCounts) {
  SyncApp app;
  const auto post = [&](std::string_view body) { return call(*app.state, "POST", "/__desktop/journal", body); };
  const std::string albums = "/v1/studio/libraries/l-1/albums";
  // The first two edits share a path and a mark, and each appears once in the lists. The mark 7 of
  // the third is not text, so it is left out of queued, though its path still waits. The fourth
  // creates an album here, so it shows up as local, under the collection path plus its entityId.
  ASSERT_EQ(post(entry("PATCH", "/v1/studio/libraries/l-1", "k-1", R"({"mark":"m-1"})")).status, 200);
  ASSERT_EQ(post(entry("PATCH", "/v1/studio/libraries/l-1", "k-2", R"({"mark":"m-1"})")).status, 200);
  ASSERT_EQ(post(entry("PATCH", "/v1/studio/libraries/l-2", "k-3", R"({"mark":7})")).status, 200);
  ASSERT_EQ(post(entry("POST", albums, "k-4", R"({"entityId":"a-new","mark":"m-2"})")).status, 200);
  failed_photo(app, "f.jpg");
  // Written straight into the table because the journal route queues new operations and cannot
  // make one that has failed. It belongs to studio x, and the failed total counts it all the same.
  test::column_texts(app.state->store, "INSERT INTO operations (studio_id, method, path, operation_key, body, "
                                       "edited_at, state) VALUES ('x', 'PUT', '/v1/studio/x', 'kf', '{}', 'now', "
                                       "'failed') RETURNING seq");
  const auto doc = json_of(call(*app.state, "GET", "/__desktop/state"));
  EXPECT_EQ(doc["queued"], (json::Json{"m-1", "m-2"}));
  EXPECT_EQ(doc["local"], (json::Json{albums + "/a-new"}));
  EXPECT_EQ(doc["waiting"], (json::Json{"/v1/studio/libraries/l-1", "/v1/studio/libraries/l-2"}));
  EXPECT_EQ(doc["sending"], json::Json::array());
  // Three of the four entries. The creation k-4 is held back as local and does not count as
  // pending.
  EXPECT_EQ(doc["pending"], 3);
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(doc["uploads"]["failed"], 1);
}

TEST(StateDocument, UploadsIntoAGalleryCreatedHereCountAsLocalInItsOwnStudioOnly) {
  SyncApp app;
  const std::string galleries = "/v1/studio/libraries/l/albums/a/galleries";
  // "g" was created on this computer in one studio; the other studio's "g" is known to the service.
  ASSERT_TRUE(journal::enqueue(app.state->store, "s-here",
                               {.method = "POST", .target = galleries, .operation_key = "k-g", .body = "{}",
                                .meta = json::Json{{"entityId", "g"}}},
                               {}, "2026-01-01T00:00:00.000Z"));
  const uploads::Target here{.studio_id = "s-here", .library_id = "l", .album_id = "a", .gallery_id = "g"};
  const uploads::Target there{.studio_id = "s-there", .library_id = "l", .album_id = "a", .gallery_id = "g"};
  // Two near misses: "there" has the same gallery id in another studio, "beside" is another
  // gallery of the same studio. With one photo in each of them and two in "here", two must count
  // as local and two as waiting.
  const uploads::Target beside{.studio_id = "s-here", .library_id = "l", .album_id = "a", .gallery_id = "g2"};
  queue_photo(app, there, "1.jpg");
  queue_photo(app, here, "2.jpg");
  queue_photo(app, here, "3.jpg");
  queue_photo(app, beside, "4.jpg");
  auto doc = json_of(call(*app.state, "GET", "/__desktop/state"));
  EXPECT_EQ(doc["uploads"]["local"], 2);
  EXPECT_EQ(doc["uploads"]["waiting"], 2);
  // Once the creation is on its way, its photos wait like the others.
  ASSERT_EQ(journal::release(app.state->store, "s-here", galleries + "/g"), 1);
  // The two photos of the released gallery join the other two, so waiting becomes 2 + 2 = 4 and
  // local falls to 0.
  doc = json_of(call(*app.state, "GET", "/__desktop/state"));
  EXPECT_EQ(doc["uploads"]["local"], 0);
  EXPECT_EQ(doc["uploads"]["waiting"], 4);
}

TEST(StateDocument, TheLightroomRequestLivesFor120Seconds) {
  SyncApp app;
  const std::string challenge(64, 'c');
  app.state->connect.ask({challenge, ""}, app.clock.monotonic());
  auto doc = json_of(call(*app.state, "GET", "/__desktop/state"));
  // An unknown plugin version stays in the document as an empty text; it is neither dropped nor
  // turned into null.
  EXPECT_EQ(doc["lightroomRequest"],
            (json::Json{{"challenge", challenge},
                        {"deviceName", account::device_name(platform::computer_name())},
                        {"pluginVersion", ""}}));
  // The test clock is moved one second past the limit, so nothing really waits.
  app.clock.advance(121s);
  doc = json_of(call(*app.state, "GET", "/__desktop/state"));
  EXPECT_TRUE(doc["lightroomRequest"].is_null());
}

TEST(StateDocument, TheHealthProbeRunsOnlyOfflineAndAtMostEvery3Seconds) {
  SyncApp app;
  // Counted at the service, so this is the number of probes that really went out.
  const auto probes = [&] { return app.sent("/v1/health").size(); };
  auto online = [&] { return json_of(call(*app.state, "GET", "/__desktop/state"))["online"]; };

  EXPECT_EQ(online(), true);
  // While the program counts as online, a poll of the state sends no probe at all.
  EXPECT_EQ(probes(), 0u);

  app.state->proxy.offline = true;
  // Atomic because the handler below reads it on a thread of the service while the test changes
  // it.
  std::atomic<int> health = 503;
  app.service->on("GET", "/v1/health",
                  [&](const dev::Recorded&) { return dev::Reply::json(health.load(), json::Json::object()); });
  EXPECT_EQ(online(), false);
  EXPECT_EQ(probes(), 1u);
  // One second after the first probe the answer comes without a new one. The next advance makes it
  // 1 + 2 = 3 seconds, and then a second probe is due.
  app.clock.advance(1s);
  EXPECT_EQ(online(), false);
  EXPECT_EQ(probes(), 1u);
  app.clock.advance(2s);
  health = 200;
  EXPECT_EQ(online(), true);
  EXPECT_EQ(probes(), 2u);
  // The successful probe has cleared the flag by itself, so other parts that read it see the
  // service as reachable again.
  EXPECT_FALSE(app.state->proxy.offline.load());
}

TEST(StateDocument, PollsArrivingTogetherStartOneProbe) {
  SyncApp app;
  // Health keeps failing here. One success would clear the offline flag and end the probing, and
  // the later rounds would count nothing.
  app.service->on("GET", "/v1/health", [](const dev::Recorded&) { return dev::Reply::json(503, json::Json::object()); });
  app.state->proxy.offline = true;
  constexpr int polls = 24;
  for (int round = 1; round <= 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Holds the threads back until all 24 have arrived, so that their polls overlap instead of
    // running one after another.
    std::latch start(polls);
    std::vector<std::thread> pollers;
    std::atomic<int> answered = 0;
    for (int i = 0; i < polls; ++i) {
      pollers.emplace_back([&] {
        start.arrive_and_wait();
        // Threads only count their successes. The comparison is made after the join, on the thread
        // of the test.
        if (call(*app.state, "GET", "/__desktop/state").status == 200) ++answered;
      });
    }
    for (auto& poller : pollers) poller.join();
    EXPECT_EQ(answered, polls);
    // The total grows by exactly one per round: after round 3, for example, 72 polls have led to
    // three probes. A check and a start that were not one step would let several polls through
    // together.
    EXPECT_EQ(app.sent("/v1/health").size(), static_cast<std::size_t>(round));
    // The clock moves only between rounds. Within a round it stands still, so no second probe can
    // become due.
    app.clock.advance(3s);
  }
}

// The probe that finds the service answering again wakes the sync loop out of
// its back-off, so queued changes leave at once; a probe that finds nothing
// wakes nobody.
TEST(StateDocument, AProbeThatFindsTheServiceAgainWakesTheSyncLoop) {
  SyncApp app;
  std::atomic<int> health = 503;
  app.service->on("GET", "/v1/health",
                  [&](const dev::Recorded&) { return dev::Reply::json(health.load(), json::Json::object()); });
  (void)app.state->sync.notify.wait_for(0ms);
  app.state->proxy.offline = true;
  EXPECT_EQ(json_of(call(*app.state, "GET", "/__desktop/state"))["online"], false);
  // The failed probe must not leave a wake-up behind. It would end the wait of the loop started
  // below and be mistaken for the one under test.
  EXPECT_FALSE(app.state->sync.notify.wait_for(0ms));

  // The loop after its first pass: only a wake-up ends its five minutes.
  const sync::LoopTimings backoff{300s, 300s, 300s, 300s};
  // Declared after app, so it is destroyed first. Its destructor asks for a stop and joins, which
  // keeps the loop from using a destroyed state even when an ASSERT leaves the test early.
  std::jthread loop([&](std::stop_token stop) { sync::run_forever(*app.state, [] {}, backoff, stop); });
  // The first pass has to be over before the service comes back, or that pass could be taken for
  // the one the wake-up causes.
  ASSERT_TRUE(test::eventually([&] { return app.state->sync.runs.load() == 1; }, 60s));
  // Set again so the poll below starts from offline, whatever the first pass left in the flag.
  app.state->proxy.offline = true;
  health = 200;
  // Three seconds since the earlier probe, so the next poll may send one.
  app.clock.advance(3s);
  EXPECT_EQ(json_of(call(*app.state, "GET", "/__desktop/state"))["online"], true);
  // The limit of 60 s is far below the 300 s of the back-off, so a second run in that time can
  // only come from the wake-up.
  EXPECT_TRUE(test::eventually([&] { return app.state->sync.runs.load() == 2; }, 60s));
  loop.request_stop();
}

// ---------------------------------------------------------------------------
// Journal endpoint

std::vector<std::string> stored_operations(SyncApp& app) {
  // The keys in the order they were queued. The test of refusals uses an empty list as proof that
  // nothing was stored.
  return test::column_texts(app.state->store, "SELECT operation_key FROM operations ORDER BY seq");
}

TEST(JournalEndpoint, RefusesWhatItCannotQueueBeforeStoringAnything) {
  SyncApp app;
  const std::string good = entry("PATCH", "/v1/studio/libraries/l-1", "k-1");
  const std::string set_patch = R"(,"patches":[{"kind":"set","path":"/v1/studio/libraries/l-1","value":{}}])";
  // The first patch is acceptable and the second is not. The whole entry has to be refused, with
  // nothing of the first kept.
  const std::string bad_patch = R"(,"patches":[{"kind":"set","path":"/v1/studio/libraries/l-1","value":{}},)"
                                R"({"kind":"set","path":"/v2/other","value":{}}])";
  struct Case {
    const char* name;
    std::string body;
  };
  // Escaped steps are refused in the target as well as in the path of a patch. A check that looked
  // only for the plain characters would let %2e%2e through, and it would turn into dot-dot once
  // decoded.
  const Case refused[] = {
      {"not JSON", "nonsense"},
      {"trailing text", good + " x"},
      {"a member twice", R"({"operation":{"method":"PATCH","method":"PATCH","target":"/v1/studio/libraries/l-1",)"
                         R"("operationKey":"k","body":"{}"}})"},
      {"no operation", R"({"patches":[]})"},
      {"patches not a list", entry("PATCH", "/v1/studio/libraries/l-1", "k", {}, R"(,"patches":{})")},
      {"lower-case method", entry("patch", "/v1/studio/libraries/l-1", "k")},
      {"GET", entry("GET", "/v1/studio/libraries/l-1", "k")},
      {"a query", entry("PATCH", "/v1/studio/libraries/l-1?x=1", "k")},
      {"outside the allow-list", entry("PATCH", "/v2/libraries/l-1", "k")},
      {"dot-dot", entry("PATCH", "/v1/studio/libraries/../l-1", "k")},
      {"encoded dot-dot", entry("PATCH", "/v1/studio/libraries/%2e%2e/%2e%2e/v1/admin", "k")},
      {"encoded slash", entry("DELETE", "/v1/studio/x%2f%2e%2e%2fdevice", "k")},
      {"encoded NUL", entry("PATCH", "/v1/studio/%00/x", "k")},
      {"the device", entry("DELETE", "/v1/studio/device", "k")},
      {"a patch of an encoded step",
       entry("PATCH", "/v1/studio/libraries/l-1", "k", {},
             R"(,"patches":[{"kind":"set","path":"/v1/studio/.%2e/device","value":{}}])")},
      {"blank key", entry("PATCH", "/v1/studio/libraries/l-1", " \t ")},
      {"one patch outside", entry("PATCH", "/v1/studio/libraries/l-1", "k", {}, bad_patch)},
  };
  for (const auto& c : refused) EXPECT_EQ(call(*app.state, "POST", "/__desktop/journal", c.body).status, 400) << c.name;
  EXPECT_TRUE(stored_operations(app).empty());

  app.sign_out();
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/journal", good).status, 401);
  // The sixth row, the lower-case method, so a row added above it changes what is tested here.
  // Signed out it still gives 400, which shows that the entry is checked before the account.
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/journal", refused[5].body).status, 400);
  // An account without a studio. There is no studio to queue for, so the answer is the same 401 as
  // when signed out.
  app.sign_in({});
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/journal", good).status, 401);
  EXPECT_TRUE(stored_operations(app).empty());

  app.sign_in({{app.studio_id, "Demo Studio", "owner", std::string("demo-studio")}});
  // Sent twice with the same operation key, and the second time adds nothing: pending stays 1. A
  // page that got no answer can therefore repeat its request.
  const auto blanks = entry("PATCH", "/v1/studio/libraries/l-1", " k-2 ", {}, set_patch);
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/journal", blanks).body, R"({"pending":1})");
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/journal", blanks).body, R"({"pending":1})");
  // The key is stored with its blanks, exactly as it was sent.
  EXPECT_EQ(stored_operations(app), std::vector<std::string>{" k-2 "});
}

TEST(JournalEndpoint, StampsTheEditWithTheServersClock) {
  SyncApp app;
  // Records a finished mirror run with a clock difference of 5,000 ms. That stored difference is
  // what the journal adds to the local time.
  ASSERT_TRUE(mirror::finish_run(app.state->store, app.studio_id, "2026-01-01T00:00:00.000Z", 5'000, std::nullopt));
  ASSERT_EQ(call(*app.state, "POST", "/__desktop/journal", entry("PATCH", "/v1/studio/libraries/l-1", "k")).status,
            200);
  // Local time plus 5,000 ms, compared exactly, which works because the test clock only moves when
  // it is told to.
  EXPECT_EQ(test::column_texts(app.state->store, "SELECT edited_at FROM operations"),
            std::vector<std::string>{sync::iso_from_ms(app.clock.now_ms() + 5'000)});
}

TEST(JournalEndpoint, DeletingALocalGalleryTakesItsUploadsAlong) {
  SyncApp app;
  const std::string galleries = "/v1/studio/libraries/l-1/albums/a-1/galleries";
  // The creation carries an entityId and is held back as local, so the answer says 0 pending
  // although a row was stored.
  ASSERT_EQ(call(*app.state, "POST", "/__desktop/journal", entry("POST", galleries, "k-1", R"({"entityId":"g-new"})"))
                .body,
            R"({"pending":0})");
  const auto local = uploads::Target{.studio_id = app.studio_id, .library_id = "l-1", .album_id = "a-1",
                                     .gallery_id = "g-new"};
  // A photo in another gallery, to show that the deletion takes only the uploads of its own.
  const auto kept = queue_photo(app, gallery_of(app), "kept.jpg");
  queue_photo(app, local, "dropped.jpg");
  // The service has not heard of this gallery. The deletion cancels the creation in the journal,
  // so nothing is left to send and pending is still 0.
  const auto answer = call(*app.state, "POST", "/__desktop/journal", entry("DELETE", galleries + "/g-new", "k-2"));
  EXPECT_EQ(answer.body, R"({"pending":0})");
  EXPECT_EQ(test::column_texts(app.state->store, "SELECT id FROM upload_queue"),
            std::vector<std::string>{std::to_string(kept.id)});
  EXPECT_TRUE(stored_operations(app).empty());
}

// ---------------------------------------------------------------------------
// Adding photos

TEST(AddingPhotos, DropsAreCountedOnceAndFoldersGiveTheirTopLevelPhotos) {
  SyncApp app;
  // Only a.jpg directly inside the folder is taken; b.jpg one level down is not.
  const auto folder = app.dir.path() / "shoot";
  std::filesystem::create_directories(folder / "sub");
  test::write_bytes(folder / "a.jpg", test::jpeg_head, 100, 1);
  test::write_bytes(folder / "sub" / "b.jpg", test::jpeg_head, 100, 2);
  test::write_bytes(app.dir.path() / "c.png", test::png_head, 100, 3);
  test::write_bytes(app.dir.path() / "notes.txt", "plain words", 100, 4);
  app.drag.drop({folder.string(), (app.dir.path() / "c.png").string(), (app.dir.path() / "notes.txt").string()});

  const auto drop = [&] { return call(*app.state, "POST", "/__desktop/uploads/drop", good_target); };
  // a.jpg from the folder and c.png are added, while notes.txt is refused for its content.
  EXPECT_EQ(drop().body, R"({"added":2,"files":3,"rejected":1})");
  // The same drop asked for again adds nothing and reports no new refusal, so a repeated request
  // does not queue the photos twice.
  EXPECT_EQ(drop().body, R"({"added":0,"files":3,"rejected":0})");
  // Reading the gallery hands the refusals over and forgets them, which the next read shows with
  // an empty list. A page that throws away the answer loses them.
  EXPECT_EQ(json_of(call(*app.state, "GET", "/__desktop/uploads/gallery/gal-1"))["rejected"],
            (json::Json{{{"name", "notes.txt"}, {"reason", "unsupported"}}}));
  EXPECT_EQ(json_of(call(*app.state, "GET", "/__desktop/uploads/gallery/gal-1"))["rejected"], json::Json::array());
  // An image dragged from a page brings no files: the page sends the bytes.
  app.drag.drop({});
  EXPECT_EQ(drop().body, R"({"added":0,"files":0,"rejected":0})");
  EXPECT_EQ(json_of(call(*app.state, "GET", "/__desktop/uploads/gallery/gal-1"))["items"].size(), 2u);
  // The underscore makes g_1 an invalid gallery id, and the target is refused before any file is
  // looked at.
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/uploads/drop", R"({"libraryId":"l","albumId":"a","galleryId":"g_1"})")
                .status,
            400);
}

TEST(AddingPhotos, PastesAreSpooledOrRefusedUnderTheirName) {
  SyncApp app;
  const std::string query = "libraryId=lib-1&albumId=alb-1&galleryId=gal-1";
  const std::string png = std::string(test::png_head) + std::string(500, 'p');
  EXPECT_EQ(paste_upload(*app.state, query + "&name=shot.png", png).body, R"({"added":1})");
  // When the name is given twice the first one counts, so the refusal is listed under "x".
  EXPECT_EQ(paste_upload(*app.state, query + "&name=x&name=y", "not an image").status, 422);
  // The plus and %20 both decode to blanks. A name of blanks only would leave nothing to show, so
  // a dash stands in for it in the list.
  EXPECT_EQ(paste_upload(*app.state, query + "&name=+%20", "not an image").status, 422);
  // One byte over the limit, and not a photo either. The reason listed is still too-large, so the
  // size is checked before the content.
  const std::string cut(static_cast<std::size_t>(uploads::size_limit) + 1, '\xFF');
  EXPECT_EQ(paste_upload(*app.state, query + "&name=huge.jpg", cut).status, 422);
  EXPECT_EQ(json_of(call(*app.state, "GET", "/__desktop/uploads/gallery/gal-1"))["rejected"],
            (json::Json{{{"name", "x"}, {"reason", "unsupported"}},
                        {{"name", "\u2014"}, {"reason", "unsupported"}},
                        {{"name", "huge.jpg"}, {"reason", "too-large"}}}));
  EXPECT_EQ(paste_upload(*app.state, "libraryId=lib-1&albumId=alb-1&galleryId=" + std::string(65, 'g'), png).status,
            400);
  // The byte FF is not valid UTF-8, so the query is refused even though the photo itself is good.
  EXPECT_EQ(paste_upload(*app.state, query + "&name=%FF", png).status, 400);
  app.sign_out();
  // Signed out, a bad gallery id gives 401 but a name that cannot be decoded gives 400. The order
  // is therefore decoding, then the account, then the ids.
  EXPECT_EQ(paste_upload(*app.state, "galleryId=bad_id", png).status, 401);
  EXPECT_EQ(paste_upload(*app.state, "name=%FF", png).status, 400);
}

TEST(AddingPhotos, TheFileChooserAnswersAtOnceAndQueuesLater) {
  SyncApp app;
  const auto png = app.dir.path() / "p.png";
  const auto text = app.dir.path() / "t.txt";
  test::write_bytes(png, test::png_head, 100, 1);
  test::write_bytes(text, "words", 100, 2);
  // The route answers while the chooser is still open, unlike the folder route, which waits for
  // the user.
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/uploads/pick", good_target).body, "{}");
  ASSERT_EQ(app.pickers.open_count(), 1u);
  {
    // Held only while the request is looked at, and given back at the end of the block before the
    // chooser is answered.
    std::lock_guard lock(app.pickers.mutex);
    const auto& asked = app.pickers.requests.at(0);
    EXPECT_EQ(asked.kind, app::PickRequest::Kind::files);
    EXPECT_EQ(asked.parent, "main");
    ASSERT_EQ(asked.filters.size(), 1u);
    EXPECT_EQ(asked.filters[0].name, "JPEG, PNG, WebP");
  }
  (void)take_wakes(*app.state);
  ASSERT_TRUE(app.pickers.answer({png, text}));
  // The page polls: each read hands over the refusals kept since the last one, which may come
  // a read after the queued photo.
  auto refused = json::Json::array();
  // Collects the refusals across reads, because each read empties them. It ends only when both the
  // photo and a refusal have been seen, in whichever order they arrive.
  ASSERT_TRUE(test::eventually([&] {
    const auto page = json_of(call(*app.state, "GET", "/__desktop/uploads/gallery/gal-1"));
    for (const auto& one : page["rejected"]) refused.push_back(one);
    return page["items"].size() == 1 && !refused.empty();
  }));
  EXPECT_EQ(refused, (json::Json{{{"name", "t.txt"}, {"reason", "unsupported"}}}));
  EXPECT_EQ(json_of(call(*app.state, "GET", "/__desktop/uploads/gallery/gal-1"))["rejected"], json::Json::array());
  // Polled as well, since the wake-up may come a moment after the row can be seen.
  ASSERT_TRUE(test::eventually([&] { return app.state->uploads.wakes[0].wait_for(0ms); }));
}

TEST(AddingPhotos, AChosenFolderIsCommittedOnceWithItsTicket) {
  SyncApp app;
  // The blanks around the name are deliberate: the answer has to show the folder as "Wedding".
  const auto folder = app.dir.path() / " Wedding ";
  std::filesystem::create_directories(folder / "sub");
  test::write_bytes(folder / "a.jpg", test::jpeg_head, 100, 1);
  test::write_bytes(folder / "sub" / "b.jpg", test::jpeg_head, 100, 2);
  const auto choose = [&](std::string body, std::vector<std::filesystem::path> answer) {
    // The route does not return until the chooser is answered, so it runs on its own thread and
    // the answer is given from here.
    auto asked = std::async(std::launch::async, [&, body] {
      return json_of(call(*app.state, "POST", "/__desktop/uploads/choose-folder", body));
    });
    EXPECT_TRUE(test::eventually([&] { return app.pickers.open_count() == 1; }));
    app.pickers.answer(std::move(answer));
    return asked.get();
  };
  // An empty answer is how the chooser reports a cancel. It is a normal result, not an error.
  EXPECT_EQ(choose("{}", {}), (json::Json{{"cancelled", true}}));
  const auto first = choose(R"({"recursive":true})", {folder});
  EXPECT_EQ(first["count"], 2);
  EXPECT_EQ(first["name"], "Wedding");
  EXPECT_EQ(first["pinned"], false);
  // "x" is not JSON, so the choice falls back to the top level only and counts 1 where the
  // recursive one counted 2.
  const auto second = choose("x", {folder});
  EXPECT_EQ(second["count"], 1);
  const auto commit = [&](const json::Json& ticket) {
    auto body = json::parse_strict(good_target).value();
    body["ticket"] = ticket;
    return call(*app.state, "POST", "/__desktop/uploads/commit", json::dump(body));
  };
  // The second choice has replaced the first, so the older ticket no longer names anything.
  EXPECT_EQ(commit(first["ticket"]).status, 404);
  EXPECT_EQ(commit(second["ticket"]).body, R"({"added":1,"rejected":0})");
  // A ticket is used up by its commit, so a repeated request cannot add the folder again.
  EXPECT_EQ(commit(second["ticket"]).status, 404);
  // A number where a text is expected is handled as an unknown ticket.
  EXPECT_EQ(commit(7).status, 404);
}

TEST(UploadItems, ThumbnailPreviewRetryAndRemoval) {
  SyncApp app;
  const auto item = queue_photo(app, gallery_of(app), "a.jpg");
  const auto path = "/__desktop/uploads/item/" + std::to_string(item.id);
  // A photo without a stored thumbnail is a plain 404, and the queue works on without one.
  EXPECT_EQ(call(*app.state, "GET", path + "/thumb").status, 404);
  std::filesystem::create_directories(uploads::thumb_path(app.state->data_dir, item.id).parent_path());
  { std::ofstream(uploads::thumb_path(app.state->data_dir, item.id)) << "thumb bytes"; }
  const auto thumb = call(*app.state, "GET", path + "/thumb");
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.type, "image/jpeg");
  EXPECT_EQ(thumb.body, "thumb bytes");
  // The zeros in front do not change the number, so this is the same row.
  const auto preview = call(*app.state, "GET", "/__desktop/uploads/item/000" + std::to_string(item.id) + "/preview");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.type, "image/jpeg");
  // The preview here is the whole file, as long as queue_photo wrote it.
  EXPECT_EQ(preview.body.size(), 2048u);
  // A queued photo replaced by a named pipe is no photo to show, and showing it never waits for a writer.
  const auto file = uploads::file_of(app.state->store, gallery_of(app).studio_id, item.id);
  ASSERT_TRUE(file);
  std::filesystem::remove(*file);
  ASSERT_EQ(::mkfifo(file->c_str(), 0644), 0);
  EXPECT_EQ(call(*app.state, "GET", path + "/preview").status, 404);
  EXPECT_EQ(call(*app.state, "POST", path + "/retry").status, 404);  // queued, not failed
  EXPECT_EQ(call(*app.state, "DELETE", path).body, "{}");
  // The second removal finds no row and gives 409, where a retry of a row it cannot use gives 404.
  EXPECT_EQ(call(*app.state, "DELETE", path).status, 409);
  // The thumbnail file was made by hand above, but once its row is removed the route no longer
  // shows it.
  EXPECT_EQ(call(*app.state, "GET", path + "/thumb").status, 404);

  const auto failed = failed_photo(app, "b.jpg");
  const auto failed_path = "/__desktop/uploads/item/" + std::to_string(failed);
  // The extra step is ignored, so this retries the photo. It is then queued and no longer failed,
  // which is why the next retry gives 404.
  EXPECT_EQ(call(*app.state, "POST", failed_path + "/retry/again").status, 200);
  EXPECT_EQ(call(*app.state, "POST", failed_path + "/retry").status, 404);
  // Another studio's item is not this studio's to touch.
  const auto foreign = queue_photo(app, {.studio_id = "other", .library_id = "l", .album_id = "a", .gallery_id = "g"},
                                   "c.jpg");
  EXPECT_EQ(call(*app.state, "GET", "/__desktop/uploads/item/" + std::to_string(foreign.id) + "/preview").status, 404);
  EXPECT_EQ(call(*app.state, "DELETE", "/__desktop/uploads/item/" + std::to_string(foreign.id)).status, 409);
}

// ---------------------------------------------------------------------------
// Lightroom approval

TEST(LightroomApproval, ChecksComeBeforeAnythingIsSent) {
  const std::string challenge(64, 'd');
  // An account with one studio, t-1. The row that asks for t-2 fails on this list.
  const account::Account account{"a@b.c", "A", "dev", "2099", {{"t-1", "One", "owner", std::nullopt}}};
  const lightroom::ConnectRequest pending{challenge, "1.0.0"};
  const auto body = [&](std::string c, std::string tenant, std::string label, std::string key) {
    return json::Json{{"challenge", c}, {"tenantId", tenant}, {"label", label}, {"operationKey", key}};
  };
  struct Case {
    const char* name;
    std::optional<lightroom::ConnectRequest> pending;
    json::Json body;
    int status;
  };
  // The form of the body comes first (400), then the open request and its challenge (409), and
  // last the studio (403). The number 1 as tenantId counts as a malformed body; it is not turned
  // into text.
  const Case cases[] = {
      {"empty label", pending, body(challenge, "t-1", "  ", "k"), 400},
      {"missing key", pending, json::Json{{"challenge", challenge}, {"tenantId", "t-1"}, {"label", "L"}}, 400},
      {"not a text", pending, json::Json{{"challenge", challenge}, {"tenantId", 1}, {"label", "L"}, {"operationKey", "k"}}, 400},
      {"not JSON", pending, json::Json(nullptr), 400},
      {"no request", std::nullopt, body(challenge, "t-1", "L", "k"), 409},
      {"another challenge", pending, body(std::string(64, 'e'), "t-1", "L", "k"), 409},
      {"another studio", pending, body(challenge, "t-2", "L", "k"), 403},
  };
  for (const auto& c : cases) {
    // The check gets the request, the account and the body as arguments, so it runs without an app
    // or a service. Its result is either a status to answer with or the approval to send.
    const auto checked = lightroom_approval(c.pending, account, c.body);
    ASSERT_TRUE(std::holds_alternative<int>(checked)) << c.name;
    EXPECT_EQ(std::get<int>(checked), c.status) << c.name;
  }
  // Blanks around the challenge, the studio and the label are trimmed before they are compared and
  // sent, but the blank inside the label stays.
  const auto approved = lightroom_approval(pending, account, body(" " + challenge + "\n", " t-1 ", " Lightroom Classic ", "k"));
  ASSERT_TRUE(std::holds_alternative<Approval>(approved));
  EXPECT_EQ(std::get<Approval>(approved).studio_id, "t-1");
  // The studio is missing from the text that goes out; it is kept beside it in studio_id.
  EXPECT_EQ(std::get<Approval>(approved).body,
            R"({"challenge":")" + challenge + R"(","label":"Lightroom Classic","operationKey":"k"})");
}

TEST(LightroomApproval, RelaysTheServicesAnswer) {
  SyncApp app;
  app.mint_for_any_studio();
  const std::string challenge(64, 'a');
  app.state->connect.ask({challenge, "1.0.0"}, app.clock.monotonic());
  const std::string approval = R"({"challenge":")" + challenge + R"(","tenantId":")" + app.studio_id +
                               R"(","label":"Lightroom Classic","operationKey":"op-1"})";
  const auto answer = call(*app.state, "POST", "/__desktop/lightroom/approve", approval);
  // The status of the service is passed on as it is, so the page sees 201 and not a plain 200.
  EXPECT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(json_of(answer)["data"]["label"], "Lightroom Classic");
  const auto sent = app.sent("/v1/studio/plugin-authorizations");
  ASSERT_EQ(sent.size(), 1u);
  // The body reached the service without the tenantId that the page had sent.
  EXPECT_EQ(json::parse_strict(sent[0].body).value(),
            (json::Json{{"challenge", challenge}, {"label", "Lightroom Classic"}, {"operationKey", "op-1"}}));
  // The request stays until the page is done with it; it expires after 120 s.
  EXPECT_FALSE(json_of(call(*app.state, "GET", "/__desktop/state"))["lightroomRequest"].is_null());
  // The request was approved once already, but after 121 seconds the same approval finds no open
  // request and gets 409.
  app.clock.advance(121s);
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/lightroom/approve", approval).status, 409);
  const auto forbidden = call(*app.state, "POST", "/__desktop/lightroom/approve",
                              R"({"challenge":"x","tenantId":"t","label":"l","operationKey":"k"})");
  // The studio t is not one of this account, yet the answer is 409 and not 403, because the
  // missing request is noticed first.
  EXPECT_EQ(forbidden.status, 409);
  app.sign_out();
  // An empty body would be malformed, so 401 here shows that the account is checked before the
  // body. Unlike the "{}" of other routes, this answer carries an error code.
  const auto unauthenticated = call(*app.state, "POST", "/__desktop/lightroom/approve", "");
  EXPECT_EQ(unauthenticated.status, 401);
  EXPECT_EQ(json_of(unauthenticated)["error"]["code"], "UNAUTHENTICATED");
}

// ---------------------------------------------------------------------------
// Body caps

TEST(BodyCaps, ByMethodAndPath) {
  using Beyond = app::BodyCap::Beyond;
  struct Case {
    const char* method;
    const char* path;
    std::size_t limit;
    Beyond beyond;
  };
  // The paste limit is 50 MiB plus one byte. A longer body is cut there, and the extra byte still
  // lets the handler see that the photo is too large. It holds for POST only; PUT to the same path
  // gets the general 16 MiB.
  const Case cases[] = {
      {"POST", "/__desktop/uploads/bytes", 52'428'801, Beyond::cut},
      {"PUT", "/__desktop/uploads/bytes", 16u << 20, Beyond::bad_request},
      {"POST", "/__desktop/journal", 16u << 20, Beyond::bad_request},
      {"POST", "/v1/studio/libraries", 64u << 20, Beyond::too_large},
      {"PUT", "/index.html", 16u << 20, Beyond::bad_request},
  };
  for (const auto& c : cases) {
    const auto cap = app::body_cap(c.method, c.path);
    EXPECT_EQ(cap.limit, c.limit) << c.method << " " << c.path;
    EXPECT_EQ(cap.beyond, c.beyond) << c.method << " " << c.path;
  }
  // A body that is only cut has no refusal of its own: the handler gets the shortened bytes and
  // decides.
  EXPECT_EQ(app::beyond_cap({1, Beyond::cut}), std::nullopt);
  EXPECT_EQ(app::beyond_cap({1, Beyond::too_large})->status, 413);
  EXPECT_EQ(app::beyond_cap({1, Beyond::bad_request})->body, "{}");
}

TEST(BodyCaps, APasteOf60MiBThroughTheBridgeIsOneTooLargeRefusal) {
  SyncApp app;
  // Sends the request through the bridge, because the limits are applied there and a direct call
  // of the route would skip them.
  const auto bridge = [&](std::string method, std::string target, std::string body) {
    return test::bridge_answer(*app.state, "http://bridge",
                               test::BridgeRequest{.method = std::move(method),
                                                   .target = std::move(target),
                                                   .headers = {{std::string(app::body_marker_header), "1"}},
                                                   .body = std::move(body)});
  };
  // 60 MiB is above the paste limit but below the 64 MiB of the API paths, so the result shows
  // which limit was used.
  const std::string big(60u << 20, '\xFF');
  const auto pasted =
      bridge("POST", "/__desktop/uploads/bytes?libraryId=lib-1&albumId=alb-1&galleryId=gal-1&name=big.jpg", big);
  // Neither 400 nor 413: the cut body reached the paste handler, which refused it and listed it
  // once under its name.
  EXPECT_EQ(pasted.status, 422);
  EXPECT_EQ(json_of(call(*app.state, "GET", "/__desktop/uploads/gallery/gal-1"))["rejected"],
            (json::Json{{{"name", "big.jpg"}, {"reason", "too-large"}}}));
  // One byte over the limit is enough to be refused, here and in the next line.
  EXPECT_EQ(bridge("POST", "/__desktop/journal", std::string((16u << 20) + 1, ' ')).status, 400);
  EXPECT_EQ(bridge("POST", "/v1/studio/libraries", std::string((64u << 20) + 1, ' ')).status, 413);
  // The oversized write was stopped in the program, so the service saw no part of it.
  EXPECT_TRUE(app.sent("/v1/studio/libraries").empty());
}


// ---------------------------------------------------------------------------
// Pinned folders

json::Json choose(SyncApp& app, const std::filesystem::path& folder, bool recursive = false) {
  {
    std::lock_guard lock(app.pickers.mutex);
    // The answer is laid ready before the route asks for it, so the call returns at once and needs
    // no second thread.
    app.pickers.answers.push_back({folder});
  }
  return json_of(call(*app.state, "POST", "/__desktop/uploads/choose-folder", recursive ? R"({"recursive":true})" : "{}"));
}

std::string chosen_ticket(SyncApp& app, const std::filesystem::path& folder, bool recursive = false) {
  // Gives an empty ticket when the answer has none, as after a cancel.
  return choose(app, folder, recursive).value("ticket", "");
}

// Sends the ticket as it is, so tests can also pass one that is used up or made up.
Answer pin(SyncApp& app, const std::string& ticket, std::string_view gallery = "gal-1") {
  const json::Json body{{"libraryId", "lib-1"}, {"albumId", "alb-1"}, {"galleryId", gallery}, {"ticket", ticket}};
  return call(*app.state, "POST", "/__desktop/folders/pin", json::dump(body));
}

TEST(PinnedFolders, PinningTakesTheChosenFolderOnce) {
  SyncApp app;
  const auto folder = app.dir.path() / "Pinned";
  std::filesystem::create_directories(folder);
  (void)take_wakes(*app.state);
  const auto ticket = chosen_ticket(app, folder, true);
  const auto pinned = pin(app, ticket);
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  const auto id = json_of(pinned)["id"].get<std::int64_t>();
  // A new folder has to wake the folder loop. This also empties the wake-up, so the later check
  // sees only what the refused pins did.
  EXPECT_TRUE(take_wakes(*app.state).folders);
  EXPECT_EQ(pin(app, ticket).status, 404);

  // Choosing it again shows it taken; pinning it again is refused and uses the ticket up.
  const auto chosen_again = choose(app, std::filesystem::path(folder.string() + "/"));
  // The folder was given with a slash at the end this time and is still recognised, so the two
  // spellings count as one folder.
  EXPECT_EQ(chosen_again["pinned"], true);
  const std::string again = chosen_again.value("ticket", "");
  EXPECT_EQ(pin(app, again).status, 409);
  EXPECT_EQ(pin(app, again).status, 404);
  // Neither the refusal nor the used ticket wakes the folder loop, since nothing changed for it.
  EXPECT_FALSE(take_wakes(*app.state).folders);

  const auto list = json_of(call(*app.state, "GET", "/__desktop/folders"));
  ASSERT_EQ(list["folders"].size(), 1u);
  EXPECT_EQ(list["folders"][0]["id"], id);
  EXPECT_EQ(list["folders"][0]["recursive"], true);
  // The gallery id is checked before the ticket: "x" is unknown and would have given 404.
  EXPECT_EQ(pin(app, "x", "bad_id").status, 400);
  app.sign_out();
  EXPECT_EQ(call(*app.state, "GET", "/__desktop/folders").body, "{}");
  EXPECT_EQ(call(*app.state, "GET", "/__desktop/folders").status, 401);
  EXPECT_EQ(pin(app, "x").status, 401);
}

TEST(PinnedFolders, AFolderPinnedToALocalGalleryIsAdopted) {
  SyncApp app;
  const std::string galleries = "/v1/studio/libraries/lib-1/albums/alb-1/galleries";
  ASSERT_EQ(call(*app.state, "POST", "/__desktop/journal", entry("POST", galleries, "k", R"({"entityId":"g-new"})")).status,
            200);
  const auto folder = app.dir.path() / "New";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(pin(app, chosen_ticket(app, folder), "g-new").status, 200);
  // The folder was pinned while its gallery existed only on this computer, and the row records
  // that as adopted.
  EXPECT_EQ(test::column_texts(app.state->store, "SELECT adopted FROM sync_folders"), std::vector<std::string>{"1"});
  // Deleting the gallery before it was ever sent unpins its folder.
  ASSERT_EQ(call(*app.state, "POST", "/__desktop/journal", entry("DELETE", galleries + "/g-new", "k-2")).status, 200);
  EXPECT_TRUE(test::column_texts(app.state->store, "SELECT id FROM sync_folders").empty());
}

TEST(PinnedFolders, ActionsOnOneFolder) {
  SyncApp app;
  const auto folder = app.dir.path() / "F";
  std::filesystem::create_directories(folder);
  const auto id = std::to_string(json_of(pin(app, chosen_ticket(app, folder)))["id"].get<std::int64_t>());
  const auto paused = [&] { return test::column_texts(app.state->store, "SELECT paused FROM sync_folders"); };
  struct Case {
    const char* method;
    std::string rest;
    std::string body;
    int status;
    std::optional<std::string> paused_after;
  };
  // The folder 999 does not exist. Scanning or pausing it gives 404, but keep gives 200 even so.
  // As with the uploads, a pause body that is not JSON pauses.
  const Case cases[] = {
      {"POST", id + "/pause", "", 200, "1"},
      {"POST", id + "/pause", R"({"paused":false})", 200, "0"},
      {"POST", id + "/pause", "nonsense", 200, "1"},
      {"POST", id + "/scan", "", 200, std::nullopt},
      {"POST", "999/scan", "", 404, std::nullopt},
      {"POST", id + "/keep", "", 200, std::nullopt},
      {"POST", id + "/publish", "", 200, std::nullopt},
      {"POST", "999/keep", "", 200, std::nullopt},
      {"POST", "999/pause", "", 404, std::nullopt},
      {"POST", id + "/other", "", 404, std::nullopt},
      {"GET", id, "", 405, std::nullopt},
      {"PUT", id, "", 405, std::nullopt},
      {"POST", "abc/scan", "", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    (void)take_wakes(*app.state);
    const auto answer = call(*app.state, c.method, "/__desktop/folders/" + c.rest, c.body);
    SCOPED_TRACE(std::string(c.method) + " " + c.rest + " " + c.body);
    EXPECT_EQ(answer.status, c.status);
    // Only the wrong method gives an empty body; the other answers, including the refusals, are an
    // empty object.
    EXPECT_EQ(answer.body, c.status == 405 ? "" : "{}");
    // Success and the wake-up go together: a refused action must not start the folder loop.
    EXPECT_EQ(take_wakes(*app.state).folders, c.status == 200);
    if (c.paused_after) {
      EXPECT_EQ(paused(), std::vector<std::string>{*c.paused_after});
    }
  }
  // The problem is written by hand, so that the scan below has something to clear.
  test::column_texts(app.state->store, "UPDATE sync_folders SET problem = 'missing' RETURNING id");
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/folders/" + id + "/scan/again").status, 200);
  EXPECT_EQ(test::column_texts(app.state->store, "SELECT IFNULL(problem, 'none') FROM sync_folders"),
            std::vector<std::string>{"none"});

  app.sign_out();
  // A malformed id is 404 even when signed out, while the real id in the next line gives 401.
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/folders/abc/scan").status, 404);
  EXPECT_EQ(call(*app.state, "POST", "/__desktop/folders/" + id + "/scan").status, 401);
  app.sign_in({{app.studio_id, "Demo Studio", "owner", std::string("demo-studio")}});
  // The plus sign belongs to a valid number, so this removes the same folder. The next line finds
  // it gone.
  EXPECT_EQ(call(*app.state, "DELETE", "/__desktop/folders/+" + id).status, 200);
  EXPECT_EQ(call(*app.state, "DELETE", "/__desktop/folders/" + id).status, 404);
}

TEST(PinnedFolders, TheMediaAGalleryGotFromFolders) {
  SyncApp app;
  const auto folder = app.dir.path() / "G";
  std::filesystem::create_directories(folder);
  const auto id = json_of(pin(app, chosen_ticket(app, folder)))["id"].get<std::int64_t>();
  // One file in each of three states, all with a media id. The media list must hold all three,
  // while gone and changed hold only their own, each under the id of the folder.
  test::column_texts(app.state->store,
                     "INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, media_id) VALUES "
                     "(" + std::to_string(id) + ", 'a.jpg', 1, 1, 'sent', 'm-a'), (" + std::to_string(id) +
                         ", 'b.jpg', 1, 1, 'gone', 'm-b'), (" + std::to_string(id) +
                         ", 'c.jpg', 1, 1, 'changed', 'm-c') RETURNING rel_path");
  const auto key = std::to_string(id);
  EXPECT_EQ(call(*app.state, "GET", "/__desktop/folders/gallery/gal-1").body,
            R"({"changed":{")" + key + R"(":["m-c"]},"gone":{")" + key + R"(":["m-b"]},"media":{")" + key +
                R"(":["m-a","m-b","m-c"]}})");
  // A gallery without pinned folders is no error: the three members are there and empty.
  EXPECT_EQ(call(*app.state, "GET", "/__desktop/folders/gallery/other").body,
            R"({"changed":{},"gone":{},"media":{}})");
  EXPECT_EQ(call(*app.state, "GET", "/__desktop/folders/gallery/a.b").status, 404);
  app.sign_out();
  // Signed out this route answers 404, unlike the list of folders, which answers 401.
  EXPECT_EQ(call(*app.state, "GET", "/__desktop/folders/gallery/gal-1").status, 404);
}

// ---------------------------------------------------------------------------
// Taking items out of the queue

TEST(TakeOutOfQueue, ARecordTheServiceCreatedIsDeletedThereOnce) {
  SyncApp app;
  app.mint_for_any_studio();
  const auto target = gallery_of(app);
  const auto created = queue_photo(app, target, "a.jpg");
  const auto local = queue_photo(app, target, "b.jpg");
  // Only the first photo counts as known to the service. The second exists on this computer alone,
  // so removing it must send nothing.
  ASSERT_TRUE(uploads::mark_created(app.state->store, created.id));
  // Both paths are built before the removal, because the media ids are read from the rows that are
  // about to go.
  const auto created_path = uploads::gallery_path(target) + "/media/" + media_of_row(app, created.id);
  const auto local_path = uploads::gallery_path(target) + "/media/" + media_of_row(app, local.id);

  ASSERT_TRUE(take_out_of_queue(*app.state, app.studio_id, local.id));
  ASSERT_TRUE(take_out_of_queue(*app.state, app.studio_id, created.id));
  // The row is gone, so the second call reports false and must not send another deletion.
  EXPECT_FALSE(take_out_of_queue(*app.state, app.studio_id, created.id));
  // The photo exists but belongs to another studio, so it is left alone and the answer is false.
  EXPECT_FALSE(take_out_of_queue(*app.state, "another-studio", queue_photo(app, target, "c.jpg").id));

  // The deletion may reach the service after the call has returned, so the test waits up to ten
  // seconds for it.
  const auto deleted = app.service->wait_for_request(
      [&](const dev::Recorded& r) { return r.method == "DELETE" && r.path == created_path; }, 10s);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->header("x-quillaron-client"), "desktop");
  EXPECT_TRUE(deleted->header("authorization").value_or("").starts_with("Bearer tok-"));
  // Exactly one request, although the item was taken out twice.
  EXPECT_EQ(app.sent(created_path).size(), 1u);
  EXPECT_TRUE(app.sent(local_path).empty());
}

TEST(TakeOutOfQueue, APinnedFoldersFileIsSkipped) {
  SyncApp app;
  const auto target = gallery_of(app);
  const auto item = queue_photo(app, target, "a.jpg");
  const auto id = std::to_string(item.id);
  // The first folder in a new database gets the id 1, which the file rows below rely on.
  test::column_texts(app.state->store,
                     "INSERT INTO sync_folders (studio_id, library_id, album_id, gallery_id, path, name, created_at) "
                     "VALUES ('" + app.studio_id + "', 'lib-1', 'alb-1', 'gal-1', '/f', 'f', 'now') RETURNING id");
  // Both files point to the same upload, one still queued and one already sent, so the result
  // shows which of them the removal touches.
  test::column_texts(app.state->store,
                     "INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, upload_id) "
                     "VALUES (1, 'a.jpg', 2048, 1, 'queued', " + id + "), (1, 'b.jpg', 1, 1, 'sent', " + id +
                         ") RETURNING rel_path");
  ASSERT_TRUE(take_out_of_queue(*app.state, app.studio_id, item.id));
  // Only the queued file becomes skipped and loses its upload id, so the folder does not queue it
  // again. The sent one keeps its state and its link.
  EXPECT_EQ(test::column_texts(app.state->store,
                               "SELECT rel_path || ' ' || state || ' ' || IFNULL(upload_id, 'none') FROM folder_files "
                               "ORDER BY rel_path"),
            (std::vector<std::string>{"a.jpg skipped none", "b.jpg sent " + id}));
}

}  // namespace
}  // namespace qs::shell

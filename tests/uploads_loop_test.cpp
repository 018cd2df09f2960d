// The two-step upload, the upload workers and the thumbnail task against
// the development service, and the application's host for them.
#include "uploads_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "devservice.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "settings.h"
#include "support/eventually.h"
#include "support/store_rows.h"
#include "support/sync_app.h"
#include "support/upload_files.h"
#include "sync.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using Split = std::pair<std::int64_t, std::int64_t>;
using uploads::Outcome;
using uploads::Reason;
using uploads::Target;
using namespace std::chrono_literals;

// Stands in for the application's host so that an attempt can run without an account. A test
// steers it through its public fields: it can withhold the session, change which targets count as
// ready, and read back how often a session was requested.
class FakeHost final : public uploads::Host {
 public:
  // Numbers its tokens by call: the first call returns "tok-1", the second "tok-2", whatever the
  // studio. Since the size of forces equals the number of calls, a test can tell which call
  // produced the token a request carried. A call that fails is recorded too.
  std::expected<std::string, std::string> session(std::string_view, bool force, std::stop_token) override {
    std::lock_guard lock(mutex);
    forces.push_back(force);
    if (no_session) return std::unexpected(std::string("network"));
    return "tok-" + std::to_string(forces.size());
  }
  bool ready(const Target& target) override { return is_ready(target); }

  // Guards forces, because several workers may ask one host for a session at the same time.
  std::mutex mutex;
  std::vector<bool> forces;
  bool no_session = false;
  // Accepts every target unless a test replaces it.
  std::function<bool(const Target&)> is_ready = [](const Target&) { return true; };
};

// A catalog, the development service and the loop's edges over them.
struct Rig {
  // Declared first because the members below are initialized in order of declaration: the loop
  // takes the service's address, the catalog, the clock and the runtime, and the target is built
  // from the service.
  std::unique_ptr<dev::DevService> service = test::SyncApp::start_service();
  test::Catalog catalog;
  platform::ManualClock clock{1'700'000'000'000};
  uploads::UploadRuntime runtime;
  // Atomic because the worker threads raise these counters while the test's thread polls them.
  std::atomic<int> delivered{0};
  std::atomic<int> trays{0};
  // The two callbacks just count, so a test can wait for deliveries and compare the number of tray
  // refreshes. They capture this, so a Rig has to stay where it was built.
  uploads::Loop loop{catalog.store,
                     catalog.data_dir,
                     http::Client("QuillaronStudioDesktop/test"),
                     service->base_url(),
                     clock,
                     runtime,
                     [this] { ++delivered; },
                     [this] { ++trays; },
                     {}};
  Target target = test::demo_target(*service);
  FakeHost host;

  ~Rig() { service->stop(); }

  // Writes a file with a JPEG head and queues it through the real enqueue path, returning the new
  // row's id. If the item is not added, the std::get throws after the expectation is recorded,
  // which ends the test there. A test that reuses a name overwrites the earlier file.
  std::int64_t queue(const std::string& name, std::uint32_t seed = 0, std::int64_t size = 4000) {
    const fs::path path = catalog.files / name;
    test::write_bytes(path, test::jpeg_head, size, seed);
    auto queued = uploads::enqueue_each(catalog.store, target, {path});
    EXPECT_TRUE(queued && std::holds_alternative<uploads::Added>(queued->front()));
    return std::get<uploads::Added>(queued->front()).id;
  }
  // Claims with a check that accepts every target, so readiness plays no part here. When nothing
  // can be claimed, the failure is recorded and an empty job returned, which lets the caller run
  // on instead of reading an empty result.
  uploads::Job claim() {
    auto job = uploads::claim(catalog.store, clock, [](const Target&) { return true; });
    EXPECT_TRUE(job);
    return job.value_or(uploads::Job{});
  }
  // Reads one column as text, so numbers are compared as strings such as "1". A row that has been
  // deleted gives "(no row)", which keeps it apart from an empty value.
  std::string column(std::int64_t id, const std::string& name) {
    auto values = test::column_texts(catalog.store,
                                     "SELECT " + name + " FROM upload_queue WHERE id = " + std::to_string(id));
    return values.empty() ? "(no row)" : values.front();
  }
  // Matches the path exactly. A request for a photo's content therefore does not show up among
  // those for the gallery's media path, although it begins with it.
  std::vector<dev::Recorded> requests(const std::string& method, const std::string& path) const {
    std::vector<dev::Recorded> out;
    for (auto& r : service->requests()) {
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
  }
  std::string media_path() const { return uploads::gallery_path(target) + "/media"; }
};

TEST(UploadAttempt, TheAnswersDecideTheOutcome) {
  using dev::Reply;
  // One scripted exchange and what must follow from it: the outcome, whether the row records the
  // remote media as created, and how many times the bytes were sent.
  struct Case {
    std::string name;
    std::optional<Reply> post;  // none: the service's own answer
    std::optional<Reply> put;
    Outcome outcome;
    bool created;
    std::size_t puts;
  };
  // An answer to the record step that already says "ready", which must end the attempt without a
  // PUT.
  const auto ready = Reply::data({{"status", "ready"}}, 201);
  const auto padded = [](Reply reply) {
    reply.padding = sync::json_body_limit + 1;
    return reply;
  };
  // The same status can mean different things in the two steps: a 403 to the record refuses the
  // item, while a 403 to the bytes is retried. Success is narrow as well: 202 for the record and
  // 204 for the bytes both lead to a retry. A record answer of 200 that is not JSON still counts
  // as created, so the bytes follow.
  const std::vector<Case> cases = {
      {"already has the bytes", ready, {}, Outcome::done(), true, 0},
      {"record answer not JSON", Reply::text(200, "ok"), Reply::text(200, ""), Outcome::done(), true, 1},
      {"both steps", {}, {}, Outcome::done(), true, 1},
      {"record 202", Reply::text(202, ""), {}, Outcome::retry(), false, 0},
      {"bytes 204", {}, Reply::text(204, ""), Outcome::retry(), true, 1},
      {"storage limit", Reply::error(403, "STORAGE_LIMIT", "full"), {}, Outcome::refused(Reason::storage), false, 0},
      {"record forbidden", Reply::error(403, "FORBIDDEN", "no"), {}, Outcome::refused(Reason::refused), false, 0},
      {"record 403 without body", Reply::text(403, ""), {}, Outcome::refused(Reason::refused), false, 0},
      {"bytes 403", {}, Reply::error(403, "FORBIDDEN", "no"), Outcome::retry(), true, 1},
      {"record 404", Reply::error(404, "NOT_FOUND", "gone"), {}, Outcome::refused(Reason::gone), false, 0},
      {"bytes 404", {}, Reply::error(404, "NOT_FOUND", "gone"), Outcome::refused(Reason::gone), true, 1},
      {"record 400", Reply::error(400, "VALIDATION", "x"), {}, Outcome::refused(Reason::refused), false, 0},
      {"record 409", Reply::error(409, "CONFLICT", "x"), {}, Outcome::refused(Reason::refused), false, 0},
      {"record 422", Reply::error(422, "X", "x"), {}, Outcome::refused(Reason::refused), false, 0},
      {"bytes 422", {}, Reply::error(422, "X", "x"), Outcome::refused(Reason::refused), true, 1},
      {"record 500", Reply::error(500, "X", "x"), {}, Outcome::retry(), false, 0},
      {"bytes 413", {}, Reply::text(413, ""), Outcome::retry(), true, 1},
      // Longer than any answer of the service: stopped as it arrives, a server failure.
      {"record answer too long", padded(ready), {}, Outcome::retry(), false, 0},
      {"bytes answer too long", {}, padded(Reply::text(200, "")), Outcome::retry(), true, 1},
  };
  Rig rig;
  std::uint32_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++seed;
    const auto id = rig.queue("p" + std::to_string(seed) + ".jpg", seed);
    const auto job = rig.claim();
    // Drops what the previous case left, so that an unused scripted answer cannot reach this one
    // and the counts below cover a single attempt.
    rig.service->clear_scripts();
    rig.service->clear_requests();
    if (c.post) rig.service->script("POST", rig.media_path(), *c.post);
    // The media id is part of the claimed job, before any request is made, which is why the PUT's
    // path can be scripted ahead of the attempt.
    const std::string content = rig.media_path() + "/" + job.media_id + "/content";
    if (c.put) rig.service->script("PUT", content, *c.put);

    const Outcome outcome = uploads::attempt(rig.loop, rig.host, job);
    EXPECT_EQ(outcome, c.outcome) << word(outcome.reason);
    // Where the bytes fail after the record was accepted, as in "bytes 404", the column must still
    // be 1: it follows the first step, not the outcome.
    EXPECT_EQ(rig.column(id, "created_remote"), c.created ? "1" : "0");
    EXPECT_EQ(rig.requests("PUT", content).size(), c.puts);
    const auto posts = rig.requests("POST", rig.media_path());
    ASSERT_EQ(posts.size(), 1u);
    const auto body = json::parse_strict(posts[0].body);
    ASSERT_TRUE(body);
    // Compared as text, so an additional, missing or differently formatted field fails too. 4000
    // is the default size in queue(), and the hash is read from the row after the attempt.
    EXPECT_EQ(posts[0].body,
              json::dump(json::Json{{"contentType", "image/jpeg"},
                                    {"fileName", job.file_name},
                                    {"operationKey", job.operation_key},
                                    {"sha256", rig.column(id, "sha256")},
                                    {"sizeBytes", 4000}}));
    // The host's call count runs on through all cases, so this holds only if the POST carried the
    // token from the latest session call and no further call followed it.
    EXPECT_EQ(posts[0].header("authorization"), "Bearer tok-" + std::to_string(rig.host.forces.size()));
    EXPECT_EQ(posts[0].header("x-quillaron-client"), "desktop");
  }
}

// The queued row describes a 4000-byte JPEG. The attempt has to look at the file again, send the
// 6000 bytes of the PNG and correct size, type and hash in the row; otherwise the record and the
// bytes would disagree.
TEST(UploadAttempt, TheBytesSentAreTheFileAsItIsNow) {
  Rig rig;
  const auto id = rig.queue("changing.jpg");
  const auto job = rig.claim();
  // Replaced by a PNG of another size after it was queued.
  test::write_bytes(rig.catalog.files / "changing.jpg", test::png_head, 6000, 9);
  const std::string bytes = [&] {
    std::ifstream in(rig.catalog.files / "changing.jpg", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(uploads::attempt(rig.loop, rig.host, job), Outcome::done());
  EXPECT_EQ(rig.column(id, "size_bytes") + " " + rig.column(id, "content_type"), "6000 image/png");
  EXPECT_EQ(rig.column(id, "sha256"), platform::sha256_hex(bytes));
  const auto puts = rig.requests("PUT", rig.media_path() + "/" + job.media_id + "/content");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body_sha256, platform::sha256_hex(bytes));
  EXPECT_EQ(puts[0].body_size, 6000u);
  EXPECT_TRUE(puts[0].body.empty()) << "photo bytes are not kept by the service's record";
  EXPECT_EQ(puts[0].header("content-type"), "image/png");
  // Also checks the service's side: the media exists under the id chosen by the desktop, carries
  // the job's operation key and has become ready.
  rig.service->with_model([&](dev::Model& m) {
    const auto found = std::find_if(m.media.begin(), m.media.end(),
                                    [&](const nlohmann::json& x) { return x["id"] == job.media_id; });
    ASSERT_NE(found, m.media.end());
    EXPECT_EQ((*found)["status"], "ready");
    EXPECT_EQ((*found)["operationKey"], job.operation_key);
  });
}

// Each file is a valid JPEG when queued and is changed after the claim, so the refusal has to come
// from the attempt's own look at the file and not from enqueueing.
TEST(UploadAttempt, AFileThatCannotGoIsRefusedWithoutARequest) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    Outcome outcome;
  };
  // An empty file shares the reason too_large with one above the limit, and a folder in the file's
  // place counts as missing, just like a deleted file.
  const std::vector<Case> cases = {
      {"empty", [](const fs::path& p) { test::write_bytes(p, "", 0); }, Outcome::refused(Reason::too_large)},
      {"one byte over", [](const fs::path& p) { test::write_bytes(p, test::jpeg_head, uploads::size_limit + 1); },
       Outcome::refused(Reason::too_large)},
      {"a GIF", [](const fs::path& p) { test::write_bytes(p, test::gif_head, 900); }, Outcome::refused(Reason::unsupported)},
      {"gone", [](const fs::path& p) { fs::remove(p); }, Outcome::refused(Reason::missing)},
      {"a folder now", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }, Outcome::refused(Reason::missing)},
  };
  Rig rig;
  std::uint32_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(++seed) + ".jpg";
    rig.queue(name, seed);
    const auto job = rig.claim();
    c.change(rig.catalog.files / name);
    rig.service->clear_requests();
    EXPECT_EQ(uploads::attempt(rig.loop, rig.host, job), c.outcome);
    // Not even the record step may be sent, or the gallery would gain a media whose bytes never
    // arrive.
    EXPECT_TRUE(rig.service->requests().empty());
  }
  // Exactly the limit goes.
  rig.queue("limit.jpg", 99, uploads::size_limit);
  // The limit itself is allowed: size_limit + 1 bytes are refused above, size_limit bytes are sent
  // here.
  EXPECT_EQ(uploads::attempt(rig.loop, rig.host, rig.claim()), Outcome::done());
}

TEST(UploadAttempt, ANameThatIsNotUtf8NeverBecomesAnItemThatCannotGo) {
  Rig rig;
  // The byte FF occurs nowhere in valid UTF-8, so this name cannot be stored as text without
  // changing it.
  const fs::path path = rig.catalog.files / "bad\xFF.jpg";
  test::write_bytes(path, test::jpeg_head, 4000, 1);
  auto queued = uploads::enqueue_each(rig.catalog.store, rig.target, {path});
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_TRUE(std::holds_alternative<uploads::Rejected>(queued->front()));
  EXPECT_EQ(std::get<uploads::Rejected>(queued->front()).reason, Reason::unsupported);
  EXPECT_EQ(uploads::counts(rig.catalog.store)->waiting, 0);

  // An item queued before names were checked holds the name with a
  // replacement character, under which nothing is found: it fails as
  // missing without a request, and gets no thumbnail.
  const std::string stored = (rig.catalog.files / "bad\xEF\xBF\xBD.jpg").string();
  // Inserted directly because enqueue_each would reject such a name. As the rejected file left
  // nothing waiting, row 40 is the one claimed below.
  auto inserted = rig.catalog.store.with([&](sqlite::Connection& c) {
    return c.exec("INSERT INTO upload_queue (id, studio_id, library_id, album_id, gallery_id, path, operation_key, "
                  "media_id, file_name, content_type, size_bytes, created_at) VALUES (40, '" + rig.target.studio_id +
                  "', '" + rig.target.library_id + "', '" + rig.target.album_id + "', '" + rig.target.gallery_id +
                  "', '" + stored + "', 'desktop-upload-40', 'm40', 'bad.jpg', 'image/jpeg', 4000, 'x')");
  });
  ASSERT_TRUE(inserted) << inserted.error();
  rig.service->clear_requests();
  EXPECT_EQ(uploads::attempt(rig.loop, rig.host, rig.claim()), Outcome::refused(Reason::missing));
  EXPECT_TRUE(rig.service->requests().empty());
  EXPECT_TRUE(uploads::thumbnail_pass(rig.catalog.store, rig.catalog.data_dir));
  // 2 marks an item the pass has dealt with without making a thumbnail; 1 is the mark for one that
  // was made. The pass itself still succeeds.
  EXPECT_EQ(rig.column(40, "thumb"), "2");
}

// Shows the order inside an attempt: the session comes before the file. Read the other way round,
// the deleted file would turn a passing network problem into a final refusal.
TEST(UploadAttempt, NoSessionIsATransientFailure) {
  Rig rig;
  rig.queue("a.jpg");
  const auto job = rig.claim();
  fs::remove(rig.catalog.files / "a.jpg");  // would be "missing" if it were read
  rig.host.no_session = true;
  EXPECT_EQ(uploads::attempt(rig.loop, rig.host, job), Outcome::retry());
  EXPECT_TRUE(rig.service->requests().empty());
}

TEST(UploadAttempt, NoAnswerIsATransientFailure) {
  Rig rig;
  const auto id = rig.queue("a.jpg");
  const auto job = rig.claim();
  // Repeats without end, so a second try on a new connection would be dropped as well.
  rig.service->script("POST", rig.media_path(), dev::Reply::dropped(), dev::Repeat::always);
  EXPECT_EQ(uploads::attempt(rig.loop, rig.host, job), Outcome::retry());
  EXPECT_EQ(rig.column(id, "created_remote"), "0");
  rig.service->clear_scripts();
  rig.service->script_prefix("PUT", rig.media_path() + "/", dev::Reply::dropped(), dev::Repeat::always);
  // The same job can be attempted again because attempt() leaves settling the row to its caller.
  // This time the record succeeds and is noted in the row although the bytes get no answer.
  EXPECT_EQ(uploads::attempt(rig.loop, rig.host, job), Outcome::retry());
  EXPECT_EQ(rig.column(id, "created_remote"), "1");
}

TEST(UploadWorkers, ThreeWorkersSendEveryItemOnce) {
  Rig rig;
  std::vector<fs::path> paths;
  for (int i = 0; i < 100; ++i) {
    paths.push_back(rig.catalog.files / ("p" + std::to_string(i) + ".jpg"));
    test::write_bytes(paths.back(), test::jpeg_head, 3000 + i, i);
  }
  ASSERT_TRUE(uploads::enqueue_each(rig.catalog.store, rig.target, paths));
  {
    // The inner scope matters: leaving it asks the workers to stop and joins them, so the requests
    // and rows below are read when nothing changes them any more.
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i <= 3; ++i) {
      // The index is captured by value because the loop variable changes while the threads run.
      // Workers use wakes 1 to 3; wake 0 belongs to the thumbnail task.
      workers.emplace_back([&, i](std::stop_token stop) {
        uploads::work_forever(rig.loop, rig.host, rig.loop.runtime.wakes[i], stop);
      });
    }
    ASSERT_TRUE(test::eventually([&] { return rig.delivered.load() == 100; }, 60s));
  }
  std::map<std::string, int> posts;
  std::map<std::string, int> puts;
  // Counting by operation key for the POSTs and by path for the PUTs reveals an item sent twice,
  // which the totals alone could hide if another was left out.
  for (const auto& r : rig.service->requests()) {
    if (r.method == "POST") ++posts[json::parse_strict(r.body)->value("operationKey", "")];
    if (r.method == "PUT") ++puts[r.path];
  }
  EXPECT_EQ(posts.size(), 100u);
  EXPECT_EQ(puts.size(), 100u);
  for (const auto& [key, n] : posts) EXPECT_EQ(n, 1) << key;
  for (const auto& [path, n] : puts) EXPECT_EQ(n, 1) << path;
  EXPECT_EQ(test::column_texts(rig.catalog.store, "SELECT DISTINCT state FROM upload_queue"),
            std::vector<std::string>{"done"});
  EXPECT_EQ(rig.trays.load(), 100);
}

TEST(UploadWorkers, TheThumbnailTaskWorksThroughTheQueueOldestFirst) {
  Rig rig;
  // With so long a rest, a task that paused after each item would miss the deadline below.
  rig.loop.timings.idle = std::chrono::hours(1);
  // The ids are inserted out of order, so the expected order 4, 7, 9 has to come from the ids and
  // not from the order of insertion.
  for (const std::int64_t id : {9, 4, 7}) {
    const fs::path path = rig.catalog.files / (std::to_string(id) + ".png");
    test::write_image(path, 40, 30, 3, {10, 200, 30});
    auto done = rig.catalog.store.with([&](sqlite::Connection& c) {
      return c.exec("INSERT INTO upload_queue (id, studio_id, gallery_id, path, operation_key, size_bytes, "
                    "created_at) VALUES (" + std::to_string(id) + ", 's', 'g', '" + path.string() + "', 'k" +
                    std::to_string(id) + "', 1, 'x')");
    });
    ASSERT_TRUE(done);
  }
  std::mutex mutex;
  std::vector<std::vector<std::string>> seen;
  // Takes a snapshot of the finished ids at each tray refresh, which makes the order visible: {4},
  // then {4, 7}, then {4, 7, 9}. It has to be set before the task starts, since the task's thread
  // calls it.
  rig.loop.refresh_tray = [&] {
    auto marked = test::column_texts(rig.catalog.store, "SELECT id FROM upload_queue WHERE thumb = 1 ORDER BY id");
    std::lock_guard lock(mutex);
    seen.push_back(std::move(marked));
  };
  // Declared after mutex and seen, so it is stopped and joined before they are destroyed. The lock
  // taken further down is released earlier still, so the join cannot wait on a callback that is
  // blocked on it.
  std::jthread task([&](std::stop_token stop) { uploads::thumbnails_forever(rig.loop, rig.loop.runtime.wakes[0], stop); });
  // With an hour's rest, all three within the deadline means no rest between them.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"4"}, {"4", "7"}, {"4", "7", "9"}}));
  for (const int id : {4, 7, 9}) EXPECT_TRUE(fs::exists(uploads::thumb_path(rig.catalog.data_dir, id)));
}

// ---------------------------------------------------------------------------
// The application's host

struct HostTest : ::testing::Test {
  test::SyncApp app;
  Target target = test::demo_target(*app.service);
  uploads::UploadHost host{*app.state};

  // A failed assertion here leaves just this helper; the calling test is marked as failed but
  // continues.
  void sql(const std::string& statement) {
    auto done = app.state->store.with([&](sqlite::Connection& c) { return c.exec(statement); });
    ASSERT_TRUE(done) << done.error();
  }
  std::int64_t queue(const Target& to, const std::string& name) {
    const fs::path path = app.dir / name;
    test::write_bytes(path, test::jpeg_head, 2000);
    auto queued = uploads::enqueue_each(app.state->store, to, {path});
    EXPECT_TRUE(queued && std::holds_alternative<uploads::Added>(queued->front()));
    return std::get<uploads::Added>(queued->front()).id;
  }
  std::string state_of(std::int64_t id) {
    auto values = test::column_texts(app.state->store, "SELECT state FROM upload_queue WHERE id = " + std::to_string(id));
    return values.empty() ? "(no row)" : values.front();
  }
};

TEST_F(HostTest, NothingIsClaimedForAGalleryThatIsNotReady) {
  struct Case {
    std::string name;
    std::function<void()> hold;
    std::function<void()> release;
  };
  const std::string gallery = uploads::gallery_path(target);
  // Each hold makes the gallery unready for one reason and its release undoes exactly that, so the
  // cases can share one application.
  const std::vector<Case> cases = {
      {"paused",
       [&] { (void)settings::update(app.state->store, [](settings::Settings& s) -> std::expected<void, std::string> { s.uploadsPaused = true; return {}; }); },
       [&] { (void)settings::update(app.state->store, [](settings::Settings& s) -> std::expected<void, std::string> { s.uploadsPaused = false; return {}; }); }},
      {"offline", [&] { app.state->proxy.offline = true; }, [&] { app.state->proxy.offline = false; }},
      {"queued edits",
       [&] {
         sql("INSERT INTO operations (studio_id, operation_key, method, path, edited_at) VALUES ('" + app.studio_id +
             "', 'op-1', 'PATCH', '" + gallery + "', 'x')");
       },
       [&] { sql("DELETE FROM operations"); }},
      {"only on this computer",
       [&] {
         // The path of this held operation stops at the collection of galleries and does not name
         // the gallery; the link to it is in the scope column.
         sql("INSERT INTO operations (studio_id, operation_key, method, path, edited_at, held, scope) VALUES ('" +
             app.studio_id + "', 'op-2', 'POST', '" + sync_map::album_base(target.library_id, target.album_id) +
             "/galleries', 'x', 1, '" + gallery + "')");
       },
       [&] { sql("DELETE FROM operations"); }},
      {"not the account's studio", [&] { app.sign_in({{"another", "Other", "owner", std::nullopt}}); },
       [&] { app.sign_in({{app.studio_id, "Demo Studio", "owner", std::string("demo-studio")}}); }},
  };
  const auto ready = [&](const Target& t) { return host.ready(t); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = queue(target, c.name + ".jpg");
    // Ready before the hold and not after it, so the change is due to this case and not to a
    // leftover from the one before.
    EXPECT_TRUE(host.ready(target));
    c.hold();
    EXPECT_FALSE(host.ready(target));
    EXPECT_FALSE(uploads::claim(app.state->store, app.clock, ready));
    c.release();
    auto job = uploads::claim(app.state->store, app.clock, ready);
    ASSERT_TRUE(job);
    // The refused claim must leave the item untouched, so it is the one handed out after the
    // release. Items from earlier cases are already claimed and must not come back.
    EXPECT_EQ(job->id, id);
  }
}

TEST_F(HostTest, ALeftoverOfAnotherStudioMintsNothingAndKeepsTheDeviceSignedIn) {
  // The service would now mint a token for any studio, so the count of zero below has to come from
  // the host turning the request down itself.
  app.mint_for_any_studio();
  const Target leftover{"studio-of-an-earlier-account", target.library_id, target.album_id, target.gallery_id};
  queue(leftover, "left.jpg");
  EXPECT_FALSE(host.ready(leftover));
  EXPECT_FALSE(host.session(leftover.studio_id, false, {}));
  EXPECT_FALSE(host.session(leftover.studio_id, true, {}));
  EXPECT_EQ(app.mints.load(), 0);
  EXPECT_TRUE(account::read_account(app.state->store));
  // The leftover is still counted as waiting: being unready neither fails nor removes it.
  EXPECT_EQ(uploads::uploads_waiting(*app.state), (Split(1, 0)));
}

TEST_F(HostTest, ARefusedTokenIsMintedAgainOnlyWhenOldEnough) {
  app.mint_for_any_studio();
  const std::string media = uploads::gallery_path(target) + "/media";
  uploads::Loop loop{app.state->store, app.state->data_dir, app.state->http, app.service->base_url(), app.clock,
                     app.state->uploads, {}, {}, {}};
  struct Case {
    std::string name;
    std::int64_t token_age_ms;  // when the first POST is refused
    int refusals;
    Outcome outcome;
    int mints;
  };
  // In the first case the clock moves 10 seconds before the refusal returns, so the token is
  // replaced and the second POST succeeds: two mints. At 2 seconds the same token is sent again:
  // one mint. A second refusal ends the attempt as unauthorized without a third POST.
  for (const Case& c : std::vector<Case>{{"fresh token", 10'000, 1, Outcome::done(), 2},
                                         {"refused twice", 10'000, 2, Outcome::unauthorized(), 2},
                                         {"too fresh to mint again", 2'000, 1, Outcome::done(), 1}}) {
    SCOPED_TRACE(c.name);
    // Starts the case without a cached token, so its first session call accounts for the first
    // mint.
    app.state->sync.forget_sessions();
    app.mints = 0;
    app.service->clear_requests();
    const auto id = queue(target, c.name + ".jpg");
    // Each refusal ages the token it refused; then the service answers itself.
    for (int i = 0; i < c.refusals; ++i) {
      app.service->on("POST", media, [&, age = c.token_age_ms](const dev::Recorded&) {
        app.clock.advance(age);
        return dev::Reply::error(401, "UNAUTHENTICATED", "expired");
      }, dev::Repeat::once);
    }
    auto job = uploads::claim(app.state->store, app.clock, [](const Target&) { return true; });
    ASSERT_TRUE(job);
    // After "refused twice" that item is queued again, so this also requires the next claim to
    // pass over it and take the new one.
    EXPECT_EQ(job->id, id);
    const Outcome outcome = uploads::attempt(loop, host, *job);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(app.mints.load(), c.mints);
    const auto posts = app.sent(media);
    ASSERT_EQ(posts.size(), 2u);
    // The repeated POST keeps its operation key, so both requests stand for the same photo.
    EXPECT_EQ(json::parse_strict(posts[0].body)->value("operationKey", ""),
              json::parse_strict(posts[1].body)->value("operationKey", ""));
    uploads::settle(app.state->store, app.state->data_dir, *job, outcome, app.clock.now_ms());
    EXPECT_EQ(state_of(id), outcome == Outcome::done() ? "done" : "queued");
    EXPECT_TRUE(account::read_account(app.state->store)) << "a refused session token is not a refused device";
  }
}

TEST_F(HostTest, ResumingSendsAtOnce) {
  app.mint_for_any_studio();
  uploads::set_uploads_paused(*app.state, true);
  const auto id = queue(target, "held.jpg");
  // The workers would rest for an hour, so an upload soon after resuming shows that resuming wakes
  // them.
  auto tasks = uploads::start_uploads(*app.state, {.idle = std::chrono::hours(1)});
  // The thumbnail shows the tasks are up; nothing goes while paused.
  ASSERT_TRUE(test::eventually([&] {
    return test::column_texts(app.state->store, "SELECT thumb FROM upload_queue WHERE id = " + std::to_string(id)) ==
           std::vector<std::string>{"2"};
  }));
  EXPECT_EQ(state_of(id), "queued");
  // Copies the count inside its own lock, so the mutex is free again before resuming adds to the
  // events.
  const auto events_before = [&] {
    std::lock_guard lock(app.shell.mutex);
    return app.shell.events.size();
  }();
  uploads::set_uploads_paused(*app.state, false);
  EXPECT_FALSE(settings::load(app.state->store)->uploadsPaused);
  ASSERT_TRUE(test::eventually([&] { return state_of(id) == "done"; }));
  std::lock_guard lock(app.shell.mutex);
  // Resuming may announce itself once, and the upload that follows adds no event of its own.
  EXPECT_EQ(app.shell.events.size(), events_before + 1);
  EXPECT_EQ(app.shell.events.back(), (std::pair<std::string, std::string>("settings", "desktop-state-changed")));
}

// Builds by hand the rows a run can leave when it ends abruptly, then checks them directly after
// start_uploads returns, so the repairs have to be complete by then.
TEST_F(HostTest, StartRepairsWhatTheLastRunLeft) {
  const auto interrupted = queue(target, "interrupted.jpg");
  const auto finished = queue(target, "finished.jpg");
  sql("UPDATE upload_queue SET state = 'uploading', sent_bytes = 5 WHERE id = " + std::to_string(interrupted));
  sql("UPDATE upload_queue SET state = 'done' WHERE id = " + std::to_string(finished));
  sql("INSERT INTO sync_folders (id, studio_id, library_id, album_id, gallery_id, path, name, created_at) VALUES "
      "(1, 's', 'l', 'a', 'g', '/f', 'f', 'x')");
  // One folder file points to the finished item, the other to upload 999, which has no row. The
  // first must become "sent"; the second goes back to "seen", as nothing shows that it was
  // delivered.
  sql("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, upload_id) VALUES "
      "(1, 'finished.jpg', 1, 1, 'queued', " + std::to_string(finished) + "), (1, 'lost.jpg', 1, 1, 'queued', 999)");
  // The thumbnail of the finished item was written after its item ended.
  const auto stray = uploads::thumb_path(app.state->data_dir, finished);
  fs::create_directories(stray.parent_path());
  std::ofstream(stray) << "late";
  // Paused so that the repaired item stays "queued" for the check instead of being claimed by a
  // worker at once.
  uploads::set_uploads_paused(*app.state, true);
  auto tasks = uploads::start_uploads(*app.state, {.idle = std::chrono::hours(1)});
  EXPECT_EQ(state_of(interrupted), "queued");
  EXPECT_EQ(state_of(finished), "(no row)");
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(test::column_texts(app.state->store, "SELECT rel_path || ' ' || state FROM folder_files ORDER BY rel_path"),
            (std::vector<std::string>{"finished.jpg sent", "lost.jpg seen"}));
}

}  // namespace
}  // namespace qs

// The folder watcher against the development service: the gallery's media
// list, adoption, publishing removals and replacements, and its timing.
#include "folders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "devservice.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "support/eventually.h"
#include "support/store_rows.h"
#include "support/sync_app.h"
#include "support/upload_files.h"
#include "sync.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using folders::HeldError;
using folders::Published;
using folders::Run;
using folders::Target;
using namespace std::chrono_literals;

// Runs the folder watcher's cycle and its separate steps on a temporary catalog against an
// in-process development service. A test sets up both sides first: media in the service's model,
// and folders, files and rows on the local side. It then runs a cycle and compares the recorded
// requests with the rows left in the store. Scripted replies take the place of the service's own
// answers where a failure is needed. File ages are measured against a manual clock, so
// modification times are set from that clock and not from the system's. The host below hands out
// numbered tokens and records how they were asked for.
class CountingHost final : public uploads::Host {
 public:
  // The call is recorded before the no_session check, so refused calls count too. The token
  // carries the number of calls so far: "tok-1" in a request header shows that it went out with
  // the first session of the test. on_session runs with the mutex held, so a hook must not call
  // session() or calls(), which would lock the same mutex again.
  std::expected<std::string, std::string> session(std::string_view, bool force, std::stop_token) override {
    std::lock_guard lock(mutex);
    forces.push_back(force);
    if (on_session) on_session();
    if (no_session) return std::unexpected(std::string("network"));
    return "tok-" + std::to_string(forces.size());
  }
  bool ready(const Target&) override { return true; }
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return forces.size();
  }

  // Guards forces, which the watcher's thread appends to while the test polls calls(). The two
  // settings below are written before a cycle or a watcher thread starts.
  std::mutex mutex;
  std::vector<bool> forces;
  bool no_session = false;
  std::function<void()> on_session;
};

// ASSERT_TRUE returns from the function it stands in, so a failure here ends this helper and marks
// the test as failed, but the caller goes on.
void set_mtime(const fs::path& path, std::int64_t ms) { ASSERT_TRUE(test::set_mtime(path, ms)) << path; }

// The members are declared in the order they depend on each other: watch is built from the
// service's address and refers to the catalog, clock, host and counters above it. Destruction runs
// the other way, so watch goes before the things it uses.
struct WatchRig : ::testing::Test {
  std::unique_ptr<dev::DevService> service = test::SyncApp::start_service();
  test::Catalog catalog;
  // A fixed start in milliseconds that moves when a test advances it. A file put with the default
  // age of one hour gets the modification time 1,799,996,400,000.
  platform::ManualClock clock{1'800'000'000'000};
  CountingHost host;
  // The three counters are atomic because the callbacks can run on a watcher thread, as in the
  // wake-up test.
  std::atomic<int> woken{0};
  std::atomic<int> published{0};
  std::atomic<int> trays{0};
  folders::Watch watch{catalog.store,
                       catalog.data_dir,
                       http::Client("QuillaronStudioDesktop/test"),
                       service->base_url(),
                       clock,
                       host,
                       [this] { ++woken; },
                       [this] { ++published; },
                       [this] { ++trays; }};
  Target target = test::demo_target(*service);

  // A destructor's body runs before the members are destroyed, so the service stops while the
  // catalog, the host and the watch still exist.
  ~WatchRig() override { service->stop(); }

  std::string gallery() const { return uploads::gallery_path(target); }
  std::string media_path() const { return gallery() + "/media"; }
  // The statement runs as it is given. A failure is reported with the store's error text and ends
  // this helper, not the calling test.
  void sql(const std::string& statement) {
    auto done = catalog.store.with([&](sqlite::Connection& c) { return c.exec(statement); });
    ASSERT_TRUE(done) << done.error();
  }
  std::vector<std::string> rows(const std::string& query) { return test::column_texts(catalog.store, query); }
  // A ready media item of the demo gallery.
  void media(const std::string& id, const std::string& name, std::int64_t size, std::int64_t revision) {
    service->with_model([&](dev::Model& m) {
      // Nothing is checked for duplicates, and the size is just a number in the record: no bytes
      // exist behind it. That lets a test list two media of the same name and size.
      m.media.push_back({{"id", id},
                         {"libraryId", target.library_id},
                         {"albumId", target.album_id},
                         {"galleryId", target.gallery_id},
                         {"fileName", name},
                         {"sizeBytes", size},
                         {"status", "ready"},
                         {"revision", revision},
                         {"position", 900'000}});
    });
  }
  // Answers a copy taken at the moment of the call, so it must be read again after a cycle. An
  // unknown id gives a null value, and value() on null throws instead of answering its default.
  nlohmann::json media_record(const std::string& id) {
    return service->with_model([&](dev::Model& m) {
      for (const auto& item : m.media) {
        if (item.value("id", "") == id) return item;
      }
      return nlohmann::json();
    });
  }
  std::int64_t pin(const fs::path& root, bool adopted, const Target& to) {
    fs::create_directories(root);
    // The result has two layers, an error or an empty success, and both count as a failure here.
    // The function has a return value and so cannot use ASSERT; it answers 0 after noting the
    // failure.
    auto pinned = folders::pin(catalog.store, to, root.string(), true, adopted);
    EXPECT_TRUE(pinned && *pinned);
    return pinned && *pinned ? **pinned : 0;
  }
  // The bytes are written first and the time set afterwards, because writing would move the
  // modification time to the system's present. The age counts back from the manual clock.
  fs::path put(const fs::path& path, std::uint32_t seed, std::int64_t size, std::string_view head = test::jpeg_head,
               std::int64_t age_ms = 3'600'000) {
    fs::create_directories(path.parent_path());
    test::write_bytes(path, head, size, seed);
    set_mtime(path, clock.now_ms() - age_ms);
    return path;
  }
  // A file row asked to publish: "gone" or "changed", with its media.
  void asked(std::int64_t folder, const std::string& rel, const std::string& state, const std::string& media_id) {
    // Size 1, time 1 and the digest "old" match no file the tests write, so a row that publishing
    // updated can be told from one it left alone. The texts go into the statement unescaped, so a
    // path or id passed here must hold no single quote.
    sql("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, media_id, sha256, "
        "remove_requested) VALUES (" +
        std::to_string(folder) + ", '" + rel + "', 1, 1, '" + state + "', '" + media_id + "', 'old', 1)");
  }
  // Keeps the order in which the service recorded the requests. Without path_end every path below
  // the gallery's media matches, so a plain "GET" counts the pages of the listing.
  std::vector<dev::Recorded> sent(const std::string& method, const std::string& path_end = "") {
    std::vector<dev::Recorded> out;
    for (auto& r : service->requests()) {
      if (r.method == method && r.path.starts_with(media_path()) && r.path.ends_with(path_end)) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }
  // Reads the folders from the store on each call, so a test sees what the last cycle wrote. When
  // the id is unknown it notes a failure and answers a default folder, since a function with a
  // result cannot use ASSERT.
  folders::Folder folder(std::int64_t id) {
    auto all = folders::folders_where(catalog.store, folders::Where::all, std::nullopt);
    if (all) {
      for (const auto& f : *all) {
        if (f.id == id) return f;
      }
    }
    ADD_FAILURE() << "no folder " << id;
    return {};
  }
};

// The cursor is taken as JSON and not as a string, so that a page can also carry null, which ends
// the list.
nlohmann::json page(nlohmann::json items, nlohmann::json next) {
  return {{"items", std::move(items)}, {"nextCursor", std::move(next)}};
}

TEST_F(WatchRig, TheGallerysMediaAreReadPageByPage) {
  // Two of these four items are left out of the result: one has a number for an id, the other a
  // fractional size. A revision that is not a number does not drop its item but reads as 0, and a
  // missing digest stays absent, as for m2.
  service->script("GET", media_path(),
                  dev::Reply::data(page({{{"id", "m1"}, {"fileName", "a.jpg"}, {"sizeBytes", 10}, {"revision", 4},
                                          {"sha256", "s1"}},
                                         {{"id", 7}, {"sizeBytes", 10}},
                                         {{"id", "frac"}, {"sizeBytes", 1.5}},
                                         {{"id", "m2"}, {"sizeBytes", 20}, {"revision", "x"}}},
                                        "")));
  // The null cursor here stops the reading, which is why exactly two requests are expected below.
  // m3 has no revision and is listed with 0.
  service->script("GET", media_path(), dev::Reply::data(page({{{"id", "m3"}, {"sizeBytes", 30}}}, nullptr)));
  auto held = folders::held_by_gallery(watch.client, watch.base, "tok", target);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (std::vector<folders::Held>{{"m1", "a.jpg", "s1", 10, 4},
                                               {"m2", "", std::nullopt, 20, 0},
                                               {"m3", "", std::nullopt, 30, 0}}));
  const auto requests = sent("GET");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, "limit=200");
  EXPECT_EQ(requests[1].query, "limit=200&cursor=");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer tok");
  EXPECT_EQ(requests[1].header("x-quillaron-client"), "desktop");

  // Whatever the earlier pages held, a later failure fails the whole list.
  struct Case {
    int status;
    HeldError error;
  };
  // Each case queues a good page and then an error, so the reader already holds m1 when the second
  // request fails. 404 and 401 keep errors of their own because the watcher acts on them: it marks
  // the folder for one and asks for a new token for the other.
  for (const Case c : {Case{404, HeldError::gone}, Case{401, HeldError::unauthorized}, Case{500, HeldError::failed}}) {
    service->script("GET", media_path(), dev::Reply::data(page({{{"id", "m1"}, {"sizeBytes", 1}}}, "2")));
    service->script("GET", media_path(), dev::Reply::error(c.status, "X", "x"));
    const auto failed = folders::held_by_gallery(watch.client, watch.base, "tok", target);
    ASSERT_FALSE(failed) << c.status;
    EXPECT_EQ(failed.error(), c.error) << c.status;
  }
  // A success status is not enough: a body that does not parse counts as a failed listing, not as
  // an empty gallery.
  service->script("GET", media_path(), dev::Reply::text(200, "not json"));
  EXPECT_EQ(folders::held_by_gallery(watch.client, watch.base, "tok", target).error(), HeldError::failed);
}

// The same cursor comes back with each page, so only the reader's own bound can end the loop. 500
// pages at limit=200 leave room for 100,000 media, and reaching the bound gives an error, not a
// partial list that would look complete.
TEST_F(WatchRig, AListThatNeverEndsFailsAfterFiveHundredPages) {
  service->script("GET", media_path(), dev::Reply::data(page({{{"id", "m1"}, {"sizeBytes", 1}}}, "again")),
                  dev::Repeat::always);
  service->clear_requests();
  const auto held = folders::held_by_gallery(watch.client, watch.base, "tok", target);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), HeldError::failed);
  EXPECT_EQ(sent("GET").size(), 500u);
}

TEST_F(WatchRig, AdoptionUploadsNothingTheGalleryHolds) {
  // Two media share a name and a size and are entered without a digest, and two local files share
  // the same name and size. The pairing must use each medium once, or both files would point at
  // the same one.
  media("held-1", "x.jpg", 500, 1);
  media("held-2", "x.jpg", 500, 1);
  const fs::path root = catalog.files / "Shoot";
  put(root / "one" / "x.jpg", 1, 500);
  put(root / "two" / "x.jpg", 2, 500);
  const std::int64_t id = pin(root, false, target);
  // Unplugged before the first cycle: missing, neither adopted nor scanned.
  const fs::path away = catalog.files / "Away";
  // The pinned path no longer exists, as with a drive that was taken out. Such a folder must stay
  // unadopted: its files would otherwise come back later without having been paired with the media
  // the gallery holds.
  fs::rename(root, away);
  folders::cycle(watch);
  EXPECT_EQ(folder(id).problem, "missing");
  EXPECT_FALSE(folder(id).adopted);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM upload_queue"), std::vector<std::string>{"0"});

  // Back again, with a new photo: adopted; only the new one goes.
  fs::rename(away, root);
  put(root / "new.jpg", 3, 600);
  folders::cycle(watch);
  EXPECT_TRUE(folder(id).adopted);
  EXPECT_EQ(folder(id).problem, std::nullopt);
  // The two x.jpg files are paired with one medium each and are marked sent without an upload.
  // new.jpg matches no listed medium, so it is queued and has no media id yet.
  EXPECT_EQ(rows("SELECT rel_path || ' ' || state || ' ' || COALESCE(media_id, '-') FROM folder_files ORDER BY rel_path"),
            (std::vector<std::string>{"new.jpg queued -", "one/x.jpg sent held-2", "two/x.jpg sent held-1"}));
  EXPECT_EQ(rows("SELECT file_name FROM upload_queue"), std::vector<std::string>{"new.jpg"});
  EXPECT_EQ(woken.load(), 1);
  // A further cycle over the same files adds no second queue entry and does not wake the uploads
  // again.
  folders::cycle(watch);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM upload_queue"), std::vector<std::string>{"1"});
  EXPECT_EQ(woken.load(), 1);
}

TEST_F(WatchRig, AdoptionRetriesARefusedTokenOnceAndMarksAGoneGallery) {
  const std::int64_t id = pin(catalog.files / "A", false, target);
  // The reply is repeated, so the forced second token is refused as well. The recorded calls,
  // false and then true, show one ordinary session, one forced, and no third try within the cycle.
  service->script("GET", media_path(), dev::Reply::error(401, "UNAUTHENTICATED", "x"), dev::Repeat::always);
  folders::cycle(watch);
  EXPECT_EQ(host.forces, (std::vector<bool>{false, true}));
  EXPECT_FALSE(folder(id).adopted);

  // The repeated 401 has to be cleared first, or it would still be there to answer. The 404 is
  // scripted once, so later listings get the service's own answer, and that lets the adoption
  // below succeed.
  service->clear_scripts();
  service->script("GET", media_path(), dev::Reply::error(404, "NOT_FOUND", "x"));
  folders::cycle(watch);
  EXPECT_EQ(folder(id).problem, "gallery-gone");
  EXPECT_GT(trays.load(), 0);
  // Left out of the scans until the user asks for a check.
  const auto calls = host.calls();
  folders::cycle(watch);
  EXPECT_EQ(host.calls(), calls);
  // The recheck lets the folder back into the cycle. Without it the unchanged call count above
  // would stay as it is, however many cycles ran.
  EXPECT_TRUE(folders::recheck(catalog.store, target.studio_id, id));
  folders::cycle(watch);
  EXPECT_TRUE(folder(id).adopted);

  // No session: no listing at all.
  const std::int64_t other = pin(catalog.files / "B", false, target);
  // The session now fails before a token exists, so the listing cannot be asked for and the second
  // folder has to wait unadopted.
  host.no_session = true;
  service->clear_requests();
  folders::cycle(watch);
  EXPECT_FALSE(folder(other).adopted);
  EXPECT_TRUE(sent("GET").empty());
}

TEST_F(WatchRig, PublishingRemovesAndReplacesWithTheListedRevisions) {
  // The listed revisions, 3 and 5, differ from each other and from the default 1, so the requests
  // below show that each one took the revision of its own medium.
  media("m-gone", "gone.jpg", 1, 3);
  media("m-edit", "edit.jpg", 1, 5);
  const fs::path root = catalog.files / "Shoot";
  const std::int64_t id = pin(root, true, target);
  const fs::path edited = put(root / "sub" / "Kasia \xC5\xBC 1.jpg", 7, 5000);
  asked(id, "gone.jpg", "gone", "m-gone");
  asked(id, "no-longer-listed.jpg", "gone", "m-unknown");
  asked(id, "sub/Kasia \xC5\xBC 1.jpg", "changed", "m-edit");
  asked(id, "vanished-media.jpg", "changed", "m-unknown-2");
  // A media id that would climb out of its gallery's path is sent encoded.
  media("../m-odd", "odd.jpg", 1, 2);
  asked(id, "odd.jpg", "gone", "../m-odd");
  sql("UPDATE sync_folders SET paused = 1");  // paused folders publish too

  folders::cycle(watch);
  const auto removals = sent("DELETE");
  // Three rows ask for a removal but two requests go out: the medium of no-longer-listed.jpg is
  // not in the gallery's list, so there is nothing to delete and its row is simply dropped.
  ASSERT_EQ(removals.size(), 2u);
  EXPECT_EQ(removals[0].path, media_path() + "/m-gone");
  // The operation key is made of the media id and the expected revision. Sending the same removal
  // again therefore repeats the key, while a removal at a newer revision gets a new one.
  EXPECT_EQ(removals[0].body, R"({"expectedRevision":3,"operationKey":"desktop-folder-remove-m-gone-3"})");
  EXPECT_EQ(removals[0].header("authorization"), "Bearer tok-1");
  // The slash in the id is sent as %2F, so the id stays one segment of the path and the request
  // cannot name something outside this gallery's media.
  EXPECT_EQ(removals[1].path, media_path() + "/..%2Fm-odd");
  EXPECT_EQ(media_record("m-gone").value("status", ""), "deleted");

  const auto bytes = platform::read_file(edited);
  ASSERT_TRUE(bytes);
  const std::string digest = platform::sha256_hex(*bytes);
  const auto replacements = sent("PUT", "/replacement");
  ASSERT_EQ(replacements.size(), 1u);
  EXPECT_EQ(replacements[0].path, media_path() + "/m-edit/replacement");
  // Headers that the HTTP library adds by itself are left out. The rest are compared as a list,
  // which checks their order and that none is sent twice.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : replacements[0].headers) {
    if (name.starts_with("x-quillaron-") || name == "content-type" || name == "authorization") {
      headers.emplace_back(name, value);
    }
  }
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"x-quillaron-client", "desktop"},
                         {"content-type", "image/jpeg"},
                         {"x-quillaron-operation-key", "desktop-folder-replace-m-edit-" + digest.substr(0, 16)},
                         {"x-quillaron-expected-revision", "5"},
                         {"x-quillaron-sha256", digest},
                         {"x-quillaron-file-name", "Kasia%20%C5%BC%201.jpg"},
                         {"authorization", "Bearer tok-1"}}));
  // The digest and size the service computed from the received body must match the file on disk,
  // whatever the request's own headers claim.
  EXPECT_EQ(replacements[0].body_sha256, digest);
  EXPECT_EQ(replacements[0].body_size, 5000u);
  // The accepted replacement raises the revision from 5 to 6, which the second publishing below
  // has to send. The name follows the local file without its "sub" folder, decoded from the
  // percent-encoded header.
  EXPECT_EQ(media_record("m-edit").value("revision", 0), 6);
  EXPECT_EQ(media_record("m-edit").value("fileName", ""), "Kasia \xC5\xBC 1.jpg");

  struct stat info {};
  // The time is read back from the file system because the row must hold what a later scan will
  // see there; otherwise that scan would find the file changed again.
  ASSERT_EQ(::stat(edited.c_str(), &info), 0);
  // The three rows asking for a removal are gone. The replaced photo's row takes the file's
  // digest, size and time, while the one whose medium is not listed becomes skipped and keeps its
  // old values.
  EXPECT_EQ(rows("SELECT rel_path || ' ' || state || ' ' || remove_requested || ' ' || COALESCE(sha256, '-') || ' ' || "
                 "size_bytes || ' ' || mtime_ms FROM folder_files ORDER BY rel_path"),
            (std::vector<std::string>{"sub/Kasia \xC5\xBC 1.jpg sent 0 " + digest + " 5000 " +
                                          std::to_string(platform::mtime_ms(info)),
                                      "vanished-media.jpg skipped 0 old 1 1"}));
  // Several removals and a replacement in one cycle give a single published notice.
  EXPECT_EQ(published.load(), 1);
  EXPECT_GE(trays.load(), 1);

  // The same bytes again give the same key.
  asked(id, "again.jpg", "changed", "m-edit");
  fs::copy_file(edited, root / "again.jpg");
  // The copy gets the system's present as its time. It is moved to an hour before the manual clock
  // so that its age is past the wait for files still being written.
  set_mtime(root / "again.jpg", clock.now_ms() - 3'600'000);
  folders::cycle(watch);
  const auto again = sent("PUT", "/replacement");
  ASSERT_EQ(again.size(), 2u);
  // This key holds the media id and the first 16 digits of the digest but not the revision, so it
  // stays the same although the expected revision has gone from 5 to 6.
  EXPECT_EQ(again[1].header("x-quillaron-operation-key"), "desktop-folder-replace-m-edit-" + digest.substr(0, 16));
  EXPECT_EQ(again[1].header("x-quillaron-expected-revision"), "6");
}

TEST_F(WatchRig, ARemovalInConflictWaitsAndAFailureStopsOnlyItsFolder) {
  media("m-a1", "a1.jpg", 1, 1);
  media("m-a2", "a2.jpg", 1, 1);
  media("m-b", "b.jpg", 1, 2);
  media("m-c", "c.jpg", 1, 1);
  const std::int64_t first = pin(catalog.files / "A", true, target);
  const std::int64_t second = pin(catalog.files / "B", true, target);
  sql("UPDATE sync_folders SET paused = 1");  // published, not scanned
  asked(first, "a1.jpg", "gone", "m-a1");
  asked(first, "a2.jpg", "gone", "m-a2");
  put(catalog.files / "A" / "c.jpg", 1, 100);
  asked(first, "c.jpg", "changed", "m-c");
  asked(second, "b.jpg", "gone", "m-b");
  // The 500 is scripted once, for the first row of the first folder. The other three rows have
  // listed media and would succeed if they were tried.
  service->script("DELETE", media_path() + "/m-a1", dev::Reply::error(500, "SERVER", "x"));
  folders::cycle(watch);
  // The first folder stopped at its first removal; the second went on.
  EXPECT_EQ(sent("DELETE").size(), 2u);
  EXPECT_TRUE(sent("PUT", "/replacement").empty());
  // b.jpg is gone because its removal succeeded. The first folder's three rows keep their request,
  // so the next cycle takes them up again.
  EXPECT_EQ(rows("SELECT folder_id || ' ' || rel_path || ' ' || remove_requested FROM folder_files ORDER BY folder_id, rel_path"),
            (std::vector<std::string>{std::to_string(first) + " a1.jpg 1", std::to_string(first) + " a2.jpg 1",
                                      std::to_string(first) + " c.jpg 1"}));

  // 409: the row waits for the next cycle, which sends the revision then listed.
  service->script("DELETE", media_path() + "/m-a1", dev::Reply::error(409, "CONFLICT", "x"));
  service->with_model([](dev::Model& m) {
    for (auto& item : m.media) {
      if (item.value("id", "") == "m-a1") item["revision"] = 7;
    }
  });
  service->clear_requests();
  folders::cycle(watch);
  // Unlike the 500 above, a conflict does not stop its folder: in the same cycle a2.jpg is removed
  // and c.jpg replaced, and only a1.jpg stays asked.
  EXPECT_EQ(rows("SELECT rel_path || ' ' || state || ' ' || remove_requested FROM folder_files ORDER BY rel_path"),
            (std::vector<std::string>{"a1.jpg gone 1", "c.jpg sent 0"}));
  service->clear_requests();
  folders::cycle(watch);
  const auto removals = sent("DELETE");
  ASSERT_EQ(removals.size(), 1u);
  // The revision is taken from the listing of this cycle: 7, as set in the model, and not the 1
  // the medium was created with. The key follows it.
  EXPECT_EQ(removals[0].body, R"({"expectedRevision":7,"operationKey":"desktop-folder-remove-m-a1-7"})");
  EXPECT_EQ(rows("SELECT rel_path FROM folder_files"), std::vector<std::string>{"c.jpg"});
}

TEST_F(WatchRig, ReplacementsThatCannotGoOrAreRefused) {
  media("m", "x.jpg", 1, 1);
  const fs::path root = catalog.files / "R";
  const std::int64_t id = pin(root, true, target);
  sql("UPDATE sync_folders SET paused = 1");  // published, not scanned
  struct Case {
    std::string name;
    std::function<void()> prepare;  // makes root/x.jpg and scripts the answer
    std::string row;                // state, reason, remove_requested after one cycle
    std::size_t requests;
  };
  // Scripts one answer for the replacement of medium m. Cases that do not call it get the
  // service's own answer if they send anything.
  const auto answer = [&](dev::Reply reply) { service->script("PUT", media_path() + "/m/replacement", std::move(reply)); };
  // A remove_requested of 0 means the request was settled, with or without success; 1 means the
  // next cycle tries again. Unsupported content is settled without a request, while a file that is
  // absent or too fresh waits. The wait ends at exactly 10,000 ms: 9,999 still waits, 10,000 goes.
  const std::vector<Case> cases = {
      {"too large", [&] { put(root / "x.jpg", 1, uploads::size_limit + 1); }, "changed unsupported 0", 0},
      {"empty", [&] { put(root / "x.jpg", 1, 0, ""); }, "changed unsupported 0", 0},
      {"a GIF", [&] { put(root / "x.jpg", 1, 100, test::gif_head); }, "changed unsupported 0", 0},
      {"written 9,999 ms ago", [&] { put(root / "x.jpg", 1, 100, test::jpeg_head, 9'999); }, "changed - 1", 0},
      {"written 10,000 ms ago", [&] { put(root / "x.jpg", 1, 100, test::jpeg_head, 10'000); }, "sent - 0", 1},
      {"not there", [&] { fs::remove(root / "x.jpg"); }, "changed - 1", 0},
      {"storage full",
       [&] {
         put(root / "x.jpg", 1, 100);
         // Two cases answer 403, and the error code decides between them: STORAGE_LIMIT gives the
         // reason storage, and a 403 without a readable body gives refused.
         answer(dev::Reply::error(403, "STORAGE_LIMIT", "x"));
       },
       "changed storage 0", 1},
      {"forbidden",
       [&] {
         put(root / "x.jpg", 1, 100);
         answer(dev::Reply::text(403, "no body"));
       },
       "changed refused 0", 1},
      {"invalid",
       [&] {
         put(root / "x.jpg", 1, 100);
         answer(dev::Reply::error(422, "VALIDATION", "x"));
       },
       "changed refused 0", 1},
      {"media gone",
       [&] {
         put(root / "x.jpg", 1, 100);
         // There is no medium left to replace, so the row is skipped and not asked again, the same
         // end as for a medium that is not listed.
         answer(dev::Reply::error(404, "NOT_FOUND", "x"));
       },
       "skipped - 0", 1},
      {"conflict",
       [&] {
         put(root / "x.jpg", 1, 100);
         answer(dev::Reply::error(409, "CONFLICT", "x"));
       },
       "changed - 1", 1},
      {"server error",
       [&] {
         put(root / "x.jpg", 1, 100);
         answer(dev::Reply::error(503, "UNAVAILABLE", "x"));
       },
       "changed - 1", 1},
      {"an answer longer than any the service gives",
       [&] {
         put(root / "x.jpg", 1, 100);
         auto reply = dev::Reply::data({{"id", "m"}});
         // The status is a success, but the body is one byte or more above the limit and cannot be
         // accepted. The outcome is unknown then, so the row stays asked instead of being marked
         // sent.
         reply.padding = sync::json_body_limit + 1;
         answer(reply);
       },
       "changed - 1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from one fresh row. The file is left over from the case before, which is
    // why the "not there" case has to delete it.
    sql("DELETE FROM folder_files");
    asked(id, "x.jpg", "changed", "m");
    c.prepare();
    service->clear_requests();
    folders::cycle(watch);
    EXPECT_EQ(sent("PUT", "/replacement").size(), c.requests);
    EXPECT_EQ(rows("SELECT state || ' ' || COALESCE(reason, '-') || ' ' || remove_requested FROM folder_files"),
              std::vector<std::string>{c.row});
    service->clear_scripts();
  }
}

// Runs `reader` on a thread of its own and waits for it within a generous
// deadline. One that never ends would hold its task for good: the test then
// fails, and ends the process when the reader cannot be set free.
void ends_in_time(const std::string& what, std::function<void()> reader, const std::function<void()>& set_free) {
  // The promise is shared because the thread is detached and may still be running when this
  // function gives up on it.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  // Detached, since joining a reader that never ends would block the test itself. The readers
  // capture the caller's locals by reference, so this function may return only once the reader has
  // ended.
  std::thread([done, reader = std::move(reader)] {
    reader();
    done->set_value();
  }).detach();
  if (ended.wait_for(60s) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not end";
  if (set_free) set_free();
  if (ended.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "%s never ends: stopping here\n", what.c_str());
    // Ends the process without running destructors: the reader may still be using the objects they
    // would destroy. By then it has had 60 seconds, and 10 more after set_free.
    std::_Exit(1);
  }
}

// A file that keeps changing while it is read, between 1 and 8 MB.
class ChangingFile {
 public:
  explicit ChangingFile(const fs::path& path) : path_(path) {
    // The file has its full starting size before the writer starts, so a reader never finds it
    // missing or shorter than 1,000,000 bytes.
    test::write_bytes(path, test::jpeg_head, 1'000'000);
    writer_ = std::jthread([this](std::stop_token stop) {
      std::string chunk(64 * 1024, 'c');
      while (!stop.stop_requested()) {
        std::error_code error;
        // The size is checked before each append of 65,536 bytes, so the file peaks at 8,065,536
        // bytes and is then cut back to 1,000,000. Errors are ignored and the next pass tries
        // again.
        if (fs::file_size(path_, error) > 8'000'000) fs::resize_file(path_, 1'000'000, error);
        std::ofstream(path_, std::ios::binary | std::ios::app).write(chunk.data(), chunk.size());
      }
    });
  }

 private:
  fs::path path_;
  // Declared after path_ and so destroyed first: its destructor asks the writer to stop and joins
  // it while the path it uses still exists.
  std::jthread writer_;
};

TEST_F(WatchRig, NoKindOfFileHoldsAReader) {
  using uploads::Outcome;
  media("m", "x.jpg", 1, 1);
  struct Kind {
    std::string name;
    std::function<void(const fs::path&)> make;  // in place of the photo
    std::optional<Outcome> worker;              // none: retry or done, as the reading meets a change
    std::string scanned;                        // the sent photo's row after a scan; empty: changed or sent
  };
  // Opening a pipe for reading waits for a writer, and /dev/zero never reaches an end, so a reader
  // that does not check the kind of file first would hang. The link to nothing must end the same
  // way as those two: the photo counts as missing.
  const std::vector<Kind> kinds = {
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       Outcome::refused(uploads::Reason::missing), "gone"},
      {"a link to a character device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       Outcome::refused(uploads::Reason::missing), "gone"},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nothing.jpg", p); },
       Outcome::refused(uploads::Reason::missing), "gone"},
      {"a file that changes while it is read", {}, std::nullopt, ""},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    test::TempDir place;
    const fs::path root = place / "pinned";
    const std::int64_t id = pin(root, true, target);
    sql("DELETE FROM folder_files");
    const fs::path path = root / "x.jpg";
    // A format for snprintf: the state and the request flag are filled in later, first as a sent
    // photo for the scan, then as a changed one asked to publish.
    const std::string recorded = "INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, "
                                 "media_id, sha256, remove_requested) VALUES (" + std::to_string(id) +
                                 ", 'x.jpg', 1, 1, '%s', 'm', 'old', %d)";
    std::optional<ChangingFile> changing;
    if (kind.make) {
      kind.make(path);
    } else {
      changing.emplace(path);
    }
    // A reader blocked on the pipe is set free by a writer.
    const auto set_free = [&] {
      // O_NONBLOCK keeps this open from waiting in its turn: on a pipe without a reader it fails
      // at once. Where a reader is waiting, the open releases it and the close gives it an end of
      // file.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    };

    ends_in_time("the upload worker's read", [&] {
      const auto read = uploads::read_upload(path.string());
      if (kind.worker) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), *kind.worker) << word(read.error().reason);
      } else {
        // The writer may or may not touch the file during the read, so both ends are right: retry
        // when a change was noticed, or a complete read, which has at least the 1,000,000 bytes
        // the file never falls below.
        EXPECT_TRUE(!read ? read.error() == Outcome::retry() : read->bytes.size() >= 1'000'000);
      }
    }, set_free);
    ends_in_time("the thumbnail", [&] { EXPECT_FALSE(uploads::make_thumbnail(path)); }, set_free);

    char row[512];
    std::snprintf(row, sizeof row, recorded.c_str(), "sent", 0);
    sql(row);
    ends_in_time("the scan", [&] {
      const auto counts = folders::scan(catalog.store, catalog.data_dir, folder(id), clock.now_ms());
      // The folder itself is there, so it must not be reported missing because of the odd entry
      // inside it.
      EXPECT_FALSE(counts.missing);
    }, set_free);
    const auto state = rows("SELECT state FROM folder_files WHERE rel_path = 'x.jpg'");
    if (!kind.scanned.empty()) {
      EXPECT_EQ(state, std::vector<std::string>{kind.scanned});
    } else {
      // Which one depends on whether the scan caught the file between two writes: changed if it
      // could be read, or still sent if the decision was left for later.
      EXPECT_TRUE(state == std::vector<std::string>{"changed"} || state == std::vector<std::string>{"sent"});
    }

    // The replacement of a changed photo asked to publish.
    sql("DELETE FROM folder_files");
    std::snprintf(row, sizeof row, recorded.c_str(), "changed", 1);
    sql(row);
    service->clear_requests();
    ends_in_time("the replacement", [&] { (void)folders::publish_changes(watch, folder(id), "tok"); }, set_free);
    if (kind.make) {
      EXPECT_TRUE(sent("PUT", "/replacement").empty());
      // The request is kept, so the photo is published once a regular file stands at this path
      // again.
      EXPECT_EQ(rows("SELECT state || ' ' || remove_requested FROM folder_files"), std::vector<std::string>{"changed 1"});
    }
    // Stops and joins the writer before the folder is unpinned and its directory removed; an
    // append in between would create the file again.
    changing.reset();
    (void)folders::unpin(catalog.store, target.studio_id, id);
  }
}

TEST_F(WatchRig, AGoneGalleryEndsItsRequestedChanges) {
  const fs::path root = catalog.files / "G";
  // Pinned unadopted, so that the cycle at the end lists the gallery for the adoption and meets
  // the 404 there.
  const std::int64_t id = pin(root, false, target);
  asked(id, "g.jpg", "gone", "m1");
  asked(id, "c.jpg", "changed", "m2");
  service->script("GET", media_path(), dev::Reply::error(404, "NOT_FOUND", "x"), dev::Repeat::always);
  const Published result = folders::publish_changes(watch, folder(id), "tok");
  // The gallery being gone settles both requests without an error: the removal has nothing left to
  // remove and its row is dropped, and the replacement is skipped. The run counts as done, so
  // nothing is left to try again.
  EXPECT_EQ(result, (Published{1, Run::done}));
  EXPECT_EQ(rows("SELECT rel_path || ' ' || state || ' ' || remove_requested FROM folder_files"),
            std::vector<std::string>{"c.jpg skipped 0"});
  // Its adoption then marks the folder.
  folders::cycle(watch);
  EXPECT_EQ(folder(id).problem, "gallery-gone");
}

TEST(WatchTiming, TheWaitIsTenTimesTheCycleWithinFiveAndHundredTwentySeconds) {
  struct Case {
    std::chrono::nanoseconds cycle, wait;
  };
  // 500 ms is the lower edge, where ten times the cycle is exactly 5 s, and 12 s is the upper edge
  // with 120 s. 300 ms would give 3 s and is raised to 5; 12.5 s would give 125 s and is cut to
  // 120.
  for (const Case c : {Case{0ms, 5s}, Case{300ms, 5s}, Case{500ms, 5s}, Case{4s, 40s}, Case{4'321ms, 43'210ms},
                       Case{12s, 120s}, Case{12'500ms, 120s}}) {
    EXPECT_EQ(folders::wait_after(c.cycle), c.wait) << c.cycle.count();
  }
}

TEST_F(WatchRig, AWakeUpStartsTheNextCycleAtOnce) {
  // Each cycle seems to take 12.5 s, so the watcher would rest 120 s.
  pin(catalog.files / "W", false, target);
  host.no_session = true;
  // The session call moves the clock in the middle of the cycle, so the cycle measures 12.5 s
  // without taking that long. The missing session also keeps the folder unadopted, so each cycle
  // asks for a session again.
  host.on_session = [this] { clock.advance(12'500ms); };
  platform::Signal wake;
  std::jthread watcher([&](std::stop_token stop) { folders::watch_forever(watch, wake, stop); });
  ASSERT_TRUE(test::eventually([&] { return host.calls() == 1; }));
  // The call is counted while the first cycle is still running, so this notice can arrive before
  // the watcher rests. The signal has to keep it until then, or the second cycle would come too
  // late.
  wake.notify();
  // The limit of 60 s is well below the rest of 120 s, so a second call within it comes from the
  // wake-up and not from the rest running out.
  ASSERT_TRUE(test::eventually([&] { return host.calls() == 2; }, 60s));
}

TEST(WatchHost, ALeftoverFolderOfAnotherStudioMintsNothing) {
  test::SyncApp app;
  // The service would mint a session for whichever studio is asked for, so a count of zero below
  // means that the client did not ask, not that it was refused.
  app.mint_for_any_studio();
  const Target target = test::demo_target(*app.service);
  const Target leftover{"studio-of-an-earlier-account", target.library_id, target.album_id, target.gallery_id};
  const fs::path root = app.dir / "Left";
  fs::create_directories(root);
  test::write_bytes(root / "a.jpg", test::jpeg_head, 100);
  ASSERT_TRUE(folders::pin(app.state->store, leftover, root.string(), false, false));
  ASSERT_TRUE(folders::pin(app.state->store, leftover, (app.dir / "Adopted").string(), false, true));
  fs::create_directories(app.dir / "Adopted");
  (void)app.state->store.with([](sqlite::Connection& c) {
    // Adds one row asking for a removal to each of the two folders, so publishing has work in both
    // if it wrongly goes ahead.
    return c.exec("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, media_id, "
                  "remove_requested) SELECT id, 'x.jpg', 1, 1, 'gone', 'm', 1 FROM sync_folders");
  });
  uploads::UploadHost host(*app.state);
  folders::Watch watch{app.state->store, app.state->data_dir, app.state->http, app.service->base_url(),
                       app.clock,        host,                 {},              {},
                       {}};
  folders::cycle(watch);
  EXPECT_EQ(app.mints.load(), 0);
  EXPECT_TRUE(app.sent("/v1/studio/device/session").empty());
  EXPECT_TRUE(account::read_account(app.state->store));
  // Not adopted, nothing published; the adopted folder is still scanned.
  EXPECT_EQ(test::column_texts(app.state->store, "SELECT adopted || COALESCE(scanned_at, '-') FROM sync_folders ORDER BY id")
                .front(),
            "0-");
  // Scanning is local and needs no session, so the adopted folder gets a scan time although its
  // studio cannot be reached with this account.
  EXPECT_NE(test::column_texts(app.state->store, "SELECT COALESCE(scanned_at, '-') FROM sync_folders ORDER BY id").back(),
            "-");
  // Both requests are still open: without a session they are neither carried out nor given up.
  EXPECT_EQ(test::column_texts(app.state->store, "SELECT COUNT(*) FROM folder_files WHERE remove_requested = 1"),
            std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace qs

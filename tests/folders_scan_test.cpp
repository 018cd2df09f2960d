// Pinned folders: the scan of a folder on disk against its records, and the
// adoption of media the gallery already holds.
#include "folders.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/files.h"
#include "support/store_rows.h"
#include "support/upload_files.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using folders::Held;
using folders::ScanCounts;
using folders::Target;

const Target gallery_a{"studio-1", "lib-1", "album-1", "gal-a"};

void set_mtime(const fs::path& path, std::int64_t ms) { ASSERT_TRUE(test::set_mtime(path, ms)) << path; }

}  // namespace
}  // namespace qs

namespace qs::folders {
void PrintTo(const ScanCounts& c, std::ostream* out) {
  *out << "{queued " << c.queued << ", changed " << c.changed << ", gone " << c.gone << ", missing " << c.missing << "}";
}
}  // namespace qs::folders

namespace qs {
namespace {

ScanCounts counts(std::int64_t queued, std::int64_t changed, std::int64_t gone, bool missing = false) {
  return ScanCounts{queued, changed, gone, missing};
}

struct FolderScan : ::testing::Test {
  test::Catalog catalog;
  std::int64_t now = 1'800'000'000'000;
  fs::path root = catalog.files / "Pinned";
  std::int64_t id = 0;

  void SetUp() override {
    fs::create_directories(root);
    auto pinned = folders::pin(catalog.store, gallery_a, root.string(), true, true);
    ASSERT_TRUE(pinned && *pinned);
    id = **pinned;
  }
  void sql(const std::string& statement) {
    auto done = catalog.store.with([&](sqlite::Connection& c) { return c.exec(statement); });
    ASSERT_TRUE(done) << done.error();
  }
  folders::Folder folder() {
    auto all = folders::folders_where(catalog.store, folders::Where::all, std::nullopt);
    EXPECT_TRUE(all && !all->empty());
    return all && !all->empty() ? all->front() : folders::Folder{};
  }
  // A photo `age_ms` old (by its modification time) at `now`.
  fs::path put(const std::string& rel, std::uint32_t seed, std::int64_t size, std::int64_t age_ms,
               std::string_view head = test::jpeg_head) {
    const fs::path path = root / rel;
    fs::create_directories(path.parent_path());
    test::write_bytes(path, head, size, seed);
    set_mtime(path, now - age_ms);
    return path;
  }
  ScanCounts scan() { return folders::scan(catalog.store, catalog.data_dir, folder(), now); }
  // "state size age upload-id? reason requested" of a file row.
  std::string row(const std::string& rel) {
    auto values = test::column_texts(
        catalog.store, "SELECT state || ' ' || size_bytes || ' ' || (" + std::to_string(now) +
                           " - mtime_ms) || ' ' || (upload_id IS NOT NULL) || ' ' || COALESCE(reason, '-') || ' ' || "
                           "remove_requested FROM folder_files WHERE rel_path = '" + rel + "'");
    return values.empty() ? "(no row)" : values.front();
  }
  std::string queue_size() { return test::column_texts(catalog.store, "SELECT COUNT(*) FROM upload_queue").front(); }
  // Records the file as sent with the hash of its bytes.
  void sent(const std::string& rel, const std::string& media) {
    const fs::path path = root / rel;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    const auto bytes = platform::read_file(path);
    ASSERT_TRUE(bytes);
    // As an upload's delivery does it: the row keeps where it was seen.
    sql("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, media_id, sha256) "
        "VALUES (" + std::to_string(id) + ", '" + rel + "', " + std::to_string(info.st_size) + ", " +
        std::to_string(platform::mtime_ms(info)) + ", 'sent', '" + media + "', '" + platform::sha256_hex(*bytes) +
        "') ON CONFLICT (folder_id, rel_path) DO UPDATE SET size_bytes = excluded.size_bytes, "
        "mtime_ms = excluded.mtime_ms, state = 'sent', upload_id = NULL, reason = NULL, media_id = excluded.media_id, "
        "sha256 = excluded.sha256");
  }
};

TEST_F(FolderScan, NewPhotosAreQueuedOnceTheyStopChanging) {
  put("old.jpg", 1, 1000, 3'600'000);
  put("ten.jpg", 2, 1000, 10'000);
  put("edge.jpg", 3, 1000, 9'999);
  put("young.jpg", 4, 1000, 1'000);
  put("notes.txt", 5, 1000, 3'600'000);
  put(".hidden.jpg", 6, 1000, 3'600'000);
  put("sub/deep.jpg", 7, 1000, 3'600'000);
  EXPECT_EQ(scan(), counts(3, 0, 0));
  EXPECT_EQ(row("old.jpg"), "queued 1000 3600000 1 - 0");
  EXPECT_EQ(row("ten.jpg"), "queued 1000 10000 1 - 0");
  EXPECT_EQ(row("sub/deep.jpg"), "queued 1000 3600000 1 - 0");
  EXPECT_EQ(row("edge.jpg"), "seen 1000 9999 0 - 0");
  EXPECT_EQ(row("young.jpg"), "seen 1000 1000 0 - 0");
  EXPECT_EQ(row("notes.txt"), "(no row)");
  EXPECT_EQ(row(".hidden.jpg"), "(no row)");
  EXPECT_EQ(queue_size(), "3");
  EXPECT_EQ(test::column_texts(catalog.store, "SELECT scanned_at FROM sync_folders"),
            std::vector<std::string>{"2027-01-15T08:00:00.000Z"});

  // Unchanged since the last scan: queued now, whatever its age.
  now += 1'000;
  EXPECT_EQ(scan(), counts(2, 0, 0));
  EXPECT_EQ(row("young.jpg"), "queued 1000 2000 1 - 0");

  // A file still growing stays seen until two scans agree.
  put("grow.jpg", 8, 1000, 100);
  EXPECT_EQ(scan(), counts(0, 0, 0));
  put("grow.jpg", 8, 3000, 100);
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(row("grow.jpg"), "seen 3000 100 0 - 0");
  EXPECT_EQ(scan(), counts(1, 0, 0));
  EXPECT_EQ(row("grow.jpg"), "queued 3000 100 1 - 0");
  EXPECT_EQ(queue_size(), "6");
  // Queued files are left alone.
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(queue_size(), "6");
}

TEST_F(FolderScan, SentPhotosFollowTheirBytes) {
  put("a.jpg", 1, 1000, 3'600'000);
  put("b.jpg", 2, 1000, 3'600'000);
  sent("a.jpg", "m-a");
  sent("b.jpg", "m-b");
  EXPECT_EQ(scan(), counts(0, 0, 0));

  // Touched: the same bytes, a new time.
  set_mtime(root / "a.jpg", now - 60'000);
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(row("a.jpg"), "sent 1000 60000 0 - 0");

  // Edited in place: changed, counted once.
  put("a.jpg", 9, 1000, 50'000);
  EXPECT_EQ(scan(), counts(0, 1, 0));
  EXPECT_EQ(row("a.jpg"), "changed 1000 50000 0 - 0");
  put("a.jpg", 10, 1200, 40'000);
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(row("a.jpg"), "changed 1200 40000 0 - 0");
  // A new change withdraws the request to publish the old one.
  EXPECT_EQ(folders::request_publish(catalog.store, "studio-1", id), 1);
  put("a.jpg", 11, 1300, 30'000);
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(row("a.jpg"), "changed 1300 30000 0 - 0");

  // Deleted: gone with what was recorded; once.
  fs::remove(root / "b.jpg");
  EXPECT_EQ(scan(), counts(0, 0, 1));
  EXPECT_EQ(row("b.jpg"), "gone 1000 3600000 0 - 0");
  EXPECT_EQ(scan(), counts(0, 0, 0));
  // Put back as it was: sent again, without an upload.
  put("b.jpg", 2, 1000, 3'600'000);
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(row("b.jpg"), "sent 1000 3600000 0 - 0");
  // Put back with the same bytes and a new time: the bytes decide.
  fs::remove(root / "b.jpg");
  EXPECT_EQ(scan(), counts(0, 0, 1));
  put("b.jpg", 2, 1000, 20'000);
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(row("b.jpg"), "sent 1000 20000 0 - 0");
  EXPECT_EQ(test::column_texts(catalog.store, "SELECT media_id FROM folder_files ORDER BY rel_path"),
            (std::vector<std::string>{"m-a", "m-b"}));
  EXPECT_EQ(queue_size(), "0");
}

TEST_F(FolderScan, RefusedSkippedAndVanishedQueuedFiles) {
  put("anim.jpg", 1, 1000, 3'600'000, test::gif_head);
  put("gone-while-queued.jpg", 2, 1000, 3'600'000);
  put("gone-while-sending.jpg", 3, 1000, 3'600'000);
  EXPECT_EQ(scan(), counts(2, 0, 0));
  EXPECT_EQ(row("anim.jpg"), "refused 1000 3600000 0 unsupported 0");
  // Not tried again until it changes; then it is seen afresh.
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(queue_size(), "2");
  put("anim.jpg", 1, 1500, 3'600'000);
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(row("anim.jpg"), "seen 1500 3600000 0 - 0");

  // The user took one out of the queue: skipped, until it changes.
  sql("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state) VALUES (" + std::to_string(id) +
      ", 'skip.jpg', 1000, " + std::to_string(now - 3'600'000) + ", 'skipped')");
  put("skip.jpg", 4, 1000, 3'600'000);
  EXPECT_EQ(scan(), counts(1, 0, 0));  // the refused file, now a photo that stopped changing
  EXPECT_EQ(row("anim.jpg"), "queued 1500 3600000 1 - 0");
  EXPECT_EQ(row("skip.jpg"), "skipped 1000 3600000 0 - 0");

  // Vanished while waiting: out of the queue and forgotten. Vanished while
  // being sent: left for the upload to finish.
  sql("UPDATE upload_queue SET state = 'uploading' WHERE path LIKE '%gone-while-sending.jpg'");
  fs::remove(root / "gone-while-queued.jpg");
  fs::remove(root / "gone-while-sending.jpg");
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(row("gone-while-queued.jpg"), "(no row)");
  EXPECT_EQ(row("gone-while-sending.jpg"), "queued 1000 3600000 1 - 0");
  EXPECT_EQ(test::column_texts(catalog.store, "SELECT state FROM upload_queue WHERE path LIKE '%gone-while-%'"),
            std::vector<std::string>{"uploading"});
  // Once its queue row is gone too, it is forgotten.
  sql("DELETE FROM upload_queue WHERE state = 'uploading'");
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(row("gone-while-sending.jpg"), "(no row)");
}

TEST_F(FolderScan, AFolderThatIsNotThereIsMissingUntilItComesBack) {
  put("a.jpg", 1, 1000, 3'600'000);
  sent("a.jpg", "m-a");
  const fs::path away = catalog.files / "Unplugged";
  fs::rename(root, away);
  EXPECT_EQ(scan(), counts(0, 0, 0, true));
  EXPECT_EQ(folder().problem, "missing");
  EXPECT_EQ(scan(), counts(0, 0, 0, true));
  EXPECT_EQ(row("a.jpg"), "sent 1000 3600000 0 - 0");
  EXPECT_EQ(test::column_texts(catalog.store, "SELECT COALESCE(scanned_at, '-') FROM sync_folders"),
            std::vector<std::string>{"-"});
  fs::rename(away, root);
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(folder().problem, std::nullopt);
  EXPECT_EQ(row("a.jpg"), "sent 1000 3600000 0 - 0");
}

// Mounts made by a test, undone when it ends.
class Mounts {
 public:
  Mounts() = default;
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  ~Mounts() {
    while (!mounted_.empty()) unmount(mounted_.back());
  }
  // Errors as the system words them, for the reason of a skip.
  std::optional<std::string> tmpfs(const fs::path& at) {
    return mounted(::mount("qs-test", at.c_str(), "tmpfs", 0, "size=16m"), at);
  }
  std::optional<std::string> bind(const fs::path& from, const fs::path& at) {
    return mounted(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), at);
  }
  void unmount(const fs::path& at) {
    ::umount2(at.c_str(), MNT_DETACH);
    std::erase(mounted_, at);
  }

 private:
  std::optional<std::string> mounted(int result, const fs::path& at) {
    if (result != 0) return std::string(std::strerror(errno));
    mounted_.push_back(at);
    return std::nullopt;
  }
  std::vector<fs::path> mounted_;
};

// Runs `work` on a thread that has given up root's power to read past
// permissions, so that a folder of mode 0 cannot be listed; false when the
// thread could not give it up.
bool without_permission_override(const std::function<void()>& work) {
  bool ran = false;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &header, data) != 0) return;
    ran = true;
    work();
  }).join();
  return ran;
}

TEST_F(FolderScan, ADiskThatGoesAwayLeavesTheFolderMissingAndLosesNothing) {
  // A disk: a tmpfs of its own, mounted on the pinned folder (and, in a second
  // round, on a folder inside it). Unmounted, the mount point is an empty
  // folder of another device.
  const fs::path disk = catalog.files / "disk";
  fs::create_directories(disk);
  Mounts mounts;
  if (const auto refused = mounts.tmpfs(disk)) GTEST_SKIP() << "this test may not mount: " << *refused;
  struct Case {
    std::string name;
    fs::path mount_point;
    std::string prefix;  // of the disk's files below the pinned folder
  };
  const std::vector<Case> cases = {{"the pinned folder", root, ""}, {"a folder inside it", root / "card", "card/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM folder_files; DELETE FROM upload_queue; UPDATE sync_folders SET problem = NULL");
    fs::remove_all(root);
    fs::create_directories(c.mount_point);
    if (!c.prefix.empty()) put("top.jpg", 9, 400, 3'600'000);
    for (const auto& entry : fs::directory_iterator(disk)) fs::remove_all(entry.path());
    test::write_bytes(disk / "a.jpg", test::jpeg_head, 1000, 1);
    set_mtime(disk / "a.jpg", now - 3'600'000);
    fs::create_directories(disk / "sub");
    test::write_bytes(disk / "sub" / "b.jpg", test::jpeg_head, 1000, 2);
    set_mtime(disk / "sub" / "b.jpg", now - 3'600'000);
    ASSERT_EQ(mounts.bind(disk, c.mount_point), std::nullopt);

    const std::string a = c.prefix + "a.jpg";
    const std::string b = c.prefix + "sub/b.jpg";
    EXPECT_EQ(scan(), counts(c.prefix.empty() ? 2 : 3, 0, 0));
    // a.jpg was uploaded; sub/b.jpg waits in the queue.
    sent(a, "m-a");
    ASSERT_EQ(row(b).substr(0, 7), "queued ");
    const auto before = test::column_texts(catalog.store, "SELECT rel_path || ' ' || state FROM folder_files ORDER BY rel_path");
    const std::string queued = queue_size();

    mounts.unmount(c.mount_point);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(scan(), counts(0, 0, 0, true));
      EXPECT_EQ(folder().problem, "missing");
      EXPECT_EQ(test::column_texts(catalog.store, "SELECT rel_path || ' ' || state FROM folder_files ORDER BY rel_path"),
                before);
      EXPECT_EQ(queue_size(), queued);
    }

    // Back again: nothing turns gone, and nothing is queued twice.
    ASSERT_EQ(mounts.bind(disk, c.mount_point), std::nullopt);
    EXPECT_EQ(scan(), counts(0, 0, 0));
    EXPECT_EQ(folder().problem, std::nullopt);
    EXPECT_EQ(row(a), "sent 1000 3600000 0 - 0");
    EXPECT_EQ(test::column_texts(catalog.store, "SELECT rel_path || ' ' || state FROM folder_files ORDER BY rel_path"),
              before);
    EXPECT_EQ(queue_size(), queued);
    mounts.unmount(c.mount_point);
  }
}

TEST_F(FolderScan, AFolderInsideThatCannotBeListedIsMissingAndLosesNothing) {
  put("open/a.jpg", 1, 1000, 3'600'000);
  put("closed/b.jpg", 2, 1000, 3'600'000);
  put("closed/c.jpg", 3, 1000, 3'600'000);
  EXPECT_EQ(scan(), counts(3, 0, 0));
  sent("closed/b.jpg", "m-b");
  const auto before = test::column_texts(catalog.store, "SELECT rel_path || ' ' || state FROM folder_files ORDER BY rel_path");
  ASSERT_EQ(before, (std::vector<std::string>{"closed/b.jpg sent", "closed/c.jpg queued", "open/a.jpg queued"}));

  fs::permissions(root / "closed", fs::perms::none);
  ScanCounts seen;
  const bool ran = without_permission_override([&] { seen = scan(); });
  fs::permissions(root / "closed", fs::perms::owner_all);
  if (!ran) GTEST_SKIP() << "the test cannot give up the power to read past permissions";
  EXPECT_EQ(seen, counts(0, 0, 0, true));
  EXPECT_EQ(folder().problem, "missing");
  EXPECT_EQ(test::column_texts(catalog.store, "SELECT rel_path || ' ' || state FROM folder_files ORDER BY rel_path"),
            before);
  EXPECT_EQ(queue_size(), "3");

  // Readable again: the folder is back, with nothing gone.
  EXPECT_EQ(scan(), counts(0, 0, 0));
  EXPECT_EQ(folder().problem, std::nullopt);
  EXPECT_EQ(test::column_texts(catalog.store, "SELECT rel_path || ' ' || state FROM folder_files ORDER BY rel_path"),
            before);

  // A folder deleted on the same disk is no missing folder: its sent photos are gone.
  fs::remove_all(root / "closed");
  EXPECT_EQ(scan(), counts(0, 0, 1));
  EXPECT_EQ(folder().problem, std::nullopt);
  EXPECT_EQ(row("closed/b.jpg").substr(0, 5), "gone ");
}

TEST_F(FolderScan, NamesThatAreNotUtf8AreLeftOutAndCounted) {
  put("good.jpg", 1, 1000, 3'600'000);
  // Two names that would both be stored as "bad\uFFFD.jpg", and a folder of such a name.
  put("bad\xFF.jpg", 2, 1000, 3'600'000);
  put("bad\xFE.jpg", 3, 1000, 3'600'000);
  put("dir\xC3/x.jpg", 4, 1000, 3'600'000);
  EXPECT_EQ(scan(), counts(1, 0, 0));
  EXPECT_EQ(test::column_texts(catalog.store, "SELECT rel_path FROM folder_files"), std::vector<std::string>{"good.jpg"});
  EXPECT_EQ(queue_size(), "1");
  const auto listed = folders::list(catalog.store, "studio-1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].refusedNames, 3);
  EXPECT_EQ(folders::to_json(listed[0])["refusedNames"], 3);

  // Renamed, they are uploaded and no longer counted.
  fs::rename(root / "bad\xFF.jpg", root / "bad-1.jpg");
  fs::rename(root / "bad\xFE.jpg", root / "bad-2.jpg");
  fs::rename(root / "dir\xC3", root / "dir");
  EXPECT_EQ(scan(), counts(3, 0, 0));
  EXPECT_EQ(folders::list(catalog.store, "studio-1")[0].refusedNames, 0);
}

TEST_F(FolderScan, AListingCutAtItsLimitLosesNothingBeyondTheCut) {
  const std::int64_t old = now - 3'600'000;
  const auto total = static_cast<int>(uploads::scan_limit);
  for (int i = 0; i < total; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "b%05d.jpg", i);
    const fs::path path = root / name;
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputc('x', f);
      std::fclose(f);
    }
    set_mtime(path, old);
  }
  sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(total) +
      ") INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, media_id, sha256) "
      "SELECT " + std::to_string(id) + ", printf('b%05d.jpg', i), 1, " + std::to_string(old) +
      ", 'sent', 'm' || i, 'h' FROM n");
  EXPECT_EQ(scan(), counts(0, 0, 0));

  // Twenty new photos that sort first push the last twenty out of the listing.
  for (int i = 0; i < 20; ++i) put("a" + std::to_string(10 + i) + ".jpg", static_cast<std::uint32_t>(i), 500, 3'600'000);
  EXPECT_EQ(scan(), counts(20, 0, 0));
  EXPECT_EQ(test::column_texts(catalog.store, "SELECT state || COUNT(*) FROM folder_files GROUP BY state ORDER BY state"),
            (std::vector<std::string>{"queued20", "sent" + std::to_string(total)}));
  EXPECT_EQ(folders::request_publish(catalog.store, "studio-1", id), 0);
}

TEST_F(FolderScan, AdoptionMatchesEachMediaToOneFileByNameAndSize) {
  put("one/x.jpg", 1, 500, 3'600'000);
  put("three/x.jpg", 2, 500, 3'600'000);
  put("two/x.jpg", 3, 500, 3'600'000);
  put("y.jpg", 4, 700, 3'600'000);
  put("z.jpg", 5, 800, 3'600'000);
  put("w.jpg", 6, 900, 3'600'000);
  sql("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state) VALUES (" + std::to_string(id) +
      ", 'z.jpg', 800, 1, 'seen')");
  sql("UPDATE sync_folders SET adopted = 0");
  const std::vector<Held> held = {
      {"m1", "x.jpg", "s1", 500, 2}, {"m2", "x.jpg", std::nullopt, 500, 1}, {"m3", "y.jpg", "s3", 700, 1},
      {"m4", "z.jpg", "s4", 800, 1}, {"m5", "x.jpg", "s5", 501, 1},         {"m6", "w.jpg", "s6", 901, 1},
  };
  EXPECT_TRUE(folders::adopt_known(catalog.store, folder(), held));
  EXPECT_TRUE(folder().adopted);
  EXPECT_EQ(test::column_texts(catalog.store, "SELECT rel_path || ' ' || state || ' ' || COALESCE(media_id, '-') || ' ' "
                                              "|| COALESCE(sha256, '-') FROM folder_files ORDER BY rel_path"),
            (std::vector<std::string>{"one/x.jpg sent m2 -", "three/x.jpg sent m1 s1", "y.jpg sent m3 s3",
                                      "z.jpg seen - -"}));
  // What matched nothing is the scan's to upload.
  EXPECT_EQ(scan(), counts(2, 0, 0));
  EXPECT_EQ(row("two/x.jpg"), "queued 500 3600000 1 - 0");
  EXPECT_EQ(row("w.jpg"), "queued 900 3600000 1 - 0");
}

TEST_F(FolderScan, AFolderThatCannotBeListedIsNotAdopted) {
  put("x.jpg", 1, 500, 3'600'000);
  sql("UPDATE sync_folders SET adopted = 0");
  const fs::path away = catalog.files / "Unplugged";
  fs::rename(root, away);
  EXPECT_FALSE(folders::adopt_known(catalog.store, folder(), {{"m1", "x.jpg", "s1", 500, 1}}));
  EXPECT_FALSE(folder().adopted);
  EXPECT_EQ(folder().problem, "missing");
  fs::rename(away, root);
  EXPECT_TRUE(folders::adopt_known(catalog.store, folder(), {{"m1", "x.jpg", "s1", 500, 1}}));
  EXPECT_EQ(row("x.jpg"), "sent 500 3600000 0 - 0");
}

TEST(FolderNames, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(folders::percent_encoded("Kasia & Tom 01.jpg"), "Kasia%20%26%20Tom%2001.jpg");
  EXPECT_EQ(folders::percent_encoded("\xC5\xBC\xC3\xB3\xC5\x82w-_.~"), "%C5%BC%C3%B3%C5%82w-_.~");
  EXPECT_EQ(folders::percent_encoded("a/b+c%"), "a%2Fb%2Bc%25");
}

}  // namespace
}  // namespace qs

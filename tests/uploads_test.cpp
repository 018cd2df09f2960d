// The upload queue: intake, spool, claiming, settling, lists, and the
// runtime state of the upload routes.
#include "uploads.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "folders.h"
#include "platform/clock.h"
#include "support/disk_syncs.h"
#include "support/eventually.h"
#include "support/store_rows.h"
#include "support/upload_files.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using Split = std::pair<std::int64_t, std::int64_t>;
using uploads::Added;
using uploads::Already;
using uploads::Reason;
using uploads::Rejected;
using uploads::Target;

// The two targets differ only in the gallery id, so a test that expects different results for them
// is testing the gallery part of the key. Both belong to studio-1, so a call scoped to that studio
// reaches both.
const Target gallery_a{"studio-1", "lib-1", "album-1", "gal-a"};
const Target gallery_b{"studio-1", "lib-1", "album-1", "gal-b"};

// Googletest builds a new fixture for each test, so each starts with its own catalog. The clock is
// manual: backoff times never expire by themselves, and a test that wants a postponed item to come
// due must call advance.
struct QueueTest : ::testing::Test {
  test::Catalog catalog;
  platform::ManualClock clock{1'700'000'000'000};

  // Files get a JPEG head whatever their name, because the intake goes by content. Later checks
  // rely on the default size of 1000, for example "sizeBytes":1000 in the list and the 1000 that
  // reconcile copies to a folder file.
  fs::path photo(const std::string& name, std::uint32_t seed = 0, std::int64_t size = 1000) {
    const fs::path path = catalog.files / name;
    test::write_bytes(path, test::jpeg_head, size, seed);
    return path;
  }
  // Goes through the real intake, so the row has its derived media id and file facts. It returns 0
  // both on an error and when the file was rejected or already queued. Only the error fails the
  // test here; in the other cases the caller's later checks on id 0 fail instead.
  std::int64_t add(const Target& target, const fs::path& path) {
    auto queued = uploads::enqueue_each(catalog.store, target, {path});
    EXPECT_TRUE(queued) << (queued ? "" : queued.error());
    if (!queued || !std::holds_alternative<Added>(queued->front())) return 0;
    return std::get<Added>(queued->front()).id;
  }
  // The name is pasted into the SELECT, so it must be a plain column or SQL expression written by
  // the test. A deleted row reads as "(no row)", which keeps it apart from an existing row whose
  // column is NULL; that one reads as "NULL".
  std::string column(std::int64_t id, const std::string& name) {
    auto values = test::column_texts(catalog.store,
                                     "SELECT " + name + " FROM upload_queue WHERE id = " + std::to_string(id));
    return values.empty() ? "(no row)" : values.front();
  }
  // Used to put rows into states that would otherwise take a whole upload to reach. A failed
  // ASSERT here returns from this helper only: the test is marked failed but carries on.
  void sql(const std::string& statement) {
    auto done = catalog.store.with([&](sqlite::Connection& c) { return c.exec(statement); });
    ASSERT_TRUE(done) << done.error();
  }
  // By default each gallery counts as ready. Tests pass their own predicate to hold a gallery back
  // or to run code in the middle of a claim.
  std::optional<uploads::Job> claim(std::function<bool(const Target&)> ready = [](const Target&) { return true; }) {
    return uploads::claim(catalog.store, clock, ready);
  }
};

TEST(UploadIds, OperationKeysAndMediaIdsHaveTheServicesForm) {
  // Computed once outside this code: printf 'media:<key>' | openssl dgst -sha256,
  // then the version-4 layout by hand.
  EXPECT_EQ(uploads::media_id("desktop-upload-00112233445566778899aabbccddeeff"),
            "2e68a2c0-4ba8-4628-8d2a-a87e6491600d");
  std::set<std::string> keys;
  // Fifty rounds, because the key is new each time: the variant digit of a derived id can take
  // four values, and one sample could be right by luck.
  for (int i = 0; i < 50; ++i) {
    const std::string key = uploads::new_operation_key();
    // 47 is the 15 characters of "desktop-upload-" plus 32 hexadecimal digits. The digit check
    // below therefore starts at offset 15.
    ASSERT_EQ(key.size(), 47u);
    ASSERT_TRUE(key.starts_with("desktop-upload-"));
    ASSERT_EQ(key.find_first_not_of("0123456789abcdef", 15), std::string::npos) << key;
    keys.insert(key);
    const std::string id = uploads::media_id(key);
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout, offset 14 opens the third group and holds the version, and offset
    // 19 opens the fourth and holds the variant, which must be 8, 9, a or b. The fixed id above
    // has 4 and 8 there.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  EXPECT_EQ(keys.size(), 50u);
}

// The page derives the same media ids from the same keys: the shared vectors
// file is read by its tests too.
TEST(UploadIds, MediaIdsMatchTheSharedVectors) {
  std::ifstream file(std::string(QS_SOURCE_DIR) + "/tests/data/derived-ids.json");
  ASSERT_TRUE(file) << "tests/data/derived-ids.json";
  const auto vectors = nlohmann::json::parse(file).at("vectors");
  int media = 0;
  for (const auto& v : vectors) {
    // The file may hold vectors of other kinds; only the media ones concern this function.
    if (v.at("kind") != "media") continue;
    ++media;
    const auto key = v.at("key").get<std::string>();
    EXPECT_EQ(uploads::media_id(key), v.at("id").get<std::string>()) << key;
  }
  // Without this count, a file with no media vectors would pass, since the loop would compare
  // nothing.
  EXPECT_GT(media, 0) << "no media vectors in tests/data/derived-ids.json";
}

TEST(UploadNames, DisplayAndSpooledNames) {
  struct Case {
    std::string path;
    std::string name;
  };
  // Surrounding blanks go, and a name with nothing left becomes "photo". A byte that is not UTF-8
  // becomes the three-byte replacement character. The limit is 200 characters, not bytes: 199
  // letters n and two two-byte letters are 201 characters, so only the last letter is dropped and
  // 201 bytes remain.
  for (const Case& c : std::vector<Case>{{"/a/b/IMG_1.jpg", "IMG_1.jpg"},
                                         {"/a/b/  spaced.png \t", "spaced.png"},
                                         {"/a/b/   ", "photo"},
                                         {"/a/b/", "photo"},
                                         {"/a/b/\xFF.jpg", "\xEF\xBF\xBD.jpg"},
                                         {"/x/" + std::string(250, 'n'), std::string(200, 'n')},
                                         {"/x/" + std::string(199, 'n') + "\xC4\x85\xC4\x85", std::string(199, 'n') + "\xC4\x85"}}) {
    EXPECT_EQ(uploads::display_name(c.path), c.name) << c.path;
  }
  struct Spooled {
    std::string given;
    std::string extension;
    std::string name;
  };
  // Path separators, colons, leading dots and control characters are dropped, so a given name
  // cannot lead out of its directory. A photo extension already there is kept in its own case,
  // even when it differs from the one passed in (shot.PNG with jpg). Other endings stay and get
  // the extension added, as photo.heic does. 150 letters are cut to 120 before ".png" is added.
  for (const Spooled& c : std::vector<Spooled>{{"   ", "png", "pasted.png"},
                                               {"../a:b.JPG", "jpg", "ab.JPG"},
                                               {"photo.heic", "webp", "photo.heic.webp"},
                                               {"holiday", "jpg", "holiday.jpg"},
                                               {"shot.PNG", "jpg", "shot.PNG"},
                                               {"a\x01\x7F\xC2\x85\\b.png", "png", "ab.png"},
                                               {std::string(150, 'x'), "png", std::string(120, 'x') + ".png"}}) {
    EXPECT_EQ(uploads::spooled_name(c.given, c.extension), c.name) << c.given;
  }
}

TEST(UploadNames, SpooledNamesFitAFileNameCutAtACharacter) {
  // A file name holds 255 bytes: long names of wide characters are cut by
  // bytes, never inside a character, with room for the extension.
  const auto times = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string given;
    std::string extension;
    std::string name;
  };
  // With ".jpg" taking 4 of the 255 bytes, 251 remain: 83 three-byte characters use 249, and an
  // 84th would need 252. With ".webp", 250 remain, and 62 four-byte characters use 248. In the
  // last case the 120-character limit acts first: 119 letters and the dot stay, "png" is lost, and
  // the extension is added after that dot, giving two.
  const std::vector<Case> cases = {
      {times("\xE6\x97\xA5", 86), "jpg", times("\xE6\x97\xA5", 83) + ".jpg"},        // three bytes each
      {times("\xE6\x97\xA5", 100) + ".jpg", "jpg", times("\xE6\x97\xA5", 83) + ".jpg"},  // its own extension cut off
      {std::string(200, '\xFF'), "png", times("\xEF\xBF\xBD", 83) + ".png"},             // each a replacement character
      {times("\xF0\x9F\x98\x80", 100), "webp", times("\xF0\x9F\x98\x80", 62) + ".webp"},
      {times("\xC5\xBC", 119) + ".png", "png", times("\xC5\xBC", 119) + "..png"},      // 120 characters first
  };
  test::TempDir dir;
  // spool judges the bytes by their head, so a PNG head with padding is enough. It is given no
  // extension and works one out from the content, which is why the same bytes serve the cases that
  // name jpg or webp.
  std::string png(test::png_head);
  png.resize(300, 'p');
  for (const Case& c : cases) {
    const std::string name = uploads::spooled_name(c.given, c.extension);
    EXPECT_EQ(name, c.name);
    EXPECT_LE(name.size(), 255u);
    // It can be written.
    const auto spooled = uploads::spool(dir.path(), c.given, png);
    ASSERT_TRUE(spooled) << word(spooled.error());
    EXPECT_TRUE(fs::exists(*spooled));
  }
}

TEST_F(QueueTest, IntakeChecksEachFileByItsContent) {
  // An empty file is refused with the same reason as an oversized one, too_large, so that word
  // covers both ends of the permitted size range.
  const fs::path empty = catalog.files / "empty.jpg";
  test::write_bytes(empty, "", 0);
  // This file and the next sit on either side of the boundary: size_limit bytes are accepted and
  // one more is refused.
  const fs::path over = catalog.files / "over.jpg";
  test::write_bytes(over, test::jpeg_head, uploads::size_limit + 1);
  const fs::path limit = catalog.files / "limit.jpg";
  test::write_bytes(limit, test::jpeg_head, uploads::size_limit);
  // The name says JPEG but the head says GIF, and the head wins. The next file is the reverse: a
  // JPEG called .png is accepted and stored as image/jpeg.
  const fs::path gif = catalog.files / "anim.jpg";
  test::write_bytes(gif, test::gif_head, 500);
  const fs::path disguised = catalog.files / "disguised.png";
  test::write_bytes(disguised, test::jpeg_head, 500);
  const fs::path png = catalog.files / "real.png";
  test::write_bytes(png, test::png_head, 700);
  // A link to a regular file is followed for type and size, so this one reads as a 700-byte PNG
  // although it is called .jpg. The row still stores the link's path.
  const fs::path link = catalog.files / "link.jpg";
  fs::create_symlink(png, link);
  const fs::path folder = catalog.files / "sub.jpg";
  fs::create_directory(folder);
  const fs::path pipe = catalog.files / "pipe.jpg";
  // Opening a FIFO for reading normally blocks until something opens it for writing, so an intake
  // that opened it before looking at the file type could hang here.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const fs::path device = catalog.files / "zero.jpg";
  // Reading /dev/zero never reaches an end. The link leads to a device, not a regular file, and
  // must be refused on that ground.
  fs::create_symlink("/dev/zero", device);
  // The link exists but its target does not. That counts as missing, just like a path with nothing
  // at it.
  const fs::path dangling = catalog.files / "dangling.jpg";
  fs::create_symlink(catalog.files / "nothing.jpg", dangling);
  // Its name could be stored only with a replacement character.
  const fs::path not_utf8 = catalog.files / "bad\xFF.jpg";
  test::write_bytes(not_utf8, test::jpeg_head, 500);

  struct Case {
    fs::path path;
    std::optional<Reason> refused;
    std::string content_type;
    std::int64_t size;
    // Members are initialised in declaration order, so path must stay above name for this default
    // to work. Only the case whose name changes on the way, bad\xFF.jpg, gives its own.
    std::string name = path.filename().string();
  };
  const std::vector<Case> cases = {
      {empty, Reason::too_large, "", 0},
      {over, Reason::too_large, "", 0},
      {limit, std::nullopt, "image/jpeg", uploads::size_limit},
      {gif, Reason::unsupported, "", 0},
      {disguised, std::nullopt, "image/jpeg", 500},
      {link, std::nullopt, "image/png", 700},
      {folder, Reason::unsupported, "", 0},
      {catalog.files / "nowhere.jpg", Reason::missing, "", 0},
      {pipe, Reason::unsupported, "", 0},
      {device, Reason::unsupported, "", 0},
      {dangling, Reason::missing, "", 0},
      {not_utf8, Reason::unsupported, "", 0, "bad\xEF\xBF\xBD.jpg"},
  };
  std::vector<fs::path> paths;
  for (const auto& c : cases) paths.push_back(c.path);
  auto queued = uploads::enqueue_each(catalog.store, gallery_a, paths);
  ASSERT_TRUE(queued) << queued.error();
  // There is one result for each path, in the order given. The loop below pairs cases and results
  // by index, so a short answer must stop the test here.
  ASSERT_EQ(queued->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& got = (*queued)[i];
    // For refused files only the name and the reason are compared; the type and size in those
    // cases are fillers.
    if (c.refused) {
      ASSERT_TRUE(std::holds_alternative<Rejected>(got)) << c.path;
      EXPECT_EQ(std::get<Rejected>(got), (Rejected{c.name, *c.refused})) << c.path;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Added>(got)) << c.path;
    const auto id = std::get<Added>(got).id;
    EXPECT_EQ(column(id, "content_type"), c.content_type) << c.path;
    EXPECT_EQ(column(id, "size_bytes"), std::to_string(c.size)) << c.path;
    EXPECT_EQ(column(id, "path"), c.path.string()) << "the link's own path is queued";
    EXPECT_EQ(column(id, "state"), "queued");
    // The media id can be worked out again from the stored key, so a repeated attempt for the same
    // row names the same record.
    EXPECT_EQ(column(id, "media_id"), uploads::media_id(column(id, "operation_key")));
    EXPECT_EQ(column(id, "file_name"), c.path.filename().string());
  }
  EXPECT_EQ(uploads::to_json(std::get<Rejected>((*queued)[0])).dump(), R"({"name":"empty.jpg","reason":"too-large"})");
}

TEST_F(QueueTest, TheSameUnfinishedFileIsQueuedOnce) {
  const fs::path one = photo("one.jpg");
  // The duplicate sits inside one batch, so the second entry must be matched against a row the
  // same call has just added. It comes back as Already with that row's id, not as a rejection.
  auto first = uploads::enqueue_each(catalog.store, gallery_a, {one, one});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<Added>((*first)[0]));
  const auto id = std::get<Added>((*first)[0]).id;
  ASSERT_TRUE(std::holds_alternative<Already>((*first)[1]));
  EXPECT_EQ(std::get<Already>((*first)[1]).id, id);

  // A failed item still holds the file; another gallery does not.
  sql("UPDATE upload_queue SET state = 'failed', last_error = 'refused' WHERE id = " + std::to_string(id));
  // enqueue reports totals where enqueue_each reports file by file. A file that is already queued
  // counts neither as added nor as rejected, so both stay empty here.
  auto again = uploads::enqueue(catalog.store, gallery_a, {one});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->added, 0);
  EXPECT_TRUE(again->rejected.empty());
  EXPECT_EQ(uploads::enqueue(catalog.store, gallery_b, {one})->added, 1);

  // A changed file is a new row; a finished one no longer holds it.
  fs::last_write_time(one, fs::last_write_time(one) + std::chrono::seconds(5));
  EXPECT_EQ(uploads::enqueue(catalog.store, gallery_a, {one})->added, 1);
  // This finishes both gal-a rows, the failed one and the changed one. Were either left unfinished
  // with the file's present time, the next call would find it and add nothing.
  sql("UPDATE upload_queue SET state = 'done' WHERE gallery_id = 'gal-a'");
  EXPECT_EQ(uploads::enqueue(catalog.store, gallery_a, {one})->added, 1);
}

TEST_F(QueueTest, AFailingBatchKeepsNothing) {
  const fs::path a = photo("a.jpg", 1);
  const fs::path b = photo("b.jpg", 2);
  // An insert of the batch's second file fails.
  sql("CREATE TRIGGER refuse_b BEFORE INSERT ON upload_queue WHEN NEW.file_name = 'b.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  auto queued = uploads::enqueue_each(catalog.store, gallery_a, {a, b});
  ASSERT_FALSE(queued);
  EXPECT_NE(queued.error().find("refused by the test"), std::string::npos);
  // a.jpg had nothing wrong with it, yet its row is gone too: the batch is stored as a whole or
  // not at all. A caller that sees the error can offer the same files again without asking which
  // of them got in.
  EXPECT_EQ(uploads::counts(catalog.store)->waiting, 0);
}

TEST_F(QueueTest, ScanningAFolder) {
  const fs::path root = catalog.files / "shoot";
  fs::create_directories(root / "inner");
  fs::create_directories(root / ".hidden");
  // Each of these has a JPEG head, even notes.txt, so what the scan leaves out is decided by name
  // and place: the extension in either case, and a leading dot on the file or its directory.
  for (const char* name : {"b.JPG", "a.jpeg", "c.webp", "d.png", "notes.txt", ".e.jpg", "inner/f.jpg", ".hidden/g.jpg"}) {
    test::write_bytes(root / name, test::jpeg_head, 100);
  }
  // Both links lead back into the tree being walked. A scan that followed them would list f.jpg
  // again under other paths or go round without end.
  fs::create_directory_symlink(root, root / "inner" / "loop");
  fs::create_directory_symlink(root / "inner", root / "inner" / "back");
  // Never photos, whatever their names.
  ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", root / "zero.jpg");
  fs::create_symlink(root / "nothing.jpg", root / "dangling.jpg");

  const auto flat = uploads::scan_folder(root, false);
  // The result is sorted by path, not in the order the directory returns entries, so it can be
  // compared as a whole and files are queued in a predictable order.
  EXPECT_EQ(flat, (std::vector<fs::path>{root / "a.jpeg", root / "b.JPG", root / "c.webp", root / "d.png"}));
  const auto deep = uploads::scan_folder(root, true);
  EXPECT_EQ(deep, (std::vector<fs::path>{root / "a.jpeg", root / "b.JPG", root / "c.webp", root / "d.png",
                                         root / "inner" / "f.jpg"}));

  // A dropped folder is replaced by the photos in it, while a dropped file passes through as it
  // is. notes.txt therefore stays in the list, although a scan would have skipped it.
  const auto dropped = uploads::expand_dropped({(root / "inner").string(), (root / "notes.txt").string()});
  EXPECT_EQ(dropped, (std::vector<fs::path>{root / "inner" / "f.jpg", root / "notes.txt"}));
}

TEST_F(QueueTest, AScanKeepsAtMostTheLimit) {
  const fs::path root = catalog.files / "many";
  fs::create_directories(root);
  for (std::size_t i = 0; i < uploads::scan_limit + 50; ++i) {
    // One byte is enough, because the scan goes by name and file type and does not look at the
    // content. The temporary stream closes the file at the end of the statement.
    std::ofstream(root / ("p" + std::to_string(i) + ".jpg")).put('x');
  }
  EXPECT_EQ(uploads::scan_folder(root, false).size(), uploads::scan_limit);
}

TEST_F(QueueTest, SpoolKeepsPastedPhotosUntilTheirUploadEnds) {
  std::string png(test::png_head);
  png.resize(300, 'p');
  // spool gives the same reasons as the intake for the same faults: too_large for empty bytes,
  // unsupported for a GIF.
  EXPECT_EQ(uploads::spool(catalog.data_dir, "x", "").error(), Reason::too_large);
  EXPECT_EQ(uploads::spool(catalog.data_dir, "x", "GIF89a....").error(), Reason::unsupported);
  auto first = uploads::spool(catalog.data_dir, "same", png);
  auto second = uploads::spool(catalog.data_dir, "same", png);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "same.png");
  // Each copy gets a directory of its own, so two pastes with the same name keep that name and
  // neither overwrites the other.
  EXPECT_NE(first->parent_path(), second->parent_path());
  EXPECT_EQ(first->parent_path().parent_path(), uploads::spool_dir(catalog.data_dir));

  const auto waiting = add(gallery_a, *first);
  const auto finished = add(gallery_a, *second);
  // The state is set directly because settle would delete the copy itself. This leaves a finished
  // item whose copy is still on disk, which is what the sweep has to clear up.
  sql("UPDATE upload_queue SET state = 'done' WHERE id = " + std::to_string(finished));
  const fs::path loose = uploads::spool_dir(catalog.data_dir) / "loose.jpg";
  std::ofstream(loose).put('x');
  // A directory that no row mentions. The sweep removes such directories but leaves alone a plain
  // file lying directly in the spool, such as loose.jpg.
  const fs::path orphan = uploads::spool_dir(catalog.data_dir) / "orphan";
  fs::create_directories(orphan);

  uploads::sweep_spool(catalog.store, catalog.data_dir);
  EXPECT_TRUE(fs::exists(*first)) << "its item still waits";
  EXPECT_FALSE(fs::exists(second->parent_path()));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(loose));

  // Removing the pasted photo's item deletes the copy; a photo of the user's
  // own folder is never deleted.
  const fs::path own = photo("own.jpg");
  const auto own_id = add(gallery_a, own);
  ASSERT_TRUE(uploads::remove(catalog.store, catalog.data_dir, "studio-1", waiting));
  // The copy's own directory goes with it; deleting just the file would leave an empty directory
  // behind for each paste.
  EXPECT_FALSE(fs::exists(first->parent_path()));
  ASSERT_TRUE(uploads::remove(catalog.store, catalog.data_dir, "studio-1", own_id));
  EXPECT_TRUE(fs::exists(own));
  // A path that only seems to lie in the spool is not the spool's.
  const fs::path beside = catalog.data_dir / "uploads" / "beside.jpg";
  std::ofstream(beside).put('x');
  // As text this path starts with the spool directory, but the ".." leads out of it to beside.jpg.
  // A plain prefix comparison would delete a file that does not belong to the spool.
  uploads::forget_spooled(catalog.data_dir, uploads::spool_dir(catalog.data_dir) / ".." / "beside.jpg");
  EXPECT_TRUE(fs::exists(beside));
}

TEST_F(QueueTest, TheSweepLeavesEverythingWhenTheItemsCannotBeRead) {
  std::string png(test::png_head);
  png.resize(300, 'p');
  auto copy = uploads::spool(catalog.data_dir, "kept", png);
  ASSERT_TRUE(copy);
  // With the table gone the query fails, which is not the same as finding no items. If the sweep
  // took the failure for an empty queue, it would treat this copy as unused and delete it.
  sql("DROP TABLE upload_queue");
  uploads::sweep_spool(catalog.store, catalog.data_dir);
  EXPECT_TRUE(fs::exists(*copy));
}

TEST_F(QueueTest, ClaimsTheOldestDueItemOfEachGalleryFirst) {
  // The ids rise in the order a1, b1, a2, b2, so the oldest item alternates between the galleries,
  // and passing over a gallery shows up in which id is claimed.
  const auto a1 = add(gallery_a, photo("a1.jpg", 1));
  const auto b1 = add(gallery_b, photo("b1.jpg", 2));
  const auto a2 = add(gallery_a, photo("a2.jpg", 3));
  const auto b2 = add(gallery_b, photo("b2.jpg", 4));
  const auto not_b = [](const Target& t) { return t.gallery_id != "gal-b"; };

  auto first = claim();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, a1);
  EXPECT_EQ(first->target, gallery_a);
  EXPECT_EQ(first->file_name, "a1.jpg");
  EXPECT_EQ(column(a1, "state"), "uploading");
  // The gallery's next item goes while the first is under way; a gallery
  // that is not ready holds no other back.
  EXPECT_EQ(claim(not_b)->id, a2);
  EXPECT_FALSE(claim(not_b));
  EXPECT_EQ(claim()->id, b1);

  // An item waiting for its backoff lets the next of its gallery go.
  uploads::settle(catalog.store, catalog.data_dir, *first, uploads::Outcome::retry(), clock.now_ms());
  EXPECT_EQ(column(a1, "state"), "queued");
  EXPECT_EQ(claim()->id, b2);
  EXPECT_FALSE(claim());
  // The clock moves by exactly the wait, so this also checks the boundary: an item is due at its
  // time, not one millisecond later.
  clock.advance(uploads::backoff_ms(0));
  auto again = claim();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a1);
  EXPECT_EQ(again->attempts, 1);
}

TEST_F(QueueTest, ThreeWorkersNeverTakeTheSameItem) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 60; ++i) paths.push_back(photo("p" + std::to_string(i) + ".jpg", i));
  ASSERT_TRUE(uploads::enqueue_each(catalog.store, gallery_a, paths));
  std::mutex mutex;
  std::vector<std::int64_t> taken;
  std::vector<std::jthread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      while (auto job = claim()) {
        // The lock covers only the list. The claims run outside it, so the three threads really do
        // compete for rows.
        std::lock_guard lock(mutex);
        taken.push_back(job->id);
      }
    });
  }
  // Destroying a jthread joins it, so all three workers have ended before taken is read without
  // the lock.
  workers.clear();
  std::set<std::int64_t> unique(taken.begin(), taken.end());
  // The two counts together settle it: 60 entries mean no file was left behind, and 60 different
  // ids mean none was taken twice.
  EXPECT_EQ(taken.size(), 60u);
  EXPECT_EQ(unique.size(), 60u);
}

TEST_F(QueueTest, AClaimThatLosesItsItemToAnotherWorkerTakesTheNext) {
  const auto a1 = add(gallery_a, photo("a1.jpg", 1));
  const auto a2 = add(gallery_a, photo("a2.jpg", 2));
  std::optional<uploads::Job> other;
  // Between this worker's read of the candidates and its take, another
  // worker takes the same item.
  const auto job = claim([&](const Target&) {
    if (!other) other = claim();
    return true;
  });
  ASSERT_TRUE(other);
  EXPECT_EQ(other->id, a1);
  ASSERT_TRUE(job) << "a worker that lost the race would rest with work waiting";
  EXPECT_EQ(job->id, a2);
}

TEST_F(QueueTest, ALargeBatchIsCheckedInPathOrder) {
  // Enough files that the checks are shared among threads.
  std::vector<fs::path> paths;
  std::vector<std::optional<Reason>> expected;
  for (int i = 0; i < 2'500; ++i) {
    const fs::path path = catalog.files / ("p" + std::to_string(i) + ".jpg");
    // The branches are tried in order, so i = 38, which fits both rules, becomes a GIF and not a
    // missing file. The two uneven steps scatter the refusals through the batch.
    if (i % 7 == 3) {
      test::write_bytes(path, test::gif_head, 100, i);
      expected.emplace_back(Reason::unsupported);
    } else if (i % 11 == 5) {
      // Nothing is written for these, so the path leads nowhere.
      expected.emplace_back(Reason::missing);
    } else {
      // The size grows with i, so no two accepted files are equally long. A result placed at the
      // wrong index would show as a wrong size below.
      test::write_bytes(path, test::jpeg_head, 100 + i, i);
      expected.emplace_back(std::nullopt);
    }
    paths.push_back(path);
  }
  auto queued = uploads::enqueue_each(catalog.store, gallery_a, paths);
  ASSERT_TRUE(queued) << queued.error();
  ASSERT_EQ(queued->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (expected[i]) {
      ASSERT_TRUE(std::holds_alternative<Rejected>((*queued)[i])) << i;
      EXPECT_EQ(std::get<Rejected>((*queued)[i]), (Rejected{paths[i].filename().string(), *expected[i]})) << i;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Added>((*queued)[i])) << i;
    const auto id = std::get<Added>((*queued)[i]).id;
    ASSERT_EQ(column(id, "path") + " " + column(id, "size_bytes"), paths[i].string() + " " + std::to_string(100 + i));
  }
}

// The rows that queue files are synced to the disk as they are written. A
// worker's claim, its file facts, the record's creation and the outcome are
// redone after a crash and skip the sync, except the outcome that deletes a
// spooled copy the redo would need.
TEST(UploadDurability, OnlyWhatARedoCannotRebuildWaitsForTheDisk) {
  // Declared before the catalog, so the counter is in place while the store is opened and is
  // destroyed after it.
  test::DiskSyncs syncs;
  test::Catalog catalog;
  platform::ManualClock clock{1'700'000'000'000};
  const auto ready = [](const Target&) { return true; };
  // Unlike the fixture's helper, this returns the whole list of values, so a missing row shows as
  // an empty list.
  const auto column = [&](std::int64_t id, const std::string& name) {
    return test::column_texts(catalog.store, "SELECT " + name + " FROM upload_queue WHERE id = " + std::to_string(id));
  };
  test::write_bytes(catalog.files / "a.jpg", test::jpeg_head, 1000, 1);
  test::write_bytes(catalog.files / "b.jpg", test::jpeg_head, 1000, 2);

  std::uint64_t before = syncs.count();
  ASSERT_TRUE(uploads::enqueue_each(catalog.store, gallery_a, {catalog.files / "a.jpg", catalog.files / "b.jpg"}));
  // Only a rise is required, not a number, because how many syncs one commit takes depends on the
  // database's journal settings.
  EXPECT_GT(syncs.count(), before) << "queuing";

  before = syncs.count();
  const auto first = uploads::claim(catalog.store, clock, ready);
  const auto second = uploads::claim(catalog.store, clock, ready);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(uploads::record_file_facts(catalog.store, first->id, std::string(64, 'a'), 1000, "image/jpeg", 5));
  ASSERT_TRUE(uploads::mark_created(catalog.store, first->id));
  uploads::settle(catalog.store, catalog.data_dir, *first, uploads::Outcome::done(), clock.now_ms());
  uploads::settle(catalog.store, catalog.data_dir, *second, uploads::Outcome::retry(), clock.now_ms());
  // Here the count must be exactly equal: one sync anywhere in the two claims, the facts, the
  // creation mark or the two outcomes fails the test.
  EXPECT_EQ(syncs.count(), before) << "a worker's steps";
  // In SQL, joining with NULL gives NULL, so this one comparison also proves that each of the
  // three columns was filled.
  EXPECT_EQ(column(first->id, "state || ' ' || created_remote || ' ' || sha256"),
            std::vector<std::string>{"done 1 " + std::string(64, 'a')});
  EXPECT_EQ(column(second->id, "state || ' ' || attempts"), std::vector<std::string>{"queued 1"});

  const auto copy = uploads::spool(catalog.data_dir, "pasted", std::string(test::jpeg_head) + std::string(500, 'x'));
  ASSERT_TRUE(copy);
  ASSERT_TRUE(uploads::enqueue_each(catalog.store, gallery_a, {*copy}));
  const auto pasted = uploads::claim(catalog.store, clock, ready);
  ASSERT_TRUE(pasted);
  // The pasted item is the only one that can be claimed: the first is done and the second is
  // waiting out its backoff on a clock that has not moved.
  ASSERT_EQ(pasted->path, copy->string());
  before = syncs.count();
  uploads::settle(catalog.store, catalog.data_dir, *pasted, uploads::Outcome::done(), clock.now_ms());
  // The outcome has to reach the disk before the copy is deleted. In the other order a crash could
  // bring back an unfinished row whose file no longer exists, and the upload could not be
  // repeated.
  EXPECT_GT(syncs.count(), before) << "the outcome before the spooled copy goes";
  EXPECT_FALSE(fs::exists(*copy));
}

TEST_F(QueueTest, BackoffDoublesFromFiveSecondsToFiveMinutes) {
  // The wait is five seconds times two to the number of earlier attempts: 5 for none, 160 for
  // five. Six would give 320, so the cap of 300 applies from there on.
  const std::vector<std::int64_t> waits = {5, 10, 20, 40, 80, 160, 300, 300, 300, 300, 300, 300};
  for (std::size_t attempts = 0; attempts < waits.size(); ++attempts) {
    EXPECT_EQ(uploads::backoff_ms(static_cast<std::int64_t>(attempts)), waits[attempts] * 1000) << attempts;
  }
  // A negative count is treated as zero. A very large one must reach the cap without doubling that
  // many times, which would overflow 64 bits long before a million.
  EXPECT_EQ(uploads::backoff_ms(-3), 5000);
  EXPECT_EQ(uploads::backoff_ms(1'000'000), 300'000);

  // Settling a transient failure counts it and sets the wait from the count before it.
  const auto id = add(gallery_a, photo("x.jpg"));
  // The count is set before the claim, so the job handed to settle carries it too. With three
  // earlier attempts the wait is 5, 10, 20, then 40 seconds, and the stored count becomes four.
  sql("UPDATE upload_queue SET attempts = 3 WHERE id = " + std::to_string(id));
  auto job = claim();
  ASSERT_TRUE(job);
  // Being unauthorized counts as transient: the item is put off and stays in the queue instead of
  // failing.
  uploads::settle(catalog.store, catalog.data_dir, *job, uploads::Outcome::unauthorized(), clock.now_ms());
  EXPECT_EQ(column(id, "attempts"), "4");
  EXPECT_EQ(column(id, "next_attempt_ms"), std::to_string(clock.now_ms() + 40'000));
}

TEST_F(QueueTest, SettlingRecordsTheOutcomeAndThePinnedFolder) {
  sql("INSERT INTO sync_folders (id, studio_id, library_id, album_id, gallery_id, path, name, created_at) VALUES "
      "(1, 'studio-1', 'lib-1', 'album-1', 'gal-a', '/f1', 'f1', 'x'), "
      "(2, 'studio-1', 'lib-1', 'album-1', 'gal-a', '/f2', 'f2', 'x')");
  const auto done = add(gallery_a, photo("done.jpg", 1));
  const auto gone = add(gallery_a, photo("gone.jpg", 2));
  const auto refused = add(gallery_a, photo("refused.jpg", 3));
  // done and gone belong to folder 1 and refused to folder 2, so the last check can tell which of
  // the two failures marks a folder. The upload id stored in each row is what ties a folder's file
  // to its item.
  for (auto [folder, name, id] : {std::tuple{1, "done.jpg", done}, {1, "gone.jpg", gone}, {2, "refused.jpg", refused}}) {
    sql("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, upload_id) VALUES (" +
        std::to_string(folder) + ", '" + name + "', 1, 1, 'queued', " + std::to_string(id) + ")");
  }
  const fs::path thumb = uploads::thumb_path(catalog.data_dir, done);
  fs::create_directories(thumb.parent_path());
  std::ofstream(thumb).put('x');

  // The items are claimed first and settled afterwards by id, so the test does not depend on the
  // order in which they were handed out.
  std::map<std::int64_t, uploads::Job> jobs;
  while (auto job = claim()) jobs[job->id] = *job;
  ASSERT_EQ(jobs.size(), 3u);
  // The facts must be recorded before the item is settled: done copies the hash and the size from
  // the row.
  ASSERT_TRUE(uploads::record_file_facts(catalog.store, done, std::string(64, 'a'), 1000, "image/jpeg", 0));
  uploads::settle(catalog.store, catalog.data_dir, jobs[done], uploads::Outcome::done(), clock.now_ms());
  uploads::settle(catalog.store, catalog.data_dir, jobs[gone], uploads::Outcome::refused(Reason::gone), clock.now_ms());
  uploads::settle(catalog.store, catalog.data_dir, jobs[refused], uploads::Outcome::refused(Reason::refused),
                  clock.now_ms());

  EXPECT_EQ(column(done, "state"), "done");
  EXPECT_EQ(column(done, "sent_bytes"), "1000");
  EXPECT_FALSE(fs::exists(thumb));
  // A delivered file takes over the media id and the hash and lets go of the upload row. COALESCE
  // is needed because a NULL upload id would otherwise turn the whole joined text into NULL.
  EXPECT_EQ(test::column_texts(catalog.store, "SELECT state || ' ' || media_id || ' ' || sha256 || ' ' || "
                                              "COALESCE(upload_id, 'none') FROM folder_files WHERE rel_path = 'done.jpg'"),
            std::vector<std::string>{"sent " + column(done, "media_id") + " " + std::string(64, 'a') + " none"});
  EXPECT_EQ(column(gone, "state") + " " + column(gone, "last_error"), "failed gone");
  EXPECT_EQ(column(refused, "state") + " " + column(refused, "last_error"), "failed refused");
  // A missing gallery stops everything its folder would send, so the folder itself is marked. A
  // refusal concerns one photo and leaves its folder unmarked.
  EXPECT_EQ(test::column_texts(catalog.store, "SELECT COALESCE(problem, 'none') FROM sync_folders ORDER BY id"),
            (std::vector<std::string>{"gallery-gone", "none"}));
}

TEST_F(QueueTest, FileFactsKeepTheStoredTimeWhenNoneIsKnown) {
  const auto id = add(gallery_a, photo("x.jpg"));
  const std::string before = column(id, "mtime_ms");
  // A time of 0 stands for "not known", so the stored one is kept. The size and the type are
  // overwritten either way.
  ASSERT_TRUE(uploads::record_file_facts(catalog.store, id, std::string(64, 'b'), 77, "image/png", 0));
  EXPECT_EQ(column(id, "mtime_ms"), before);
  EXPECT_EQ(column(id, "size_bytes") + " " + column(id, "content_type"), "77 image/png");
  ASSERT_TRUE(uploads::record_file_facts(catalog.store, id, std::string(64, 'b'), 77, "image/png", 1234));
  EXPECT_EQ(column(id, "mtime_ms"), "1234");
}

TEST_F(QueueTest, RetryRemoveAndDiscard) {
  // The same library, album and gallery ids as gallery_a, so only the studio id separates the two.
  // A query that left the studio out would touch this item.
  const Target other_studio{"studio-2", "lib-1", "album-1", "gal-a"};
  // "lib-12" begins with "lib-1", so a discard that compared bare text prefixes instead of whole
  // path segments would take this item too.
  const Target in_l2{"studio-1", "lib-12", "album-1", "gal-c"};
  const auto failed = add(gallery_a, photo("f.jpg", 1));
  const auto uploading = add(gallery_b, photo("u.jpg", 2));
  const auto elsewhere = add(other_studio, photo("o.jpg", 3));
  const auto under_l2 = add(in_l2, photo("l2.jpg", 4));
  sql("UPDATE upload_queue SET state = 'failed', last_error = 'refused', attempts = 4, next_attempt_ms = 99 "
      "WHERE id IN (" + std::to_string(failed) + ", " + std::to_string(elsewhere) + ")");
  sql("UPDATE upload_queue SET state = 'uploading' WHERE id = " + std::to_string(uploading));

  // The list of failures spans studios: it holds one from studio-1 and one from studio-2. The
  // counts below do the same, and an item being sent counts as waiting.
  EXPECT_EQ(uploads::failed_list(catalog.store)->size(), 2u);
  EXPECT_EQ(uploads::to_json(uploads::failed_list(catalog.store)->front()).dump(),
            R"({"id":)" + std::to_string(failed) +
                R"(,"studioId":"studio-1","libraryId":"lib-1","albumId":"album-1","galleryId":"gal-a","fileName":"f.jpg","error":"refused","place":null})");
  EXPECT_EQ(uploads::counts(catalog.store)->waiting, 2);
  EXPECT_EQ(uploads::counts(catalog.store)->failed, 2);

  EXPECT_FALSE(uploads::retry(catalog.store, "studio-2", failed)) << "another studio's item";
  EXPECT_FALSE(uploads::retry(catalog.store, "studio-1", uploading)) << "not failed";
  EXPECT_TRUE(uploads::retry(catalog.store, "studio-1", failed));
  // The four columns joined: state queued, attempts 0, due time 0 and no error. Clearing the due
  // time lets the item go at once instead of sitting out its old backoff.
  EXPECT_EQ(column(failed, "state") + column(failed, "attempts") + column(failed, "next_attempt_ms") +
                column(failed, "last_error"),
            "queued00NULL");
  // Only the studio-2 item is still failed, so one row changes. Unlike retry, this call is not
  // limited to a studio.
  EXPECT_EQ(*uploads::retry_all(catalog.store), 1);

  EXPECT_FALSE(uploads::remove(catalog.store, catalog.data_dir, "studio-1", uploading)) << "being sent";
  EXPECT_FALSE(uploads::remove(catalog.store, catalog.data_dir, "studio-1", elsewhere)) << "another studio's";
  // Remove deletes the row, so whatever is needed afterwards must come back in its result: whether
  // a record was created, which gallery and media id it has, and the file's path. They are read
  // with the row's last values, hence the media id is saved first.
  sql("UPDATE upload_queue SET created_remote = 1 WHERE id = " + std::to_string(failed));
  const std::string failed_media = column(failed, "media_id");
  auto removed = uploads::remove(catalog.store, catalog.data_dir, "studio-1", failed);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->first.created_remote);
  EXPECT_EQ(removed->first.gallery_id, "gal-a");
  EXPECT_EQ(removed->first.media_id, failed_media);
  EXPECT_EQ(removed->second, (catalog.files / "f.jpg").string());
  EXPECT_EQ(column(failed, "id"), "(no row)");

  // Discarding library "lib-1" takes its galleries' items, being sent or not,
  // and leaves library "lib-12" alone.
  uploads::discard_under(catalog.store, catalog.data_dir, "studio-1", "/v1/studio/libraries/lib-1");
  EXPECT_EQ(column(uploading, "id"), "(no row)");
  EXPECT_EQ(column(under_l2, "state"), "queued");
  EXPECT_EQ(column(elsewhere, "state"), "queued") << "another studio's";
}

TEST_F(QueueTest, ListsAndCounts) {
  EXPECT_EQ(uploads::counts(catalog.store)->waiting, 0);
  EXPECT_TRUE(uploads::failed_list(catalog.store)->empty());
  EXPECT_EQ(uploads::waiting_split(catalog.store, [](const Target&) { return false; }), Split(0, 0));

  const auto a = add(gallery_a, photo("a.jpg", 1));
  const auto b = add(gallery_a, photo("b.jpg", 2));
  const auto c = add(gallery_b, photo("c.jpg", 3));
  const auto d = add(gallery_a, photo("d.jpg", 4));
  // b and d are given different thumb values to show that only 1 reads as having a thumbnail; 2,
  // like 0, does not.
  sql("UPDATE upload_queue SET state = 'hashing', thumb = 1 WHERE id = " + std::to_string(b));
  sql("UPDATE upload_queue SET state = 'failed', last_error = 'missing', thumb = 2 WHERE id = " + std::to_string(d));
  sql("INSERT INTO sync_folders (id, studio_id, library_id, album_id, gallery_id, path, name, created_at) VALUES "
      "(7, 'studio-1', 'lib-1', 'album-1', 'gal-a', '/f', 'f', 'x')");
  sql("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, upload_id) VALUES "
      "(7, 'a.jpg', 1, 1, 'queued', " + std::to_string(a) + ")");

  const auto items = uploads::list(catalog.store, "studio-1", "gal-a");
  ASSERT_EQ(items.size(), 3u);
  // a is the item linked to folder 7, so folderId is filled. Comparing the whole text fixes the
  // key names and the nulls as well as the values.
  EXPECT_EQ(uploads::to_json(items[0]).dump(),
            R"({"error":null,"fileName":"a.jpg","folderId":7,"hasThumb":false,"id":)" + std::to_string(a) +
                R"(,"mediaId":")" + column(a, "media_id") + R"(","sizeBytes":1000,"state":"queued"})");
  // The row says hashing, but the list reports uploading: the stored steps of a running upload are
  // not told apart for the reader.
  EXPECT_EQ(items[1].state, "uploading");
  EXPECT_TRUE(items[1].hasThumb);
  EXPECT_EQ(items[2].state, "failed");
  EXPECT_EQ(items[2].error, "missing");
  EXPECT_FALSE(items[2].hasThumb);

  EXPECT_EQ(uploads::counts(catalog.store)->waiting, 3);
  // The first number counts items whose gallery fails the predicate and the second those that
  // pass. a and b in gal-a give 2, c in gal-b gives 1, and the failed d is in neither.
  EXPECT_EQ(uploads::waiting_split(catalog.store, [](const Target& t) { return t.gallery_id == "gal-b"; }),
            Split(2, 1));
  EXPECT_EQ(uploads::file_of(catalog.store, "studio-1", c), (catalog.files / "c.jpg").string());
  EXPECT_FALSE(uploads::file_of(catalog.store, "studio-2", c));
  // All four items are returned, the failed one included, whichever gallery they are in.
  EXPECT_EQ(uploads::list_ids(catalog.store, "studio-1").size(), 4u);
  EXPECT_EQ(uploads::failed_ids(catalog.store)->size(), 1u);

  sql("UPDATE upload_queue SET state = 'done' WHERE id = " + std::to_string(a));
  EXPECT_EQ(uploads::sent_count(catalog.store, "studio-1", "gal-a"), 1);
  // Start-up forgets the finished and puts the interrupted back.
  uploads::reset_interrupted(catalog.store);
  // The finished count is taken from the rows themselves, so it starts at zero again once they are
  // deleted.
  EXPECT_EQ(uploads::sent_count(catalog.store, "studio-1", "gal-a"), 0);
  EXPECT_EQ(column(b, "state"), "queued");
}

TEST_F(QueueTest, PinnedFolderFilesFollowTheirUploads) {
  sql("INSERT INTO sync_folders (id, studio_id, library_id, album_id, gallery_id, path, name, created_at) VALUES "
      "(1, 'studio-1', 'lib-1', 'album-1', 'gal-a', '/f1', 'f1', 'x'), "
      "(2, 'studio-1', 'lib-1', 'album-1', 'gal-a', '/f2', 'f2', 'x'), "
      "(3, 'studio-1', 'lib-1', 'album-1', 'gal-a', '/f3', 'f3', 'x')");
  const auto sent = add(gallery_a, photo("sent.jpg", 1));
  const auto waiting = add(gallery_a, photo("waiting.jpg", 2));
  // Finishing the upload by SQL leaves its folder file still marked queued. That is the mismatch
  // reconcile has to repair, and settle would not have left it.
  sql("UPDATE upload_queue SET state = 'done', sha256 = 'abc' WHERE id = " + std::to_string(sent));
  // Each row starts with size 5 and the reason "old", so any field that reconcile rewrites stands
  // out. The upload is given as SQL text so that it can also be NULL.
  const auto file = [&](int folder, const std::string& name, const std::string& state, const std::string& upload) {
    sql("INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, upload_id, reason) VALUES (" +
        std::to_string(folder) + ", '" + name + "', 5, 5, '" + state + "', " + upload + ", 'old')");
  };
  file(1, "sent.jpg", "queued", std::to_string(sent));
  file(1, "waiting.jpg", "queued", std::to_string(waiting));
  // No upload has the id 999, and the next file names no upload at all. Both claim to be queued
  // with nothing that would ever send them.
  file(2, "lost.jpg", "queued", "999");
  file(2, "unlinked.jpg", "queued", "NULL");
  file(3, "kept.jpg", "sent", "NULL");

  EXPECT_EQ(*folders::delivered(catalog.store, 12345), 0) << "no file holds that upload";
  // The call gets an upload id, finds the folder through the file that holds it, and returns how
  // many it marked. Folders 2 and 3 point to the same gallery but stay unmarked.
  EXPECT_EQ(*folders::gallery_gone(catalog.store, waiting), 1);
  EXPECT_EQ(test::column_texts(catalog.store, "SELECT COALESCE(problem, '-') FROM sync_folders ORDER BY id"),
            (std::vector<std::string>{"gallery-gone", "-", "-"}));

  // Four outcomes are checked below. A finished upload makes its file sent, with the upload's
  // media id, hash and size of 1000, and clears the reason. Files whose upload does not exist go
  // back to seen. A file whose upload still waits is left as it is, and so is one already sent.
  folders::reconcile(catalog.store);
  EXPECT_EQ(test::column_texts(catalog.store,
                               "SELECT rel_path || ' ' || state || ' ' || COALESCE(upload_id, '-') || ' ' || "
                               "COALESCE(media_id, '-') || ' ' || COALESCE(sha256, '-') || ' ' || size_bytes || ' ' || "
                               "COALESCE(reason, '-') FROM folder_files ORDER BY rel_path"),
            (std::vector<std::string>{"kept.jpg sent - - - 5 old",
                                      "lost.jpg seen - - - 5 old",
                                      "sent.jpg sent - " + column(sent, "media_id") + " abc 1000 -",
                                      "unlinked.jpg seen - - - 5 old",
                                      "waiting.jpg queued " + std::to_string(waiting) + " - - 5 old"}));
}

TEST(UploadRuntime, KeepsWhatTheRoutesHandOver) {
  uploads::UploadRuntime runtime;
  runtime.reject("g", {{"a.gif", Reason::unsupported}});
  // An empty batch must not wipe out what an earlier one left. Rejections are added up in order
  // until they are taken, and taking them empties the list.
  runtime.reject("g", {});
  runtime.reject("g", {{"b.jpg", Reason::too_large}});
  EXPECT_EQ(runtime.take_rejected("g"),
            (std::vector<Rejected>{{"a.gif", Reason::unsupported}, {"b.jpg", Reason::too_large}}));
  EXPECT_TRUE(runtime.take_rejected("g").empty());

  const auto first = runtime.hold({"/one", {}, false});
  // Only the latest choice is held: holding the second drops the first, so the first id no longer
  // claims anything. A claim also uses the choice up, so the second id works once.
  const auto second = runtime.hold({"/two", {"/two/a.jpg"}, true});
  EXPECT_FALSE(runtime.claim(first));
  auto chosen = runtime.claim(second);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->path, "/two");
  EXPECT_FALSE(runtime.claim(second));

  // The first request with a given number gets through and a repeat of it is turned away, so one
  // drag cannot be handled twice.
  EXPECT_TRUE(runtime.take_drag(5));
  EXPECT_FALSE(runtime.take_drag(5));
  EXPECT_TRUE(runtime.take_drag(6));

  // A wake-up is kept for each task, once.
  runtime.wake();
  // Two wake-ups before anyone waits merge into one: the first wait below returns true at once and
  // the second finds nothing left.
  runtime.wake();
  for (auto& wake : runtime.wakes) {
    EXPECT_TRUE(wake.wait_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(wake.wait_for(std::chrono::milliseconds(0)));
  }
}

TEST(UploadRuntime, AWakeReachesEveryTaskWaitingOrBusy) {
  // Reaching index 3 means there must be at least four wakes. The different counts mix tasks that
  // are waiting when the call comes with tasks that are not.
  for (const std::size_t waiting : {std::size_t{1}, std::size_t{3}, std::size_t{4}}) {
    uploads::UploadRuntime runtime;
    std::atomic<std::size_t> woken{0};
    {
      // The inner block joins the tasks at its end, so none is still waiting when the remaining
      // wakes are looked at. runtime and woken are declared outside because the tasks refer to
      // them.
      std::vector<std::jthread> tasks;
      for (std::size_t i = 0; i < waiting; ++i) {
        // i is captured by value because the loop goes on changing it while the tasks run; each
        // must keep its own index.
        tasks.emplace_back([&, i](std::stop_token stop) {
          // The hour is far longer than the test would run, so a wait that ends in time was woken
          // and did not simply expire. The stop token matters on failure: when the ASSERT below
          // returns early, the joining destructors would otherwise wait out that hour.
          if (runtime.wakes[i].wait_for(std::chrono::hours(1), stop)) ++woken;
        });
      }
      // Some threads may not have reached their wait yet. The wake-up is kept for them, so no
      // pause is needed first.
      runtime.wake();
      ASSERT_TRUE(test::eventually([&] { return woken.load() == waiting; })) << waiting << " waiting";
    }
    // The tasks that were busy each find the wake-up at their next wait, once:
    // none of them can have taken it from another.
    for (std::size_t i = waiting; i < runtime.wakes.size(); ++i) {
      EXPECT_TRUE(runtime.wakes[i].wait_for(std::chrono::milliseconds(0))) << i;
      EXPECT_FALSE(runtime.wakes[i].wait_for(std::chrono::milliseconds(0))) << i;
    }
  }
}

}  // namespace
}  // namespace qs

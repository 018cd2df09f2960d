// Thumbnails of queued photos: sizes, orientation, colours, hostile files,
// and the pass that marks the queue row.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include <vips/vips.h>

#include "support/store_rows.h"
#include "support/upload_files.h"
#include "uploads.h"

namespace qs {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}

// One queued item of the photo, and a trigger ("BEFORE ..." or "AFTER ...") that
// stands for what happens to the row meanwhile.
void queued_with_trigger(test::Catalog& catalog, std::int64_t id, const fs::path& photo, const std::string& trigger) {
  auto done = catalog.store.with([&](sqlite::Connection& conn) {
    return conn.exec("INSERT INTO upload_queue (id, studio_id, gallery_id, path, operation_key, size_bytes, created_at) "
                     "VALUES (" + std::to_string(id) + ", 's', 'g', '" + photo.string() + "', 'k', 1, 'x'); "
                     "CREATE TRIGGER meanwhile " + trigger);
  });
  ASSERT_TRUE(done) << done.error();
}

// First in this executable, so that the high-water mark of libvips's pixel
// memory is this test's own.
TEST(Thumbnail, AHostileHeaderIsRefusedBeforeAnythingIsDecoded) {
  test::TempDir dir;
  const fs::path small = dir / "small.png";
  test::write_image(small, 1, 1, 3, {1, 2, 3});
  // The same few bytes declaring 60,000 × 60,000 pixels (the header's CRC made right).
  std::string png = read_all(small);
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  put_be32(png, 16, 60'000);
  put_be32(png, 20, 60'000);
  put_be32(png, 29, crc32(std::string_view(png).substr(12, 17)));
  const fs::path hostile = dir / "hostile.png";
  std::ofstream(hostile, std::ios::binary) << png;
  ASSERT_LT(png.size(), 4096u);

  EXPECT_FALSE(uploads::make_thumbnail(hostile));
  EXPECT_LT(vips_tracked_get_mem_highwater(), 64 * 1024 * 1024);

  // A side above 65,535 pixels is refused as well, however few the pixels.
  put_be32(png, 16, 70'000);
  put_be32(png, 20, 1);
  put_be32(png, 29, crc32(std::string_view(png).substr(12, 17)));
  std::ofstream(hostile, std::ios::binary | std::ios::trunc) << png;
  EXPECT_FALSE(uploads::make_thumbnail(hostile));
}

TEST(Thumbnail, FitsTheBoxTurnedUprightInThreeChannels) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    int width;
    int height;
    std::vector<double> pixel;  // of the top-left corner, ±12 for JPEG's losses
  };
  const std::vector<Case> cases = {
      {"big.jpg", [](const fs::path& p) { test::write_image(p, 6000, 4000, 3, {30, 120, 210}); }, 480, 320,
       {30, 120, 210}},
      {"small.png", [](const fs::path& p) { test::write_image(p, 100, 50, 3, {250, 250, 0}); }, 480, 240, {250, 250, 0}},
      {"wide.webp", [](const fs::path& p) { test::write_image(p, 1000, 500, 3, {0, 90, 0}); }, 480, 240, {0, 90, 0}},
      // Stored landscape, left half red: turned clockwise, red is on top.
      {"turned.jpg",
       [](const fs::path& p) { test::write_halves(p, 1200, 800, {220, 0, 0}, {0, 0, 220}, 6); }, 320, 480, {220, 0, 0}},
      // Mirrored: the right half (blue) comes to the left.
      {"mirrored.jpg",
       [](const fs::path& p) { test::write_halves(p, 1200, 800, {220, 0, 0}, {0, 0, 220}, 2); }, 480, 320, {0, 0, 220}},
      // Transparent pixels show their stored colour, not a background.
      {"clear.png", [](const fs::path& p) { test::write_image(p, 64, 64, 4, {200, 10, 10, 0}); }, 480, 480,
       {200, 10, 10}},
      {"faint.webp", [](const fs::path& p) { test::write_image(p, 1200, 1000, 4, {200, 10, 10, 1}); }, 480, 400,
       {200, 10, 10}},
      {"grey.png", [](const fs::path& p) { test::write_image(p, 90, 30, 1, {90}); }, 480, 160, {90, 90, 90}},
      {"jpeg-named.png",
       [](const fs::path& p) {
         test::write_image(p.string() + ".jpg", 300, 300, 3, {5, 5, 5});
         fs::rename(p.string() + ".jpg", p);
       },
       480, 480, {5, 5, 5}},
      // 16-bit samples come down to 8 bits.
      {"deep.png", [](const fs::path& p) { test::write_image16(p, 300, 200, 3, {65535, 32896, 0}); }, 480, 320,
       {255, 128, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    c.write(path);
    auto jpeg = uploads::make_thumbnail(path);
    ASSERT_TRUE(jpeg) << jpeg.error();
    ASSERT_TRUE(jpeg->starts_with("\xFF\xD8\xFF"));
    const auto decoded = test::decode_image(*jpeg);
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_EQ(decoded.bands, 3);
    const auto corner = test::pixel_at(*jpeg, 2, 2);
    ASSERT_EQ(corner.size(), c.pixel.size());
    for (std::size_t i = 0; i < corner.size(); ++i) EXPECT_NEAR(corner[i], c.pixel[i], 12) << "band " << i;
  }
}

TEST(Thumbnail, NarrowAndWidePhotosNeverLoseASide) {
  // A side that a shrink while decoding would take to 0 ends the whole
  // process inside libvips: these run in the test's own process.
  struct Case {
    int width;
    int height;
    int fit_width;
    int fit_height;
  };
  const std::vector<Case> cases = {
      {1, 1000, 1, 480}, {3, 3000, 1, 480}, {7, 4000, 1, 480},  {4, 9484, 1, 480},   {8, 4000, 1, 480},
      {15, 4000, 2, 480}, {4000, 1, 480, 1}, {1000, 3, 480, 1}, {9484, 4, 480, 1}, {2, 16000, 1, 480},
  };
  test::TempDir dir;
  for (const char* extension : {".jpg", ".webp"}) {
    for (const Case& c : cases) {
      const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + extension;
      SCOPED_TRACE(name);
      test::write_image(dir / name, c.width, c.height, 3, {40, 90, 160});
      const auto jpeg = uploads::make_thumbnail(dir / name);
      ASSERT_TRUE(jpeg) << jpeg.error();
      const auto decoded = test::decode_image(*jpeg);
      EXPECT_EQ(decoded.width, c.fit_width);
      EXPECT_EQ(decoded.height, c.fit_height);
    }
  }
  // A few bytes that declare a 4 × 9484 JPEG and hold no tables: refused, and
  // the process goes on.
  const fs::path declared = dir / "narrow-4x9484.jpg";
  std::ofstream(declared, std::ios::binary) << test::test_data("images/narrow-4x9484.jpg");
  EXPECT_FALSE(uploads::make_thumbnail(declared));
}

TEST(Thumbnail, EveryExifOrientationStandsUpright) {
  // Stored 1200 × 800 in quadrants; the two top corners of the thumbnail.
  const std::array<double, 3> red{220, 0, 0}, blue{0, 0, 220}, green{0, 200, 0}, white{230, 230, 230};
  struct Case {
    int orientation;
    int width;
    int height;
    std::array<double, 3> top_left;
    std::array<double, 3> top_right;
  };
  const std::vector<Case> cases = {
      {1, 480, 320, red, blue},   {2, 480, 320, blue, red},    {3, 480, 320, white, green}, {4, 480, 320, green, white},
      {5, 320, 480, red, green},  {6, 320, 480, green, red},   {7, 320, 480, white, blue},  {8, 320, 480, blue, white},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation));
    const fs::path path = dir / ("turned-" + std::to_string(c.orientation) + ".jpg");
    test::write_quadrants(path, 1200, 800, {220, 0, 0}, {0, 0, 220}, {0, 200, 0}, {230, 230, 230}, c.orientation);
    const auto jpeg = uploads::make_thumbnail(path);
    ASSERT_TRUE(jpeg) << jpeg.error();
    const auto decoded = test::decode_image(*jpeg);
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    const auto left = test::pixel_at(*jpeg, 2, 2);
    const auto right = test::pixel_at(*jpeg, decoded.width - 3, 2);
    ASSERT_EQ(left.size(), 3u);
    ASSERT_EQ(right.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(left[i], c.top_left[i], 16) << "top left, band " << i;
      EXPECT_NEAR(right[i], c.top_right[i], 16) << "top right, band " << i;
    }
  }
}

TEST(Thumbnail, ImagesThatWouldExplodeAreRefusedBeforeTheyAreDecoded) {
  // A few kilobytes declaring a lossless 16383 × 15000 WebP with alpha, and a
  // progressive 16000 × 15000 JPEG: decoded, they take gigabytes and a minute.
  test::TempDir dir;
  for (const std::string name : {"lossless-alpha-16383x15000.webp", "progressive-16000x15000.jpg"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir / name;
    const std::string stored = test::test_data("images/" + name + (name.ends_with(".jpg") ? ".gz" : ""));
    std::ofstream(path, std::ios::binary) << (name.ends_with(".jpg") ? test::gunzip(stored) : stored);
    const auto jpeg = uploads::make_thumbnail(path);
    ASSERT_FALSE(jpeg);
    EXPECT_NE(jpeg.error().find("decoding"), std::string::npos) << jpeg.error();
  }

  // Within the limits, what the same decoders hold whole still gets a thumbnail.
  const fs::path small = dir / "small-progressive.jpg";
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, 2000, 1500, "bands", 3, nullptr), 0);
  ASSERT_EQ(vips_jpegsave(black, small.c_str(), "interlace", TRUE, nullptr), 0);
  g_object_unref(black);
  EXPECT_TRUE(uploads::make_thumbnail(small));
}

TEST(Thumbnail, WhatIsNoImageOfTheThreeKindsIsRefused) {
  test::TempDir dir;
  const fs::path text = dir / "notes.jpg";
  std::ofstream(text) << "not a photo at all";
  const fs::path gif = dir / "anim.jpg";
  test::write_bytes(gif, test::gif_head, 400);
  const fs::path whole = dir / "whole.jpg";
  test::write_image(whole, 800, 600, 3, {1, 2, 3});
  const std::string bytes = read_all(whole);
  const fs::path truncated = dir / "truncated.jpg";
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const fs::path garbled = dir / "garbled.png";
  test::write_bytes(garbled, test::png_head, 3000);
  for (const fs::path& path : {text, gif, truncated, garbled, dir / "vanished.jpg"}) {
    EXPECT_FALSE(uploads::make_thumbnail(path)) << path;
  }
}

TEST(Thumbnail, ThePassMarksEachItemOnce) {
  test::Catalog catalog;
  const auto insert = [&](std::int64_t id, const std::string& state, const fs::path& path) {
    auto done = catalog.store.with([&](sqlite::Connection& c) {
      return c.exec("INSERT INTO upload_queue (id, studio_id, gallery_id, path, operation_key, size_bytes, state, "
                    "created_at) VALUES (" + std::to_string(id) + ", 's', 'g', '" + path.string() + "', 'k" +
                    std::to_string(id) + "', 1, '" + state + "', 'x')");
    });
    ASSERT_TRUE(done) << done.error();
  };
  const fs::path photo = catalog.files / "p.png";
  test::write_image(photo, 20, 20, 3, {1, 2, 3});
  insert(1, "done", photo);
  insert(2, "queued", catalog.files / "vanished.png");
  insert(3, "failed", photo);
  const auto thumbs = [&] { return test::column_texts(catalog.store, "SELECT thumb FROM upload_queue ORDER BY id"); };

  EXPECT_TRUE(uploads::thumbnail_pass(catalog.store, catalog.data_dir));
  EXPECT_EQ(thumbs(), (std::vector<std::string>{"0", "2", "0"}));
  EXPECT_TRUE(uploads::thumbnail_pass(catalog.store, catalog.data_dir));
  EXPECT_EQ(thumbs(), (std::vector<std::string>{"0", "2", "1"}));
  EXPECT_TRUE(fs::exists(uploads::thumb_path(catalog.data_dir, 3)));
  EXPECT_FALSE(fs::exists(uploads::thumb_path(catalog.data_dir, 2)));
  EXPECT_EQ(uploads::thumb_path(catalog.data_dir, 3), catalog.data_dir / "cache" / "uploads" / "3.jpg");

  // Nothing is tried again, even once the file is there.
  fs::copy_file(photo, catalog.files / "vanished.png");
  EXPECT_FALSE(uploads::thumbnail_pass(catalog.store, catalog.data_dir));
  EXPECT_EQ(thumbs(), (std::vector<std::string>{"0", "2", "1"}));
}

TEST(Thumbnail, AThumbnailMadeWhileItsItemEndsIsNotKept) {
  // The item ends while its photo is decoded: a trigger stands for the upload
  // worker settling it, or the user taking it out, right after the pass took
  // it. Its files were deleted then; the thumbnail must not come after them.
  struct Case {
    const char* name;
    const char* ending;
  };
  const std::vector<Case> cases = {
      {"uploaded", "UPDATE upload_queue SET state = 'done' WHERE id = NEW.id"},
      {"taken out", "DELETE FROM upload_queue WHERE id = NEW.id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Catalog catalog;
    const fs::path photo = catalog.files / "p.jpg";
    test::write_image(photo, 800, 600, 3, {1, 2, 3});
    queued_with_trigger(catalog, 7, photo, "AFTER UPDATE OF thumb ON upload_queue BEGIN " + std::string(c.ending) + "; END");
    EXPECT_TRUE(uploads::thumbnail_pass(catalog.store, catalog.data_dir));
    EXPECT_FALSE(fs::exists(uploads::thumb_path(catalog.data_dir, 7)));
  }
}

TEST(Thumbnail, TheSweepAtStartKeepsOnlyThumbnailsOfWaitingItems) {
  test::Catalog catalog;
  auto done = catalog.store.with([&](sqlite::Connection& conn) {
    return conn.exec(
        "INSERT INTO upload_queue (id, studio_id, gallery_id, path, operation_key, size_bytes, state, thumb, "
        "created_at) VALUES (1, 's', 'g', '/p1', 'k1', 1, 'queued', 1, 'x'), (2, 's', 'g', '/p2', 'k2', 1, "
        "'failed', 1, 'x'), (3, 's', 'g', '/p3', 'k3', 1, 'queued', 2, 'x')");
  });
  ASSERT_TRUE(done) << done.error();
  const fs::path folder = uploads::thumb_path(catalog.data_dir, 1).parent_path();
  fs::create_directories(folder / "kept-folder");
  for (const char* name : {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "notes.txt"}) std::ofstream(folder / name) << "x";

  // Without the items' list, everything stays.
  done = catalog.store.with([](sqlite::Connection& conn) { return conn.exec("ALTER TABLE upload_queue RENAME TO q"); });
  ASSERT_TRUE(done) << done.error();
  uploads::sweep_thumbnails(catalog.store, catalog.data_dir);
  EXPECT_TRUE(fs::exists(folder / "4.jpg"));
  done = catalog.store.with([](sqlite::Connection& conn) { return conn.exec("ALTER TABLE q RENAME TO upload_queue"); });
  ASSERT_TRUE(done) << done.error();

  uploads::sweep_thumbnails(catalog.store, catalog.data_dir);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"1.jpg", "2.jpg", "kept-folder"}));
}

TEST(Thumbnail, AMarkThatCannotBeStoredLetsTheTaskRest) {
  test::Catalog catalog;
  const fs::path photo = catalog.files / "p.png";
  test::write_image(photo, 20, 20, 3, {1, 2, 3});
  queued_with_trigger(catalog, 1, photo, "BEFORE UPDATE OF thumb ON upload_queue BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  EXPECT_FALSE(uploads::thumbnail_pass(catalog.store, catalog.data_dir));
}

}  // namespace
}  // namespace qs

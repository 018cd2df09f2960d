// Thumbnails of queued photos: sizes, orientation, colours, hostile files,
// and the pass that marks the queue row.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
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

TEST(Thumbnail, AMarkThatCannotBeStoredLetsTheTaskRest) {
  test::Catalog catalog;
  const fs::path photo = catalog.files / "p.png";
  test::write_image(photo, 20, 20, 3, {1, 2, 3});
  auto done = catalog.store.with([&](sqlite::Connection& c) {
    return c.exec("INSERT INTO upload_queue (id, studio_id, gallery_id, path, operation_key, size_bytes, created_at) "
                  "VALUES (1, 's', 'g', '" + photo.string() + "', 'k', 1, 'x'); "
                  "CREATE TRIGGER no_marks BEFORE UPDATE OF thumb ON upload_queue "
                  "BEGIN SELECT RAISE(ABORT, 'read-only'); END");
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(uploads::thumbnail_pass(catalog.store, catalog.data_dir));
}

}  // namespace
}  // namespace qs

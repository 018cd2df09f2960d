// Photo files for the upload tests and benchmarks: made-up bytes that the
// content sniffer takes for an image, and real images made with libvips.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <initializer_list>
#include <vector>

#include "devservice.h"
#include "store.h"
#include "uploads_loop.h"
#include "support/temp_dir.h"
#include "uploads.h"

namespace qs::test {

// The first bytes of each kind, as the content sniffer reads them.
inline constexpr std::string_view jpeg_head = "\xFF\xD8\xFF\xE0";
inline constexpr std::string_view png_head = "\x89PNG\r\n\x1A\n";
inline constexpr std::string_view gif_head = "GIF89a";

// Writes `head` followed by `size - head.size()` bytes that differ per `seed`.
void write_bytes(const std::filesystem::path& path, std::string_view head, std::int64_t size, std::uint32_t seed = 0);

// Sets the file's access and modification times to `ms` since 1970; false
// when it cannot.
bool set_mtime(const std::filesystem::path& path, std::int64_t ms);

// A real image: width × height, `bands` 1 to 4 (4: the last is alpha), every
// pixel the given values; saved by the extension (".jpg", ".png", ".webp").
// A JPEG may carry an EXIF orientation (1: none).
void write_image(const std::filesystem::path& path, int width, int height, int bands,
                 std::initializer_list<double> pixel, int orientation = 1);

// A JPEG whose left half is `left` and right half `right` (three bands).
void write_halves(const std::filesystem::path& path, int width, int height, std::initializer_list<double> left,
                  std::initializer_list<double> right, int orientation = 1);

// A JPEG in four quadrants (three bands): top-left, top-right, bottom-left,
// bottom-right.
void write_quadrants(const std::filesystem::path& path, int width, int height, std::initializer_list<double> top_left,
                     std::initializer_list<double> top_right, std::initializer_list<double> bottom_left,
                     std::initializer_list<double> bottom_right, int orientation = 1);

// A PNG of 16-bit samples, every pixel the given values (0 to 65535).
void write_image16(const std::filesystem::path& path, int width, int height, int bands,
                   std::initializer_list<double> pixel);

// The bytes of a file of tests/data, by its path there.
std::string test_data(const std::string& name);
// Gzip-compressed bytes unpacked.
std::string gunzip(std::string_view bytes);

// Width, height, bands and the first pixel of an image file's decoded bytes.
struct Decoded {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<double> first_pixel;
};
Decoded decode_image(std::string_view bytes);
// The pixel at (x, y) of an image file's decoded bytes.
std::vector<double> pixel_at(std::string_view bytes, int x, int y);

// A catalog in a fresh data folder, and a folder for the photos.
struct Catalog {
  Catalog();
  TempDir dir;
  std::filesystem::path data_dir;
  std::filesystem::path files;
  store::Store store;
};

// The development service's demo gallery as an upload target.
uploads::Target demo_target(dev::DevService& service);

// A host with one token for every studio, where every gallery is ready.
class FixedHost final : public uploads::Host {
 public:
  std::expected<std::string, std::string> session(std::string_view, bool, std::stop_token) override {
    return std::string("fixed-token");
  }
  bool ready(const uploads::Target&) override { return true; }
};

}  // namespace qs::test

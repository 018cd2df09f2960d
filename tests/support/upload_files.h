// Photo files for the upload tests and benchmarks: made-up bytes that the
// content sniffer takes for an image, and real images made with libvips.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <initializer_list>
#include <vector>

#include "store.h"
#include "support/temp_dir.h"
#include "uploads.h"

namespace qs::test {

// The first bytes of each kind, as the content sniffer reads them.
inline constexpr std::string_view jpeg_head = "\xFF\xD8\xFF\xE0";
inline constexpr std::string_view png_head = "\x89PNG\r\n\x1A\n";
inline constexpr std::string_view gif_head = "GIF89a";

// Writes `head` followed by `size - head.size()` bytes that differ per `seed`.
void write_bytes(const std::filesystem::path& path, std::string_view head, std::int64_t size, std::uint32_t seed = 0);

// A real image: width × height, `bands` 1 to 4 (4: the last is alpha), every
// pixel the given values; saved by the extension (".jpg", ".png", ".webp").
// A JPEG may carry an EXIF orientation (1: none).
void write_image(const std::filesystem::path& path, int width, int height, int bands,
                 std::initializer_list<double> pixel, int orientation = 1);

// Width, height, bands and the first pixel of an image file's decoded bytes.
struct Decoded {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::vector<double> first_pixel;
};
Decoded decode_image(std::string_view bytes);

// A catalog in a fresh data folder, and a folder for the photos.
struct Catalog {
  Catalog();
  TempDir dir;
  std::filesystem::path data_dir;
  std::filesystem::path files;
  store::Store store;
};

}  // namespace qs::test

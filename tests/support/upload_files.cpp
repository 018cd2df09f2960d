#include "support/upload_files.h"

#include <fstream>
#include <stdexcept>

#include <vips/vips.h>

namespace qs::test {

void write_bytes(const std::filesystem::path& path, std::string_view head, std::int64_t size, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(std::min<std::int64_t>(size, head.size())));
  std::string chunk(64 * 1024, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : chunk) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  for (std::int64_t left = size - static_cast<std::int64_t>(head.size()); left > 0;) {
    const auto n = std::min<std::int64_t>(left, chunk.size());
    out.write(chunk.data(), n);
    left -= n;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_image(const std::filesystem::path& path, int width, int height, int bands,
                 std::initializer_list<double> pixel, int orientation) {
  if (VIPS_INIT("qs-test") != 0) throw std::runtime_error("libvips does not start");
  std::vector<double> values(pixel);
  values.resize(bands, 0);
  VipsImage* black = nullptr;
  VipsImage* filled = nullptr;
  VipsImage* typed = nullptr;
  if (vips_black(&black, width, height, "bands", bands, nullptr) != 0 ||
      vips_linear(black, &filled, std::vector<double>(bands, 1.0).data(), values.data(), bands, "uchar", TRUE,
                  nullptr) != 0 ||
      vips_copy(filled, &typed, "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W,
                nullptr) != 0) {
    throw std::runtime_error(vips_error_buffer());
  }
  if (orientation != 1) vips_image_set_int(typed, VIPS_META_ORIENTATION, orientation);
  if (vips_image_write_to_file(typed, path.c_str(), nullptr) != 0) throw std::runtime_error(vips_error_buffer());
  g_object_unref(black);
  g_object_unref(filled);
  g_object_unref(typed);
}

Decoded decode_image(std::string_view bytes) {
  Decoded out;
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!image) return out;
  out.width = vips_image_get_width(image);
  out.height = vips_image_get_height(image);
  out.bands = vips_image_get_bands(image);
  double* values = nullptr;
  int n = 0;
  if (vips_getpoint(image, &values, &n, 0, 0, nullptr) == 0) {
    out.first_pixel.assign(values, values + n);
    g_free(values);
  }
  g_object_unref(image);
  return out;
}

namespace {
store::Store open_catalog(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir);
  auto store = store::Store::open(data_dir / "catalog.sqlite");
  if (!store) throw std::runtime_error(store.error());
  return std::move(*store);
}
}  // namespace

Catalog::Catalog() : data_dir(dir / "data"), files(dir / "files"), store(open_catalog(data_dir)) {
  std::filesystem::create_directories(files);
}

}  // namespace qs::test

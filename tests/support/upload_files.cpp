#include "support/upload_files.h"

#include <fcntl.h>
#include <sys/stat.h>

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

namespace {

VipsImage* filled(int width, int height, int bands, std::vector<double> values) {
  values.resize(bands, 0);
  VipsImage* black = nullptr;
  VipsImage* out = nullptr;
  VipsImage* typed = nullptr;
  if (vips_black(&black, width, height, "bands", bands, nullptr) != 0 ||
      vips_linear(black, &out, std::vector<double>(bands, 1.0).data(), values.data(), bands, "uchar", TRUE,
                  nullptr) != 0 ||
      vips_copy(out, &typed, "interpretation", bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W,
                nullptr) != 0) {
    throw std::runtime_error(vips_error_buffer());
  }
  g_object_unref(black);
  g_object_unref(out);
  return typed;
}

void save(VipsImage* image, const std::filesystem::path& path, int orientation) {
  if (orientation != 1) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
  // Lossless, so that the colours of (nearly) transparent pixels stay.
  const std::string target = path.string() + (path.extension() == ".webp" ? "[lossless]" : "");
  if (vips_image_write_to_file(image, target.c_str(), nullptr) != 0) throw std::runtime_error(vips_error_buffer());
  g_object_unref(image);
}

void start_vips() {
  if (VIPS_INIT("qs-test") != 0) throw std::runtime_error("libvips does not start");
}

}  // namespace

void write_image(const std::filesystem::path& path, int width, int height, int bands,
                 std::initializer_list<double> pixel, int orientation) {
  start_vips();
  save(filled(width, height, bands, pixel), path, orientation);
}

void write_halves(const std::filesystem::path& path, int width, int height, std::initializer_list<double> left,
                  std::initializer_list<double> right, int orientation) {
  start_vips();
  VipsImage* a = filled(width / 2, height, 3, left);
  VipsImage* b = filled(width - width / 2, height, 3, right);
  VipsImage* joined = nullptr;
  if (vips_join(a, b, &joined, VIPS_DIRECTION_HORIZONTAL, nullptr) != 0) throw std::runtime_error(vips_error_buffer());
  g_object_unref(a);
  g_object_unref(b);
  save(joined, path, orientation);
}

std::vector<double> pixel_at(std::string_view bytes, int x, int y) {
  std::vector<double> out;
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!image) return out;
  double* values = nullptr;
  int n = 0;
  if (vips_getpoint(image, &values, &n, x, y, nullptr) == 0) {
    out.assign(values, values + n);
    g_free(values);
  }
  g_object_unref(image);
  return out;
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

uploads::Target demo_target(dev::DevService& service) {
  return service.with_model([](dev::Model& m) {
    const auto& g = m.galleries.front();
    return uploads::Target{m.studio["tenantId"].get<std::string>(), g["libraryId"].get<std::string>(),
                           g["albumId"].get<std::string>(), g["id"].get<std::string>()};
  });
}

bool set_mtime(const std::filesystem::path& path, std::int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

Catalog::Catalog() : data_dir(dir / "data"), files(dir / "files"), store(open_catalog(data_dir)) {
  std::filesystem::create_directories(files);
}

}  // namespace qs::test

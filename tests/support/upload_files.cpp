/*
 * Makes test files on disk and reads results back. The image writers start libvips, build
 * flat-coloured rectangles, join them where the picture has parts, and hand the result to one
 * saver. An image handed on along that path belongs to the next step, so the writers free nothing
 * themselves. The readers go from bytes to sizes and pixels and answer undecodable bytes with an
 * empty result, while the writers throw.
 */
#include "support/upload_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <vips/vips.h>

#include <memory>

namespace qs::test {

// The filler is one 64 KiB block repeated as often as needed, so the same seed gives the same
// file. With a 4-byte head and size 70,000 the loop writes 65,536 bytes and then 4,460. A size
// shorter than the head cuts the head there and skips the loop.
void write_bytes(const std::filesystem::path& path, std::string_view head, std::int64_t size, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(std::min<std::int64_t>(size, head.size())));
  std::string chunk(64 * 1024, '\0');
  // Unsigned arithmetic wraps, so any seed will do; the added 1 gives seed 0 a start of 1.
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

// Starts from black, adds one constant per band (0 × 1 + value) and casts to 8 or 16 bits. Missing
// values become 0 and surplus ones are dropped, so three values for four bands give a fully
// transparent picture. The caller owns the returned reference.
VipsImage* filled(int width, int height, int bands, std::vector<double> values, bool wide = false) {
  values.resize(bands, 0);
  VipsImage* black = nullptr;
  VipsImage* linear = nullptr;
  VipsImage* out = nullptr;
  VipsImage* typed = nullptr;
  if (vips_black(&black, width, height, "bands", bands, nullptr) != 0 ||
      vips_linear(black, &linear, std::vector<double>(bands, 1.0).data(), values.data(), bands, nullptr) != 0 ||
      vips_cast(linear, &out, wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR, nullptr) != 0 ||
      vips_copy(out, &typed, "interpretation",
                bands >= 3 ? (wide ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB)
                           : (wide ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W),
                nullptr) != 0) {
    throw std::runtime_error(vips_error_buffer());
  }
  // Each image holds references to those it is computed from, so only the last one has to be kept.
  g_object_unref(black);
  g_object_unref(linear);
  g_object_unref(out);
  return typed;
}

// Takes over both references: the caller must not use or free a and b afterwards.
VipsImage* joined(VipsImage* a, VipsImage* b, VipsDirection direction) {
  VipsImage* out = nullptr;
  if (vips_join(a, b, &out, direction, nullptr) != 0) throw std::runtime_error(vips_error_buffer());
  g_object_unref(a);
  g_object_unref(b);
  return out;
}

void save(VipsImage* image, const std::filesystem::path& path, int orientation) {
  if (orientation != 1) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
  // Lossless, so that the colours of (nearly) transparent pixels stay.
  const std::string target = path.string() + (path.extension() == ".webp" ? "[lossless]" : "");
  // libvips computes the pixels only now, on writing. It reads the bracketed suffix as a saver
  // option, not as part of the file name.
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
  // The right part takes the odd column: width 5 gives 2 and 3. Below 2 the left part would have
  // no columns, which vips_black refuses.
  save(joined(filled(width / 2, height, 3, left), filled(width - width / 2, height, 3, right),
              VIPS_DIRECTION_HORIZONTAL),
       path, orientation);
}

void write_quadrants(const std::filesystem::path& path, int width, int height, std::initializer_list<double> top_left,
                     std::initializer_list<double> top_right, std::initializer_list<double> bottom_left,
                     std::initializer_list<double> bottom_right, int orientation) {
  start_vips();
  const int left = width / 2;
  const int top = height / 2;
  // Each row is joined first, as both rows then have the full width. A 7 × 5 picture has parts 3
  // and 4 wide, 2 and 3 high.
  VipsImage* upper = joined(filled(left, top, 3, top_left), filled(width - left, top, 3, top_right),
                            VIPS_DIRECTION_HORIZONTAL);
  VipsImage* lower = joined(filled(left, height - top, 3, bottom_left), filled(width - left, height - top, 3, bottom_right),
                            VIPS_DIRECTION_HORIZONTAL);
  save(joined(upper, lower, VIPS_DIRECTION_VERTICAL), path, orientation);
}

void write_image16(const std::filesystem::path& path, int width, int height, int bands,
                   std::initializer_list<double> pixel) {
  start_vips();
  save(filled(width, height, bands, pixel, true), path, 1);
}

std::string test_data(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(QS_SOURCE_DIR) / "tests" / "data" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string gunzip(std::string_view bytes) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  // The raw format presents the whole unpacked stream as a single entry, whose header must be read
  // before its data.
  archive_read_support_format_raw(reader.get());
  struct archive_entry* entry = nullptr;
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK ||
      archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK) {
    throw std::runtime_error("not gzip-compressed");
  }
  std::string out;
  char buffer[64 * 1024];
  while (true) {
    const la_ssize_t got = archive_read_data(reader.get(), buffer, sizeof buffer);
    if (got < 0) throw std::runtime_error("not gzip-compressed");
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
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

// Undecodable bytes leave every size 0. If the header reads but the pixels do not, the sizes are
// set and first_pixel stays empty. The EXIF orientation is not applied, so a turned JPEG reports
// its stored width and height.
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
  // 1,500 ms becomes 1 s and 500,000,000 ns.
  times[0].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_nsec = static_cast<long>((ms % 1000) * 1'000'000);
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Members are set up in their declared order, so data_dir is ready when the store opens in it.
// Destruction runs backwards, so the store goes before the folder it lives in.
Catalog::Catalog() : data_dir(dir / "data"), files(dir / "files"), store(open_catalog(data_dir)) {
  std::filesystem::create_directories(files);
}

}  // namespace qs::test

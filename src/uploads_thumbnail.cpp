// Thumbnails of queued photos, with libvips: only JPEG, PNG and WebP content
// reaches a decoder, and the header is judged before any pixel is decoded.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vips/vips.h>

#include "media_cache.h"
#include "platform/files.h"
#include "uploads.h"

namespace qs::uploads {
namespace fs = std::filesystem;

namespace {

constexpr int box = 480;
constexpr int quality = 78;
constexpr std::int64_t most_pixels = 250'000'000;
constexpr int longest_side = 65'535;

// Set up once per process: no loader is picked by libvips itself, the
// untrusted loaders are blocked, and no operation result is cached (a photo
// is decoded once).
bool vips_ready() {
  static const bool ready = [] {
    if (VIPS_INIT("quillaron-studio") != 0) return false;
    // A photo that does not decode ends as an item without a thumbnail; the
    // program keeps no log, so the library's own warnings go nowhere.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    vips_block_untrusted_set(TRUE);
    vips_cache_set_max(0);
    return true;
  }();
  return ready;
}

struct Image {
  VipsImage* p = nullptr;
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() {
    if (p) g_object_unref(p);
  }
  // Takes the result of a step in place of the current image. `out` is read
  // by reference: after the step has written it.
  bool step(int result, VipsImage*& out) {
    if (result != 0) return false;
    if (p) g_object_unref(p);
    p = out;
    out = nullptr;
    return true;
  }
};

std::string vips_failure(std::string_view what) {
  std::string text(what);
  if (const char* detail = vips_error_buffer(); detail && *detail) text += std::string(": ") + detail;
  vips_error_clear();
  return text;
}

// The whole file, at most `limit` bytes; none when it cannot be read or is longer.
std::optional<std::string> read_file(const fs::path& path, std::int64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> out;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= limit) {
    // One byte more than it holds, to see a file that grew meanwhile.
    auto bytes = platform::read_up_to(fd, static_cast<std::size_t>(info.st_size) + 1);
    if (bytes && bytes->size() <= static_cast<std::size_t>(info.st_size)) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// Turns the image upright by its EXIF orientation: a rotation clockwise, then
// a horizontal flip where the orientation mirrors.
bool upright(Image& image, int orientation) {
  VipsAngle angle = VIPS_ANGLE_D0;
  bool flip = false;
  switch (orientation) {
    case 2: flip = true; break;
    case 3: angle = VIPS_ANGLE_D180; break;
    case 4: angle = VIPS_ANGLE_D180; flip = true; break;
    case 5: angle = VIPS_ANGLE_D90; flip = true; break;
    case 6: angle = VIPS_ANGLE_D90; break;
    case 7: angle = VIPS_ANGLE_D270; flip = true; break;
    case 8: angle = VIPS_ANGLE_D270; break;
    default: return true;
  }
  VipsImage* out = nullptr;
  if (angle != VIPS_ANGLE_D0 && !image.step(vips_rot(image.p, &out, angle, nullptr), out)) return false;
  if (flip && !image.step(vips_flip(image.p, &out, VIPS_DIRECTION_HORIZONTAL, nullptr), out)) return false;
  return true;
}

}  // namespace

fs::path thumb_path(const fs::path& data_dir, std::int64_t id) {
  return data_dir / "cache" / "uploads" / (std::to_string(id) + ".jpg");
}

std::expected<std::string, std::string> make_thumbnail(const fs::path& path) {
  if (!vips_ready()) return std::unexpected(vips_failure("the image library did not start"));
  auto bytes = read_file(path, size_limit);
  if (!bytes) return std::unexpected(std::string("the file cannot be read"));
  const std::string_view type = media_cache::sniff_content_type(std::string_view(*bytes).substr(0, 16));

  // The header first: nothing is decoded yet.
  Image image;
  VipsImage* out = nullptr;
  const auto load = [&](auto loader, auto... options) {
    return image.step(loader(static_cast<void*>(bytes->data()), bytes->size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                             VIPS_FAIL_ON_ERROR, options..., nullptr),
                      out);
  };
  const auto header_ok = [&] {
    const int width = vips_image_get_width(image.p);
    const int height = vips_image_get_height(image.p);
    return width > 0 && height > 0 && width <= longest_side && height <= longest_side &&
           static_cast<std::int64_t>(width) * height <= most_pixels;
  };
  const bool is_jpeg = type == "image/jpeg";
  const bool is_webp = type == "image/webp";
  if (!is_jpeg && !is_webp && type != "image/png") return std::unexpected(std::string("not a JPEG, PNG or WebP image"));
  if (is_jpeg ? !load(vips_jpegload_buffer) : is_webp ? !load(vips_webpload_buffer) : !load(vips_pngload_buffer)) {
    return std::unexpected(vips_failure("the image does not read"));
  }
  if (!header_ok()) return std::unexpected(std::string("the image is too large"));
  const int width = vips_image_get_width(image.p);
  const int height = vips_image_get_height(image.p);
  int orientation = vips_image_get_orientation(image.p);
  if (orientation < 1 || orientation > 8) orientation = 1;

  // JPEG and WebP shrink while decoding, never below the box. A WebP with
  // alpha is decoded whole: its decoder would blend transparent pixels while
  // it scales.
  const int longest = std::max(width, height);
  if (is_jpeg || (is_webp && !vips_image_hasalpha(image.p))) {
    int shrink = 1;
    while (shrink < 8 && longest / (shrink * 2) >= box) shrink *= 2;
    if (shrink > 1) {
      const bool reloaded = is_jpeg ? load(vips_jpegload_buffer, "shrink", shrink)
                                    : load(vips_webpload_buffer, "scale", 1.0 / shrink);
      if (!reloaded) return std::unexpected(vips_failure("the image does not read"));
    }
  }

  // Transparent pixels keep their stored colours: the alpha band goes before
  // any resampling could blend it in.
  if (vips_image_hasalpha(image.p) &&
      !image.step(vips_extract_band(image.p, &out, 0, "n", vips_image_get_bands(image.p) - 1, nullptr), out)) {
    return std::unexpected(vips_failure("the image does not convert"));
  }
  if (!image.step(vips_colourspace(image.p, &out, VIPS_INTERPRETATION_sRGB, nullptr), out)) {
    return std::unexpected(vips_failure("the image does not convert"));
  }
  if (vips_image_get_format(image.p) != VIPS_FORMAT_UCHAR && !image.step(vips_cast_uchar(image.p, &out, nullptr), out)) {
    return std::unexpected(vips_failure("the image does not convert"));
  }

  // The upright size that fits the box, with the original's proportions.
  const bool turned = orientation >= 5;
  const double upright_width = turned ? height : width;
  const double upright_height = turned ? width : height;
  const double factor = std::min(box / upright_width, box / upright_height);
  const int fit_width = std::max(1, static_cast<int>(std::lround(upright_width * factor)));
  const int fit_height = std::max(1, static_cast<int>(std::lround(upright_height * factor)));
  // Scaled as stored, turned afterwards on the small image.
  if (!image.step(vips_thumbnail_image(image.p, &out, turned ? fit_height : fit_width, "height",
                                       turned ? fit_width : fit_height, "size", VIPS_SIZE_FORCE, "no_rotate", TRUE,
                                       nullptr),
                  out)) {
    return std::unexpected(vips_failure("the image does not decode"));
  }
  // Decoding happens here, once; turning needs the pixels at hand.
  VipsImage* memory = vips_image_copy_memory(image.p);
  if (!memory) return std::unexpected(vips_failure("the image does not decode"));
  image.step(0, memory);
  if (!upright(image, orientation)) return std::unexpected(vips_failure("the image does not turn"));
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_jpegsave_buffer(image.p, &buffer, &length, "Q", quality, "strip", TRUE, nullptr) != 0) {
    return std::unexpected(vips_failure("the thumbnail does not encode"));
  }
  std::string jpeg(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return jpeg;
}

bool thumbnail_pass(store::Store& store, const fs::path& data_dir) {
  auto next = store.with([](sqlite::Connection& conn) -> sqlite::Result<std::optional<std::pair<std::int64_t, std::string>>> {
    auto stmt = conn.cached("SELECT id, path FROM upload_queue WHERE thumb = 0 AND state <> 'done' ORDER BY id LIMIT 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    return std::pair{stmt->column_int64(0), stmt->column_text(1)};
  });
  if (!next || !*next) return false;
  const auto& [id, path] = **next;
  bool written = false;
  if (auto jpeg = make_thumbnail(path)) {
    const fs::path file = thumb_path(data_dir, id);
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    written = !error && platform::write_file(file, *jpeg).has_value();
  }
  auto marked = store.with([&](sqlite::Connection& conn) -> sqlite::Result<std::int64_t> {
    auto stmt = conn.cached("UPDATE upload_queue SET thumb = ?2 WHERE id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, id).bind(2, written ? 1 : 2);
    if (auto done = stmt->run(); !done) return std::unexpected(std::move(done.error()));
    return conn.changes();
  });
  // An unmarked row would be picked again at once: let the caller rest instead.
  return marked.has_value();
}

}  // namespace qs::uploads

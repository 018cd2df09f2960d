// Thumbnails of queued photos, with libvips: only JPEG, PNG and WebP content
// reaches a decoder, and the header is judged before any pixel is decoded.
#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>
#include <vector>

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
// What one thumbnail may cost: it is made in the background, one at a time,
// and no photo may take the memory or the time of everything else (within
// 512 MiB and about 5 s of one core). Some decoders hold the whole image (the
// coefficients of a progressive JPEG, a WebP with alpha or animated, the
// decoder's own copy of a lossless WebP, an interlaced PNG): the bytes they
// would hold are judged before anything is decoded. Every decoder works
// through every pixel: each has its own cap, from its measured speed (on one
// core, for the worst content that fits in an upload's 50 MiB).
constexpr std::int64_t most_held_bytes = std::int64_t{320} << 20;
constexpr std::int64_t most_png_sample_bytes = 1'600'000'000;  // 2 to 5 ns a byte of samples
constexpr std::int64_t most_pixels_progressive = 64'000'000;   // 65 ns a pixel
constexpr std::int64_t most_pixels_lossless = 32'000'000;      // 140 ns a pixel
constexpr std::int64_t most_pixels_webp_whole = 24'000'000;    // 200 ns a pixel, with alpha
// Baseline JPEG and lossy WebP without alpha shrink while decoding and cost
// what their bytes cost: at most `most_pixels`.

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
    // One thumbnail at a time in the background: one core is enough.
    vips_concurrency_set(1);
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

enum class Kind { jpeg, png, webp };

bool flag_of(VipsImage* image, const char* name) {
  int value = 0;
  return vips_image_get_typeof(image, name) != 0 && vips_image_get_int(image, name, &value) == 0 && value != 0;
}

// How a WebP file is coded, from its chunks: lossless ("VP8L"), animated, or lossy.
enum class Webp { lossy, lossless, animated };
Webp webp_coding(std::string_view bytes) {
  if (bytes.size() < 16) return Webp::lossy;
  const std::string_view first = bytes.substr(12, 4);
  if (first == "VP8L") return Webp::lossless;
  if (first != "VP8X") return Webp::lossy;
  // The chunks after the extended header (12 + 8 + 10 bytes).
  for (std::size_t at = 30; at + 8 <= bytes.size();) {
    const std::string_view name = bytes.substr(at, 4);
    if (name == "ANIM" || name == "ANMF") return Webp::animated;
    if (name == "VP8L") return Webp::lossless;
    if (name == "VP8 ") return Webp::lossy;
    std::uint64_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(bytes[at + 4 + i]);
    at += 8 + static_cast<std::size_t>(size) + (size & 1);
  }
  return Webp::lossy;
}

// Why the image costs too much to make a thumbnail of, judged from its
// header; none when it does not.
std::optional<std::string> too_costly(Kind kind, VipsImage* image, std::string_view bytes) {
  const std::int64_t pixels = std::int64_t{vips_image_get_width(image)} * vips_image_get_height(image);
  const std::int64_t bands = vips_image_get_bands(image);
  const std::int64_t sample = static_cast<std::int64_t>(vips_format_sizeof(vips_image_get_format(image)));
  const bool alpha = vips_image_hasalpha(image);
  std::int64_t held = 0;
  std::int64_t most = most_pixels;
  switch (kind) {
    case Kind::jpeg:
      if (flag_of(image, "interlaced")) {
        // 2 bytes for each coefficient, a coefficient for each sample of each
        // component; subsampled colour counted as 4:2:2, the widest.
        const char* subsampling = nullptr;
        const bool subsampled = vips_image_get_typeof(image, "jpeg-chroma-subsample") != 0 &&
                                vips_image_get_string(image, "jpeg-chroma-subsample", &subsampling) == 0 &&
                                subsampling != nullptr && std::string_view(subsampling) == "4:2:0";
        held = pixels * (subsampled && bands == 3 ? 4 : 2 * bands);
        most = most_pixels_progressive;
      }
      break;
    case Kind::png:
      if (flag_of(image, "interlaced")) held = pixels * bands * sample;
      most = std::min(most, most_png_sample_bytes / (bands * sample));
      break;
    case Kind::webp: {
      const Webp coding = webp_coding(bytes);
      // With alpha, or animated, it is decoded whole: the frame and the
      // decoder's output, about 10 bytes a pixel as measured. Lossless, the
      // decoder keeps its own ARGB copy of the whole image in any case.
      if (alpha || coding == Webp::animated) {
        held = pixels * 10;
        most = most_pixels_webp_whole;
      } else if (coding == Webp::lossless) {
        held = pixels * 4;
      }
      if (coding != Webp::lossy) most = std::min(most, most_pixels_lossless);
      break;
    }
  }
  if (held > most_held_bytes) return "decoding would hold " + std::to_string(held) + " bytes";
  if (pixels > most) return "decoding " + std::to_string(pixels) + " pixels would take too long";
  return std::nullopt;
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
  auto bytes = platform::read_regular(path, static_cast<std::size_t>(size_limit));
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
  const Kind kind = is_jpeg ? Kind::jpeg : is_webp ? Kind::webp : Kind::png;
  if (auto costly = too_costly(kind, image.p, *bytes)) return std::unexpected(std::move(*costly));
  const int width = vips_image_get_width(image.p);
  const int height = vips_image_get_height(image.p);
  int orientation = vips_image_get_orientation(image.p);
  if (orientation < 1 || orientation > 8) orientation = 1;

  // JPEG and WebP shrink while decoding, never below the box. A WebP with
  // alpha is decoded whole: its decoder would blend transparent pixels while
  // it scales.
  const int longest = std::max(width, height);
  const int shortest = std::min(width, height);
  if (is_jpeg || (is_webp && !vips_image_hasalpha(image.p))) {
    // The decoder's sides are the stored ones divided by the factor, rounded
    // down: a side of 0 is a broken image to libvips, which then aborts.
    int shrink = 1;
    while (shrink < 8 && longest / (shrink * 2) >= box && shortest / (shrink * 2) >= 1) shrink *= 2;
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
  const auto mark = [&](std::string_view sql) {
    return store.with([&](sqlite::Connection& conn) -> sqlite::Result<std::int64_t> {
      auto stmt = conn.cached(sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      stmt->bind(1, id);
      if (auto done = stmt->run(); !done) return std::unexpected(std::move(done.error()));
      return conn.changes();
    });
  };
  // Marked as not to be made before anything is decoded: a photo that ends
  // the program while it is decoded is not met again at the next start.
  // An unmarked row would be picked again at once: the caller rests instead.
  if (!mark("UPDATE upload_queue SET thumb = 2 WHERE id = ?1 AND thumb = 0")) return false;
  auto jpeg = make_thumbnail(path);
  if (!jpeg) return true;
  const fs::path file = thumb_path(data_dir, id);
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error || !platform::write_file(file, *jpeg)) return true;
  // Kept only while the item still wants it: one settled or taken out
  // meanwhile had its files deleted before this one was written.
  const auto made = mark("UPDATE upload_queue SET thumb = 1 WHERE id = ?1 AND state <> 'done'");
  if (!made || *made == 0) fs::remove(file, error);
  return true;
}

void sweep_thumbnails(store::Store& store, const fs::path& data_dir) {
  const fs::path folder = thumb_path(data_dir, 0).parent_path();
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  auto ids = store.with([](sqlite::Connection& conn) -> sqlite::Result<std::set<std::string>> {
    auto stmt = conn.prepare("SELECT id FROM upload_queue WHERE thumb = 1 AND state <> 'done'");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::set<std::string> names;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return names;
      names.insert(std::to_string(stmt->column_int64(0)) + ".jpg");
    }
  });
  // Without the list every file stays: each may still be shown.
  if (!ids) return;
  std::vector<fs::path> strays;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (!it->is_directory(error) && !ids->contains(it->path().filename().string())) strays.push_back(it->path());
  }
  for (const auto& stray : strays) fs::remove(stray, error);
}

}  // namespace qs::uploads

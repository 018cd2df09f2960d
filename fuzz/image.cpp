// Image sniffing and the thumbnails of queued photos: the sniffer names one
// of its types from the first bytes alone, and a thumbnail is made only of
// JPEG, PNG and WebP content and is a JPEG that fits 480 × 480.
#include <vips/vips.h>

#include <filesystem>
#include <set>

#include "media_cache.h"
#include "platform/files.h"
#include "support/input.h"
#include "support/temp_dir.h"
#include "uploads.h"

using namespace qs;

// Each input is used twice: in memory by the sniffer, and as a file by make_thumbnail, whose
// result is sniffed again and opened with libvips to read its size and channels. The type sniffed
// at the start links the two halves, as it decides whether a thumbnail was allowed at all. The
// scratch folder lasts for the whole process, and each run overwrites the same file in it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static test::TempDir* scratch = new test::TempDir();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  static const std::set<std::string_view> types = {"image/webp", "image/jpeg", "image/png", "image/gif",
                                                    "image/heic", "image/avif", "application/octet-stream"};
  const auto type = media_cache::sniff_content_type(bytes);
  fuzz::check(types.contains(type), "an unknown type", type);
  // Inputs of up to 16 bytes pass trivially, as the cut leaves them whole.
  fuzz::check(media_cache::sniff_content_type(bytes.substr(0, 16)) == type, "the type depends on more than the head");

  const auto file = scratch->path() / "photo";
  if (!platform::write_file(file, bytes)) fuzz::fail("cannot write the photo");
  const auto thumbnail = uploads::make_thumbnail(file);
  // No thumbnail is an accepted outcome for any input, even one sniffed as JPEG.
  if (!thumbnail) return 0;
  fuzz::check(type == "image/jpeg" || type == "image/png" || type == "image/webp",
              "a thumbnail made of another type", type);
  fuzz::check(media_cache::sniff_content_type(*thumbnail) == "image/jpeg", "a thumbnail that is no JPEG");
  // libvips does not copy the buffer, so the thumbnail must outlive the image.
  VipsImage* image = vips_image_new_from_buffer(thumbnail->data(), thumbnail->size(), "", nullptr);
  fuzz::check(image != nullptr, "a thumbnail that does not decode");
  const int width = vips_image_get_width(image);
  const int height = vips_image_get_height(image);
  const int bands = vips_image_get_bands(image);
  // The numbers are already copied out, so the image can be released before the checks.
  g_object_unref(image);
  fuzz::check(width >= 1 && height >= 1 && width <= 480 && height <= 480, "a thumbnail that does not fit 480 × 480",
              std::to_string(width) + "×" + std::to_string(height));
  fuzz::check(bands == 3, "a thumbnail without three channels", std::to_string(bands));
  return 0;
}

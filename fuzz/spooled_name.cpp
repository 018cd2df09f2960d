// Pasted photos kept in the spool: the name the page gives becomes one plain
// file name ending in a photo's extension, and the copy lands in a folder of
// its own inside the spool, nowhere else.
#include <filesystem>

#include "platform/files.h"
#include "platform/utf8.h"
#include "support/input.h"
#include "support/temp_dir.h"
#include "uploads.h"

using namespace qs;
namespace fs = std::filesystem;

namespace {

// Takes the text after the last dot, so "a.tar.JPG" gives "jpg" and passes, while a name without a
// dot fails. Only ASCII letters are lowered, independent of the locale.
bool photo_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return extension == "jpg" || extension == "jpeg" || extension == "png" || extension == "webp";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const auto name = input.line();
  const auto bytes = input.rest();

  for (const std::string_view extension : {"jpg", "png", "webp"}) {
    const std::string kept = uploads::spooled_name(name, extension);
    // Valid UTF-8 passes through utf8_lossy unchanged, so any difference means the name held
    // broken bytes.
    fuzz::check(!kept.empty() && platform::utf8_lossy(kept) == kept, "a spooled name that is no text", kept);
    // The explicit length 4 keeps the NUL in the set; without it the view would end before that
    // byte.
    fuzz::check(kept.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos,
                "a spooled name with a separator", kept);
    fuzz::check(!kept.starts_with('.'), "a hidden or dot spooled name", kept);
    fuzz::check(fs::path(kept).filename() == fs::path(kept), "a spooled name that is no single file name", kept);
    fuzz::check(photo_extension(kept), "a spooled name without a photo's extension", kept);
    fuzz::check(std::none_of(kept.begin(), kept.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }),
                "a spooled name with a control character", kept);
  }

  // Made anew for every input, so the file count at the end sees only what this one call wrote.
  test::TempDir root;
  const fs::path data_dir = root / "data";
  fs::create_directories(data_dir);
  const auto spooled = uploads::spool(data_dir, name, bytes);
  for (const auto& entry : fs::directory_iterator(root.path())) {
    fuzz::check(entry.path() == data_dir, "a file written beside the data folder", entry.path().string());
  }
  // A refusal is a valid outcome, but only after the check above: a refused photo may not leave
  // anything beside the data folder either.
  if (!spooled) return 0;
  const fs::path spool = uploads::spool_dir(data_dir);
  // Two steps up from the file must be the spool: spool, then the copy's own folder, then the
  // file.
  fuzz::check(spooled->parent_path().parent_path() == spool, "a copy outside a folder of its own in the spool",
              spooled->string());
  const auto copy = platform::read_file(*spooled);
  fuzz::check(copy && *copy == bytes, "the copy holds other bytes");
  std::size_t files = 0;
  // Counts through the whole data folder, so a stray file outside the spool is caught too.
  for (const auto& entry : fs::recursive_directory_iterator(data_dir)) files += entry.is_regular_file() ? 1 : 0;
  fuzz::check(files == 1, "more than the copy was written");
  return 0;
}

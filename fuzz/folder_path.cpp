// The paths of pinned folders as the catalog keeps and the pages show them:
// kept as text without final separators, the same folder kept once whatever
// separators follow it, and the home folder shown as "~" only where it is
// the path's own beginning.
#include <cstdlib>

#include "folders.h"
#include "uploads.h"
#include "platform/utf8.h"
#include "store.h"
#include "support/input.h"
#include "support/temp_dir.h"

using namespace qs;

namespace {

// Each input is taken as one path and put through stored_path, display_path and the pinning calls.
// The expected home folder is this constant, which the initializer places in HOME before the first
// input. The catalog is opened once and shared by all inputs, so pins pile up and a path may
// already be pinned when its turn comes.
constexpr std::string_view home = "/home/fuzz";

bool separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("HOME", std::string(home).c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both objects are deliberately held by pointer and never deleted, so they last for the whole
  // process; the folder must exist before the store opens its file in it.
  static test::TempDir* scratch = new test::TempDir();
  static store::Store* store = [] {
    auto opened = store::Store::open(scratch->path() / "catalog.sqlite");
    if (!opened) fuzz::fail("cannot open the catalog", opened.error());
    return new store::Store(std::move(*opened));
  }();
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  const std::string stored = folders::stored_path(path);
  fuzz::check(platform::utf8_lossy(stored) == stored, "a stored path that is no text");
  fuzz::check(folders::stored_path(stored) == stored, "a stored path that changes when stored again", stored);
  // Also true for an empty text. A path such as "/" has nothing but separators and may keep one.
  const bool only_separators = std::all_of(stored.begin(), stored.end(), separator);
  fuzz::check(stored.empty() || only_separators || !separator(stored.back()), "a stored path ending in a separator",
              stored);
  if (platform::utf8_lossy(path) == path && (path.empty() || !separator(path.back()))) {
    fuzz::check(stored == path, "a plain path stored otherwise", stored);
  }

  const std::string shown = folders::display_path(path);
  // The next character decides: "/home/fuzz/a" is shown as "~/a", while "/home/fuzzy" only shares
  // the beginning and stays as it is. The size is compared first so that the index stays in range.
  const bool at_home = path.starts_with(home) && (path.size() == home.size() || separator(path[home.size()]));
  if (at_home) {
    fuzz::check(shown == "~" + std::string(path.substr(home.size())), "the home folder not shown as ~", shown);
  } else {
    fuzz::check(shown == path, "a path outside the home folder shown otherwise", shown);
  }

  // Pinned once, whatever separators follow it.
  if (stored.empty() || only_separators) return 0;
  const uploads::Target gallery{.studio_id = "s", .library_id = "l", .album_id = "a", .gallery_id = "g"};
  // Has to be read before pin, since an earlier input may have pinned the same folder.
  const bool was_pinned = folders::is_pinned(*store, path);
  const auto pinned = folders::pin(*store, gallery, path, false, false);
  fuzz::check(pinned.has_value(), "a pin failed", pinned ? "" : pinned.error());
  // The outer result tells whether the call worked, the inner one whether a new pin was made.
  fuzz::check(pinned->has_value() == !was_pinned, "a folder pinned twice, or a new one refused", stored);
  fuzz::check(folders::is_pinned(*store, path) && folders::is_pinned(*store, stored + "/") &&
                  folders::is_pinned(*store, stored),
              "a pinned folder not found by its path", stored);
  // One flag differs from the first call, and the path ends in the other separator; neither may
  // make this a new pin.
  const auto again = folders::pin(*store, gallery, stored + "\\", true, false);
  fuzz::check(again && !again->has_value(), "the same folder pinned again with a final separator", stored);
  return 0;
}

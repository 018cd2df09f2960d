// Unpacking an update's archive: whatever the archive holds, nothing is
// written outside the folder it is unpacked into, and no link inside that
// folder leads out of it.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "platform/archive.h"
#include "platform/files.h"
#include "support/input.h"
#include "support/temp_dir.h"

using namespace qs;
namespace fs = std::filesystem;

namespace {

// Lexically inside `folder` (both made absolute and normal).
bool inside(const fs::path& folder, const fs::path& path) {
  const auto base = folder.lexically_normal();
  const auto normal = path.lexically_normal();
  auto [end, at] = std::mismatch(base.begin(), base.end(), normal.begin(), normal.end());
  return end == base.end() || (std::next(end) == base.end() && end->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::TempDir root;
  const fs::path target = root / "unpacked";
  const fs::path beside = root / "beside";
  fs::create_directories(target);
  fs::create_directories(beside);
  const fs::path archive = root / "archive.tar.gz";
  if (!platform::write_file(archive, std::string_view(reinterpret_cast<const char*>(data), size))) {
    fuzz::fail("cannot write the archive");
  }
  const auto unpacked = platform::unpack_tar_gz(archive, target);
  fuzz::check(unpacked || unpacked.error().find("cannot read the archive") == std::string::npos,
              "the archive was not read", unpacked ? "" : unpacked.error());

  std::error_code error;
  // The folder itself may have taken any mode from the archive.
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add, error);
  for (const auto& entry : fs::directory_iterator(root.path())) {
    fuzz::check(entry.path() == target || entry.path() == beside || entry.path() == archive,
                "a file written beside the folder",
                entry.path().string());
  }
  fuzz::check(fs::is_empty(beside), "a file written into the folder beside");
  for (auto it = fs::recursive_directory_iterator(target, fs::directory_options::none, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const auto& path = it->path();
    fuzz::check(inside(target, path), "an entry outside the folder", path.string());
    if (it->is_symlink()) {
      const auto link = fs::read_symlink(path, error);
      const auto leads_to = link.is_absolute() ? link : path.parent_path() / link;
      fuzz::check(inside(target, leads_to), "a link out of the folder", path.string() + " -> " + link.string());
    } else if (it->is_directory()) {
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
  // A file linked hard to one outside would let a later entry write there:
  // every link of a file is inside the folder.
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, nlink_t>> links;  // seen inside, count
  for (auto it = fs::recursive_directory_iterator(target, fs::directory_options::none, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    struct stat status {};
    if (it->is_symlink() || ::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    auto& seen = links[{status.st_dev, status.st_ino}];
    ++seen.first;
    seen.second = status.st_nlink;
  }
  for (const auto& [file, count] : links) {
    fuzz::check(count.first == count.second, "a file linked hard to one outside the folder");
  }
  return 0;
}

/*
 * Keeps the upload_queue table, whose rows are the photos to send, and moves each row through its
 * states. Paths are checked against the file system first; those that pass are then inserted in
 * one transaction with a fresh operation key and a media id derived from it. A worker claims a due
 * row, which turns "queued" into "uploading", records facts about the file, and settles the row as
 * done, failed or queued again for later. reset_interrupted requeues rows in progress, so it
 * belongs before the workers start. Pasted bytes are first written to a spool folder, and such
 * copies go away with their rows, while photos elsewhere on disk stay untouched.
 */
#include "uploads.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folders.h"
#include "media_cache.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "store_rows.h"
#include "sync.h"
#include "sync_map.h"

namespace qs::uploads {
namespace fs = std::filesystem;

namespace {

using sqlite::Connection;
using sqlite::Statement;
using DbError = std::unexpected<sqlite::Error>;

// A whole key is this prefix and 32 hex digits. The same form names the folders of the spool.
constexpr std::string_view operation_key_prefix = "desktop-upload-";
// Counted in scalars, not bytes: 200 scalars can take up to 800 bytes of UTF-8.
constexpr std::size_t display_name_limit = 200;
// Also counted in scalars. 120 of them can take 480 bytes, more than a file name may have, so the
// limit in bytes below is needed as well.
constexpr std::size_t spooled_name_limit = 120;
// File names are at most 255 bytes: this many, "." and an extension of up to four.
constexpr std::size_t spooled_name_bytes = 250;

// ---------------------------------------------------------------------------
// Text

using platform::scalar_at;
using platform::trim_white;

// The first `limit` scalars of valid UTF-8.
std::string_view first_scalars(std::string_view text, std::size_t limit) {
  // `at` moves by whole encoded characters, so the cut never falls inside one. With a limit of 2,
  // "aéb" gives 1 + 2 = 3 bytes, "aé"; a text shorter than the limit comes back whole. The result
  // is a view into `text` and must not outlive it.
  std::size_t at = 0;
  for (std::size_t n = 0; n < limit && at < text.size(); ++n) at += scalar_at(text, at).second;
  return text.substr(0, at);
}

// Changes A to Z and leaves other bytes alone, whatever the locale, so UTF-8 text stays valid.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes the extension without its dot, in either case: "JPG" matches, ".jpg" does not.
bool is_photo_extension(std::string_view extension) {
  const std::string lower = lower_ascii(extension);
  return lower == "jpg" || lower == "jpeg" || lower == "png" || lower == "webp";
}

// The extension of an uploadable type; empty for any other.
std::string_view extension_of(std::string_view content_type) {
  // This is also the list of accepted types: photo_type and spool refuse content for which the
  // result is empty. A type added here is taken by both, and is_photo_extension must then know its
  // extension too, or folder listings pass over such files.
  if (content_type == "image/png") return "png";
  if (content_type == "image/jpeg") return "jpg";
  if (content_type == "image/webp") return "webp";
  return {};
}

// ---------------------------------------------------------------------------
// Statements

using store::changed_rows;
using store::rows_of;
using store::run;
using store::run_read;
using store::update;

// Failed rows count as unfinished, so adding a failed file again finds its old row instead of
// queuing a second one. Where several rows share path, size and time, MIN(id) picks the oldest.
constexpr std::string_view unfinished_of_gallery_sql =
    "SELECT path, size_bytes, mtime_ms, MIN(id) FROM upload_queue "
    "WHERE studio_id = ?1 AND gallery_id = ?2 AND state <> 'done' GROUP BY path, size_bytes, mtime_ms";

// Columns not named here, such as attempts and next_attempt_ms, start at the defaults of the
// table.
constexpr std::string_view insert_sql =
    "INSERT INTO upload_queue (studio_id, library_id, album_id, gallery_id, path, operation_key, media_id, "
    "file_name, content_type, size_bytes, mtime_ms, state, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'queued', ?12)";

// Gives the oldest due row of each gallery, so one gallery with a long queue cannot hide the
// others: with ids 1 to 500 in one gallery and 501 in another, the rows are 1 and 501. SQLite
// takes the plain columns beside MIN(id) from the row that holds the minimum.
constexpr std::string_view candidates_sql =
    "SELECT MIN(id), studio_id, library_id, album_id, gallery_id FROM upload_queue "
    "WHERE state = 'queued' AND next_attempt_ms <= ?1 GROUP BY studio_id, gallery_id ORDER BY 1 LIMIT 200";

// The first of the candidates, read without going through every gallery.
constexpr std::string_view oldest_sql =
    "SELECT id, studio_id, library_id, album_id, gallery_id FROM upload_queue "
    "WHERE state = 'queued' AND next_attempt_ms <= ?1 ORDER BY id LIMIT 1";

// The test on state makes this the claim itself: when two workers try the same id, the second
// changes no row and knows that it lost.
constexpr std::string_view take_sql = "UPDATE upload_queue SET state = 'uploading' WHERE id = ?1 AND state = 'queued'";

constexpr std::string_view job_sql =
    "SELECT library_id, album_id, gallery_id, path, operation_key, media_id, file_name, content_type, attempts "
    "FROM upload_queue WHERE id = ?1";

constexpr std::string_view unfinished_paths_sql = "SELECT path FROM upload_queue WHERE state <> 'done'";

// The content type a file's first bytes show, when it is one the intake
// takes; none when it cannot be read or is of another type.
std::optional<std::string> photo_type(int fd) {
  std::array<char, 16> head{};
  ssize_t got = -1;
  do {
    // A signal can interrupt the read before any byte arrives; that is no failure of the file, so
    // the read is tried again.
    got = ::read(fd, head.data(), head.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  // The view ends at the bytes actually read, so a file shorter than 16 bytes is not judged by the
  // zeros after its end.
  const std::string_view type = media_cache::sniff_content_type(std::string_view(head.data(), got));
  if (extension_of(type).empty()) return std::nullopt;
  return std::string(type);
}

// The checks after the file's type is known to be regular: its path, its
// size, and its content read through `file`.
Checking check_regular(const fs::path& path, std::string name, const platform::RegularFile& file) {
  // Its path could be stored only with replacement characters, under which
  // the file would never be found again.
  if (!platform::is_utf8(path.native())) return Rejected{std::move(name), Reason::unsupported};
  const struct stat& info = file.info();
  // An empty file is refused with the same reason as one over the limit. A file of exactly
  // size_limit bytes passes.
  if (info.st_size < 1 || info.st_size > size_limit) return Rejected{std::move(name), Reason::too_large};
  // The content decides, not the extension: a PNG named "a.jpg" is queued as image/png.
  auto type = photo_type(file.fd());
  if (!type) return Rejected{std::move(name), Reason::unsupported};
  // Size and time are kept with the path because the three together tell enqueue_checked whether
  // the file is already queued.
  return Checked{path.native(), std::move(name), std::move(*type), info.st_size, platform::mtime_ms(info)};
}

using FileKey = std::tuple<std::string, std::int64_t, std::int64_t>;  // path, size, time

// Size and time get different factors: with the same one, equal values would cancel out in the XOR
// and swapped values would collide.
struct FileKeyHash {
  std::size_t operator()(const FileKey& key) const {
    return std::hash<std::string>()(std::get<0>(key)) ^ (std::hash<std::int64_t>()(std::get<1>(key)) * 31) ^
           (std::hash<std::int64_t>()(std::get<2>(key)) * 131);
  }
};

// Whether `inner` lies in `folder`, component by component; the first
// component below the folder when it does.
std::optional<fs::path> first_below(const fs::path& folder, const fs::path& inner) {
  // For the folder /d/spool, the path /d/spool/k1/a.png gives "k1", while /d/spool2/a.png and
  // /d/spool itself give nothing. The comparison is of names alone: links and ".." are not
  // resolved.
  auto f = folder.begin();
  auto i = inner.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (i == inner.end() || *f != *i) return std::nullopt;
  }
  if (i == inner.end()) return std::nullopt;
  return *i;
}

// Whether the path is a copy in a folder of the spool.
bool is_spooled(const fs::path& data_dir, const fs::path& path) {
  // A spooled copy lies exactly two levels down, as spool/folder/file. The names "." and ".." are
  // turned away because spool/../a.png would otherwise pass the comparison of parents, and a path
  // that passes here may be deleted together with its folder.
  const fs::path folder = path.parent_path();
  const fs::path name = folder.filename();
  if (path.filename().empty() || name.empty() || name == "." || name == "..") return false;
  return folder.parent_path() == spool_dir(data_dir);
}

// Errors are ignored because either file may not exist. The thumbnail is found by the row's id,
// the copy by its path, and forget_spooled leaves a path outside the spool alone.
void delete_files(const fs::path& data_dir, std::int64_t id, const std::string& path) {
  std::error_code ignored;
  fs::remove(thumb_path(data_dir, id), ignored);
  forget_spooled(data_dir, path);
}

}  // namespace

// settle stores these words in last_error, and they also go out as JSON, so changing one leaves
// rows already stored with the old word.
std::string_view word(Reason reason) {
  switch (reason) {
    case Reason::missing: return "missing";
    case Reason::too_large: return "too-large";
    case Reason::unsupported: return "unsupported";
    case Reason::refused: return "refused";
    case Reason::storage: return "storage";
    case Reason::gone: return "gone";
  }
  // Reached only by a value outside the enum. The switch has no default, which lets the compiler
  // warn about an enumerator without a case.
  return "refused";
}

// discard_under compares this path with its scope, so a scope must be spelled in the same form.
std::string gallery_path(const Target& target) {
  return sync_map::gallery_base(target.library_id, target.album_id, target.gallery_id);
}

json::Json to_json(const Rejected& rejected) {
  return json::Json{{"name", rejected.name}, {"reason", word(rejected.reason)}};
}

json::Json to_json(const Item& item) {
  // An absent error or folder is written as an explicit null, so the keys are the same for each
  // item.
  return json::Json{{"id", item.id},
                    {"mediaId", item.mediaId},
                    {"fileName", item.fileName},
                    {"sizeBytes", item.sizeBytes},
                    {"state", item.state},
                    {"error", item.error ? json::Json(*item.error) : json::Json(nullptr)},
                    {"hasThumb", item.hasThumb},
                    {"folderId", item.folderId ? json::Json(*item.folderId) : json::Json(nullptr)}};
}

json::Ordered to_json(const FailedItem& item) {
  json::Ordered out = json::Ordered::object();
  out["id"] = item.id;
  out["studioId"] = item.studioId;
  out["libraryId"] = item.libraryId;
  out["albumId"] = item.albumId;
  out["galleryId"] = item.galleryId;
  out["fileName"] = item.fileName;
  out["error"] = item.error ? json::Ordered(*item.error) : json::Ordered(nullptr);
  // failed_list leaves place empty, so it is null here unless a caller has filled it in.
  out["place"] = item.place ? json::Ordered(*item.place) : json::Ordered(nullptr);
  return out;
}

// ---------------------------------------------------------------------------
// Ids

std::string new_operation_key() {
  auto bytes = platform::random_bytes(16);
  std::string raw;
  if (bytes && bytes->size() == 16) {
    raw = std::move(*bytes);
  } else {
    // Without random bytes the key comes from the clock, lowest byte first, and the other eight
    // bytes stay zero. A time of 258 ms is 0x0102, so the hex digits start with "0201" and 28
    // zeros follow.
    auto ms = static_cast<std::uint64_t>(sync::now_ms());
    raw.assign(16, '\0');
    for (int i = 0; i < 8; ++i) raw[i] = static_cast<char>((ms >> (8 * i)) & 0xFF);
  }
  return std::string(operation_key_prefix) + platform::to_hex(raw);
}

// The id is computed from the operation key when the row is inserted, and both are stored. claim
// hands out the stored pair, so a repeated attempt works with the same ids.
std::string media_id(std::string_view operation_key) { return platform::derived_id("media", operation_key); }

// ---------------------------------------------------------------------------
// Intake

std::string display_name(const fs::path& path) {
  // Replacing broken bytes comes first because first_scalars needs valid UTF-8. White space is
  // trimmed before the cut, so it does not use up the limit. A path such as "/" has no file name
  // and becomes "photo".
  const std::string text = platform::utf8_lossy(path.filename().native());
  const std::string_view name = first_scalars(trim_white(text), display_name_limit);
  return name.empty() ? std::string("photo") : std::string(name);
}

Checking check(const fs::path& path) {
  std::string name = display_name(path);
  // Looked at before it is opened: opening a device can have effects of its own.
  struct stat info {};
  // stat follows links, so a link to a photo counts as the photo and a link to nothing is missing.
  // Other failures, such as a folder that may not be entered, are reported as missing too.
  if (::stat(path.c_str(), &info) != 0) return Rejected{std::move(name), Reason::missing};
  if (!S_ISREG(info.st_mode)) return Rejected{std::move(name), Reason::unsupported};
  return check_found(path, std::move(name));
}

// For paths already known to be regular files, such as those of a listing: it leaves out the stat
// that check makes. It has the signature check_each takes, as check does.
Checking check_found(const fs::path& path) { return check_found(path, display_name(path)); }

Checking check_found(const fs::path& path, std::string name) {
  // A failure is told apart by errno in the next statement, so no call that could change errno may
  // come between the two.
  auto file = platform::open_regular(path);
  // Gone since it was found, or there and not to be read.
  if (!file) return Rejected{std::move(name), errno == ENOENT ? Reason::missing : Reason::unsupported};
  return check_regular(path, std::move(name), *file);
}

// The results keep the order of `paths`. In a large batch `one` runs on several threads at once,
// so it must not change shared state without a lock.
std::vector<Checking> check_each(const std::vector<fs::path>& paths, Checking (*one)(const fs::path&)) {
  // All slots exist before a thread starts. Each range writes only its own indexes and the vector
  // never grows, so no lock is needed.
  std::vector<Checking> out(paths.size(), Checking(Rejected{}));
  // Each check waits on the file system (a path to resolve, a file to open
  // and read): a large batch is shared among a few threads.
  constexpr std::size_t least_per_thread = 1'000;
  // The smallest of the three wins: 2,500 paths on 8 cores give 2 threads, and fewer than 2,000
  // paths stay on the calling thread. hardware_concurrency may answer 0 when it does not know,
  // hence the floor of 1.
  const std::size_t threads =
      std::min<std::size_t>({4, std::max(1u, std::thread::hardware_concurrency()), paths.size() / least_per_thread});
  const auto check_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = one(paths[i]);
  };
  if (threads <= 1) {
    check_range(0, paths.size());
    return out;
  }
  std::vector<std::jthread> helpers;
  // Rounded up so that no path is left over: 3,001 paths on 3 threads make a share of 1,001 and
  // the ranges 0 to 1,001, 1,001 to 2,002 and 2,002 to 3,001, each without its end.
  const std::size_t share = (paths.size() + threads - 1) / threads;
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t begin = std::min(paths.size(), t * share);
    const std::size_t end = std::min(paths.size(), begin + share);
    try {
      helpers.emplace_back(check_range, begin, end);
    } catch (const std::system_error&) {
      check_range(begin, end);  // no thread to be had: checked here
    }
  }
  // The calling thread takes the first share itself, which is why the loop above starts at 1.
  check_range(0, std::min(paths.size(), share));
  return out;
}

// Must run inside a transaction, as enqueue_each arranges: an error returns at once, and the rows
// inserted before it have to be rolled back. On success there is one result per entry, in the same
// order.
sqlite::Result<std::vector<Queued>> enqueue_checked(Connection& conn, const Target& target,
                                                    const std::vector<Checking>& entries) {
  const bool any_checked =
      std::any_of(entries.begin(), entries.end(), [](const Checking& e) { return std::holds_alternative<Checked>(e); });
  std::vector<Queued> out;
  out.reserve(entries.size());
  // The gallery's unfinished files, read once; each insert joins them, so
  // a path given twice in one call is queued once.
  std::unordered_map<FileKey, std::int64_t, FileKeyHash> unfinished;
  // With nothing but rejected entries there is nothing to compare, so the gallery's rows are not
  // read.
  if (any_checked) {
    auto stmt = conn.cached(unfinished_of_gallery_sql);
    if (!stmt) return DbError(std::move(stmt.error()));
    stmt->bind(1, target.studio_id).bind(2, target.gallery_id);
    while (true) {
      auto row = stmt->step();
      if (!row) return DbError(std::move(row.error()));
      if (!*row) break;
      unfinished.emplace(FileKey{stmt->column_text(0), stmt->column_int64(1), stmt->column_int64(2)},
                         stmt->column_int64(3));
    }
  }
  auto insert = conn.cached(insert_sql);
  if (!insert) return DbError(std::move(insert.error()));
  // Read once, so the rows of one call share the same creation time.
  const std::string created_at = sync::iso_from_ms(sync::now_ms());
  for (const auto& entry : entries) {
    if (const auto* rejected = std::get_if<Rejected>(&entry)) {
      out.emplace_back(*rejected);
      continue;
    }
    const auto& file = std::get<Checked>(entry);
    // A file edited since it was queued has another size or time, hence another key, and is queued
    // as a new item.
    FileKey key{file.path, file.size, file.mtime_ms};
    if (const auto found = unfinished.find(key); found != unfinished.end()) {
      // The id may be that of a row from an earlier call or of one inserted a moment ago in this
      // loop.
      out.emplace_back(Already{found->second});
      continue;
    }
    const std::string operation_key = new_operation_key();
    insert->bind(1, target.studio_id)
        .bind(2, target.library_id)
        .bind(3, target.album_id)
        .bind(4, target.gallery_id)
        .bind(5, file.path)
        .bind(6, operation_key)
        .bind(7, media_id(operation_key))
        .bind(8, file.name)
        .bind(9, file.content_type)
        .bind(10, file.size)
        .bind(11, file.mtime_ms)
        .bind(12, created_at);
    auto done = insert->run();
    // Reset before the result is looked at: the cached statement has to be ready for new values,
    // for the next entry and after a failure alike.
    insert->reset();
    if (!done) return DbError(std::move(done.error()));
    // Has to be read before anything else is inserted on this connection, or it would name another
    // row.
    const std::int64_t id = conn.last_insert_rowid();
    unfinished.emplace(std::move(key), id);
    out.emplace_back(Added{id});
  }
  return out;
}

std::expected<std::vector<Queued>, std::string> enqueue_each(store::Store& store, const Target& target,
                                                             const std::vector<fs::path>& paths) {
  // The files are checked before the store is entered, so a slow disk does not hold up the
  // connection or keep a transaction open.
  const std::vector<Checking> entries = check_each(paths, check);
  return store.with([&](Connection& conn) {
    return sqlite::transaction(conn, [&](Connection& c) { return enqueue_checked(c, target, entries); });
  });
}

std::expected<Enqueued, std::string> enqueue(store::Store& store, const Target& target,
                                             const std::vector<fs::path>& paths) {
  auto queued = enqueue_each(store, target, paths);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // A file that was already queued is neither counted nor reported. Three paths, one new, one
  // queued before and one refused, give added = 1 and one rejected entry.
  Enqueued out;
  for (auto& one : *queued) {
    if (std::holds_alternative<Added>(one)) ++out.added;
    if (auto* rejected = std::get_if<Rejected>(&one)) out.rejected.push_back(std::move(*rejected));
  }
  return out;
}

// Walks the folders with a stack of its own rather than by recursion. A folder adds its files only
// when it could be read completely; one below the top that could not is named in `unlisted`, so a
// caller can tell files that are gone from files that were not seen. Trouble with the top folder
// shows by `listed` not being set.
Listing list_folder(const fs::path& folder, bool recursive) {
  Listing listing;
  std::vector<std::string> stack{folder.native()};
  // Links are followed, so a link to a parent folder would lead round for ever. Device and inode
  // name the folder itself, which is therefore listed once even when several paths lead to it.
  std::set<std::pair<dev_t, ino_t>> entered;
  bool first = true;
  while (!stack.empty()) {
    const std::string current = std::move(stack.back());
    stack.pop_back();
    const bool top = std::exchange(first, false);
    // O_DIRECTORY makes the open fail if the path has become something other than a folder since
    // its parent was read. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(current.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      // A folder below that is there but cannot be read says nothing of its files.
      if (!top) listing.unlisted.push_back(current);
      if (fd >= 0) ::close(fd);
      continue;
    }
    if (!entered.insert({info.st_dev, info.st_ino}).second) {
      ::close(fd);
      continue;
    }
    // On success the stream owns the descriptor and closedir closes it. Only when fdopendir fails
    // is it still to be closed here.
    DIR* dir = ::fdopendir(fd);
    if (!dir) ::close(fd);
    platform::Names read = dir ? platform::read_names(dir) : platform::Names{{}, false};
    // A listing with a gap is no listing: what it lacks is not gone.
    if (!read.whole) {
      if (!top) listing.unlisted.push_back(current);
      if (dir) ::closedir(dir);
      continue;
    }
    const auto device = static_cast<std::int64_t>(info.st_dev);
    std::vector<std::string>& names = read.names;
    // Leaves out hidden files and folders, and with them "." and "..", which would lead back into
    // this folder or up out of it.
    std::erase_if(names, [](const std::string& name) { return name.starts_with('.'); });
    // Names of one folder: byte order is path order.
    std::sort(names.begin(), names.end());
    // The root already ends in "/", and a second one would give paths such as "//a.jpg".
    const std::string prefix = current.ends_with('/') ? current : current + "/";
    // Both sizes are noted so that a failure halfway through the names can take back what this
    // folder added.
    const std::size_t files_before = listing.files.size();
    const std::size_t stack_before = stack.size();
    bool readable = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      // The one metadata read of the entry, following links. One that is
      // gone meanwhile (or a link to nothing) is left out; any other failure
      // leaves the folder unread.
      struct stat entry_info {};
      if (::fstatat(::dirfd(dir), name.c_str(), &entry_info, 0) != 0) {
        if (errno == ENOENT) continue;
        readable = false;
        break;
      }
      if (S_ISDIR(entry_info.st_mode)) {
        // The full path goes on the stack and is opened after this folder is finished. The last
        // one pushed comes first; the final sort evens that out, but after a cut it decides which
        // files were reached.
        if (recursive) stack.push_back(prefix + name);
        continue;
      }
      // Named pipes, devices and sockets are never photos: reading one could
      // wait for good or never end.
      if (!S_ISREG(entry_info.st_mode)) continue;
      // A name without a dot, or with nothing after its last dot, has no extension and is passed
      // over.
      const auto dot = name.rfind('.');
      if (dot == std::string::npos || dot + 1 >= name.size() ||
          !is_photo_extension(std::string_view(name).substr(dot + 1))) {
        continue;
      }
      listing.files.push_back({prefix + name, entry_info.st_size, platform::mtime_ms(entry_info), device});
      if (listing.files.size() >= scan_limit) {
        // Worked out before the stack is cleared. It is true when names or folders remain unread,
        // whether or not they hold photos; reaching the limit on the very last entry is no cut.
        listing.cut = i + 1 < names.size() || !stack.empty();
        stack.clear();
        break;
      }
    }
    ::closedir(dir);
    if (!readable) {
      // Takes back the files and subfolders of the folder that failed, so half a listing never
      // looks like a whole one.
      listing.files.resize(files_before);
      stack.resize(stack_before);
      if (!top) listing.unlisted.push_back(current);
      continue;
    }
    if (top) listing.listed = true;
    // Noted for each folder that was read, also for one without photos.
    listing.devices.emplace(current, device);
  }
  // Sorted component by component: byte order once every "/" is a NUL (no
  // name holds one), so that it sorts below every other byte.
  std::vector<std::string> keys;
  // In plain byte order "/a-1/c.jpg" comes before "/a/b.jpg", because "-" is below "/". With NUL
  // in place of "/", the contents of /a come first.
  keys.reserve(listing.files.size());
  for (const Listed& file : listing.files) {
    keys.push_back(file.path);
    std::replace(keys.back().begin(), keys.back().end(), '/', '\0');
  }
  // Indexes are sorted instead of the files, because keys and files are separate vectors and have
  // to stay paired.
  std::vector<std::size_t> order(listing.files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<Listed> sorted;
  sorted.reserve(order.size());
  for (const std::size_t i : order) sorted.push_back(std::move(listing.files[i]));
  listing.files = std::move(sorted);
  return listing;
}

// Keeps just the paths: whether the listing was cut, or folders could not be read, is lost here. A
// caller who needs that has to use list_folder.
std::vector<fs::path> scan_folder(const fs::path& folder, bool recursive) {
  Listing listing = list_folder(folder, recursive);
  std::vector<fs::path> found;
  found.reserve(listing.files.size());
  for (auto& file : listing.files) found.emplace_back(std::move(file.path));
  return found;
}

std::vector<fs::path> expand_dropped(const std::vector<std::string>& paths) {
  std::vector<fs::path> out;
  for (const auto& text : paths) {
    const fs::path path(text);
    std::error_code error;
    if (fs::is_directory(path, error)) {
      // A dropped folder gives the photos directly in it, not those of its subfolders.
      auto files = scan_folder(path, false);
      out.insert(out.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    } else {
      // Kept even if it is missing or no photo, so that a later check can report it by name. A
      // path that cannot be looked at also ends up here.
      out.push_back(path);
    }
  }
  return out;
}

// Each copy gets a folder of its own below this one, so two pasted photos may have the same name.
// is_spooled compares paths as written, so data_dir has to be spelled the same way in each call.
fs::path spool_dir(const fs::path& data_dir) { return data_dir / "uploads" / "spool"; }

// Makes a name that is usable as one file name. With "png" as the extension, " ..a/b:c" loses the
// slash and the colon, then the space and the dots in front, and becomes "abc.png".
std::string spooled_name(std::string_view name, std::string_view extension) {
  const std::string text = platform::utf8_lossy(name);
  std::string kept;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size() && count < spooled_name_limit;) {
    const auto [c, length] = scalar_at(text, at);
    // Drops control characters (below 0x20 and from 0x7F to 0x9F) and the characters that separate
    // paths. Dropped ones do not count toward the limit.
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != '/' && c != ':' && c != '\\') {
      // Whole characters only, and room left for "." and the extension.
      if (kept.size() + length > spooled_name_bytes) break;
      kept.append(text, at, length);
      ++count;
    }
    at += length;
  }
  std::string_view cleaned = trim_white(kept);
  while (!cleaned.empty() && cleaned.front() == '.') cleaned.remove_prefix(1);
  // Nothing usable was left, for example of "..." or of slashes alone.
  if (cleaned.empty()) return "pasted." + std::string(extension);
  const auto dot = cleaned.rfind('.');
  // A photo extension is kept even when it differs from the real type, as the type is read from
  // the content later. "holiday.JPG" stays as it is; "notes.txt" goes on to become
  // "notes.txt.png".
  if (dot != std::string_view::npos && is_photo_extension(cleaned.substr(dot + 1))) return std::string(cleaned);
  return std::string(cleaned) + "." + std::string(extension);
}

// The caller has to queue the returned path: until a row names it, sweep_spool takes its folder
// for unused and deletes it.
std::expected<fs::path, Reason> spool(const fs::path& data_dir, std::string_view name, std::string_view bytes) {
  if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > size_limit) return std::unexpected(Reason::too_large);
  // Looks at the same number of first bytes as photo_type, so a copy accepted here shows the same
  // type when its path is checked for the queue.
  const std::string_view extension = extension_of(media_cache::sniff_content_type(bytes.substr(0, 16)));
  if (extension.empty()) return std::unexpected(Reason::unsupported);
  // The key serves only as a folder name that is not yet in use. The queued row gets an operation
  // key of its own.
  const fs::path folder = spool_dir(data_dir) / new_operation_key();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(Reason::missing);
  const fs::path file = folder / spooled_name(name, extension);
  if (!platform::write_file(file, bytes)) return std::unexpected(Reason::missing);
  return file;
}

void forget_spooled(const fs::path& data_dir, const fs::path& path) {
  // Items may point at any file on disk. This test keeps the removal below from reaching a photo
  // outside the spool.
  if (!is_spooled(data_dir, path)) return;
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::remove(path.parent_path(), ignored);  // only when empty
}

// Deletes spool folders that no unfinished row points into, such as one whose photo was written
// but never queued, or one whose item was done before its files were removed.
void sweep_spool(store::Store& store, const fs::path& data_dir) {
  const fs::path spool = spool_dir(data_dir);
  std::error_code error;
  fs::directory_iterator it(spool, error);
  if (error) return;
  auto paths = run<std::vector<std::string>>(store, [](Connection& conn) {
    return rows_of<std::string>(conn.prepare(unfinished_paths_sql), [](Statement& s) { return s.column_text(0); });
  });
  // Folders may still hold photos that wait: without the list, keep them all.
  if (!paths) return;
  std::set<fs::path> used;
  for (const auto& path : *paths) {
    // A row with the path spool/k1/a.png marks "k1" as used. Failed rows count too, since a retry
    // still needs their copy; paths outside the spool mark nothing.
    if (auto below = first_below(spool, fs::path(path))) used.insert(std::move(*below));
  }
  // Collected first and removed afterwards, because changing a folder while iterating over it
  // leaves open what the iterator sees.
  std::vector<fs::path> unused;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::error_code ignored;
    // Links and loose files in the spool are left alone.
    if (it->is_directory(ignored) && !it->is_symlink(ignored) && !used.contains(it->path().filename())) {
      unused.push_back(it->path());
    }
  }
  for (const auto& folder : unused) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

// ---------------------------------------------------------------------------
// Claiming and settling

std::int64_t backoff_ms(std::int64_t attempts) {
  // The wait doubles with each attempt up to the longest one: 0 attempts give the first wait, 3
  // give eight times that. The clamp keeps the shift between 0 and 10, so a large count cannot
  // overflow it.
  const std::int64_t n = std::clamp<std::int64_t>(attempts, 0, 10);
  return std::min(backoff_first_ms << n, backoff_longest_ms);
}

// Returns an item already marked "uploading", which its worker then has to settle, or nothing when
// no due item has a ready target or the store fails. `ready` is asked between the reads and the
// takes, not inside a transaction.
std::optional<Job> claim(store::Store& store, const platform::Clock& clock,
                         const std::function<bool(const Target&)>& ready) {
  struct Candidate {
    std::int64_t id;
    Target target;
  };
  // Not below 0, so that rows with next_attempt_ms = 0, which retry sets, are due even if the
  // clock gives a negative time.
  const std::int64_t now = std::max<std::int64_t>(clock.now_ms(), 0);
  // Another worker can take a candidate between the read and the take: the
  // candidates are then read again, for the next item of that gallery. The
  // oldest due item is tried before every gallery's is read.
  for (bool lost = true; lost;) {
    lost = false;
    for (const std::string_view sql : {oldest_sql, candidates_sql}) {
      auto candidates = run<std::vector<Candidate>>(store, [&](Connection& conn) {
        auto stmt = conn.cached(sql);
        if (stmt) stmt->bind(1, now);
        return rows_of<Candidate>(std::move(stmt), [](Statement& s) {
          return Candidate{s.column_int64(0), {s.column_text(1), s.column_text(2), s.column_text(3), s.column_text(4)}};
        });
      });
      if (!candidates) return std::nullopt;
      for (const auto& candidate : *candidates) {
        // A target that is not ready is passed over without touching its row, which stays queued
        // for a later claim.
        if (!ready(candidate.target)) continue;
        auto taken = run<std::optional<Job>>(store, [&](Connection& conn) {
          // Redone after a crash: an item left "uploading" goes back to the queue at start.
          using Taken = sqlite::Result<std::optional<Job>>;
          return store::transaction(conn, store::Durability::refetchable, [&](Connection& c) -> Taken {
            auto changed = changed_rows(c, take_sql, [&](Statement& s) { s.bind(1, candidate.id); });
            if (!changed) return DbError(std::move(changed.error()));
            // Another worker was faster. The empty optional inside a successful result keeps this
            // apart from a database error, and the loop below depends on the difference.
            if (*changed == 0) return std::optional<Job>();
            // Read in the transaction that marked the row, so nothing can change or delete it
            // between the two steps.
            auto stmt = c.cached(job_sql);
            if (!stmt) return DbError(std::move(stmt.error()));
            stmt->bind(1, candidate.id);
            auto row = stmt->step();
            if (!row) return DbError(std::move(row.error()));
            if (!*row) return DbError(sqlite::Error{1, "the claimed item has no row"});
            Job job;
            job.id = candidate.id;
            job.target = {candidate.target.studio_id, stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)};
            job.path = stmt->column_text(3);
            job.operation_key = stmt->column_text(4);
            job.media_id = stmt->column_text(5);
            job.file_name = stmt->column_text(6);
            job.content_type = stmt->column_text(7);
            // The number of earlier attempts, without this one; settle works out the next wait
            // from it.
            job.attempts = stmt->column_int64(8);
            return std::optional<Job>(std::move(job));
          });
        });
        if (taken && *taken) return std::move(**taken);
        // Only a lost take leads to another round. A database error leaves `lost` as it was, so a
        // store that keeps failing ends the search instead of repeating it for ever.
        lost = lost || taken.has_value();
      }
      // If the oldest item was lost, the search starts over with the new oldest one and does not
      // go on to read the row of each gallery.
      if (lost) break;
    }
  }
  return std::nullopt;
}

// What a worker writes as it sends an item is redone by the next attempt
// after a crash (an item left "uploading" goes back to the queue at start, and
// the service answers a repeated record "ready"), so these commits skip the
// disk sync; the row that queued the item was synced when it was written.
std::expected<std::int64_t, std::string> record_file_facts(store::Store& store, std::int64_t id,
                                                           std::string_view sha256, std::int64_t size,
                                                           std::string_view content_type, std::int64_t mtime_ms) {
  // A time of 0 or below means that none is known, and the stored one is kept. The size is
  // overwritten, so the sent_bytes that settle copies from it match the file as it was recorded
  // here.
  return update(store, store::Durability::refetchable,
                "UPDATE upload_queue SET sha256 = ?2, size_bytes = ?3, content_type = ?4, "
                "mtime_ms = CASE WHEN ?5 > 0 THEN ?5 ELSE mtime_ms END WHERE id = ?1",
                [&](Statement& s) { s.bind(1, id).bind(2, sha256).bind(3, size).bind(4, content_type).bind(5, mtime_ms); });
}

// remove hands this flag back with the deleted item, which tells its caller whether a record had
// already been created at the service.
std::expected<std::int64_t, std::string> mark_created(store::Store& store, std::int64_t id) {
  return update(store, store::Durability::refetchable, "UPDATE upload_queue SET created_remote = 1 WHERE id = ?1",
                [&](Statement& s) { s.bind(1, id); });
}

void settle(store::Store& store, const fs::path& data_dir, const Job& job, const Outcome& outcome,
            std::int64_t now_ms) {
  const bool done = outcome.kind == Outcome::Kind::done;
  // The outcome and what it means for a pinned folder are written together,
  // so a crash keeps both or neither. A spooled copy is deleted once the item
  // is done: that commit is synced first, or a redo would find no file.
  const auto durability =
      done && is_spooled(data_dir, job.path) ? store::Durability::users_work : store::Durability::refetchable;
  (void)store::write(store, durability, [&](Connection& c) -> sqlite::Result<void> {
    sqlite::Result<std::int64_t> changed;
    switch (outcome.kind) {
      case Outcome::Kind::done:
        changed = changed_rows(
            c, "UPDATE upload_queue SET state = 'done', last_error = NULL, sent_bytes = size_bytes WHERE id = ?1",
            [&](Statement& s) { s.bind(1, job.id); });
        // Runs only if the update went through, and its result replaces `changed`, so an error in
        // either step reaches the check below and undoes both.
        if (changed) changed = folders::delivered(c, job.id);
        break;
      // The item stays failed until it is retried. Its row, thumbnail and spooled copy are kept,
      // so it can still be sent.
      case Outcome::Kind::refused:
        changed = changed_rows(c, "UPDATE upload_queue SET state = 'failed', last_error = ?2 WHERE id = ?1",
                               [&](Statement& s) { s.bind(1, job.id).bind(2, word(outcome.reason)); });
        if (changed && outcome.reason == Reason::gone) changed = folders::gallery_gone(c, job.id);
        break;
      case Outcome::Kind::retry:
      // A refused sign-in is treated like a passing failure: the item waits and is tried again,
      // and is not marked as failed.
      case Outcome::Kind::unauthorized:
        changed = changed_rows(
            c,
            "UPDATE upload_queue SET state = 'queued', attempts = attempts + 1, next_attempt_ms = ?2 WHERE id = ?1",
            [&](Statement& s) { s.bind(1, job.id).bind(2, std::max<std::int64_t>(now_ms, 0) + backoff_ms(job.attempts)); });
        break;
    }
    if (!changed) return DbError(std::move(changed.error()));
    return {};
  });
  if (done) delete_files(data_dir, job.id, job.path);
}

// The item becomes due at once and its waits start again from the shortest. False means that no
// failed item of this studio has the id, or that the write failed. Nothing here wakes the workers.
bool retry(store::Store& store, std::string_view studio_id, std::int64_t id) {
  auto changed = update(store,
                        "UPDATE upload_queue SET state = 'queued', last_error = NULL, attempts = 0, next_attempt_ms = 0 "
                        "WHERE id = ?1 AND studio_id = ?2 AND state = 'failed'",
                        [&](Statement& s) { s.bind(1, id).bind(2, studio_id); });
  return changed && *changed > 0;
}

// Covers the failed items of all studios in one statement, those beyond the 200 of failed_list
// too.
std::expected<std::int64_t, std::string> retry_all(store::Store& store) {
  return update(store,
                "UPDATE upload_queue SET state = 'queued', last_error = NULL, attempts = 0, next_attempt_ms = 0 "
                "WHERE state = 'failed'",
                [](Statement&) {});
}

std::optional<std::pair<Removed, std::string>> remove(store::Store& store, const fs::path& data_dir,
                                                      std::string_view studio_id, std::int64_t id) {
  using Found = std::optional<std::pair<Removed, std::string>>;
  // Reading and deleting share one transaction, so no worker can claim the row in between. A row
  // being uploaded is not matched: a worker holds it, and the caller gets nothing.
  auto taken = run<Found>(store, [&](Connection& conn) {
    return sqlite::transaction(conn, [&](Connection& c) -> sqlite::Result<Found> {
      auto stmt = c.prepare(
          "SELECT library_id, album_id, gallery_id, media_id, created_remote, path FROM upload_queue "
          "WHERE id = ?1 AND studio_id = ?2 AND state IN ('queued', 'failed', 'paused')");
      if (!stmt) return DbError(std::move(stmt.error()));
      stmt->bind(1, id).bind(2, studio_id);
      auto row = stmt->step();
      if (!row) return DbError(std::move(row.error()));
      if (!*row) return Found();
      Removed removed{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                      stmt->column_int64(4) == 1};
      std::string path = stmt->column_text(5);
      auto deleted = changed_rows(c, "DELETE FROM upload_queue WHERE id = ?1", [&](Statement& s) { s.bind(1, id); });
      if (!deleted) return DbError(std::move(deleted.error()));
      return Found(std::pair{std::move(removed), std::move(path)});
    });
  });
  if (!taken || !*taken) return std::nullopt;
  // Files go only after the row is gone. Had the transaction failed, the item would still be
  // queued and would need its copy.
  delete_files(data_dir, id, (*taken)->second);
  return std::move(*taken);
}

// Drops the unfinished items of one studio whose gallery is `scope` or lies below it. Unlike
// remove, it also takes items that are being uploaded.
void discard_under(store::Store& store, const fs::path& data_dir, std::string_view studio_id,
                   std::string_view scope) {
  struct Row {
    std::int64_t id;
    Target target;
    std::string path;
  };
  auto rows = run<std::vector<Row>>(store, [&](Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT id, library_id, album_id, gallery_id, path FROM upload_queue WHERE studio_id = ?1 AND state <> 'done'");
    if (stmt) stmt->bind(1, studio_id);
    return rows_of<Row>(std::move(stmt), [&](Statement& s) {
      return Row{s.column_int64(0), {std::string(studio_id), s.column_text(1), s.column_text(2), s.column_text(3)},
                 s.column_text(4)};
    });
  });
  if (!rows) return;
  for (const auto& row : *rows) {
    const std::string path = gallery_path(row.target);
    // The character after the scope has to be "/": the scope "a/1" takes "a/1" and "a/1/x" but not
    // "a/12".
    const bool under = path == scope || (path.size() > scope.size() && path.starts_with(scope) && path[scope.size()] == '/');
    if (!under) continue;
    (void)update(store, "DELETE FROM upload_queue WHERE id = ?1", [&](Statement& s) { s.bind(1, row.id); });
    delete_files(data_dir, row.id, row.path);
  }
}

// Meant for the start, before a worker claims anything, as it would also requeue an item that is
// being sent. Done rows stay until then, which is what lets sent_count count them. Attempts and
// due times are left as they were.
void reset_interrupted(store::Store& store) {
  (void)update(store, "DELETE FROM upload_queue WHERE state = 'done'", [](Statement&) {});
  (void)update(store,
               "UPDATE upload_queue SET state = 'queued', sent_bytes = 0 WHERE state IN ('hashing', 'uploading')",
               [](Statement&) {});
}

// ---------------------------------------------------------------------------
// Lists and counts

std::vector<Item> list(store::Store& store, std::string_view studio_id, std::string_view gallery_id) {
  // A failed read looks like an empty gallery to the caller. The subquery takes one folder even if
  // several name the same upload.
  return run_read<std::vector<Item>>(store, [&](Connection& conn) {
           auto stmt = conn.prepare(
               "SELECT q.id, q.media_id, q.file_name, q.size_bytes, q.state, q.last_error, q.thumb, "
               "(SELECT x.folder_id FROM folder_files x WHERE x.upload_id = q.id LIMIT 1) "
               "FROM upload_queue q WHERE q.studio_id = ?1 AND q.gallery_id = ?2 AND q.state <> 'done' ORDER BY q.id");
           if (stmt) stmt->bind(1, studio_id).bind(2, gallery_id);
           return rows_of<Item>(std::move(stmt), [](Statement& s) {
             // Reduces the stored states to three: "hashing" shows as "uploading", and whatever is
             // neither that nor failed, "paused" included, shows as "queued".
             const std::string state = s.column_text(4);
             return Item{s.column_int64(0),
                         s.column_text(1),
                         s.column_text(2),
                         s.column_int64(3),
                         state == "failed"                              ? "failed"
                         : state == "uploading" || state == "hashing" ? "uploading"
                                                                        : "queued",
                         s.column_optional_text(5),
                         s.column_int64(6) == 1,
                         s.column_optional_int64(7)};
           });
         })
      .value_or(std::vector<Item>{});
}

// Counts what was sent since reset_interrupted last cleared the done rows, not what was ever sent.
// A failed read gives 0.
std::int64_t sent_count(store::Store& store, std::string_view studio_id, std::string_view gallery_id) {
  return run_read<std::int64_t>(store, [&](Connection& conn) -> sqlite::Result<std::int64_t> {
           auto stmt = conn.prepare(
               "SELECT COUNT(*) FROM upload_queue WHERE studio_id = ?1 AND gallery_id = ?2 AND state = 'done'");
           if (stmt) stmt->bind(1, studio_id).bind(2, gallery_id);
           auto rows = rows_of<std::int64_t>(std::move(stmt), [](Statement& s) { return s.column_int64(0); });
           if (!rows) return DbError(std::move(rows.error()));
           return rows->empty() ? 0 : rows->front();
         })
      .value_or(0);
}

// Covers all galleries of the studio, failed items included. As in list, a failed read gives an
// empty result.
std::vector<std::int64_t> list_ids(store::Store& store, std::string_view studio_id) {
  return run<std::vector<std::int64_t>>(store, [&](Connection& conn) {
           auto stmt = conn.prepare("SELECT id FROM upload_queue WHERE studio_id = ?1 AND state <> 'done'");
           if (stmt) stmt->bind(1, studio_id);
           return rows_of<std::int64_t>(std::move(stmt), [](Statement& s) { return s.column_int64(0); });
         })
      .value_or(std::vector<std::int64_t>{});
}

// The studio has to match as well, so an id that belongs to another studio finds nothing. Done
// items find nothing either, as their copy may already be deleted.
std::optional<std::string> file_of(store::Store& store, std::string_view studio_id, std::int64_t id) {
  auto paths = run<std::vector<std::string>>(store, [&](Connection& conn) {
    auto stmt = conn.prepare("SELECT path FROM upload_queue WHERE id = ?1 AND studio_id = ?2 AND state <> 'done'");
    if (stmt) stmt->bind(1, id).bind(2, studio_id);
    return rows_of<std::string>(std::move(stmt), [](Statement& s) { return s.column_text(0); });
  });
  if (!paths || paths->empty()) return std::nullopt;
  return std::move(paths->front());
}

// Unlike list, this passes a failed read on as an error instead of an empty result. It returns the
// 200 oldest failed items, while failed_ids has no such limit.
std::expected<std::vector<FailedItem>, std::string> failed_list(store::Store& store) {
  return run<std::vector<FailedItem>>(store, [](Connection& conn) {
    return rows_of<FailedItem>(
        conn.prepare("SELECT id, studio_id, library_id, album_id, gallery_id, file_name, last_error FROM upload_queue "
                     "WHERE state = 'failed' ORDER BY id LIMIT 200"),
        [](Statement& s) {
          return FailedItem{s.column_int64(0),  s.column_text(1), s.column_text(2),          s.column_text(3),
                            s.column_text(4),   s.column_text(5), s.column_optional_text(6), std::nullopt};
        });
  });
}

std::expected<std::vector<std::pair<std::int64_t, std::string>>, std::string> failed_ids(store::Store& store) {
  return run<std::vector<std::pair<std::int64_t, std::string>>>(store, [](Connection& conn) {
    return rows_of<std::pair<std::int64_t, std::string>>(
        conn.prepare("SELECT id, studio_id FROM upload_queue WHERE state = 'failed' ORDER BY id"),
        [](Statement& s) { return std::pair{s.column_int64(0), s.column_text(1)}; });
  });
}

// Each comparison gives 1 or 0, so the sums count rows: two queued, one failed and one done give 2
// and 1. Over an empty table SUM is NULL, which COALESCE turns into 0.
std::expected<Counts, std::string> counts(store::Store& store) {
  return run_read<Counts>(store, [](Connection& conn) -> sqlite::Result<Counts> {
    auto rows = rows_of<Counts>(
        conn.cached("SELECT COALESCE(SUM(state IN ('queued', 'hashing', 'uploading', 'paused')), 0), "
                    "COALESCE(SUM(state = 'failed'), 0) FROM upload_queue"),
        [](Statement& s) { return Counts{s.column_int64(0), s.column_int64(1)}; });
    if (!rows) return DbError(std::move(rows.error()));
    return rows->empty() ? Counts{} : rows->front();
  });
}

std::pair<std::int64_t, std::int64_t> waiting_split(store::Store& store,
                                                    const std::function<bool(const Target&)>& local) {
  // Polled with the state document: kept until the queue is written again.
  using Groups = std::vector<std::pair<Target, std::int64_t>>;
  // Shared by all calls, so it may hold nothing that depends on the caller: it keeps the groups,
  // and `local` is applied afterwards.
  static sqlite::KeptRead<Groups> kept("upload_queue");
  auto groups = run_read<Groups>(store, [](Connection& conn) {
    return kept.get(conn, "", [](Connection& c) {
      return rows_of<std::pair<Target, std::int64_t>>(
          c.cached("SELECT studio_id, library_id, album_id, gallery_id, COUNT(*) FROM upload_queue "
                   "WHERE state IN ('queued', 'hashing', 'uploading', 'paused') GROUP BY studio_id, gallery_id"),
          [](Statement& s) {
            return std::pair{Target{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3)},
                             s.column_int64(4)};
          });
    });
  });
  std::pair<std::int64_t, std::int64_t> split{0, 0};
  if (!groups) return split;
  // `local` is asked anew in each call, so a changed answer shows even while the kept groups stay
  // the same. A local gallery with 3 items and another with 5 give the pair 5, 3.
  for (const auto& [target, count] : *groups) (local(target) ? split.second : split.first) += count;
  return split;
}

// ---------------------------------------------------------------------------
// Runtime state

void UploadRuntime::wake() {
  for (auto& wake : wakes) wake.notify();
}

void UploadRuntime::reject(const std::string& gallery_id, const std::vector<Rejected>& rejected) {
  // Returns early so that a gallery without refusals gets no empty entry.
  if (rejected.empty()) return;
  std::lock_guard lock(rejected_mutex_);
  auto& kept = rejected_[gallery_id];
  kept.insert(kept.end(), rejected.begin(), rejected.end());
}

std::vector<Rejected> UploadRuntime::take_rejected(const std::string& gallery_id) {
  std::lock_guard lock(rejected_mutex_);
  auto found = rejected_.find(gallery_id);
  if (found == rejected_.end()) return {};
  // Taking also removes the entry, so each refusal is handed out once. What is rejected later
  // starts a new entry.
  auto out = std::move(found->second);
  rejected_.erase(found);
  return out;
}

std::string UploadRuntime::hold(Chosen chosen) {
  std::string ticket = new_operation_key();
  std::lock_guard lock(chosen_mutex_);
  // Only the newest choice is kept: holding another one makes the earlier ticket worthless.
  chosen_.clear();
  chosen_.emplace(ticket, std::move(chosen));
  return ticket;
}

std::optional<Chosen> UploadRuntime::claim(const std::string& ticket) {
  std::lock_guard lock(chosen_mutex_);
  auto found = chosen_.find(ticket);
  if (found == chosen_.end()) return std::nullopt;
  auto out = std::move(found->second);
  // A ticket works once. A second claim with it finds nothing, so the same choice cannot be used
  // twice.
  chosen_.erase(found);
  return out;
}

bool UploadRuntime::take_drag(std::int64_t change_count) {
  std::lock_guard lock(drag_mutex_);
  // True when the count differs from the last one taken, so a drag seen again is not handled
  // twice. Just the last count is remembered: after 5, the calls 5, 6, 5 give false, true, true.
  if (drag_ == change_count) return false;
  drag_ = change_count;
  return true;
}

}  // namespace qs::uploads

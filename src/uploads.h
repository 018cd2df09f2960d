// The upload queue: checking and queuing local files, the spool of pasted
// photos, claiming and settling items for the upload workers, the user's
// retries and removals, the lists and counts the pages, the tray and the
// settings window read, the thumbnails of queued photos, and the runtime
// state the upload routes keep between requests.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "platform/signal.h"
#include "store.h"

namespace qs::platform {
class Clock;
}

namespace qs::uploads {

// A file or pasted block is taken with 1 to this many bytes.
inline constexpr std::int64_t size_limit = 52'428'800;
// A folder scan stops once it holds this many paths.
inline constexpr std::size_t scan_limit = 20'000;
// Waits after a transient failure: 5 s doubled per earlier failure, at most this.
inline constexpr std::int64_t backoff_first_ms = 5'000;
inline constexpr std::int64_t backoff_longest_ms = 300'000;

// Why a file was not queued or an item failed for good.
enum class Reason : std::uint8_t { missing, too_large, unsupported, refused, storage, gone };
std::string_view word(Reason reason);

// Where an upload goes.
struct Target {
  std::string studio_id;
  std::string library_id;
  std::string album_id;
  std::string gallery_id;
  bool operator==(const Target&) const = default;
};

// "/v1/studio/libraries/{library}/albums/{album}/galleries/{gallery}".
std::string gallery_path(const Target& target);

// A file that was not queued: its display name and why.
struct Rejected {
  std::string name;
  Reason reason = Reason::missing;
  bool operator==(const Rejected&) const = default;
};
// {"name", "reason"}
json::Json to_json(const Rejected& rejected);

struct Added {
  std::int64_t id = 0;
};
struct Already {
  std::int64_t id = 0;  // the unfinished row that holds the same file
};
// The outcome of one path of a batch.
using Queued = std::variant<Added, Already, Rejected>;

// A claimed item, as a worker sends it.
struct Job {
  std::int64_t id = 0;
  Target target;
  std::string path;
  std::string operation_key;
  std::string media_id;
  std::string file_name;
  std::string content_type;
  std::int64_t attempts = 0;  // transient failures before this attempt
};

// The result of one upload attempt.
struct Outcome {
  enum class Kind : std::uint8_t { done, refused, retry, unauthorized };
  Kind kind = Kind::retry;
  Reason reason = Reason::refused;  // with `refused` only

  static Outcome done() { return {Kind::done}; }
  static Outcome refused(Reason reason) { return {Kind::refused, reason}; }
  static Outcome retry() { return {Kind::retry}; }
  static Outcome unauthorized() { return {Kind::unauthorized}; }
  bool operator==(const Outcome&) const = default;
};

// What an item taken out of the queue leaves to do: when `created_remote`,
// the caller deletes the media record on the service.
struct Removed {
  std::string library_id;
  std::string album_id;
  std::string gallery_id;
  std::string media_id;
  bool created_remote = false;
};

// An unfinished item of a gallery, for the studio page.
struct Item {
  std::int64_t id = 0;
  std::string mediaId;
  std::string fileName;
  std::int64_t sizeBytes = 0;
  std::string state;  // "queued", "uploading" or "failed"
  std::optional<std::string> error;
  bool hasThumb = false;
  std::optional<std::int64_t> folderId;
};
json::Json to_json(const Item& item);

// A failed item, for the settings window; `place` is filled by its caller.
struct FailedItem {
  std::int64_t id = 0;
  std::string studioId;
  std::string libraryId;
  std::string albumId;
  std::string galleryId;
  std::string fileName;
  std::optional<std::string> error;
  std::optional<std::string> place;
};
// The fields in declared order.
json::Ordered to_json(const FailedItem& item);

struct Counts {
  std::int64_t waiting = 0;  // queued or being sent
  std::int64_t failed = 0;
};

// ---------------------------------------------------------------------------
// Ids

// "desktop-upload-" and 32 lower-case hex digits of 16 random bytes (the
// clock's milliseconds, little-endian, and 8 zero bytes when the system has
// no random bytes to give).
std::string new_operation_key();
// The id the service gives the media record created with `operation_key`:
// SHA-256 of "media:" + key, its first 16 bytes in the UUID version-4 layout.
std::string media_id(std::string_view operation_key);

// ---------------------------------------------------------------------------
// Intake

// The last component of the path, trimmed, at most 200 characters; "photo"
// when that leaves nothing.
std::string display_name(const std::filesystem::path& path);

// A file the intake accepted.
struct Checked {
  std::string path;
  std::string name;
  std::string content_type;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
};
using Checking = std::variant<Checked, Rejected>;

// The intake's checks of one path, made outside the store lock: a regular
// file of 1 to `size_limit` bytes, a UTF-8 path, and content of a photo type.
Checking check(const std::filesystem::path& path);
// The same for a path a folder listing has just found to be a regular file:
// opened without looking at it first.
Checking check_found(const std::filesystem::path& path);
Checking check_found(const std::filesystem::path& path, std::string name);
// `one` of each path, in order; a large batch on a few threads at once.
std::vector<Checking> check_each(const std::vector<std::filesystem::path>& paths,
                                 Checking (*one)(const std::filesystem::path&));

// Queues the accepted files inside the caller's transaction: one outcome per
// entry, in order. A file that an unfinished item of the gallery (or an
// earlier entry) holds already is not queued again.
sqlite::Result<std::vector<Queued>> enqueue_checked(sqlite::Connection& conn, const Target& target,
                                                    const std::vector<Checking>& entries);

// Checks every path (outside the store lock), then queues the accepted files
// in one transaction: one outcome per path, in order. A database error keeps
// no row of the call.
std::expected<std::vector<Queued>, std::string> enqueue_each(store::Store& store, const Target& target,
                                                             const std::vector<std::filesystem::path>& paths);

struct Enqueued {
  std::int64_t added = 0;
  std::vector<Rejected> rejected;  // in path order
};
// `enqueue_each`, counted: files already queued are neither added nor refused.
std::expected<Enqueued, std::string> enqueue(store::Store& store, const Target& target,
                                             const std::vector<std::filesystem::path>& paths);

// A photo file of a listed folder, with the size and modification time its
// one metadata read gave (links followed).
struct Listed {
  std::string path;  // the folder's path, "/" and the path below it
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::int64_t device = 0;  // of the folder it was listed in
};
struct Listing {
  std::vector<Listed> files;  // sorted by path
  bool listed = false;        // the folder itself could be listed
  bool cut = false;           // stopped at `scan_limit` with entries left unvisited
  // Every folder that was listed, with its device; and the folders found
  // below it that could not be listed (recursive listings only).
  std::map<std::string, std::int64_t> devices;
  std::vector<std::string> unlisted;
};
// The photo files of a folder (regular files with the extensions jpg, jpeg,
// png, webp in any case; hidden entries skipped), sorted by path, at most
// `scan_limit`. Each folder is entered once, so links that loop end.
Listing list_folder(const std::filesystem::path& folder, bool recursive);
// The paths of `list_folder`.
std::vector<std::filesystem::path> scan_folder(const std::filesystem::path& folder, bool recursive);
// Dropped folders replaced by their photo files (not recursive); everything
// else kept as it is.
std::vector<std::filesystem::path> expand_dropped(const std::vector<std::string>& paths);

// The spool of pasted photos: data_dir/uploads/spool, a folder per photo.
std::filesystem::path spool_dir(const std::filesystem::path& data_dir);
// The file name of a pasted photo of the given type ("png", "jpg", "webp").
std::string spooled_name(std::string_view name, std::string_view extension);
// Keeps a copy of pasted bytes in a fresh spool folder; the path of the copy,
// or "too-large", "unsupported" or "missing".
std::expected<std::filesystem::path, Reason> spool(const std::filesystem::path& data_dir, std::string_view name,
                                                   std::string_view bytes);
// Deletes a spooled copy and its folder; any path outside the spool is left alone.
void forget_spooled(const std::filesystem::path& data_dir, const std::filesystem::path& path);
// At start-up: removes the spool folders that no unfinished item uses. When
// the items cannot be read, every folder stays.
void sweep_spool(store::Store& store, const std::filesystem::path& data_dir);

// ---------------------------------------------------------------------------
// Claiming and settling

// min(5 s × 2^attempts, 300 s); negative attempts count as 0.
std::int64_t backoff_ms(std::int64_t attempts);

// The next item that may go: the oldest due item of each gallery, oldest
// first, the first whose target `ready` accepts and that no other worker took.
std::optional<Job> claim(store::Store& store, const platform::Clock& clock,
                         const std::function<bool(const Target&)>& ready);

// What the worker learned of the file: a modification time of 0 keeps the stored one.
std::expected<std::int64_t, std::string> record_file_facts(store::Store& store, std::int64_t id,
                                                           std::string_view sha256, std::int64_t size,
                                                           std::string_view content_type, std::int64_t mtime_ms);
// The service has accepted the item's media record.
std::expected<std::int64_t, std::string> mark_created(store::Store& store, std::int64_t id);

// Records the attempt's outcome on the row; after `done` deletes the
// thumbnail and the spooled copy and delivers the pinned folder's file; after
// "gone" marks the pinned folder. Errors are ignored.
void settle(store::Store& store, const std::filesystem::path& data_dir, const Job& job, const Outcome& outcome,
            std::int64_t now_ms);

// Puts a failed item of the studio back; false when none was (or on an error).
bool retry(store::Store& store, std::string_view studio_id, std::int64_t id);
// Puts every failed item back; how many.
std::expected<std::int64_t, std::string> retry_all(store::Store& store);

// Takes a queued or failed item of the studio out, with its thumbnail and
// spooled copy; none when there is no such item (one being sent stays).
std::optional<std::pair<Removed, std::string>> remove(store::Store& store, const std::filesystem::path& data_dir,
                                                      std::string_view studio_id, std::int64_t id);

// Deletes every unfinished item of the studio whose gallery path is `scope`
// or lies under it, with their files.
void discard_under(store::Store& store, const std::filesystem::path& data_dir, std::string_view studio_id,
                   std::string_view scope);

// At start-up: deletes the finished rows and puts interrupted ones back.
void reset_interrupted(store::Store& store);

// ---------------------------------------------------------------------------
// Lists and counts

// Empty on a database error.
std::vector<Item> list(store::Store& store, std::string_view studio_id, std::string_view gallery_id);
// Finished items of the gallery since start-up; 0 on a database error.
std::int64_t sent_count(store::Store& store, std::string_view studio_id, std::string_view gallery_id);
std::vector<std::int64_t> list_ids(store::Store& store, std::string_view studio_id);
std::optional<std::string> file_of(store::Store& store, std::string_view studio_id, std::int64_t id);
// At most 200, oldest first.
std::expected<std::vector<FailedItem>, std::string> failed_list(store::Store& store);
std::expected<std::vector<std::pair<std::int64_t, std::string>>, std::string> failed_ids(store::Store& store);
std::expected<Counts, std::string> counts(store::Store& store);
// Unfinished items summed by gallery: (where `local` is false, where it is
// true); (0, 0) on a database error.
std::pair<std::int64_t, std::int64_t> waiting_split(store::Store& store,
                                                    const std::function<bool(const Target&)>& local);

// ---------------------------------------------------------------------------
// Thumbnails of queued photos

// data_dir/cache/uploads/{id}.jpg
std::filesystem::path thumb_path(const std::filesystem::path& data_dir, std::int64_t id);
// A JPEG (quality 78, three channels) of the photo turned upright, fitting
// 480 × 480. Only JPEG, PNG and WebP content is decoded.
std::expected<std::string, std::string> make_thumbnail(const std::filesystem::path& path);
// Makes the thumbnail of the oldest unfinished item without one and marks
// the row (1 written, 2 cannot be made). The row is marked 2 before the photo
// is decoded, and the file is kept only while the item is still unfinished.
// False when nothing waits, or when the row could not be read or marked: the
// caller then rests.
bool thumbnail_pass(store::Store& store, const std::filesystem::path& data_dir);
// At start-up: deletes the thumbnail files that no unfinished item with a
// thumbnail owns. When the items cannot be read, every file stays.
void sweep_thumbnails(store::Store& store, const std::filesystem::path& data_dir);

// ---------------------------------------------------------------------------
// Runtime state of the upload side

// A folder picked with the folder picker, held until the page commits or pins it.
struct Chosen {
  std::string path;
  std::vector<std::filesystem::path> files;
  bool recursive = false;
};

class UploadRuntime {
 public:
  UploadRuntime() = default;
  UploadRuntime(const UploadRuntime&) = delete;
  UploadRuntime& operator=(const UploadRuntime&) = delete;

  // Wakes the three workers and the thumbnail task.
  void wake();

  // Keeps refusals for the gallery's page, in order.
  void reject(const std::string& gallery_id, const std::vector<Rejected>& rejected);
  // Each refusal is answered once.
  std::vector<Rejected> take_rejected(const std::string& gallery_id);

  // Holds only the latest choice; answers its ticket.
  std::string hold(Chosen chosen);
  // The choice under that ticket, once.
  std::optional<Chosen> claim(const std::string& ticket);

  // True (and remembered) when the drag's change count is new.
  bool take_drag(std::int64_t change_count);

  // The wake-ups of the thumbnail task (first) and the three workers, one each:
  // `wake` reaches every task, and a wake-up that comes while a task is busy is
  // kept for that task's next wait, so no task can take another's.
  static constexpr std::size_t task_count = 4;
  std::array<platform::Signal, task_count> wakes;

 private:
  std::mutex rejected_mutex_;
  std::map<std::string, std::vector<Rejected>> rejected_;
  std::mutex chosen_mutex_;
  std::map<std::string, Chosen> chosen_;
  std::mutex drag_mutex_;
  std::optional<std::int64_t> drag_;
};

}  // namespace qs::uploads

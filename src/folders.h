// Pinned folders: local folders that feed a gallery, what is known of each of
// their files, the user's actions on them, the scan that finds new, changed
// and vanished photos, the adoption of media a gallery already holds, and the
// watcher that scans the folders and publishes the changes the user asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/signal.h"
#include "store.h"
#include "uploads.h"

namespace qs::platform {
class Clock;
}
namespace qs::uploads {
class Host;
}

namespace qs::folders {

using uploads::Target;

// A newer file than this (by its modification time) may still be being written.
inline constexpr std::int64_t settle_ms = 10'000;

// ---------------------------------------------------------------------------
// Records

// A pinned folder as the watcher and the user actions work with it.
struct Folder {
  std::int64_t id = 0;
  Target target;
  std::string path;
  bool recursive = false;
  bool adopted = false;
  std::optional<std::string> problem;  // "missing" or "gallery-gone"
  bool operator==(const Folder&) const = default;
};

// Which folders `folders_where` reads.
enum class Where {
  publish,  // with a file whose change the user asked to publish
  active,   // not paused, and the gallery not gone
  all,
};

// In id order; `studio_id` none: every studio.
std::expected<std::vector<Folder>, std::string> folders_where(store::Store& store, Where where,
                                                              std::optional<std::string_view> studio_id);

// A pinned folder with its counts and titles, for the studio page.
struct Summary {
  std::int64_t id = 0;
  std::string name;
  std::string path;  // as shown (`display_path`)
  std::string libraryId;
  std::string albumId;
  std::string galleryId;
  bool recursive = false;
  bool paused = false;
  std::optional<std::string> problem;
  std::int64_t waiting = 0;         // seen or queued
  std::int64_t sent = 0;            // sent
  std::int64_t changed = 0;         // changed, not asked to publish
  std::int64_t replacing = 0;       // changed, asked to publish
  std::int64_t replaceRefused = 0;  // changed, not asked, with a reason
  std::int64_t gone = 0;            // gone, not asked to publish
  std::int64_t removing = 0;        // gone, asked to publish
  std::int64_t refused = 0;         // refused
  std::int64_t refusedNames = 0;    // left out by the last scan: their names are not UTF-8
  std::optional<std::string> libraryTitle;
  std::optional<std::string> albumTitle;
  std::optional<std::string> galleryTitle;
  bool operator==(const Summary&) const = default;
};
json::Json to_json(const Summary& summary);

// A gallery media that came from a pinned folder.
struct FromFolder {
  std::int64_t folder_id = 0;
  std::string media_id;
  bool gone = false;     // the file vanished
  bool changed = false;  // the file changed after it was sent
  bool operator==(const FromFolder&) const = default;
};

// What the catalog knows of one file of a folder.
struct Known {
  std::int64_t size_bytes = 0;
  std::int64_t mtime_ms = 0;
  std::string state;
  std::optional<std::int64_t> upload_id;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> dir_device;  // of the folder it was last listed in
  bool operator==(const Known&) const = default;
};

// The path as stored: as text (bytes that are not UTF-8 replaced), every
// "/" and "\" at its end removed, unless nothing else is left.
std::string stored_path(std::string_view path);
// The path with the home folder ($HOME, else $USERPROFILE) written as "~".
std::string display_path(std::string_view path);

// Pins the folder to the gallery: its new id, or none when a folder with the
// same stored path is pinned already (to any studio); a store error as text.
// `adopted`: the gallery exists only here, so it holds no media to match.
std::expected<std::optional<std::int64_t>, std::string> pin(store::Store& store, const Target& target,
                                                            std::string_view path, bool recursive, bool adopted);
// Whether a folder with that stored path is pinned; false on a store error.
bool is_pinned(store::Store& store, std::string_view path);
// Deletes the folder with its file rows: how many folders (0 or 1). Its
// queued uploads stay in the queue.
std::expected<std::int64_t, std::string> unpin(store::Store& store, std::string_view studio_id, std::int64_t id);
// Unpins every folder of the studio whose gallery path is `scope` or lies under it.
void unpin_under(store::Store& store, std::string_view studio_id, std::string_view scope);
// Each: whether a folder row changed (false on a store error).
bool set_paused(store::Store& store, std::string_view studio_id, std::int64_t id, bool paused);
// Clears the folder's problem so the watcher tries it again.
bool recheck(store::Store& store, std::string_view studio_id, std::int64_t id);
// Accepts the local changes not asked to publish: gone files are forgotten,
// changed ones count as sent. How many rows (0 on a store error).
std::int64_t keep_as_is(store::Store& store, std::string_view studio_id, std::int64_t id);
// Asks the watcher to publish every gone and changed file of the folder.
// How many rows (0 on a store error).
std::int64_t request_publish(store::Store& store, std::string_view studio_id, std::int64_t id);
// The studio's folders by name (ASCII case folded), then id; empty on a store error.
std::vector<Summary> list(store::Store& store, std::string_view studio_id);
// The files of the studio's folders feeding the gallery that became media,
// by folder id, then path; empty on a store error.
std::vector<FromFolder> media_of(store::Store& store, std::string_view studio_id, std::string_view gallery_id);
// The title of the item `item_id` of the mirrored list `list_path`: from its
// own mirrored answer, else from the list's.
std::optional<std::string> title_of(store::Store& store, std::string_view studio_id, std::string_view list_path,
                                    std::string_view item_id);
// The known titles of library, album and gallery joined with " › ".
std::optional<std::string> place_title(store::Store& store, std::string_view studio_id, std::string_view library_id,
                                       std::string_view album_id, std::string_view gallery_id);

// A finished upload: the folder file it came from becomes "sent" with the
// queue row's media id, hash, size and time. How many file rows changed.
std::expected<std::int64_t, std::string> delivered(store::Store& store, std::int64_t upload_id);
// The same on a connection already held, inside the caller's transaction.
sqlite::Result<std::int64_t> delivered(sqlite::Connection& conn, std::int64_t upload_id);

// The service no longer has the gallery: every folder with a file of that
// upload gets the problem "gallery-gone". How many folders changed.
std::expected<std::int64_t, std::string> gallery_gone(store::Store& store, std::int64_t upload_id);
sqlite::Result<std::int64_t> gallery_gone(sqlite::Connection& conn, std::int64_t upload_id);

// The user took the upload out of the queue: its file, while still queued
// under it, becomes "skipped". How many file rows changed.
std::expected<std::int64_t, std::string> removed_from_queue(store::Store& store, std::int64_t upload_id);

// At start-up, before the upload workers: files whose upload finished become
// "sent", and queued files whose queue row is gone are seen afresh. Errors
// are ignored.
void reconcile(store::Store& store);

// Whether the upload queue has that row.
std::expected<bool, std::string> upload_exists(store::Store& store, std::int64_t upload_id);
// Every file row of the folder, by relative path.
std::expected<std::map<std::string, Known>, std::string> known_files(store::Store& store, std::int64_t folder_id);
// The folder's files in `state` ("gone" or "changed") asked to publish and
// holding a media id: (relative path, media id) by relative path.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> published_of(store::Store& store,
                                                                                      std::int64_t folder_id,
                                                                                      std::string_view state);
// Sets or clears ("none") the folder's problem.
std::expected<std::int64_t, std::string> set_problem(store::Store& store, std::int64_t folder_id,
                                                     std::optional<std::string_view> problem);
std::expected<std::int64_t, std::string> forget_file(store::Store& store, std::int64_t folder_id,
                                                     std::string_view rel_path);
// Sets the file's state and reason and withdraws its publish request.
std::expected<std::int64_t, std::string> settle_replacement(store::Store& store, std::int64_t folder_id,
                                                            std::string_view rel_path, std::string_view state,
                                                            std::optional<std::string_view> reason);

// ---------------------------------------------------------------------------
// Scan and adoption

// A photo file found in a folder.
struct OnDisk {
  std::string rel_path;  // below the folder, "/" between parts
  std::string path;      // the full path, as the listing gave it
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::int64_t device = 0;  // of the folder it was listed in
  bool operator==(const OnDisk&) const = default;
};

// A folder's listing as the scan reads it.
struct Disk {
  std::vector<OnDisk> files;         // the photo files below the folder, by path
  std::int64_t refused_names = 0;    // photo files left out: their paths are not UTF-8
  // The folders listed, by relative path ("" for the folder itself), with
  // their devices; and the folders below that could not be listed.
  std::map<std::string, std::int64_t> devices;
  std::set<std::string> unlisted;
};
Disk on_disk(const std::filesystem::path& folder, const uploads::Listing& listing);

// One write to a folder's file records.
struct Forget {
  std::string rel_path;
};
struct Record {
  std::string rel_path;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::string state;
  std::optional<std::int64_t> upload_id;
  std::optional<std::string> reason;
  std::optional<std::int64_t> device;
};
// The file is where it was, listed on another device.
struct Moved {
  std::string rel_path;
  std::int64_t device = 0;
};
using Change = std::variant<Forget, Record, Moved>;

// The changes in order, in one transaction. A record keeps the row's media id
// and hash and withdraws a publish request; any failure keeps none of them.
std::expected<void, std::string> apply(store::Store& store, std::int64_t folder_id, const std::vector<Change>& changes);
// The same inside the caller's transaction.
sqlite::Result<void> apply(sqlite::Connection& conn, std::int64_t folder_id, const std::vector<Change>& changes);

struct ScanCounts {
  std::int64_t queued = 0;   // put into the upload queue (or already waiting there)
  std::int64_t changed = 0;  // newly found changed after sending
  std::int64_t gone = 0;     // newly found vanished after sending
  bool missing = false;      // the folder, or a folder below it, could not be read
  bool operator==(const ScanCounts&) const = default;
};

// Compares the folder on disk with its records, writes what changed and
// queues the photos that stopped changing. `now_ms`: the wall time. A file
// whose folder cannot be listed, or lists on another device than the file was
// last seen on (the empty mount point of a disk that went away), is out of
// reach: its record stays as it is and the folder is "missing".
ScanCounts scan(store::Store& store, const std::filesystem::path& data_dir, const Folder& folder, std::int64_t now_ms);

// One media of a gallery, as the service lists it.
struct Held {
  std::string id;
  std::string file_name;
  std::optional<std::string> sha256;
  std::int64_t size_bytes = 0;
  std::int64_t revision = 0;
  bool operator==(const Held&) const = default;
};

// Records the folder's files that match a listed media by display name and
// size as sent with that media (each media at most once), and marks the
// folder adopted. False when the folder could not be listed (it then gets the
// problem "missing") or nothing could be stored: the folder stays not adopted.
bool adopt_known(store::Store& store, const Folder& folder, const std::vector<Held>& held);

// Every byte outside A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hex digits.
std::string percent_encoded(std::string_view text);

// ---------------------------------------------------------------------------
// The gallery's media list

enum class HeldError { failed, unauthorized, gone };

inline constexpr int held_page_limit = 500;
inline constexpr std::chrono::milliseconds held_timeout{30'000};

// Every media of the gallery, page by page, in the service's order.
std::expected<std::vector<Held>, HeldError> held_by_gallery(const http::Client& client, std::string_view base,
                                                            std::string_view token, const Target& target,
                                                            std::stop_token stop = {});

// ---------------------------------------------------------------------------
// The watcher

inline constexpr std::chrono::milliseconds removal_timeout{30'000};
inline constexpr std::chrono::milliseconds replacement_timeout{600'000};

// What the watcher works with.
struct Watch {
  store::Store& store;
  std::filesystem::path data_dir;
  http::Client client;
  std::string base;  // the service's base address, without a final "/"
  const platform::Clock& clock;
  uploads::Host& host;
  std::function<void()> wake_uploads;  // after a scan queued files
  std::function<void()> published;     // after changes were published
  std::function<void()> refresh_tray;
};

// The wait after a cycle: ten times its duration, within 5 s and 120 s.
std::chrono::nanoseconds wait_after(std::chrono::nanoseconds cycle);

// How a folder's publishing run ended.
enum class Run { done, failed, unauthorized };
struct Published {
  std::int64_t count = 0;
  Run run = Run::done;
  bool operator==(const Published&) const = default;
};
// Publishes the removals and replacements asked for in one folder.
Published publish_changes(const Watch& watch, const Folder& folder, std::string_view token, std::stop_token stop = {});

// One cycle: publishing, then adoption and the scan of every active folder.
void cycle(const Watch& watch, std::stop_token stop = {});

// Cycles until `stop`, resting `wait_after` the cycle or until `wake`.
void watch_forever(const Watch& watch, platform::Signal& wake, std::stop_token stop);

}  // namespace qs::folders

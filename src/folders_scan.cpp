// Pinned folders: the scan that compares a folder on disk with its records,
// and the adoption of the media its gallery already holds.
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "folders.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/url.h"
#include "platform/utf8.h"
#include "store_rows.h"
#include "sync.h"

namespace qs::folders {
namespace {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::Statement;
using store::changed_rows;
using store::run;
using DbError = std::unexpected<sqlite::Error>;

// The path of `inner` below `folder` ("" for the folder itself), "/" between
// parts, as it stands; none when it does not lie in it.
std::optional<std::string_view> below(std::string_view folder, std::string_view inner) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  if (!inner.starts_with(folder)) return std::nullopt;
  std::string_view rest = inner.substr(folder.size());
  if (!folder.ends_with('/') && !rest.empty()) {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return rest;
}

// The folder part of a relative path: "" for a file of the folder itself.
std::string_view parent_of(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
}

// Lower-case hex SHA-256 of the file, read in 1 MiB pieces; none when it
// cannot be read, is no regular file, or moves while it is read.
std::optional<std::string> file_sha256(const std::string& path) {
  auto file = platform::open_regular(path);
  if (!file) return std::nullopt;
  // Never more than it held when opened: a file that keeps growing ends too.
  auto left = static_cast<std::uint64_t>(std::max<off_t>(file->info().st_size, 0));
  platform::Sha256 hash;
  std::string chunk(1 << 20, '\0');
  while (left > 0) {
    const ssize_t got = ::read(file->fd(), chunk.data(), std::min<std::uint64_t>(chunk.size(), left));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return std::nullopt;
    hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    left -= static_cast<std::uint64_t>(got);
  }
  if (file->moved()) return std::nullopt;
  const auto digest = hash.finish();
  return platform::to_hex(digest);
}

Record record(const OnDisk& file, std::string state) {
  return Record{file.rel_path, file.size, file.mtime_ms, std::move(state), std::nullopt, std::nullopt, file.device};
}

// Whether the recorded file, not found on disk, lies where the listing cannot
// tell: below a folder that could not be listed, or in a folder that lists on
// another device than the file was last seen on, unless files that are there
// show that device to have come back under the new number.
bool out_of_reach(const Disk& disk, std::string_view rel_path, const Known& was,
                  const std::set<std::pair<std::int64_t, std::int64_t>>& moves) {
  for (std::string_view dir = parent_of(rel_path);; dir = parent_of(dir)) {
    if (disk.unlisted.contains(std::string(dir))) return true;
    if (const auto listed = disk.devices.find(std::string(dir)); listed != disk.devices.end()) {
      if (!was.dir_device || *was.dir_device == listed->second) return false;
      return !moves.contains({*was.dir_device, listed->second});
    }
    if (dir.empty()) return false;
  }
}

// What a file on disk that the catalog knows and that moved turns into.
Change checked(const OnDisk& file, const Known& known, ScanCounts& counts) {
  if (known.sha256) {
    if (const auto digest = file_sha256(file.path); digest && *digest == *known.sha256) return record(file, "sent");
  }
  if (known.state != "changed") ++counts.changed;
  return record(file, "changed");
}

std::string_view state_of(const uploads::Queued& queued, std::optional<std::int64_t>& upload_id,
                          std::optional<std::string>& reason) {
  if (const auto* added = std::get_if<uploads::Added>(&queued)) {
    upload_id = added->id;
    return "queued";
  }
  if (const auto* already = std::get_if<uploads::Already>(&queued)) {
    upload_id = already->id;
    return "queued";
  }
  reason = std::string(uploads::word(std::get<uploads::Rejected>(queued).reason));
  return "refused";
}

}  // namespace

Disk on_disk(const fs::path& folder, const uploads::Listing& listing) {
  Disk disk;
  disk.files.reserve(listing.files.size());
  for (const auto& file : listing.files) {
    const auto rel = below(folder.native(), file.path);
    if (!rel || rel->empty()) continue;
    // Stored with replacement characters it could never be found again.
    if (!platform::is_utf8(*rel)) {
      ++disk.refused_names;
      continue;
    }
    disk.files.push_back(OnDisk{std::string(*rel), file.path, file.size, file.mtime_ms, file.device});
  }
  for (const auto& [path, device] : listing.devices) {
    if (const auto rel = below(folder.native(), path)) disk.devices.emplace(platform::utf8_lossy(*rel), device);
  }
  for (const auto& path : listing.unlisted) {
    if (const auto rel = below(folder.native(), path)) disk.unlisted.insert(platform::utf8_lossy(*rel));
  }
  return disk;
}

sqlite::Result<void> apply(Connection& conn, std::int64_t folder_id, const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    sqlite::Result<std::int64_t> done;
    if (const auto* forget = std::get_if<Forget>(&change)) {
      done = changed_rows(conn, "DELETE FROM folder_files WHERE folder_id = ?1 AND rel_path = ?2",
                          [&](Statement& s) { s.bind(1, folder_id).bind(2, forget->rel_path); });
    } else if (const auto* moved = std::get_if<Moved>(&change)) {
      done = changed_rows(conn, "UPDATE folder_files SET dir_device = ?3 WHERE folder_id = ?1 AND rel_path = ?2",
                          [&](Statement& s) { s.bind(1, folder_id).bind(2, moved->rel_path).bind(3, moved->device); });
    } else {
      const auto& r = std::get<Record>(change);
      done = changed_rows(
          conn,
          "INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, upload_id, reason, "
          "dir_device) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (folder_id, rel_path) DO UPDATE SET "
          "size_bytes = excluded.size_bytes, mtime_ms = excluded.mtime_ms, state = excluded.state, "
          "upload_id = excluded.upload_id, reason = excluded.reason, dir_device = excluded.dir_device, "
          "remove_requested = 0",
          [&](Statement& s) {
            s.bind(1, folder_id)
                .bind(2, r.rel_path)
                .bind(3, r.size)
                .bind(4, r.mtime_ms)
                .bind(5, r.state)
                .bind(6, r.upload_id)
                .bind(7, r.reason)
                .bind(8, r.device);
          });
    }
    if (!done) return DbError(std::move(done.error()));
  }
  return {};
}

std::expected<void, std::string> apply(store::Store& store, std::int64_t folder_id, const std::vector<Change>& changes) {
  return store.with([&](Connection& conn) {
    return sqlite::transaction(conn, [&](Connection& c) { return apply(c, folder_id, changes); });
  });
}

ScanCounts scan(store::Store& store, const fs::path& data_dir, const Folder& folder, std::int64_t now_ms) {
  ScanCounts counts;
  const fs::path root(folder.path);
  const uploads::Listing listing = uploads::list_folder(root, folder.recursive);
  if (!listing.listed) {
    if (folder.problem != "missing") (void)set_problem(store, folder.id, "missing");
    counts.missing = true;
    return counts;
  }

  const Disk disk = on_disk(root, listing);
  // Without its records the scan could only guess: it waits for the next cycle.
  auto known = known_files(store, folder.id);
  if (!known) return counts;

  std::vector<Change> changes;
  std::vector<const OnDisk*> ready;
  std::unordered_set<std::string_view> on_disk;
  on_disk.reserve(disk.files.size());
  // Devices that files found in place show to have changed their numbers.
  std::set<std::pair<std::int64_t, std::int64_t>> moves;
  for (const OnDisk& file : disk.files) {
    on_disk.insert(file.rel_path);
    const auto found = known->find(file.rel_path);
    if (found == known->end()) {
      if (now_ms - file.mtime_ms >= settle_ms) {
        ready.push_back(&file);
      } else {
        changes.emplace_back(record(file, "seen"));
      }
      continue;
    }
    const Known& was = found->second;
    if (was.dir_device && *was.dir_device != file.device) moves.insert({*was.dir_device, file.device});
    const std::size_t before = changes.size();
    const bool same = was.size_bytes == file.size && was.mtime_ms == file.mtime_ms;
    if (was.state == "seen") {
      if (same) {
        ready.push_back(&file);
        continue;
      }
      changes.emplace_back(record(file, "seen"));
    } else if (was.state == "sent" || was.state == "changed") {
      if (!same) changes.push_back(checked(file, was, counts));
    } else if (was.state == "gone") {
      changes.push_back(same ? Change(record(file, "sent")) : checked(file, was, counts));
    } else if (was.state == "skipped" || was.state == "refused") {
      if (!same) changes.emplace_back(record(file, "seen"));
    }
    if (changes.size() == before && was.dir_device != file.device) changes.emplace_back(Moved{file.rel_path, file.device});
  }

  // A listing cut at its limit says nothing of the files beyond the cut.
  std::int64_t out_of_reach_count = 0;
  if (!listing.cut) {
    for (const auto& [rel_path, was] : *known) {
      if (on_disk.contains(rel_path)) continue;
      if (out_of_reach(disk, rel_path, was, moves)) {
        ++out_of_reach_count;
        continue;
      }
      if (was.state == "sent" || was.state == "changed") {
        changes.emplace_back(
            Record{rel_path, was.size_bytes, was.mtime_ms, "gone", std::nullopt, std::nullopt, was.dir_device});
        ++counts.gone;
      } else if (was.state == "queued" && was.upload_id) {
        if (uploads::remove(store, data_dir, folder.target.studio_id, *was.upload_id)) {
          changes.emplace_back(Forget{rel_path});
        } else if (upload_exists(store, *was.upload_id) == false) {
          changes.emplace_back(Forget{rel_path});
        }
      } else if (was.state != "gone") {
        changes.emplace_back(Forget{rel_path});
      }
    }
  }
  // The files that stopped changing are checked outside the store lock; then
  // the changes, their queue rows and their file rows go in one transaction.
  std::vector<fs::path> paths;
  paths.reserve(ready.size());
  for (const OnDisk* file : ready) paths.emplace_back(file->path);
  const std::vector<uploads::Checking> checked = uploads::check_each(paths, uploads::check_found);
  std::int64_t queued_count = 0;
  const auto written = store.with([&](Connection& conn) {
    return sqlite::transaction(conn, [&](Connection& c) -> sqlite::Result<void> {
      if (auto done = apply(c, folder.id, changes); !done) return done;
      if (checked.empty()) return {};
      auto queued = uploads::enqueue_checked(c, folder.target, checked);
      if (!queued) return DbError(std::move(queued.error()));
      std::vector<Change> settled;
      settled.reserve(ready.size());
      queued_count = 0;
      for (std::size_t i = 0; i < ready.size() && i < queued->size(); ++i) {
        Record r = record(*ready[i], "");
        r.state = state_of((*queued)[i], r.upload_id, r.reason);
        if (r.upload_id) ++queued_count;
        settled.emplace_back(std::move(r));
      }
      return apply(c, folder.id, settled);
    });
  });
  if (written) counts.queued = queued_count;

  // Missing while anything recorded is out of reach; back once nothing is.
  counts.missing = out_of_reach_count > 0;
  if (counts.missing && folder.problem != "missing") (void)set_problem(store, folder.id, "missing");
  if (!counts.missing && folder.problem == "missing") (void)set_problem(store, folder.id, std::nullopt);
  (void)store::update(store, "UPDATE sync_folders SET scanned_at = ?2, refused_names = ?3 WHERE id = ?1",
                      [&](Statement& s) {
                        s.bind(1, folder.id).bind(2, sync::iso_from_ms(now_ms)).bind(3, disk.refused_names);
                      });
  return counts;
}

bool adopt_known(store::Store& store, const Folder& folder, const std::vector<Held>& held) {
  const fs::path root(folder.path);
  // Listed before the transaction: no directory walk under the store lock.
  const uploads::Listing listing = uploads::list_folder(root, folder.recursive);
  if (!listing.listed) {
    if (folder.problem != "missing") (void)set_problem(store, folder.id, "missing");
    return false;
  }
  const std::vector<OnDisk> files = on_disk(root, listing).files;
  std::map<std::pair<std::string, std::int64_t>, std::vector<const Held*>> groups;
  for (const Held& media : held) groups[{media.file_name, media.size_bytes}].push_back(&media);

  auto adopted = run<bool>(store, [&](Connection& conn) {
    return sqlite::transaction(conn, [&](Connection& c) -> sqlite::Result<bool> {
      for (const OnDisk& file : files) {
        const auto group = groups.find({uploads::display_name(file.path), file.size});
        if (group == groups.end() || group->second.empty()) continue;
        const Held* media = group->second.back();
        group->second.pop_back();
        auto inserted = changed_rows(
            c,
            "INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, media_id, sha256, "
            "dir_device) VALUES (?1, ?2, ?3, ?4, 'sent', ?5, ?6, ?7) ON CONFLICT (folder_id, rel_path) DO NOTHING",
            [&](Statement& s) {
              s.bind(1, folder.id)
                  .bind(2, file.rel_path)
                  .bind(3, file.size)
                  .bind(4, file.mtime_ms)
                  .bind(5, media->id)
                  .bind(6, media->sha256)
                  .bind(7, file.device);
            });
        if (!inserted) return DbError(std::move(inserted.error()));
      }
      auto marked = changed_rows(c, "UPDATE sync_folders SET adopted = 1 WHERE id = ?1",
                                 [&](Statement& s) { s.bind(1, folder.id); });
      if (!marked) return DbError(std::move(marked.error()));
      return *marked > 0;
    });
  });
  return adopted && *adopted;
}

std::string percent_encoded(std::string_view text) { return platform::percent_encode(text); }

}  // namespace qs::folders

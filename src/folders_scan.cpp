// Pinned folders: the scan that compares a folder on disk with its records,
// and the adoption of the media its gallery already holds.
#include <array>
#include <cerrno>
#include <map>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "folders.h"
#include "platform/crypto.h"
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

// The relative path of `inner` below `folder`, "/" between parts; none when
// it does not lie below it.
std::optional<std::string> relative_to(const fs::path& folder, const fs::path& inner) {
  auto f = folder.begin();
  auto i = inner.begin();
  for (; f != folder.end(); ++f, ++i) {
    if (f->empty()) continue;  // the empty last part of a path ending in "/"
    if (i == inner.end() || *f != *i) return std::nullopt;
  }
  std::string rel;
  for (; i != inner.end(); ++i) {
    if (i->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += platform::utf8_lossy(i->native());
  }
  if (rel.empty()) return std::nullopt;
  return rel;
}

// Lower-case hex SHA-256 of the file, read in 1 MiB pieces; none when it
// cannot be read.
std::optional<std::string> file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  platform::Sha256 hash;
  std::string chunk(1 << 20, '\0');
  while (true) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  const auto digest = hash.finish();
  return platform::to_hex(digest);
}

Record record(const OnDisk& file, std::string state) {
  return Record{file.rel_path, file.size, file.mtime_ms, std::move(state), std::nullopt, std::nullopt};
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

std::vector<OnDisk> files_of(const fs::path& folder, const std::vector<uploads::Listed>& listed) {
  std::vector<OnDisk> out;
  out.reserve(listed.size());
  for (const auto& file : listed) {
    auto rel = relative_to(folder, file.path);
    if (!rel) continue;
    out.push_back(OnDisk{std::move(*rel), file.path, file.size, file.mtime_ms});
  }
  return out;
}

std::expected<void, std::string> apply(store::Store& store, std::int64_t folder_id, const std::vector<Change>& changes) {
  return store.with([&](Connection& conn) {
    return sqlite::transaction(conn, [&](Connection& c) -> sqlite::Result<void> {
      for (const Change& change : changes) {
        sqlite::Result<std::int64_t> done;
        if (const auto* forget = std::get_if<Forget>(&change)) {
          done = changed_rows(c, "DELETE FROM folder_files WHERE folder_id = ?1 AND rel_path = ?2",
                              [&](Statement& s) { s.bind(1, folder_id).bind(2, forget->rel_path); });
        } else {
          const auto& r = std::get<Record>(change);
          done = changed_rows(
              c,
              "INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, upload_id, reason) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (folder_id, rel_path) DO UPDATE SET "
              "size_bytes = excluded.size_bytes, mtime_ms = excluded.mtime_ms, state = excluded.state, "
              "upload_id = excluded.upload_id, reason = excluded.reason, remove_requested = 0",
              [&](Statement& s) {
                s.bind(1, folder_id)
                    .bind(2, r.rel_path)
                    .bind(3, r.size)
                    .bind(4, r.mtime_ms)
                    .bind(5, r.state)
                    .bind(6, r.upload_id)
                    .bind(7, r.reason);
              });
        }
        if (!done) return DbError(std::move(done.error()));
      }
      return {};
    });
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
  if (folder.problem == "missing") (void)set_problem(store, folder.id, std::nullopt);

  const std::vector<OnDisk> files = files_of(root, listing.files);
  // Without its records the scan could only guess: it waits for the next cycle.
  auto known = known_files(store, folder.id);
  if (!known) return counts;

  std::vector<Change> changes;
  std::vector<const OnDisk*> ready;
  std::map<std::string_view, const OnDisk*> on_disk;
  for (const OnDisk& file : files) {
    on_disk.emplace(file.rel_path, &file);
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
    const bool same = was.size_bytes == file.size && was.mtime_ms == file.mtime_ms;
    if (was.state == "seen") {
      if (same) {
        ready.push_back(&file);
      } else {
        changes.emplace_back(record(file, "seen"));
      }
    } else if (was.state == "sent" || was.state == "changed") {
      if (!same) changes.push_back(checked(file, was, counts));
    } else if (was.state == "gone") {
      changes.push_back(same ? Change(record(file, "sent")) : checked(file, was, counts));
    } else if (was.state == "skipped" || was.state == "refused") {
      if (!same) changes.emplace_back(record(file, "seen"));
    }
  }

  // A listing cut at its limit says nothing of the files beyond the cut.
  if (!listing.cut) {
    for (const auto& [rel_path, was] : *known) {
      if (on_disk.contains(rel_path)) continue;
      if (was.state == "sent" || was.state == "changed") {
        changes.emplace_back(Record{rel_path, was.size_bytes, was.mtime_ms, "gone", std::nullopt, std::nullopt});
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
  if (!changes.empty()) (void)apply(store, folder.id, changes);

  if (!ready.empty()) {
    std::vector<fs::path> paths;
    paths.reserve(ready.size());
    for (const OnDisk* file : ready) paths.push_back(file->path);
    if (auto queued = uploads::enqueue_each(store, folder.target, paths)) {
      std::vector<Change> settled;
      settled.reserve(ready.size());
      for (std::size_t i = 0; i < ready.size() && i < queued->size(); ++i) {
        Record r = record(*ready[i], "");
        r.state = state_of((*queued)[i], r.upload_id, r.reason);
        if (r.upload_id) ++counts.queued;
        settled.emplace_back(std::move(r));
      }
      (void)apply(store, folder.id, settled);
    }
  }

  (void)store::update(store, "UPDATE sync_folders SET scanned_at = ?2 WHERE id = ?1",
                      [&](Statement& s) { s.bind(1, folder.id).bind(2, sync::iso_from_ms(now_ms)); });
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
  const std::vector<OnDisk> files = files_of(root, listing.files);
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
            "INSERT INTO folder_files (folder_id, rel_path, size_bytes, mtime_ms, state, media_id, sha256) "
            "VALUES (?1, ?2, ?3, ?4, 'sent', ?5, ?6) ON CONFLICT (folder_id, rel_path) DO NOTHING",
            [&](Statement& s) {
              s.bind(1, folder.id)
                  .bind(2, file.rel_path)
                  .bind(3, file.size)
                  .bind(4, file.mtime_ms)
                  .bind(5, media->id)
                  .bind(6, media->sha256);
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

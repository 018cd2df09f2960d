#include "folders.h"

#include <vector>

namespace qs::folders {
namespace {

using sqlite::Connection;
using DbError = std::unexpected<sqlite::Error>;

std::expected<std::int64_t, std::string> changed(store::Store& store, std::string_view sql,
                                                 std::optional<std::int64_t> upload_id) {
  return store.with([&](Connection& conn) -> sqlite::Result<std::int64_t> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return DbError(std::move(stmt.error()));
    if (upload_id) stmt->bind(1, *upload_id);
    if (auto done = stmt->run(); !done) return DbError(std::move(done.error()));
    return conn.changes();
  });
}

}  // namespace

std::expected<std::int64_t, std::string> delivered(store::Store& store, std::int64_t upload_id) {
  return changed(store,
                 "UPDATE folder_files SET state = 'sent', upload_id = NULL, reason = NULL, "
                 "media_id = (SELECT q.media_id FROM upload_queue q WHERE q.id = ?1), "
                 "sha256 = (SELECT q.sha256 FROM upload_queue q WHERE q.id = ?1), "
                 "size_bytes = (SELECT q.size_bytes FROM upload_queue q WHERE q.id = ?1), "
                 "mtime_ms = (SELECT q.mtime_ms FROM upload_queue q WHERE q.id = ?1) "
                 "WHERE upload_id = ?1",
                 upload_id);
}

std::expected<std::int64_t, std::string> gallery_gone(store::Store& store, std::int64_t upload_id) {
  return changed(store,
                 "UPDATE sync_folders SET problem = 'gallery-gone' "
                 "WHERE id IN (SELECT folder_id FROM folder_files WHERE upload_id = ?1)",
                 upload_id);
}

void reconcile(store::Store& store) {
  auto finished = store.with([](Connection& conn) -> sqlite::Result<std::vector<std::int64_t>> {
    auto stmt = conn.prepare(
        "SELECT x.upload_id FROM folder_files x JOIN upload_queue q ON q.id = x.upload_id WHERE q.state = 'done'");
    if (!stmt) return DbError(std::move(stmt.error()));
    std::vector<std::int64_t> ids;
    while (true) {
      auto row = stmt->step();
      if (!row) return DbError(std::move(row.error()));
      if (!*row) return ids;
      ids.push_back(stmt->column_int64(0));
    }
  });
  if (finished) {
    for (const std::int64_t id : *finished) (void)delivered(store, id);
  }
  (void)changed(store,
                "UPDATE folder_files SET state = 'seen', upload_id = NULL WHERE state = 'queued' "
                "AND (upload_id IS NULL OR upload_id NOT IN (SELECT id FROM upload_queue))",
                std::nullopt);
}

}  // namespace qs::folders

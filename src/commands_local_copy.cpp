// The local copy of what the signed-in account may see must not outlive the
// account: mirrored answers, queued and failed edits, cached photos.
#include <filesystem>

#include "cache.h"
#include "commands.h"
#include "journal.h"
#include "media_cache.h"
#include "mirror.h"
#include "settings.h"

namespace qs::commands {

namespace {

// Whether anything is left to delete, by the index rows alone; a failed
// check counts as yes.
bool anything_left(store::Store& store) {
  const auto left = store.with([](sqlite::Connection& conn) -> sqlite::Result<bool> {
    auto query = conn.prepare(
        "SELECT EXISTS (SELECT 1 FROM mirror_responses) OR EXISTS (SELECT 1 FROM sync_state) OR "
        "EXISTS (SELECT 1 FROM operations) OR EXISTS (SELECT 1 FROM cache_entries)");
    if (!query) return std::unexpected(query.error());
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    return *row && query->column_int64(0) != 0;
  });
  return !left || *left;
}

}  // namespace

void forget_local_copy_if_disconnected(AppState& state) {
  // Only a read that worked and found no account may delete: a locked or
  // failing catalog must never cost the user their queued edits.
  const auto account = account::read_account_checked(state.store);
  if (!account || *account) return;
  if (!anything_left(state.store)) return;
  // Each step on its own: what one leaves behind keeps the check above true,
  // so the next call tries again.
  (void)mirror::wipe(state.store);
  (void)journal::wipe(state.store);
  if (const auto loaded = settings::load(state.store)) {
    const std::filesystem::path root =
        loaded->cacheDir ? std::filesystem::path(*loaded->cacheDir) : state.data_dir / "cache";
    (void)cache::clear(root, true);
  }
  (void)media_cache::forget_entries(state.store, true);
}

}  // namespace qs::commands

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

// Whether a tier folder of the cache holds any entry at any depth; stops at
// the first one found. What cannot be listed counts as empty.
bool holds_files(const std::filesystem::path& root) {
  for (const auto tier : cache::tiers) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(root / tier, error), end;
    for (; !error && walk != end; walk.increment(error)) {
      if (!walk->is_directory(error)) return true;
    }
  }
  return false;
}

// Whether anything is left to delete: rows of the mirror, the journal and the
// cache index, or files in the cache tiers; a failed check counts as yes.
bool anything_left(AppState& state) {
  const auto left = state.store.with([](sqlite::Connection& conn) -> sqlite::Result<bool> {
    auto query = conn.prepare(
        "SELECT EXISTS (SELECT 1 FROM mirror_responses) OR EXISTS (SELECT 1 FROM sync_state) OR "
        "EXISTS (SELECT 1 FROM operations) OR EXISTS (SELECT 1 FROM cache_entries) OR "
        "EXISTS (SELECT 1 FROM mirror_blobs) OR EXISTS (SELECT 1 FROM mirror_media)");
    if (!query) return std::unexpected(query.error());
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    return *row && query->column_int64(0) != 0;
  });
  if (!left || *left) return true;
  const auto loaded = settings::load(state.store);
  return loaded && holds_files(cache_root(state, *loaded));
}

}  // namespace

void forget_local_copy_if_disconnected(AppState& state) {
  // Only a read that worked and found no account may delete: a locked or
  // failing catalog must never cost the user their queued edits.
  const auto account = account::read_account_checked(state.store);
  if (!account || *account) return;
  state.proxy.keeper.flush();  // no answer given before lands after the wipe
  if (!anything_left(state)) return;
  // Each step on its own: what one leaves behind keeps the check above true,
  // so the next call tries again.
  (void)mirror::wipe(state.store);
  (void)journal::wipe(state.store);
  if (const auto loaded = settings::load(state.store)) {
    (void)cache::clear(cache_root(state, *loaded), true);
  }
  (void)media_cache::forget_entries(state.store, true);
}

}  // namespace qs::commands

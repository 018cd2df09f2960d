// The offline operation journal: writes the studio page could not send, queued
// in `operations` with the patches that show them in mirrored answers; local
// roots (things created on this computer and held until the user releases
// them); the counts and the failed list that the pages show.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "journal_patch.h"
#include "platform/json.h"
#include "platform/sqlite.h"
#include "store.h"

namespace qs::journal {

using sqlite::Connection;
using store::Store;

// ---------------------------------------------------------------------------
// Patches over the mirror

// Applies one patch of an operation being queued to the studio's stored
// answers, on the connection of the caller's transaction. A "set" writes its
// answer (tier 1, fresh, fetched at `edited_at`); the other kinds rewrite the
// bodies of the answers they match.
sqlite::Result<void> apply_patch(Connection& conn, std::string_view studio_id, const Patch& patch,
                                 std::string_view edited_at);

// Lays the patches of the studio's queued operations ("pending"/"sending",
// held ones too), oldest first, over one answer about to be stored or served.
// True when any patch applied. On a database error the answer is unchanged.
sqlite::Result<bool> overlay(Connection& conn, std::string_view studio_id, std::string_view path, Json& answer);
// Whether the studio has a queued operation with patches: without one an
// overlay changes nothing.
sqlite::Result<bool> has_patches(Connection& conn, std::string_view studio_id);

// Marks stale the studio's answer at `path` and its answers at `path` with a
// query ("path?…"), matched byte for byte (letter case counts, "%" and "_" are
// plain characters).
sqlite::Result<void> mark_stale_at(Connection& conn, std::string_view studio_id, const std::string& path);

// ---------------------------------------------------------------------------
// Queuing, local roots and release

struct Written {
  struct Queued {
    bool held = false;
  };
  struct Dropped {
    std::string root;  // the local root whose never-sent subtree was removed
  };
  std::variant<Queued, Dropped> outcome;
};

// Stores the operation and applies its patches in one transaction; a key that
// is already queued changes nothing. A DELETE of a local root stores nothing
// and removes the root's operations and mirrored answers instead.
std::expected<Written, std::string> enqueue(Store& store, std::string_view studio_id, const NewOperation& operation,
                                            const std::vector<Patch>& patches, std::string_view edited_at);

// POST of a library, album or gallery collection.
bool is_creation(std::string_view method, std::string_view target);

// Whether the path exists only on this computer (under a local root, or the
// translations path of one). A store error counts as no local roots.
bool is_local_path(Store& store, std::string_view studio_id, std::string_view path);
// The same against a list of the studio's local roots read once, for callers that test many paths.
bool is_local_path(const std::vector<std::string>& roots, std::string_view path);
std::expected<std::vector<std::string>, std::string> local_roots(Store& store, std::string_view studio_id);
sqlite::Result<std::vector<std::string>> local_roots_in(Connection& conn, std::string_view studio_id);
// The root of the list whose translations path `path` is, if any.
std::optional<std::string> translated_root(const std::vector<std::string>& roots, std::string_view path);
// The path equals the root or lies below it ("/a" holds "/a/b", not "/ab").
bool is_under(std::string_view root, std::string_view path);

// What the pages show of the studio's queued ("pending"/"sending") operations,
// read in one pass, each list in queue order.
struct QueuedLists {
  std::vector<std::string> local_roots;  // as `local_roots`
  std::vector<std::string> waiting;      // as `leaving` without creations
  std::vector<std::string> sending;      // as `leaving` with creations
  std::vector<std::string> marks;        // as `marks`
};
std::expected<QueuedLists, std::string> queued_lists(Store& store, std::string_view studio_id);

// Distinct `mark` texts of the studio's queued operations, first occurrence first.
std::expected<std::vector<std::string>, std::string> marks(Store& store, std::string_view studio_id);
// Distinct scopes of the studio's unheld queued operations that are (or are not) creations.
std::expected<std::vector<std::string>, std::string> leaving(Store& store, std::string_view studio_id,
                                                             bool creating);
// Releases the held operations whose scope is the path's ancestor or lies under it.
std::expected<std::int64_t, std::string> release(Store& store, std::string_view studio_id, std::string_view path);
std::expected<std::int64_t, std::string> release_all(Store& store, std::string_view studio_id);

// ---------------------------------------------------------------------------
// Queries and failed operations

// The studio's queued operations (unheld, "pending"/"sending"); 0 on a store error.
std::int64_t pending(Store& store, std::string_view studio_id);
std::expected<std::int64_t, std::string> pending_everywhere(Store& store);

struct FailedOperation {
  std::int64_t seq = 0;
  std::string studio_id;
  std::string method;
  std::string target;
  std::string edited_at;
  std::string error;  // a journal word; "refused" when none was stored
};

// {"seq","studioId","method","target","editedAt","error"}, in that order.
json::Ordered to_json(const FailedOperation& failed);

// How many operations of every studio failed.
std::expected<std::int64_t, std::string> failed_count(Store& store);
// Every failed operation of every studio, in `seq` order.
std::expected<std::vector<FailedOperation>, std::string> failed(Store& store);
std::expected<void, std::string> dismiss_failed(Store& store);
// Empties `operations`, then `field_history`.
std::expected<void, std::string> wipe(Store& store);

}  // namespace qs::journal

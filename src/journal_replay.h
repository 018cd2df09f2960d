// Replay of the journal: a studio's queued operations sent to the service
// oldest first and settled one by one (deleted on success; "failed" with a
// word, their answers marked stale, when refused), a conflict merged field by
// field against the service's current copy of the object and sent again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "journal.h"
#include "sync.h"

namespace qs::journal {

// Why the service refused an operation for good; stored in `last_error`.
enum class Failure : std::uint8_t { invalid, forbidden, gone, refused, superseded };
std::string_view word(Failure failure);

// An operation is sent at most this often: once, then after up to three conflicts.
inline constexpr int max_sends = 4;
// Operations one replay settles at most; the rest wait for the next pass.
inline constexpr int max_replayed = 10'000;
// Requests one search for an object's current copy makes at most.
inline constexpr int max_fresh_requests = 100;

// One queued write as read for sending.
struct Operation {
  std::int64_t seq = 0;
  std::string method;
  std::string path;
  std::string body;  // "" when none was stored
  std::string operation_key;
  std::string edited_at;
  Json meta;  // {} when none was stored, null when the stored text does not read
};

// The studio's oldest unheld "pending"/"sending" operation, or none.
std::expected<std::optional<Operation>, std::string> next_pending(Store& store, std::string_view studio_id);

// Settles an operation in one transaction. Without a failure its row goes;
// with one the row becomes "failed" with the word and one more attempt, and
// every text of the meta's `touched` is marked stale (`mark_stale_at`).
std::expected<void, std::string> finish(Store& store, std::string_view studio_id, const Operation& operation,
                                        std::optional<Failure> failure);

enum class LostSide : std::uint8_t { local, server };

// Files a value that lost a merge in `field_history`, under the meta's
// `entity` ("object" when none) and `entityId` ("" when none). A failure to
// write it is ignored: it never holds up the operation.
void remember_lost(Store& store, const Operation& operation, std::string_view field, const Json& lost,
                   LostSide side, std::string_view resolved_at);

// The service's current copy of the object that the meta's `revisionFrom`
// names: the answer at its `path`, or, with a text `id`, that item of the list
// there, page after page by `nextCursor`. None: not found, also for a path that
// does not begin with "/v1/" (page input: nothing is asked for it).
std::expected<std::optional<Json>, sync::SyncError> fresh_object(const sync::Api& api, const Json& revision_from,
                                                                 std::stop_token stop = {});

// How one conflict ends: send again with this body, done (the merge left
// nothing to send), or failed.
struct Resolution {
  struct Resend {
    std::string body;
  };
  struct Done {};
  std::variant<Resend, Done, Failure> outcome;
};

// Settles the conflict met by the send at `attempt` (0 to 2) of `body`; a
// sync error while fetching the fresh copy ends the replay.
std::expected<Resolution, sync::SyncError> resolve(const sync::Api& api, Store& store, const Operation& operation,
                                                   std::string_view body, int attempt, std::string_view resolved_at,
                                                   std::stop_token stop = {});

// Sends the studio's queued operations, oldest first, and settles each. A
// transient failure (no answer, 401, 426, 429, 5xx, a store error) ends the
// replay with its word and leaves the operation queued as it was.
// `started_at`: the time stamp of the start of the studio's pass.
std::expected<void, sync::SyncError> replay(const sync::Api& api, Store& store, std::string_view studio_id,
                                            std::string_view started_at, std::stop_token stop = {});

}  // namespace qs::journal

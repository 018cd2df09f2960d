/*
 * Sends a studio's queued operations to the service one at a time, lowest seq first, and records
 * how each ended. replay takes a row from next_pending, settle sends it and judges the answer, and
 * finish deletes the row or marks it failed. On a conflict, settle calls resolve, which fetches
 * the server's copy and yields a new body, a finished merge or a failure. Two kinds of trouble are
 * kept apart throughout: a Failure settles the operation, while a SyncError ends the run and
 * leaves the row queued for a later one. finish must succeed before the next row is asked for, or
 * the same row comes back.
 */
#include "journal_replay.h"

#include <algorithm>
#include <vector>

namespace qs::journal {
namespace {

using DbError = std::unexpected<sqlite::Error>;
using sync::SyncError;

// A row in 'sending' is picked up like a pending one, while held and failed rows are passed over.
// next_pending reads the columns by position, so the order here and there must agree.
constexpr std::string_view next_pending_sql =
    "SELECT seq, method, path, COALESCE(body, ''), operation_key, edited_at, COALESCE(meta, '{}') FROM operations "
    "WHERE studio_id = ?1 AND held = 0 AND state IN ('pending', 'sending') ORDER BY seq LIMIT 1";

const Json* member(const Json& object, std::string_view name) {
  // A null or an array is accepted and has no members, so lookups on unreadable meta or on a list
  // answer simply find nothing.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const std::string* text_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Letters, digits and "-", ".", ":", "_", "~": a cursor that can go into a
// path as it is.
bool plain_cursor(std::string_view cursor) {
  // Explicit ranges keep the test free of the locale. A character such as "&" is refused because
  // it would start another parameter in the built path.
  return std::all_of(cursor.begin(), cursor.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-.:_~").find(c) != std::string_view::npos;
  });
}

// The item of a list answer (an array, or an object with an `items` array)
// whose `id` is the text `id`.
const Json* item_with_id(const Json& data, const std::string& id) {
  // The result points into `data`, so a caller that outlives the reply must copy the item.
  const Json* items = data.is_array() ? &data : member(data, "items");
  if (!items || !items->is_array()) return nullptr;
  for (const Json& item : *items) {
    const std::string* item_id = text_member(item, "id");
    if (item_id && *item_id == id) return &item;
  }
  return nullptr;
}

// What one answer to a send means.
struct Conflict {};
// Of the verdicts, Success ends with the row deleted, Conflict goes on to resolve, Failure marks
// the row failed, and SyncError stops the run.
struct Success {};
using Verdict = std::variant<Success, Conflict, Failure, SyncError>;

// judge has already dealt with 2xx, 5xx, 401, 409, 426 and 429, so the default takes what is left,
// such as a 402 or a redirect.
Failure failure_for(int status) {
  switch (status) {
    case 400:
    case 422:
      return Failure::invalid;
    case 403:
      return Failure::forbidden;
    case 404:
      return Failure::gone;
    default:
      return Failure::refused;  // 410 too: only a 404 says the thing is gone
  }
}

// 5xx, 401, 426 and 429 become a SyncError, so the operation is kept and can be sent again; the
// other refusals settle it for good.
Verdict judge(const sync::Answer& answer) {
  const int status = answer.status;
  if (status >= 200 && status <= 299) return Success{};
  if (status >= 500 && status <= 599) return SyncError::server;
  switch (status) {
    case 401:
      return SyncError::rejected;
    case 426:
      return SyncError::upgrade_required;
    case 429:
      return SyncError::rate_limited;
    case 409: {
      // Only this body tells a conflict from a refusal; when it did not arrive
      // whole the answer is as good as none.
      if (!answer.body) return SyncError::network;
      const auto error = sync::read_error(*answer.body);
      // A 409 with another code, or a body that does not read as an error, is a plain refusal:
      // fetching and merging is kept for "CONFLICT".
      if (error && error->code == "CONFLICT") return Conflict{};
      return Failure::refused;
    }
    default:
      return failure_for(status);
  }
}

Resolution failed(Failure failure) { return Resolution{failure}; }

// Whether the server's copy was changed after the edit; a time that does not
// read counts for the server.
bool server_newer(const Json& fresh, std::string_view edited_at) {
  const std::string* updated_text = text_member(fresh, "updatedAt");
  const auto updated = updated_text ? sync::ms_from_iso(*updated_text) : std::nullopt;
  const auto edited = sync::ms_from_iso(edited_at);
  // The comparison is strict, so with equal times the local edit wins.
  return !updated || !edited || *updated > *edited;
}

// Sends the operation until it settles: none when it succeeded (or the merge
// left nothing to send), else the word it fails with.
std::expected<std::optional<Failure>, SyncError> settle(const sync::Api& api, Store& store, const Operation& operation,
                                                        std::string_view started_at, std::stop_token stop) {
  // Starts as the queued body and is replaced on each resend; method and path stay the same.
  std::string body = operation.body;
  for (int attempt = 0;; ++attempt) {
    auto answer = api.send(operation.method, operation.path, body, stop);
    if (!answer) return std::unexpected(answer.error());
    const Verdict verdict = judge(*answer);
    if (std::holds_alternative<Success>(verdict)) return std::nullopt;
    if (const auto* error = std::get_if<SyncError>(&verdict)) return std::unexpected(*error);
    if (const auto* failure = std::get_if<Failure>(&verdict)) return *failure;
    // Tested before resolve, so the last conflict costs no fetch and writes no field history for a
    // body that would not be sent. With a limit of 3, attempts 0, 1 and 2 are sent and a third
    // conflict ends here.
    if (attempt + 1 >= max_sends) return Failure::superseded;
    // Gets the body last sent, not the queued one, so fields given up in an earlier round stay
    // out.
    auto resolution = resolve(api, store, operation, body, attempt, started_at, stop);
    if (!resolution) return std::unexpected(resolution.error());
    if (const auto* resend = std::get_if<Resolution::Resend>(&resolution->outcome)) {
      body = resend->body;
      continue;
    }
    if (const auto* failure = std::get_if<Failure>(&resolution->outcome)) return *failure;
    return std::nullopt;  // done
  }
}

}  // namespace

// finish stores this word in last_error. The switch has no default, so compilers can warn about a
// new Failure without a word.
std::string_view word(Failure failure) {
  switch (failure) {
    case Failure::invalid:
      return "invalid";
    case Failure::forbidden:
      return "forbidden";
    case Failure::gone:
      return "gone";
    case Failure::refused:
      return "refused";
    case Failure::superseded:
      return "superseded";
  }
  return "refused";
}

// An error means the store failed; success with an empty optional means the queue is empty.
std::expected<std::optional<Operation>, std::string> next_pending(Store& store, std::string_view studio_id) {
  return store.with([&](Connection& conn) -> sqlite::Result<std::optional<Operation>> {
    auto stmt = conn.cached(next_pending_sql);
    if (!stmt) return DbError(std::move(stmt.error()));
    stmt->bind(1, studio_id);
    auto row = stmt->step();
    if (!row) return DbError(std::move(row.error()));
    if (!*row) return std::nullopt;
    // Meta that does not parse becomes null instead of an error, so one bad row cannot block the
    // queue. The operation is still sent, but a conflict on it is refused for want of
    // "revisionFrom".
    auto meta = json::parse_strict(stmt->column_view(6));
    return Operation{stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                     stmt->column_text(4),  stmt->column_text(5), meta ? std::move(*meta) : Json()};
  });
}

std::expected<void, std::string> finish(Store& store, std::string_view studio_id, const Operation& operation,
                                        std::optional<Failure> failure) {
  std::vector<std::string> touched;
  // The touched paths matter on failure alone; entries that are not text are skipped.
  if (const Json* list = member(operation.meta, "touched"); failure && list && list->is_array()) {
    for (const Json& path : *list) {
      if (path.is_string()) touched.push_back(path.get<std::string>());
    }
  }
  return store.with([&](Connection& conn) {
    return sqlite::transaction(conn, [&](Connection& c) -> sqlite::Result<void> {
      // Success removes the row, so the table keeps no trace of it.
      if (!failure) {
        auto stmt = c.prepare("DELETE FROM operations WHERE seq = ?1 AND studio_id = ?2");
        if (!stmt) return DbError(std::move(stmt.error()));
        return stmt->bind(1, operation.seq).bind(2, studio_id).run();
      }
      auto stmt = c.prepare(
          "UPDATE operations SET state = 'failed', last_error = ?3, attempts = attempts + 1 "
          "WHERE seq = ?1 AND studio_id = ?2");
      if (!stmt) return DbError(std::move(stmt.error()));
      if (auto done = stmt->bind(1, operation.seq).bind(2, studio_id).bind(3, word(*failure)).run(); !done) {
        return done;
      }
      // These marks run in the same transaction as the change to 'failed', and the first one that
      // fails returns its error from it.
      for (const std::string& path : touched) {
        if (auto marked = mark_stale_at(c, studio_id, path); !marked) return marked;
      }
      return {};
    });
  });
}

// Best effort: the result is thrown away, so a history row that cannot be written does not hold up
// the merge.
void remember_lost(Store& store, const Operation& operation, std::string_view field, const Json& lost,
                   LostSide side, std::string_view resolved_at) {
  const std::string* entity = text_member(operation.meta, "entity");
  const std::string* entity_id = text_member(operation.meta, "entityId");
  (void)store.with([&](Connection& conn) -> sqlite::Result<void> {
    auto stmt = conn.prepare(
        "INSERT INTO field_history (entity, entity_id, field, lost_value, lost_side, resolved_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt) return DbError(std::move(stmt.error()));
    // The lost value is stored as JSON text, so a text keeps its quotes and stays distinct from a
    // number or null.
    return stmt->bind(1, entity ? std::string_view(*entity) : std::string_view("object"))
        .bind(2, entity_id ? std::string_view(*entity_id) : std::string_view())
        .bind(3, field)
        .bind(4, json::dump(lost))
        .bind(5, side == LostSide::local ? "local" : "server")
        .bind(6, resolved_at)
        .run();
  });
}

// Walks the list page by page until the item turns up. An error means that a request got no
// answer; none means that the object was not found, which resolve reports as gone.
std::expected<std::optional<Json>, SyncError> fresh_object(const sync::Api& api, const Json& revision_from,
                                                           std::stop_token stop) {
  const std::string* list_path = text_member(revision_from, "path");
  // Page input: only a path of the service's API is asked, with the token.
  if (!list_path || !list_path->starts_with("/v1/")) return std::nullopt;
  const std::string* id = text_member(revision_from, "id");
  // "/v1/items?status=draft" is continued with "&cursor=", "/v1/items" with "?cursor=".
  const std::string_view joint = list_path->find('?') == std::string::npos ? "?" : "&";

  std::string path = *list_path;
  for (int request = 0; request < max_fresh_requests; ++request) {
    auto reply = api.get(path, stop);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) return std::nullopt;
    const Json& data = reply->data;
    // Without an id the whole answer is the object.
    if (!id) return data;
    if (const Json* item = item_with_id(data, *id)) return *item;
    const std::string* cursor = text_member(data, "nextCursor");
    if (!cursor || !plain_cursor(*cursor)) return std::nullopt;
    // Built from the first path each time, so the cursors do not pile up in the query.
    std::string next = *list_path + std::string(joint) + "cursor=" + *cursor;
    if (next == path) return std::nullopt;  // the list does not move on
    path = std::move(next);
  }
  return std::nullopt;
}

std::expected<Resolution, SyncError> resolve(const sync::Api& api, Store& store, const Operation& operation,
                                             std::string_view body, int attempt, std::string_view resolved_at,
                                             std::stop_token stop) {
  auto parsed = json::parse_strict(body);
  // The new revision has to be written into an object, so an empty body or any other JSON value
  // cannot be sent again.
  if (!parsed || !parsed->is_object()) return failed(Failure::refused);
  Json& current = *parsed;
  const Json* revision_from = member(operation.meta, "revisionFrom");
  if (!revision_from) return failed(Failure::refused);

  auto fetched = fresh_object(api, *revision_from, stop);
  if (!fetched) return std::unexpected(fetched.error());
  if (!*fetched) return failed(Failure::gone);
  const Json& fresh = **fetched;

  const std::string* field = text_member(*revision_from, "field");
  // "field" names the member holding the revision when it is not "revision". Without an integer
  // there, a resend has nothing to expect.
  const Json* revision_value = member(fresh, field ? std::string_view(*field) : std::string_view("revision"));
  const auto revision = revision_value ? json::int_of(*revision_value) : std::nullopt;
  if (!revision) return failed(Failure::refused);
  if (const Json* expected = member(current, "expectedRevision")) {
    // The service refused the revision it says it has: sending it again cannot help.
    if (json::int_of(*expected) == revision) return failed(Failure::refused);
  }

  const bool newer_server = server_newer(fresh, operation.edited_at);
  const Json* base = member(operation.meta, "base");
  if (base && base->is_object() && operation.method == "PATCH") {
    // A three-way merge by field. With base "A", mine "B" and server "C", a newer server drops the
    // field from the body and records "B" as lost; otherwise "B" stays and "C" is recorded.
    for (const auto& [name, base_value] : base->items()) {
      const auto mine = current.find(name);
      if (mine == current.end()) continue;
      const Json* server = member(fresh, name);
      // A field the server does not have counts as null in the comparisons and in the history.
      const Json server_value = server ? *server : Json();
      // Either the server has not changed this field since the edit began, or both sides chose the
      // same value; nothing is lost and the field stays in the body.
      if (json::same(server_value, base_value) || json::same(server_value, *mine)) continue;
      if (newer_server) {
        remember_lost(store, operation, name, *mine, LostSide::local, resolved_at);
        // The loop runs over `base`, not over `current`, so erasing does not disturb it; `mine` is
        // recorded first because it is invalid afterwards.
        current.erase(mine);
      } else {
        remember_lost(store, operation, name, server_value, LostSide::server, resolved_at);
      }
    }
    bool left = false;
    for (const auto& [name, value] : current.items()) {
      left = left || (name != "expectedRevision" && name != "operationKey");
    }
    // Just the bookkeeping members remain, so the server's values won everywhere. settle reports
    // this as success and the row is deleted.
    if (!left) return Resolution{Resolution::Done{}};
  } else if (!field && newer_server) {
    // Without a usable base there is no merging by field, so the body goes whole or not at all.
    // When "field" is given this time test is skipped and the body is sent with the new revision.
    return failed(Failure::superseded);
  }

  current["expectedRevision"] = *revision;
  // Built from the queued key, so attempt 0 gives ":r1" and attempt 1 gives ":r2", without
  // stacking. Each changed body thus goes out under a key of its own.
  current["operationKey"] = operation.operation_key + ":r" + std::to_string(attempt + 1);
  return Resolution{Resolution::Resend{json::dump(current)}};
}

std::expected<void, SyncError> replay(const sync::Api& api, Store& store, std::string_view studio_id,
                                      std::string_view started_at, std::stop_token stop) {
  // Bounds one run; rows beyond the limit stay queued, and the call still reports success.
  for (int settled = 0; settled < max_replayed; ++settled) {
    auto next = next_pending(store, studio_id);
    if (!next) return std::unexpected(SyncError::local);
    if (!*next) return {};
    const Operation& operation = **next;
    auto outcome = settle(api, store, operation, started_at, stop);
    if (!outcome) return std::unexpected(outcome.error());
    // Stopping here matters: the row is still pending, and going on would send the same operation
    // again.
    if (!finish(store, studio_id, operation, *outcome)) return std::unexpected(SyncError::local);
  }
  return {};
}

}  // namespace qs::journal

// The upload routes of the main window: adding photos (drops, pastes and the
// choosers) and the queued items' thumbnails, retries and removals.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>

#include "app_state.h"
#include "folders.h"
#include "platform/clock.h"
#include "media_cache.h"
#include "platform/files.h"
#include "platform/main_thread.h"
#include "platform/url.h"
#include "platform/utf8.h"
#include "platform/worker_pool.h"
#include "shell.h"
#include "sync.h"
#include "uploads_loop.h"

namespace qs::shell {

namespace {


// Puts photos into the upload queue and acts on items already there. Drops, pastes, picked files
// and committed folders all reach uploads::enqueue with a target whose studio comes from
// current_studio, while the request supplies the library, album and gallery. Files the queue turns
// down are kept per gallery through keep_refusals. A folder takes two requests: choose_folder
// scans it and holds the list under a ticket, and commit_chosen claims that ticket and queues the
// list. Worker tasks capture the state by reference, so it must outlive them.
constexpr std::chrono::milliseconds remote_delete_timeout{30'000};

using json::Json;

StudioReply failure(int status) {
  return refusal(status);
}

// Empty text counts as blank too. The unsigned char matters: std::isspace is undefined for
// negative values, which bytes above 127 can be as plain char.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The refusals of one batch stay for the gallery's page.
void keep_refusals(AppState& state, const uploads::Target& target, const std::vector<uploads::Rejected>& rejected) {
  // Filed under the gallery id alone; the studio, library and album of the target play no part.
  state.uploads.reject(target.gallery_id, rejected);
}

// The paths of the last drop, read on the main thread; none when it cannot be reached.
app::Dragged dragged_paths(AppState& state) {
  try {
    return state.main_thread.run_and_wait([&state] { return state.drag.read(); });
  } catch (const std::exception&) {
    return {};
  }
}

std::string folder_name(const std::filesystem::path& folder) {
  auto name = platform::utf8_lossy(folder.filename().native());
  // A path with a trailing slash has an empty filename, so "/photos/Trip/" takes "Trip" from its
  // parent path. The root "/" yields nothing either way and ends up as "Folder".
  if (name.empty()) name = platform::utf8_lossy(folder.parent_path().filename().native());
  const auto first = name.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "Folder";
  const auto last = name.find_last_not_of(" \t\r\n\f\v");
  // Both ends are inclusive, hence the + 1: for "  Trip " first is 2 and last is 5, which gives 4
  // characters.
  return name.substr(first, last - first + 1);
}

StudioReply empty_404() {
  return plain(404, "text/plain", {});
}

}  // namespace

// ---------------------------------------------------------------------------
// Adding photos

app::PickFilter photo_filter() {
  return {.name = "JPEG, PNG, WebP",
          .mime_types = {"image/jpeg", "image/png", "image/webp"},
          .extensions = {"jpg", "jpeg", "png", "webp"}};
}

std::optional<uploads::Target> named_target(std::string_view studio_id, const json::Json& body) {
  auto library = text_member(body, "libraryId");
  auto album = text_member(body, "albumId");
  auto gallery = text_member(body, "galleryId");
  // A target exists only when all three ids are present and pass is_plain_id. The studio id is not
  // checked here, which lets callers pass an empty one to test the body by itself.
  if (!library || !album || !gallery || !is_plain_id(*library) || !is_plain_id(*album) || !is_plain_id(*gallery)) {
    return std::nullopt;
  }
  return uploads::Target{.studio_id = std::string(studio_id),
                         .library_id = std::move(*library),
                         .album_id = std::move(*album),
                         .gallery_id = std::move(*gallery)};
}

StudioReply drop_uploads(AppState& state, std::string_view body) {
  const auto studio = current_studio(state);
  if (!studio) return failure(401);
  const auto target = named_target(*studio, body_json(body));
  if (!target) return failure(400);
  const auto dragged = dragged_paths(state);
  // Also the answer when the main thread could not be reached, since dragged_paths turns that
  // failure into an empty drop.
  if (dragged.paths.empty()) return json_reply(200, Json{{"added", 0}, {"files", 0}, {"rejected", 0}});
  const auto files = uploads::expand_dropped(dragged.paths);
  const auto count = static_cast<std::int64_t>(files.size());
  // Asked after the paths are expanded but before anything is queued, so a drop that is turned
  // down here still reports how many files it held, with none added.
  if (!state.uploads.take_drag(dragged.count)) {
    return json_reply(200, Json{{"added", 0}, {"files", count}, {"rejected", 0}});
  }
  const auto queued = uploads::enqueue(state.store, *target, files);
  if (!queued) return failure(500);
  keep_refusals(state, *target, queued->rejected);
  uploads::uploads_settled(state);
  return json_reply(200, Json{{"added", queued->added},
                              {"files", count},
                              {"rejected", static_cast<std::int64_t>(queued->rejected.size())}});
}

StudioReply paste_upload(AppState& state, std::string_view query, std::string_view body) {
  const auto pairs = platform::parse_query(query);
  // Text that changes under utf8_lossy was not valid UTF-8. It is refused before it can enter the
  // JSON fields, which are meant to hold UTF-8 only.
  if (std::any_of(pairs.begin(), pairs.end(), [](const auto& pair) {
        return platform::utf8_lossy(pair.first) != pair.first || platform::utf8_lossy(pair.second) != pair.second;
      })) {
    return failure(400);
  }
  Json fields = Json::object();
  for (const auto& [name, value] : pairs) {
    // The first of repeated names wins: "name=a&name=b" keeps "a".
    if (!fields.contains(name)) fields[name] = value;
  }
  const auto studio = current_studio(state);
  if (!studio) return failure(401);
  const auto target = named_target(*studio, fields);
  if (!target) return failure(400);
  // The name is optional; a missing one goes on to the spool as empty text.
  const std::string name = fields.contains("name") ? fields["name"].get<std::string>() : std::string();
  const auto spooled = uploads::spool(state.data_dir, name, body);
  if (!spooled) {
    // The page lists refusals by name, so a blank name is shown as a dash. Here the refusal comes
    // from spooling, before the queue has seen the file.
    keep_refusals(state, *target, {{blank(name) ? std::string("\u2014") : name, spooled.error()}});
    return failure(422);
  }
  const auto queued = uploads::enqueue(state.store, *target, {*spooled});
  if (!queued) {
    // The pasted bytes are already on disk at this point. With no queue entry to refer to them,
    // the spooled file has to go as well.
    uploads::forget_spooled(state.data_dir, *spooled);
    return failure(500);
  }
  keep_refusals(state, *target, queued->rejected);
  uploads::uploads_settled(state);
  return json_reply(200, Json{{"added", queued->added}});
}

StudioReply pick_uploads(AppState& state, std::string_view body) {
  const Json request = body_json(body);
  // Tried with an empty studio first, so that a malformed body gets 400 before the account is
  // read. The same ids pass again below, which is why that second result is dereferenced without a
  // check.
  if (!named_target("", request)) return failure(400);
  const auto studio = current_studio(state);
  if (!studio) return failure(401);
  const auto target = *named_target(*studio, request);
  state.pickers.pick(app::PickRequest{.kind = app::PickRequest::Kind::files, .parent = "main", .filters = {photo_filter()}},
                     [&state, target](std::vector<std::filesystem::path> chosen) {
                       // An empty choice queues nothing and leaves no refusals.
                       if (chosen.empty()) return;
                       // The choice arrives on the main thread; the queue is written elsewhere.
                       state.workers.spawn([&state, target, chosen = std::move(chosen)] {
                         if (const auto queued = uploads::enqueue(state.store, target, chosen)) {
                           keep_refusals(state, target, queued->rejected);
                         }
                         state.uploads.wake();
                       });
                     });
  // A bare status: it says the request was accepted, not that anything was queued. A failed
  // enqueue on the worker does not show up in this reply.
  return failure(200);
}

StudioReply choose_folder(AppState& state, std::string_view body) {
  const auto studio = current_studio(state);
  if (!studio) return failure(401);
  const Json request = body_json(body);
  // Each step guards the next, because get<bool> throws on a value of another type. A missing or
  // non-boolean member means a flat scan.
  const bool recursive = request.is_object() && request.contains("recursive") && request["recursive"].is_boolean() &&
                         request["recursive"].get<bool>();
  const auto chosen = app::pick_and_wait(state.pickers, app::PickRequest{.kind = app::PickRequest::Kind::folder,
                                                                         .parent = "main",
                                                                         .filters = {}});
  if (chosen.empty()) return json_reply(200, Json{{"cancelled", true}});
  const auto& folder = chosen.front();
  auto files = uploads::scan_folder(folder, recursive);
  // Counted now because the list is moved into the held entry below.
  const auto count = static_cast<std::int64_t>(files.size());
  const bool pinned = folders::is_pinned(state.store, platform::utf8_lossy(folder.native()));
  const std::string name = folder_name(folder);
  // The scanned list itself is held, so a later commit queues these files and does not look in the
  // folder again.
  const std::string ticket =
      state.uploads.hold(uploads::Chosen{.path = folder.string(), .files = std::move(files), .recursive = recursive});
  return json_reply(200, Json{{"count", count}, {"name", name}, {"pinned", pinned}, {"ticket", ticket}});
}

StudioReply commit_chosen(AppState& state, std::string_view body) {
  const Json request = body_json(body);
  if (!named_target("", request)) return failure(400);
  const auto studio = current_studio(state);
  if (!studio) return failure(401);
  const auto target = *named_target(*studio, request);
  const auto ticket = text_member(request, "ticket");
  // Claimed only once the target and studio have passed, so a request refused with 400 or 401
  // never touches the ticket. A missing ticket and one that cannot be claimed both give 404.
  const auto chosen = ticket ? state.uploads.claim(*ticket) : std::nullopt;
  if (!chosen) return failure(404);
  const auto queued = uploads::enqueue(state.store, target, chosen->files);
  if (!queued) return failure(500);
  keep_refusals(state, target, queued->rejected);
  state.uploads.wake();
  return json_reply(200, Json{{"added", queued->added},
                              {"rejected", static_cast<std::int64_t>(queued->rejected.size())}});
}

// ---------------------------------------------------------------------------
// Queued items

StudioReply upload_item(AppState& state, std::string_view method, std::string_view rest) {
  const auto [id_text, action] = split_item(rest);
  const auto id = local_row_id(id_text);
  if (!id) return failure(404);
  const auto studio = current_studio(state);
  if (!studio) return failure(401);
  if (method == "GET" && action == "thumb") {
    const auto ids = uploads::list_ids(state.store, *studio);
    // The thumbnail's path is built from the row id alone, so this lookup is what ties the item to
    // the current studio.
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) return empty_404();
    auto bytes = platform::read_file(uploads::thumb_path(state.data_dir, *id));
    if (!bytes) return empty_404();
    return plain(200, "image/jpeg", std::move(*bytes));
  }
  if (method == "GET" && action == "preview") {
    const auto file = uploads::file_of(state.store, *studio, *id);
    if (!file) return empty_404();
    // What is queued may have been replaced by anything: read only a regular
    // file, and no more than an upload takes.
    auto bytes = platform::read_regular(*file, static_cast<std::size_t>(uploads::size_limit));
    if (!bytes) return empty_404();
    // The type is judged from the bytes, not the file's extension, and anything that is not an
    // image is answered like a missing file.
    const std::string type(media_cache::sniff_content_type(*bytes));
    if (!type.starts_with("image/")) return empty_404();
    return plain(200, type, std::move(*bytes));
  }
  if (method == "POST" && action == "retry") {
    if (!uploads::retry(state.store, *studio, *id)) return failure(404);
    state.uploads.wake();
    return failure(200);
  }
  // Only a bare item address deletes; with an action after the id, DELETE falls through to 404.
  // The 409 means the item was not removed from the queue.
  if (method == "DELETE" && action.empty()) return failure(take_out_of_queue(state, *studio, *id) ? 200 : 409);
  return failure(404);
}

// The local removal comes first and alone decides the result. Deleting the remote copy is a
// follow-up whose outcome the caller does not learn.
bool take_out_of_queue(AppState& state, std::string_view studio_id, std::int64_t id) {
  auto removed = uploads::remove(state.store, state.data_dir, studio_id, id);
  if (!removed) return false;
  // The pinned folder's file that waited for it is not queued again until it changes.
  (void)folders::removed_from_queue(state.store, id);
  const uploads::Removed& item = removed->first;
  // Only an item that already has a media entry on the service needs the remote delete; otherwise
  // removing the local row is enough.
  if (item.created_remote) {
    const uploads::Target target{.studio_id = std::string(studio_id),
                                 .library_id = item.library_id,
                                 .album_id = item.album_id,
                                 .gallery_id = item.gallery_id};
    proxy::ApiRequest request{.method = "DELETE",
                              .path = uploads::gallery_path(target) + "/media/" + item.media_id,
                              .headers = {},
                              .body = {},
                              .content_type = std::nullopt,
                              .accept_language = std::nullopt};
    // The studio id is copied into a string because the view may be gone by the time the worker
    // runs. On a worker, the wait of up to 30 seconds does not hold up the reply.
    state.workers.spawn([&state, studio = std::string(studio_id), request = std::move(request)] {
      const auto token = sync::session_for(state.sync, state.account, state.store, studio, false);
      // Without a session the remote delete is dropped, and it is not tried again here.
      if (!token) return;
      (void)proxy::forward(state.http, state.account.edges().service_base, *token, request, remote_delete_timeout);
    });
  }
  return true;
}

}  // namespace qs::shell

// The pinned-folder routes of the main window: the studio's folders, the
// media a gallery got from them, pinning a chosen folder and the user's
// actions on one folder. Every change wakes the folder watcher.
#include "app_state.h"
#include "folders.h"
#include "journal.h"
#include "shell.h"

namespace qs::shell {

StudioReply folders_list(AppState& state) {
  const auto studio = current_studio(state);
  // No current studio is an error here, so the page can tell it from a studio with an empty folder
  // list.
  if (!studio) return refusal(401);
  json::Json list = json::Json::array();
  for (const auto& summary : folders::list(state.store, *studio)) list.push_back(folders::to_json(summary));
  return json_reply(200, json::Json{{"folders", std::move(list)}});
}

StudioReply gallery_folders(AppState& state, std::string_view gallery_id) {
  const auto studio = current_studio(state);
  if (!studio || !is_plain_id(gallery_id)) return refusal(404);
  // Three maps from folder id to a list of media ids. Each record goes into media and, when
  // flagged, into gone or changed as well: a gone "m1" from folder 3 appears under "3" in both
  // media and gone.
  json::Json changed = json::Json::object(), gone = json::Json::object(), media = json::Json::object();
  for (const auto& record : folders::media_of(state.store, *studio, gallery_id)) {
    push_id(media, record.folder_id, record.media_id);
    if (record.gone) push_id(gone, record.folder_id, record.media_id);
    if (record.changed) push_id(changed, record.folder_id, record.media_id);
  }
  return json_reply(200, json::Json{{"changed", std::move(changed)}, {"gone", std::move(gone)}, {"media", std::move(media)}});
}

StudioReply pin_folder(AppState& state, std::string_view body) {
  const json::Json request = body_json(body);
  // Checked with an empty studio first, so a malformed body gets 400 even when nobody is signed
  // in. The dereference below relies on the result depending on the request alone, not on the
  // studio.
  if (!named_target("", request)) return refusal(400);
  const auto studio = current_studio(state);
  if (!studio) return refusal(401);
  const auto target = *named_target(*studio, request);
  const auto ticket = text_member(request, "ticket");
  // The ticket is claimed only after the target and the studio have passed, so a request refused
  // with 400 or 401 never reaches the claim. The path comes from the claimed choice, not from the
  // request body.
  const auto chosen = ticket ? state.uploads.claim(*ticket) : std::nullopt;
  if (!chosen) return refusal(404);
  // A gallery that exists only here has nothing on the server to match.
  const bool adopted = journal::is_local_path(state.store, *studio, uploads::gallery_path(target));
  const auto pinned = folders::pin(state.store, target, chosen->path, chosen->recursive, adopted);
  // Two layers of result: an empty outer one means the pin failed and gives 500, an empty inner
  // one means it was declined and gives 409. Only past both does the second dereference yield the
  // new id.
  if (!pinned) return refusal(500);
  if (!*pinned) return refusal(409);
  state.folder_wake.wake.notify();
  return json_reply(200, json::Json{{"id", **pinned}});
}

StudioReply folder_item(AppState& state, std::string_view method, std::string_view rest, std::string_view body) {
  const auto [id_text, action] = split_item(rest);
  const auto id = local_row_id(id_text);
  if (!id) return refusal(404);
  const auto studio = current_studio(state);
  if (!studio) return refusal(401);
  // Stays false for an unknown action or method, so those end in the same 404 as an unpin that
  // removed no row. The watcher is woken only when this became true.
  bool done = false;
  if (method == "DELETE" && action.empty()) {
    done = folders::unpin(state.store, *studio, *id).value_or(0) > 0;
  } else if (method == "POST" && action == "scan") {
    done = folders::recheck(state.store, *studio, *id);
  } else if (method == "POST" && action == "keep") {
    (void)folders::keep_as_is(state.store, *studio, *id);
    done = true;
  } else if (method == "POST" && action == "publish") {
    (void)folders::request_publish(state.store, *studio, *id);
    done = true;
  } else if (method == "POST" && action == "pause") {
    const json::Json request = body_json(body);
    // Only an explicit "paused": false resumes. A missing member, another type or an unreadable
    // body pauses the folder.
    const bool resume = request.is_object() && request.contains("paused") && request["paused"].is_boolean() &&
                        !request["paused"].get<bool>();
    done = folders::set_paused(state.store, *studio, *id, !resume);
  }
  if (!done) return refusal(404);
  state.folder_wake.wake.notify();
  return refusal(200);
}

}  // namespace qs::shell

// The API proxy of the studio page: admission, the studio switch, the choice
// between a local answer, "Offline" and sending, and the sending itself with
// the mirror and the media cache behind it.
#include <filesystem>
#include <thread>

#include "account.h"
#include "app_state.h"
#include "cache.h"
#include "commands.h"
#include "journal.h"
#include "media_cache.h"
#include "mirror.h"
#include "platform/clock.h"
#include "settings.h"
#include "shell.h"
#include "sync.h"

namespace qs::shell {

namespace {

using proxy::ApiRequest;
using proxy::ApiResponse;
using proxy::envelope_error;

constexpr std::string_view switch_path = "/v1/studio/session/switch";
constexpr std::string_view session_path = "/v1/studio/session";

// The value of a page header that may travel on: present and visible.
std::optional<std::string> kept(const std::vector<app::Header>& headers, std::string_view name) {
  // `name` has to be given in lower case, because only the page's side is lowered. The first
  // header of that name decides: when its value is not visible the result is none, even if a later
  // duplicate would pass.
  for (const auto& header : headers) {
    if (header.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(header.name[i])) == name[i];
    }
    if (same) return proxy::is_visible_value(header.value) ? std::optional(header.value) : std::nullopt;
  }
  return std::nullopt;
}

bool is_read(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

std::string fetch_time(AppState& state) {
  return sync::iso_from_ms(state.clock.now_ms());
}

// Waits for the studio's queued operations to be sent; true when none is left.
bool journal_drained(AppState& state, std::string_view studio_id) {
  if (journal::pending(state.store, studio_id) == 0) return true;
  // Signals the sync before waiting, then blocks this thread for at most `journal_polls` pauses of
  // `journal_poll` each. Going offline ends the wait early, since the queue cannot be sent then.
  state.sync.notify.notify();
  const auto& limits = state.proxy.limits;
  for (int poll = 0; poll < limits.journal_polls; ++poll) {
    if (state.proxy.offline.load()) break;
    if (journal::pending(state.store, studio_id) == 0) break;
    std::this_thread::sleep_for(limits.journal_poll);
  }
  // Counts once more, so a queue that emptied during the last pause still passes.
  return journal::pending(state.store, studio_id) == 0;
}

// A live 200 JSON answer: the queued patches laid over what the page receives
// (the body changes only when a patch applied), and the answer as the service
// sent it kept in the mirror behind the reply, which lays the patches queued
// by then over it.
void keep_json(AppState& state, std::string_view studio_id, std::string_view path, std::string& body) {
  // The copy is taken before the overlay below changes `body`; otherwise the mirror would hold
  // patched data and lay the same patches over it again. It owns its strings because it is kept
  // behind the reply, when the request's views may be gone.
  proxy::Keeper::Answer kept{std::string(studio_id), std::string(path), body, fetch_time(state)};
  const auto patched = state.store.read(
      [&](sqlite::Connection& conn) { return journal::has_patches(conn, studio_id); });
  // A check that fails counts as "has patches": the cost is one needless parse, whereas skipping
  // could show the page data without its own queued changes.
  if (!patched || *patched) {
    auto envelope = json::parse_strict(body);
    if (envelope && envelope->is_object()) {
      if (const auto data = envelope->find("data"); data != envelope->end()) {
        const auto changed = state.store.read(
            [&](sqlite::Connection& conn) { return journal::overlay(conn, studio_id, path, *data); });
        if (changed && *changed) body = json::dump(*envelope);
      }
    }
  }
  state.proxy.keeper.keep(state.store, state.workers, state.proxy.limits.keep_within, std::move(kept));
}

// What the mirror holds for the path, the answers given before included.
std::optional<ApiResponse> stored(AppState& state, std::string_view studio_id, std::string_view path) {
  state.proxy.keeper.flush();
  return proxy::from_mirror(state.store, studio_id, path);
}

// A forward that failed: an answer cut for its size came from the service,
// anything else means the network is gone.
ApiResponse failed(AppState& state, const http::Error& error) {
  // The offline flag stays as it is here, because a service that sent too much was reached.
  if (error.too_large) return proxy::too_large();
  state.proxy.offline.store(true);
  return proxy::offline();
}

// Tries the mirror first while offline or while operations are queued, then the service, then the
// mirror again when the service gave nothing usable. The offline flag is raised and cleared along
// the way, and a good GET answer is kept for later.
ApiResponse read(AppState& state, std::string_view studio_id, std::string_view token, const ApiRequest& request) {
  if (state.proxy.offline.load()) {
    if (auto found = stored(state, studio_id, request.path)) return std::move(*found);
    return proxy::offline();
  }
  // The service does not know the queued operations yet, so a stored answer is preferred to a live
  // one. It loses the mirror header here, unlike the answers given while offline or after a failed
  // forward. With nothing stored the request goes out as usual.
  if (journal::pending(state.store, studio_id) > 0) {
    if (auto found = stored(state, studio_id, request.path)) {
      found->drop_header(proxy::mirror_header);
      return std::move(*found);
    }
  }
  auto upstream = proxy::forward(state.http, state.account.edges().service_base, token, request,
                                 state.proxy.limits.read);
  // 502, 503 and 504 are treated as the service not answering: a stored copy replaces them, and
  // without one the gateway's reply goes to the page. They neither raise nor clear the offline
  // flag. A 500 is an ordinary answer and passes through.
  const bool gateway = upstream && upstream->status >= 502 && upstream->status <= 504;
  if (!upstream && !upstream.error().too_large) state.proxy.offline.store(true);
  if (!upstream || gateway) {
    // This also covers a live answer cut for its size, so the page may get the stored copy instead
    // of the too-large error.
    if (auto found = stored(state, studio_id, request.path)) return std::move(*found);
    if (!upstream) return failed(state, upstream.error());
    return std::move(*upstream).into_response();
  }
  state.proxy.offline.store(false);
  // A HEAD answer has no body, and keeping it would replace a stored one with nothing.
  if (upstream->status == 200 && request.method == "GET") {
    const auto& type = upstream->content_type;
    // "application/json" is 16 characters, so "application/json; charset=utf-8" matches as well.
    // Other types are kept as blobs up to and including 5'242'880 bytes (5 MiB); a larger one is
    // still delivered, just not kept.
    if (type && type->substr(0, 16) == "application/json") {
      keep_json(state, studio_id, request.path, upstream->body);
    } else if (type && upstream->body.size() <= 5'242'880) {
      (void)mirror::keep_blob(state.store, studio_id, request.path, *type, upstream->body, fetch_time(state));
    }
  }
  return std::move(*upstream).into_response();
}

// Looks in the media cache on disk before the network, also while online. The settings are loaded
// once, so the lookup and the later store use the same folder and limits.
ApiResponse photograph(AppState& state, std::string_view studio_id, std::string_view token,
                       const ApiRequest& request, const proxy::MediaRequest& media) {
  const auto loaded = settings::load(state.store);
  if (!loaded) return proxy::offline();
  const std::filesystem::path root =
      loaded->cacheDir ? std::filesystem::path(*loaded->cacheDir) : state.data_dir / "cache";
  std::optional<std::string> key;
  state.proxy.keeper.flush();  // the media index of a list just given
  // Without a key the photo can be neither looked up nor stored; it is still fetched from the
  // service and passed on.
  if (auto found = mirror::media_key(state.store, studio_id, media.source, media.media_id)) key = std::move(*found);
  if (key) {
    if (auto bytes = media_cache::read_file(state.store, root, media.tier, *key, fetch_time(state))) {
      ApiResponse response{.status = 200,
                           .content_type = std::string(media_cache::sniff_content_type(*bytes)),
                           .headers = {},
                           .body = std::move(*bytes)};
      return response;
    }
  }
  // Comes after the cache lookup, so that cached photos are still shown while offline.
  if (state.proxy.offline.load()) return proxy::offline();
  auto upstream = proxy::forward(state.http, state.account.edges().service_base, token, request,
                                 state.proxy.limits.media);
  if (!upstream) return failed(state, upstream.error());
  state.proxy.offline.store(false);
  if (upstream->status == 200 && request.method == "GET" && key) {
    // Thumbnails are stored without asking for room. Previews need room at whatever cache level is
    // set, originals need room and the level `originals`. With the level `previews`, a fetched
    // original goes to the page and is not stored.
    bool store = media.tier == "thumbs";
    if (media.tier == "previews" ||
        (media.tier == "originals" && loaded->cacheLevel == settings::CacheLevel::originals)) {
      const auto room = media_cache::make_room(state.store, root, *loaded, upstream->body.size());
      // A failed `make_room` counts as no room.
      store = room && *room;
    }
    if (store && cache::ensure(root)) {
      const media_cache::Wanted file{.source = media.source,
                                     .media_id = media.media_id,
                                     .cache_key = *key,
                                     .path = {},
                                     .tier = media.tier};
      (void)media_cache::store_file(state.store, root, file, upstream->body, fetch_time(state));
    }
  }
  return std::move(*upstream).into_response();
}

// One attempt with the token.
ApiResponse attempt(AppState& state, std::string_view studio_id, std::string_view token,
                    const ApiRequest& request) {
  // Reads go to the photo or the mirror path, which may answer without the network; whatever is
  // left below is a write and is sent at once.
  if (is_read(request.method)) {
    if (const auto media = proxy::media_request(request.path)) {
      return photograph(state, studio_id, token, request, *media);
    }
    return read(state, studio_id, token, request);
  }
  const auto& limits = state.proxy.limits;
  // A body of exactly `large_body` bytes still gets the ordinary write timeout.
  const auto timeout = request.body.size() > limits.large_body ? limits.large_write : limits.write;
  auto upstream = proxy::forward(state.http, state.account.edges().service_base, token, request, timeout);
  if (!upstream) return failed(state, upstream.error());
  state.proxy.offline.store(false);
  // A write the service refused does not signal the sync, so a 401 followed by a good second round
  // signals it once.
  if (upstream->status >= 200 && upstream->status <= 299) state.sync.notify.notify();
  return std::move(*upstream).into_response();
}

}  // namespace

// At most two rounds. The second runs only after a 401 to a request that carried a token, and
// passes true to `session_for`; a 401 in that round goes to the page. The request is taken by
// const reference, so the second round sends the same one.
ApiResponse send_as(AppState& state, std::string_view studio_id, const ApiRequest& request) {
  for (int round = 0; round < 2; ++round) {
    const auto session = sync::session_for(state.sync, state.account, state.store, studio_id, round > 0);
    std::string token;
    if (session) {
      token = *session;
    } else if (session.error() == sync::SyncError::rejected) {
      commands::forget_local_copy_if_disconnected(state);
      return envelope_error(401, "UNAUTHENTICATED", "Unauthenticated");
    } else {
      // The flag has to be up before `attempt` runs: a read goes on with an empty token, and the
      // raised flag makes it answer from the mirror or the media cache instead of sending.
      state.proxy.offline.store(true);
      // A write is never sent without a session: the page queues it like
      // any write made while offline.
      if (!is_read(request.method)) return proxy::offline();
    }
    auto answer = attempt(state, studio_id, token, request);
    if (answer.status != 401 || token.empty() || round > 0) return answer;
  }
  return envelope_error(401, "UNAUTHENTICATED", "Unauthenticated");  // not reached: the loop answers
}

// The order of the steps matters: the path is admitted before the account is read, a studio switch
// is stored before the active studio is looked up, and local paths are answered before anything
// waits for the journal or reaches the service.
ApiResponse api(AppState& state, std::string_view method, std::string_view path_with_query,
                const std::vector<app::Header>& headers, std::string body) {
  if (!proxy::is_allowed(method, path_with_query)) return envelope_error(404, "NOT_FOUND", "Not found");
  const auto account = account::read_account(state.store);
  if (!account) return envelope_error(401, "UNAUTHENTICATED", "Unauthenticated");
  const auto bare = path_with_query.substr(0, path_with_query.find('?'));

  ApiRequest request{.method = std::string(method),
                     .path = std::string(path_with_query),
                     .headers = {},
                     .body = std::move(body),
                     .content_type = kept(headers, "content-type"),
                     .accept_language = kept(headers, "accept-language")};
  // Of the page's headers, just these two, the content type and the language are copied into the
  // request; the others are dropped.
  for (const std::string_view name : {"x-quillaron-file-name", "x-quillaron-operation-key"}) {
    if (auto value = kept(headers, name)) request.headers.emplace_back(std::string(name), std::move(*value));
  }
  // Its presence is what counts, with any visible value. It is read here and not passed on.
  const bool ask_server = kept(headers, "x-quillaron-ask-server").has_value();

  if (bare == switch_path) {
    if (method != "POST") return envelope_error(403, "FORBIDDEN", "Forbidden");
    const auto target = switch_target(request.body, *account);
    if (!target) return envelope_error(403, "FORBIDDEN", "Forbidden");
    // Has to precede `active_studio` below, which reads the stored choice, so that the session is
    // fetched as the studio just chosen.
    remember_studio(state.store, *target);
    // The switch is answered by reading the session, so the POST and its body are not sent. From
    // here `method` and `bare` still describe the page's request, which is why the tests below use
    // `request.method`.
    request = ApiRequest{.method = "GET",
                         .path = std::string(session_path),
                         .headers = {},
                         .body = {},
                         .content_type = std::nullopt,
                         .accept_language = std::move(request.accept_language)};
  } else if (bare == session_path && !is_read(method)) {
    // The session can be read here but not changed; a switch has its own path above.
    return envelope_error(403, "FORBIDDEN", "Forbidden");
  }

  const auto studio = active_studio(state.store, *account);
  if (!studio) return envelope_error(401, "UNAUTHENTICATED", "Unauthenticated");
  const bool local = journal::is_local_path(state.store, *studio, bare);
  if (is_read(request.method)) {
    // Local paths are read on this machine even while online. The flush lets the read see answers
    // the keeper still holds.
    if (local) {
      state.proxy.keeper.flush();
      return proxy::local_read(state.store, *studio, request.path);
    }
    return send_as(state, *studio, request);
  }
  // Neither kind of write is sent from here. A creation goes on to the service when the page gave
  // the ask-server header; a write to a local path does not, header or not.
  if (local || (journal::is_creation(request.method, bare) && !ask_server)) return proxy::local_write();
  // Operations queued earlier must reach the service before this write, or it could overtake a
  // change it builds on. If the queue does not empty in time the page gets the offline answer and
  // this write is not sent.
  if (!journal_drained(state, *studio)) return proxy::offline();
  return send_as(state, *studio, request);
}

}  // namespace qs::shell

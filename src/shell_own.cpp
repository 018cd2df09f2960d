// The local endpoints of the main window under "/__desktop/": the route
// table, the small routes done here, the state document with its health
// probe, and the journal endpoint.
#include <algorithm>
#include <array>
#include <charconv>

#include "account.h"
#include "app_state.h"
#include "platform/clock.h"
#include "config.h"
#include "folders.h"
#include "journal.h"
#include "mirror.h"
#include "platform/computer_name.h"
#include "settings.h"
#include "shell.h"
#include "sync.h"
#include "uploads_loop.h"

namespace qs::shell {

namespace {

using json::Json;

constexpr std::string_view json_type = "application/json";
// Passed to start_probe with the current time, because the page may read the state far more often
// than the service should be asked.
constexpr std::chrono::seconds probe_every{3};
constexpr std::chrono::seconds probe_timeout{3};

StudioReply failure(int status) {
  return refusal(status);
}

StudioReply no_route() {
  return plain(404, "text/plain", {});
}

// The pointer leads into body, so it is valid only while that document lives. A member holding
// JSON null gives a real pointer; a null pointer means the name is absent or the body is no
// object.
const Json* member(const Json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  const auto found = body.find(std::string(name));
  return found == body.end() ? nullptr : &*found;
}

// ---------------------------------------------------------------------------
// Reads

StudioReply media_place_read(AppState& state, std::string_view media_id) {
  const auto studio = current_studio(state);
  // Unlike most routes here, a missing studio gives 404 instead of 401, the same as an id of the
  // wrong form.
  if (!studio || !is_plain_id(media_id)) return failure(404);
  const auto place = mirror::media_place(state.store, *studio, media_id);
  if (!place) return failure(404);
  return json_reply(200, Json{{"data",
                               {{"albumId", place->album_id},
                                {"galleryId", place->gallery_id},
                                {"libraryId", place->library_id}}}});
}

StudioReply gallery_uploads(AppState& state, std::string_view gallery_id) {
  const auto studio = current_studio(state);
  if (!studio || !is_plain_id(gallery_id)) return failure(404);
  Json items = Json::array();
  // The items and the sent count are read from the store, while the refused files come from the
  // running upload state.
  for (const auto& item : uploads::list(state.store, *studio, gallery_id)) items.push_back(uploads::to_json(item));
  Json rejected = Json::array();
  for (const auto& refused : state.uploads.take_rejected(std::string(gallery_id))) {
    rejected.push_back(uploads::to_json(refused));
  }
  return json_reply(200, Json{{"items", std::move(items)},
                              {"rejected", std::move(rejected)},
                              {"sent", uploads::sent_count(state.store, *studio, gallery_id)}});
}

StudioReply asset_or_404(std::string_view key, bool page) {
  auto found = asset(key, page);
  return found ? std::move(*found) : no_route();
}

// The files of the built-in pages served under "/__desktop/ui/".
bool is_ui_file(std::string_view name) {
  // A closed list: a newly embedded file is not served until its name is added here. The search is
  // linear, so the order does not matter.
  static constexpr std::array<std::string_view, 4> served = {"app.css", "theme.js", "tokens.css", "welcome.js"};
  return std::find(served.begin(), served.end(), name) != served.end();
}

// ---------------------------------------------------------------------------
// Small writes

StudioReply release(AppState& state, std::string_view body) {
  const Json request = body_json(body);
  const auto studio = current_studio(state);
  if (!studio) return failure(401);
  std::expected<std::int64_t, std::string> released;
  // A text path releases that one path; without one, everything queued for the studio is released.
  if (const auto path = text_member(request, "path")) {
    // The path must be one the proxy would read, and without a query, the same form the journal
    // endpoint demands of its targets.
    if (!proxy::is_allowed("GET", *path) || path->find('?') != std::string::npos) return failure(400);
    released = journal::release(state.store, *studio, *path);
  } else {
    released = journal::release_all(state.store, *studio);
  }
  // Both loops are woken so that neither waits for its next turn to notice the released work.
  state.sync.notify.notify();
  state.uploads.wake();
  return json_reply(200, Json{{"released", released.value_or(0)}});
}

StudioReply ready(AppState& state) {
  app::main_ready(state);
  return failure(200);
}

StudioReply connect(AppState& state) {
  const auto address = account::begin(state.account, state.studio_url);
  if (!address) return failure(500);
  // No browser could be started: the page says so with the system's words;
  // the sign-in stays pending for a browser opened by hand.
  if (auto opened = state.shell.open_external(*address); !opened) return json_reply(500, Json{{"error", opened.error()}});
  return json_reply(200, state_json(state));
}

StudioReply preferences(AppState& state, std::string_view body) {
  const auto patch = settings::PreferencesPatch::parse(body);
  if (!patch) return failure(400);
  const auto stored = app::set_preferences(state, *patch);
  if (!stored) return failure(500);
  // The page gets what set_preferences returned, not an echo of its own patch.
  return json_reply(200, *stored);
}

StudioReply pause_uploads(AppState& state, std::string_view body) {
  const Json request = body_json(body);
  const Json* paused = member(request, "paused");
  // Only an explicit "paused": false resumes; a missing member, another type or an unreadable body
  // pauses. set_paused for a folder follows the same rule.
  uploads::set_uploads_paused(state, !(paused != nullptr && paused->is_boolean() && !paused->get<bool>()));
  return json_reply(200, state_json(state));
}

StudioReply install(AppState& state) {
  // install_update returns a value only on failure, so an empty result is the success case.
  if (const auto failed = updates::install_update(state)) {
    return json_reply(409, Json{{"error", std::string(updates::word(*failed))}});
  }
  return failure(200);
}

StudioReply connect_done(AppState& state, std::string_view body) {
  // Without a text challenge no request is ended, and the page still gets the current state.
  if (const auto challenge = text_member(body_json(body), "challenge")) state.connect.done(*challenge);
  return json_reply(200, state_json(state));
}

StudioReply document(AppState& state, std::string_view body) {
  const Json request = body_json(body);
  const std::string name = text_member(request, "document").value_or("");
  // An absent locale compares unequal to "pl", so everything but exactly that value counts as not
  // Polish.
  const bool polish = text_member(request, "locale") == std::optional<std::string>("pl");
  state.shell.open_document(name, polish);
  return failure(200);
}

// The routes of one exact path each. POST "/__desktop/uploads/bytes" is the
// paste, which the scheme hands to its own handler before this table; it is
// here for its method only.
using Work = StudioReply (*)(AppState&, std::string_view body);
struct ExactRoute {
  std::string_view method;
  std::string_view path;
  // A plain function pointer, so the lambdas in the table cannot capture and take all they need as
  // arguments. Null marks a route listed for its method only.
  Work work;
};
// own stops at the first row whose path matches and answers 405 if the method differs. Each path
// must therefore appear once: a second row for another method of the same path would never be
// reached.
constexpr ExactRoute exact_routes[] = {
    {"GET", "/__desktop/state",
     [](AppState& state, std::string_view) {
       // Runs before the document is built, so a service found to be back already shows as online
       // in this same reply.
       probe_health(state);
       return json_reply(200, state_json(state));
     }},
    {"GET", "/__desktop/welcome", [](AppState&, std::string_view) { return asset_or_404("welcome.html", true); }},
    {"GET", "/__desktop/folders", [](AppState& state, std::string_view) { return folders_list(state); }},
    {"GET", "/__desktop/preferences.js",
     [](AppState& state, std::string_view) { return plain(200, "text/javascript", preferences_script(state)); }},
    {"POST", "/__desktop/sync", release},
    {"POST", "/__desktop/ready", [](AppState& state, std::string_view) { return ready(state); }},
    {"POST", "/__desktop/connect", [](AppState& state, std::string_view) { return connect(state); }},
    {"POST", "/__desktop/journal", journal},
    {"POST", "/__desktop/preferences", preferences},
    {"POST", "/__desktop/folders/pin", pin_folder},
    {"POST", "/__desktop/uploads/pick", pick_uploads},
    {"POST", "/__desktop/uploads/drop", drop_uploads},
    {"POST", "/__desktop/uploads/choose-folder", choose_folder},
    {"POST", "/__desktop/uploads/commit", commit_chosen},
    {"POST", "/__desktop/uploads/pause", pause_uploads},
    {"POST", "/__desktop/update/install", [](AppState& state, std::string_view) { return install(state); }},
    {"POST", "/__desktop/lightroom/approve", approve_lightroom},
    {"POST", "/__desktop/lightroom/request/done", connect_done},
    {"POST", "/__desktop/document", document},
    {"POST", "/__desktop/uploads/bytes", nullptr},
};

// The routes on one queued item or pinned folder: the action after its id,
// and the method each takes.
struct ItemRoute {
  // Empty for the bare id, as split_item returns it.
  std::string_view action;
  std::string_view method;
};
// own uses these rows only to answer 405 for a wrong method; folder_item picks the work by itself.
// A new action needs a row here and a branch there.
constexpr ItemRoute folder_routes[] = {
    {"", "DELETE"}, {"scan", "POST"}, {"keep", "POST"}, {"publish", "POST"}, {"pause", "POST"}};
constexpr ItemRoute upload_item_routes[] = {{"", "DELETE"}, {"thumb", "GET"}, {"preview", "GET"}, {"retry", "POST"}};

// The method the route of an item path takes; none when the path names no
// route (an id that is not one, an unknown action).
template <std::size_t N>
std::optional<std::string_view> item_method(std::string_view rest, const ItemRoute (&routes)[N]) {
  // Segments after the action are ignored: "7/scan/x" is treated like "7/scan".
  const auto [id, action] = split_item(rest);
  if (!local_row_id(id)) return std::nullopt;
  for (const auto& route : routes) {
    if (route.action == action) return route.method;
  }
  return std::nullopt;
}

// A path that exists, asked with another method than its own.
StudioReply wrong_method(std::string_view allowed) {
  // HTTP requires a 405 to name the allowed methods in its "allow" header; each route here has
  // just one.
  auto reply = plain(405, "text/plain", {});
  reply.headers.push_back({"allow", std::string(allowed)});
  return reply;
}

// ---------------------------------------------------------------------------
// Health probe

void probe(AppState& state) {
  // False means no probe is to start now, and the caller goes on with the state it has.
  if (!state.proxy.start_probe(state.clock.monotonic(), probe_every)) return;
  http::Request request{.method = "GET",
                        .url = state.account.edges().service_base + "/v1/health",
                        .headers = {},
                        .body = {},
                        .timeout = probe_timeout,
                        .cancel = {},
                        .body_sink = {},
                        .max_body = 0};
  // The state read waits for this answer, so probe_timeout bounds how long an offline page can be
  // held up. A failure or a status outside 200 to 299 leaves the offline flag as it was.
  const auto answer = state.http.send(request);
  // The service answers again: the sync loop goes at once instead of at the
  // end of its back-off, so queued changes leave while the page says so.
  if (answer && answer->status >= 200 && answer->status <= 299 && state.proxy.offline.exchange(false)) {
    // exchange returns the old value, so only the call that turned the flag from true to false
    // gets here. Probes that overlap wake the loop once.
    state.sync.notify.notify();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Replies and bodies

StudioReply json_reply(int status, const json::Json& value) {
  return plain(status, json_type, json::dump(value));
}

// The empty object keeps the body valid JSON for the page. Handlers also use this with 200 when
// they have nothing to report.
StudioReply refusal(int status) {
  return plain(status, json_type, "{}");
}

json::Json body_json(std::string_view body) {
  auto value = json::parse_strict(body);
  // Unreadable input becomes JSON null, which is no object, so member finds nothing in it.
  // Handlers can treat a malformed body like one whose members are missing.
  return value ? std::move(*value) : Json(nullptr);
}

// Returns a copy, so the result outlives the document; callers may pass a temporary body.
std::optional<std::string> text_member(const json::Json& body, std::string_view name) {
  const Json* value = member(body, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// ---------------------------------------------------------------------------
// Ids

bool is_plain_id(std::string_view id) {
  // Slashes, dots and percent signs are all refused, so an accepted id is always a single path
  // segment. The ranges are spelled out, which keeps the locale out of the decision.
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::int64_t> local_row_id(std::string_view text) {
  std::string_view digits = text;
  // One sign may precede the digits. It is removed from this copy only, so a minus still reaches
  // from_chars in text.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // from_chars accepts a minus but no plus, so the plus has to go: "+12" gives 12 and "-3" gives
  // -3. For "+-3" the digits part is "-3", which fails the check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits are already checked, so what can still fail is the range: 9223372036854775808 is
  // one too large for 64 bits and gives no id.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void push_id(json::Json& map, std::int64_t folder_id, std::string_view media_id) {
  // JSON keys are text, hence the conversion. A first use creates the key with a null value, which
  // the next line turns into an array.
  auto& list = map[std::to_string(folder_id)];
  if (!list.is_array()) list = Json::array();
  list.push_back(std::string(media_id));
}

// "7/scan/x" gives "7" and "scan"; both "7" and "7/" give "7" and an empty action. The results are
// views into rest and must not outlive it.
std::pair<std::string_view, std::string_view> split_item(std::string_view rest) {
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {rest, {}};
  std::string_view action = rest.substr(slash + 1);
  action = action.substr(0, action.find('/'));
  return {rest.substr(0, slash), action};
}

// ---------------------------------------------------------------------------
// State document

void probe_health(AppState& state) {
  // While the service is thought reachable, a state read costs no network request.
  if (!state.proxy.offline.load()) return;
  probe(state);
}

json::Json state_json(AppState& state) {
  Json doc = Json::object();
  // Taken once, so the sign-in fields and the studio chosen below all describe the same moment.
  const auto snapshot = state.account.snapshot(state.store);
  doc["connected"] = snapshot.account.has_value();
  doc["connecting"] = snapshot.pending;
  doc["lastError"] = snapshot.lastError ? Json(std::string(account::word(*snapshot.lastError))) : Json(nullptr);
  // A count that cannot be read is shown as 0, so a store error does not cost the page the whole
  // document.
  doc["pending"] = journal::pending_everywhere(state.store).value_or(0);
  doc["failed"] = journal::failed_count(state.store).value_or(0);
  doc["online"] = !state.proxy.offline.load();

  // The four lists are in the document in every case; they stay empty without a studio or when the
  // journal cannot be read.
  Json local = Json::array(), waiting = Json::array(), sending = Json::array(), queued = Json::array();
  const auto studio = snapshot.account ? active_studio(state.store, *snapshot.account) : std::nullopt;
  if (studio) {
    if (auto lists = journal::queued_lists(state.store, *studio)) {
      local = std::move(lists->local_roots);
      waiting = std::move(lists->waiting);
      sending = std::move(lists->sending);
      queued = std::move(lists->marks);
    }
  }
  doc["local"] = std::move(local);
  doc["waiting"] = std::move(waiting);
  doc["sending"] = std::move(sending);
  doc["queued"] = std::move(queued);

  // The first number becomes "waiting" and the second "local" in the uploads object below.
  const auto [known, only_here] = uploads::uploads_waiting(state);
  const auto counts = uploads::counts(state.store);
  const auto settings = settings::load(state.store);
  Json uploads_counts = Json::object();
  uploads_counts["failed"] = counts ? counts->failed : std::int64_t{0};
  uploads_counts["local"] = only_here;
  uploads_counts["paused"] = settings ? settings->uploadsPaused : false;
  uploads_counts["waiting"] = known;
  doc["uploads"] = std::move(uploads_counts);

  // The same lookup on the same monotonic clock as in approve_lightroom, so changes to the system
  // time do not affect it. Without a request the member is null, not absent.
  if (const auto request = state.connect.pending(state.clock.monotonic())) {
    Json asked = Json::object();
    asked["challenge"] = request->challenge;
    asked["deviceName"] = account::device_name(platform::computer_name());
    asked["pluginVersion"] = request->plugin_version;
    doc["lightroomRequest"] = std::move(asked);
  } else {
    doc["lightroomRequest"] = nullptr;
  }
  doc["syncing"] = state.sync.running.load();
  doc["version"] = std::string(config::version);
  const auto ready = state.updates.ready_version();
  // Null until there is a version ready to install.
  doc["update"] = ready ? Json{{"version", *ready}} : Json(nullptr);
  return doc;
}

// ---------------------------------------------------------------------------
// Journal endpoint

StudioReply journal(AppState& state, std::string_view body) {
  // Everything that depends on the body alone is checked before the account is read, so a
  // malformed entry gets 400 even when signed out.
  const auto entry = journal::read_entry(body);
  if (!entry) return failure(400);
  const auto& operation = entry->operation;
  // Only changes are queued; a GET would leave nothing to send later.
  static constexpr std::array<std::string_view, 4> writes = {"POST", "PUT", "PATCH", "DELETE"};
  if (std::find(writes.begin(), writes.end(), operation.method) == writes.end()) return failure(400);
  if (!proxy::is_allowed(operation.method, operation.target)) return failure(400);
  if (operation.target.find('?') != std::string::npos) return failure(400);
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  // all_of is true for an empty range, so this refuses an empty key together with one of white
  // space only.
  if (std::all_of(operation.operation_key.begin(), operation.operation_key.end(), blank)) return failure(400);
  for (const auto& patch : entry->patches) {
    // A patch must name a path that may be read with GET, since the list of allowed paths depends
    // on the method.
    if (!proxy::is_allowed("GET", patch.path())) return failure(400);
  }

  const auto account = account::read_account(state.store);
  if (!account) return failure(401);
  const auto studio = active_studio(state.store, *account);
  if (!studio) return failure(401);

  std::int64_t offset = 0;
  // The offset moves the edit time from this computer's clock towards the service's: with an
  // offset of 2000 an edit at 10000 ms is stamped 12000. When no offset is known the local time is
  // used as it is.
  if (const auto sync_state = mirror::read_state(state.store, *studio); sync_state && sync_state->clock_offset_ms) {
    offset = *sync_state->clock_offset_ms;
  }
  const std::string edited_at = sync::iso_from_ms(state.clock.now_ms() + offset);
  const auto written = journal::enqueue(state.store, *studio, operation, entry->patches, edited_at);
  if (!written) return failure(500);
  // The journal dropped a whole root instead of keeping this change. Its uploads and pinned
  // folders live outside the journal, so they are cleared here, or they would stay behind for
  // something that is gone.
  if (const auto* dropped = std::get_if<journal::Written::Dropped>(&written->outcome)) {
    uploads::discard_under(state.store, state.data_dir, *studio, dropped->root);
    folders::unpin_under(state.store, *studio, dropped->root);
  }
  // Wakes the sync loop only after the entry is stored, so the loop can find it.
  state.sync.notify.notify();
  return json_reply(200, Json{{"pending", journal::pending(state.store, *studio)}});
}

// ---------------------------------------------------------------------------
// Dispatch

StudioReply own(AppState& state, std::string_view method, std::string_view path, std::string_view body) {
  // Exact paths go first. "/__desktop/folders/pin" also starts with the folders prefix and would
  // otherwise be read as a folder id.
  for (const auto& route : exact_routes) {
    if (route.path != path) continue;
    if (route.method != method) return wrong_method(route.method);
    // The table has no work for this path, and no prefix below matches it, so it ends in the 404.
    if (route.work == nullptr) break;
    return route.work(state, body);
  }
  constexpr std::string_view gallery_folders_prefix = "/__desktop/folders/gallery/";
  constexpr std::string_view folders_prefix = "/__desktop/folders/";
  constexpr std::string_view media_prefix = "/__desktop/media/";
  constexpr std::string_view place_suffix = "/place";
  constexpr std::string_view gallery_uploads_prefix = "/__desktop/uploads/gallery/";
  constexpr std::string_view item_prefix = "/__desktop/uploads/item/";
  constexpr std::string_view ui_prefix = "/__desktop/ui/";
  // A read of every path below its prefix.
  const auto read = [&](std::string_view prefix, auto work) {
    return method == "GET" ? work(path.substr(prefix.size())) : wrong_method("GET");
  };
  // Must stay ahead of the folders prefix, which this one begins with. The other way round,
  // "gallery" would be taken for a folder id and refused.
  if (path.starts_with(gallery_folders_prefix)) {
    return read(gallery_folders_prefix, [&](std::string_view id) { return gallery_folders(state, id); });
  }
  if (path.starts_with(folders_prefix)) {
    const auto rest = path.substr(folders_prefix.size());
    // A path that names no route gives no wanted method and goes on to folder_item, which refuses
    // it.
    if (const auto wanted = item_method(rest, folder_routes); wanted && *wanted != method) return wrong_method(*wanted);
    return folder_item(state, method, rest, body);
  }
  // The length check keeps the prefix and the suffix from sharing a slash.
  // "/__desktop/media/place" matches both but has 22 characters, not the 23 they need together,
  // and the subtraction below would wrap around.
  if (path.starts_with(media_prefix) && path.ends_with(place_suffix) &&
      path.size() >= media_prefix.size() + place_suffix.size()) {
    return read(media_prefix, [&](std::string_view rest) {
      // An empty id, as in "/__desktop/media//place", gets this far and is refused by is_plain_id.
      return media_place_read(state, rest.substr(0, rest.size() - place_suffix.size()));
    });
  }
  if (path.starts_with(gallery_uploads_prefix)) {
    return read(gallery_uploads_prefix, [&](std::string_view id) { return gallery_uploads(state, id); });
  }
  if (path.starts_with(item_prefix)) {
    const auto rest = path.substr(item_prefix.size());
    // As with folders, only a known route asked with the wrong method is answered here;
    // upload_item deals with the rest.
    if (const auto wanted = item_method(rest, upload_item_routes); wanted && *wanted != method) {
      return wrong_method(*wanted);
    }
    return upload_item(state, method, rest);
  }
  if (path.starts_with(ui_prefix)) {
    const auto name = path.substr(ui_prefix.size());
    // Checked before the method, so an unknown name gets 404 whatever the method, and 405 is kept
    // for files that exist.
    if (!is_ui_file(name)) return no_route();
    // Asked for as a plain file, so asset would refuse an HTML result here.
    return read(ui_prefix, [](std::string_view file) { return asset_or_404(file, false); });
  }
  return no_route();
}

}  // namespace qs::shell

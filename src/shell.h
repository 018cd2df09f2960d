// The "studio" scheme of the main window: the split of its requests between
// the local endpoints, the API proxy and the studio application's files; the
// replies they become; the active studio; the embedded files. Free of any
// toolkit: the desktop shell hands each admitted request to `handle`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app.h"
#include "lightroom.h"
#include "platform/json.h"
#include "proxy.h"
#include "uploads.h"

namespace qs {
struct AppState;
}
namespace qs::account {
struct Account;
}
namespace qs::store {
class Store;
}

namespace qs::shell {

using app::StudioReply;
using app::StudioRequest;

// ---------------------------------------------------------------------------
// Routing and replies

// Where a request goes, by the calling view's label, the method and the path
// (without its query; empty counts as "/").
enum class Route { forbidden, paste_upload, own, api, studio_file, not_allowed };
Route route(std::string_view label, std::string_view method, std::string_view path);

// The reply to one request of a web view: only "main" is served.
StudioReply handle(AppState& state, const StudioRequest& request);

// The status, then "content-type", "cache-control: no-store" and
// "x-content-type-options: nosniff", and the body.
StudioReply plain(int status, std::string_view content_type, std::string body);

// A proxy answer: the standard headers with its content type, then its own
// headers in order. A status outside 100..599 or a header that is not a valid
// header (a value with CR, LF or NUL) gives 500 instead.
StudioReply from_api(proxy::ApiResponse response);

// ---------------------------------------------------------------------------
// Local endpoints ("/__desktop/…"): JSON answers with sorted keys, "{}" for
// a refusal, 404 "text/plain" with an empty body for a path no route takes.

// A JSON answer of a route; "{}" with the status for a refusal.
StudioReply json_reply(int status, const json::Json& value);
StudioReply refusal(int status);
// A request body as JSON: text that is not JSON reads as null, so every
// member of it is absent.
json::Json body_json(std::string_view body);
// The member when it is a text.
std::optional<std::string> text_member(const json::Json& body, std::string_view name);

// The route table: method and path (without query) to the route's reply.
StudioReply own(AppState& state, std::string_view method, std::string_view path, std::string_view body);

// A service id: 1 to 64 ASCII letters, digits and "-".
bool is_plain_id(std::string_view id);
// A catalog row id: an optional sign and decimal digits within 64 bits.
std::optional<std::int64_t> local_row_id(std::string_view text);
// Adds the media id to the list under the folder id's decimal text.
void push_id(json::Json& map, std::int64_t folder_id, std::string_view media_id);
// "12/scan/x" → ("12", "scan"); "12" → ("12", "").
std::pair<std::string_view, std::string_view> split_item(std::string_view rest);

// The state document the pages poll; every source that cannot be read gives
// its neutral value.
json::Json state_json(AppState& state);
// While offline, at most once every 3 s: GET "/v1/health" of the service;
// a 2xx answer clears the offline flag.
void probe_health(AppState& state);

// POST "/__desktop/journal": checks the entry, stamps it with the server's
// time and queues it; {"pending": n}.
StudioReply journal(AppState& state, std::string_view body);

// Adding photos to a gallery of the active studio.
std::optional<uploads::Target> named_target(std::string_view studio_id, const json::Json& body);
StudioReply drop_uploads(AppState& state, std::string_view body);
StudioReply paste_upload(AppState& state, std::string_view query, std::string_view body);
StudioReply pick_uploads(AppState& state, std::string_view body);
StudioReply choose_folder(AppState& state, std::string_view body);
StudioReply commit_chosen(AppState& state, std::string_view body);
// The photo filter of the file chooser.
app::PickFilter photo_filter();

// Pinned folders of the active studio: the list, the media a gallery got
// from them, pinning the chosen folder, and the actions on one folder
// ("12" DELETE, "12/scan", "12/keep", "12/publish", "12/pause" POST).
StudioReply folders_list(AppState& state);
StudioReply gallery_folders(AppState& state, std::string_view gallery_id);
StudioReply pin_folder(AppState& state, std::string_view body);
StudioReply folder_item(AppState& state, std::string_view method, std::string_view rest, std::string_view body);

// One queued item by its id: thumbnail, preview, retry, removal.
StudioReply upload_item(AppState& state, std::string_view method, std::string_view rest);

// The Lightroom approval: checked against the pending connect request and
// the account's studios, then sent as the chosen studio.
struct Approval {
  std::string studio_id;
  std::string body;
};
std::variant<Approval, int> lightroom_approval(const std::optional<lightroom::ConnectRequest>& pending,
                                               const account::Account& account, const json::Json& body);
StudioReply approve_lightroom(AppState& state, std::string_view body);

// ---------------------------------------------------------------------------
// Upload items

// Takes a queued or failed item of the studio out of the queue: its pinned
// folder's file becomes "skipped", and a media record the service already
// created for it is deleted there in the background. False when the item is
// being sent, is finished, is another studio's or does not exist.
bool take_out_of_queue(AppState& state, std::string_view studio_id, std::int64_t id);

// ---------------------------------------------------------------------------
// API proxy

// One request of the page under "/v1/": admitted, switched, decided, sent.
proxy::ApiResponse api(AppState& state, std::string_view method, std::string_view path_with_query,
                       const std::vector<app::Header>& headers, std::string body);

// Sends the request to the service as the studio; every failure is an answer.
proxy::ApiResponse send_as(AppState& state, std::string_view studio_id, const proxy::ApiRequest& request);

// ---------------------------------------------------------------------------
// Active studio and start address

// The stored choice when the account has that studio, else its first studio.
std::optional<std::string> active_studio(store::Store& store, const account::Account& account);
// None while no account is stored.
std::optional<std::string> current_studio(AppState& state);
// Mints the current studio's session on a worker, so that the page's first
// request to the service finds one. Nothing while signed out; a mint that
// fails is tried again by the request that needs it.
void prepare_session(AppState& state);
// Stores the choice; a failed write is ignored.
void remember_studio(store::Store& store, std::string_view studio_id);
// The member "tenantId" of a JSON body when it names one of the account's studios.
std::optional<std::string> switch_target(std::string_view body, const account::Account& account);
// The welcome page without an account, the active studio's page when its slug
// is plain, else "/", on the application's own origin.
std::string start_url(AppState& state);

// ---------------------------------------------------------------------------
// Embedded files

// The embedded file for `key`, or the first of `key`.html, `key`/index.html and
// index.html that exists; HTML only where a page is asked for.
std::optional<StudioReply> asset(std::string_view key, bool page);
// A file of the studio application; its page for any path whose last segment
// has no "." (or that holds ".."), with the preferences script in its head.
StudioReply studio_file(AppState& state, std::string_view path);
// "window.__QUILLARON_PREFERENCES__ = {…};" and a line feed.
std::string preferences_script(AppState& state);
// The content-security policy of pages served over the scheme.
std::string page_policy();

// "studio://localhost" followed by the path.
std::string app_url(std::string_view path);
// Scheme "studio", host "localhost", no port; path, query and fragment do not matter.
bool is_app_url(std::string_view address);

}  // namespace qs::shell

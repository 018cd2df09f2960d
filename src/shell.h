// The "studio" scheme of the main window: the split of its requests between
// the local endpoints, the API proxy and the studio application's files; the
// replies they become; the active studio; the embedded files. Free of any
// toolkit: the desktop shell hands each admitted request to `handle`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app.h"
#include "proxy.h"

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

// The local endpoints; none is served yet.
StudioReply own(AppState& state, std::string_view method, std::string_view path, std::string_view body);
StudioReply paste_upload(AppState& state, std::string_view query, std::string_view body);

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

// The entry of the "studio" scheme: who may use it, which handler a request
// goes to, and the replies every handler builds.
#include "shell.h"

#include <algorithm>

#include "app_state.h"

namespace qs::shell {

namespace {

constexpr std::string_view own_prefix = "/__desktop/";

// The path and query of a scheme address as written ("studio://localhost/a?b").
struct Target {
  std::string_view path;
  std::string_view path_with_query;
  std::string_view query;
};

Target target_of(std::string_view uri) {
  if (const auto fragment = uri.find('#'); fragment != std::string_view::npos) uri = uri.substr(0, fragment);
  std::string_view rest = uri;
  if (const auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    rest = uri.substr(scheme + 3);
    const auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  Target target;
  target.path_with_query = rest;
  const auto question = rest.find('?');
  target.path = rest.substr(0, question);
  target.query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  return target;
}

// Tab passes, other control characters do not. The bytes are compared as unsigned, so those from
// 0x80 up pass instead of turning negative and falling below 0x20.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

}  // namespace

StudioReply plain(int status, std::string_view content_type, std::string body) {
  return StudioReply{.status = status,
                     .headers = {{"content-type", std::string(content_type)},
                                 {"cache-control", "no-store"},
                                 {"x-content-type-options", "nosniff"}},
                     .body = std::move(body)};
}

StudioReply from_api(proxy::ApiResponse response) {
  const bool valid = response.status >= 100 && response.status <= 599 &&
                     valid_header_value(response.content_type) &&
                     std::all_of(response.headers.begin(), response.headers.end(), [](const auto& header) {
                       return http::is_token(header.first) && valid_header_value(header.second);
                     });
  // One bad header drops the whole answer, its body included. The check has to come before the
  // moves below, which empty the response.
  if (!valid) return plain(500, "text/plain", {});
  auto reply = plain(response.status, response.content_type, std::move(response.body));
  for (auto& [name, value] : response.headers) reply.headers.push_back({std::move(name), std::move(value)});
  return reply;
}

Route route(std::string_view label, std::string_view method, std::string_view path) {
  if (label != "main") return Route::forbidden;
  if (path.empty()) path = "/";
  // This path also starts with `own_prefix`, so it has to be tested first; with another method it
  // falls through to the local endpoints.
  if (method == "POST" && path == "/__desktop/uploads/bytes") return Route::paste_upload;
  if (path.size() >= own_prefix.size() && path.starts_with(own_prefix)) return Route::own;
  if (path.starts_with("/v1/")) return Route::api;
  if (method == "GET" || method == "HEAD") return Route::studio_file;
  return Route::not_allowed;
}

StudioReply handle(AppState& state, const StudioRequest& request) {
  const auto target = target_of(request.uri);
  // Handlers get "/" for an empty path too, while `path_with_query` stays as written.
  const std::string_view path = target.path.empty() ? std::string_view("/") : target.path;
  switch (route(request.label, request.method, path)) {
    case Route::forbidden:
      return plain(403, "text/plain", {});
    case Route::paste_upload:
      return paste_upload(state, target.query, request.body);
    case Route::own:
      state.proxy.keeper.flush();  // the local endpoints read the mirror as the page was given it
      return own(state, request.method, path, request.body);
    case Route::api:
      return from_api(api(state, request.method, target.path_with_query, request.headers, request.body));
    case Route::studio_file:
      return studio_file(state, path);
    case Route::not_allowed:
      break;
  }
  return plain(405, "text/plain", {});
}

}  // namespace qs::shell

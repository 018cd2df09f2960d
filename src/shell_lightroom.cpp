// The photographer's approval of a Lightroom Classic connect request, relayed
// to the service as the chosen studio.
#include <algorithm>

#include "account.h"
#include "app_state.h"
#include "platform/clock.h"
#include "shell.h"

namespace qs::shell {

namespace {

// Gives nothing for a body that is not an object, a missing or non-text member, and text of white
// space only, so the caller needs a single check. For "  ab " first is 2 and last is 3, which
// makes a length of 2.
std::optional<std::string> trimmed_member(const json::Json& body, const char* name) {
  if (!body.is_object()) return std::nullopt;
  const auto found = body.find(name);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

// Returns either the request to send or the HTTP status of the refusal. It touches no application
// state, so the caller supplies the pending request and the account.
std::variant<Approval, int> lightroom_approval(const std::optional<lightroom::ConnectRequest>& pending,
                                               const account::Account& account, const json::Json& body) {
  const auto challenge = trimmed_member(body, "challenge");
  const auto tenant = trimmed_member(body, "tenantId");
  const auto label = trimmed_member(body, "label");
  const auto key = trimmed_member(body, "operationKey");
  if (!challenge || !tenant || !label || !key) return 400;
  // The approval must name the request that is pending now; a page still showing an earlier one
  // gets 409.
  if (!pending || pending->challenge != *challenge) return 409;
  // The studio comes from the page, so it must be one of the account's own before anything is sent
  // in its name.
  const bool known = std::any_of(account.studios.begin(), account.studios.end(),
                                 [&](const account::Studio& studio) { return studio.tenantId == *tenant; });
  if (!known) return 403;
  // The studio is left out of the body. It travels as studio_id, which approve_lightroom hands to
  // send_as.
  const json::Json sent{{"challenge", *challenge}, {"label", *label}, {"operationKey", *key}};
  return Approval{.studio_id = *tenant, .body = json::dump(sent)};
}

StudioReply approve_lightroom(AppState& state, std::string_view body) {
  const json::Json request = body_json(body);
  const auto account = account::read_account(state.store);
  if (!account) return from_api(proxy::envelope_error(401, "UNAUTHENTICATED", "Unauthenticated"));
  const auto checked = lightroom_approval(state.connect.pending(state.clock.monotonic()), *account, request);
  // A 403 is wrapped in the service's error envelope, like the 401 above, while 400 and 409 go out
  // as plain local refusals.
  if (const int* status = std::get_if<int>(&checked)) {
    if (*status == 403) return from_api(proxy::envelope_error(403, "FORBIDDEN", "Forbidden"));
    return refusal(*status);
  }
  const auto& approval = std::get<Approval>(checked);
  // The answer to this call becomes the page's reply. The pending request is not ended here; the
  // page does that through the "request/done" route.
  return from_api(send_as(state, approval.studio_id,
                          proxy::ApiRequest{.method = "POST",
                                            .path = "/v1/studio/plugin-authorizations",
                                            .headers = {},
                                            .body = approval.body,
                                            .content_type = "application/json",
                                            .accept_language = std::nullopt}));
}

}  // namespace qs::shell

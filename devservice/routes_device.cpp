// The device API and the browser's sign-in page: PKCE codes, device
// credentials and studio sessions, all kept in the model.
#include <algorithm>

#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/url.h"
#include "routes.h"
#include "sync.h"

namespace qs::dev {
namespace {

// Both outcomes of the sign-in form redirect here, with either a code or an error in the query
// string.
constexpr std::string_view return_link = "quillaron-studio://auth";
constexpr std::string_view device_lifetime_end = "2099-12-31T00:00:00.000Z";
// One hour in milliseconds (60 * 60 * 1000), added to now_ms when a session is made.
constexpr std::int64_t session_lifetime_ms = 3'600'000;

// The argument counts bytes, and each byte becomes two hex digits, so random_hex(16) gives 32
// characters.
std::string random_hex(std::size_t bytes) {
    auto random = platform::random_bytes(bytes);
    return random ? platform::to_hex(*random) : std::string(bytes * 2, '0');
}

// Each input character is replaced once and the output is never scanned again, so the ampersand of
// an entity is not itself escaped. Both quote characters are covered because the page puts these
// values inside quoted attributes as well as in text.
std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// The device of a "Bearer" credential, unless it was withdrawn.
nlohmann::json* device_of(Model& model, const Recorded& request) {
    const auto header = request.header("authorization");
    constexpr std::string_view bearer = "Bearer ";
    // The prefix must stand at position 0 and is matched with its exact case and its one space;
    // everything after those seven characters is the credential.
    if (!header || header->rfind(bearer, 0) != 0) return nullptr;
    const std::string credential = header->substr(bearer.size());
    // The pointer returned leads into model.devices, so it holds only until that list grows or
    // shrinks. The callers here change only model.sessions while they use it.
    for (auto& device : model.devices) {
        if (device["credential"] == credential && !device["revoked"].get<bool>()) return &device;
    }
    return nullptr;
}

nlohmann::json person() { return {{"email", "photographer@example.test"}, {"displayName", "Demo Photographer"}}; }

Reply authorize_page(Model&, const Recorded& request, const Params&) {
    const auto challenge = request.param("challenge");
    const auto state = request.param("state");
    // A SHA-256 digest has 32 bytes, or 256 bits; at six bits a character, base64url without
    // padding needs 43 characters. Another length could never match in token, so it is refused
    // before the person is asked.
    if (!challenge || challenge->size() != 43 || !state || state->empty()) {
        return Reply::text(400, "<!doctype html><p>This sign-in link is incomplete.</p>", "text/html");
    }
    // The name and platform are only shown to the person. The challenge and state travel on as
    // hidden fields, since nothing is kept in the model until the form is answered.
    const std::string name = request.param("name").value_or("Computer");
    std::string page = "<!doctype html><title>Sign in</title><p>Allow <b>" + escape_html(name) + "</b> (" +
                                          escape_html(request.param("platform").value_or("")) +
                                          ") to use your studios?</p><form method=\"post\" action=\"/device/authorize\">"
                                          "<input type=\"hidden\" name=\"challenge\" value=\"" + escape_html(*challenge) + "\">"
                                          "<input type=\"hidden\" name=\"state\" value=\"" + escape_html(*state) + "\">"
                                          "<button name=\"decision\" value=\"approve\">Allow</button>"
                                          "<button name=\"decision\" value=\"deny\">Deny</button></form>";
    return Reply::text(200, std::move(page), "text/html");
}

// The form's answer sends the browser back to the program.
Reply authorize_decision(Model& model, const Recorded& request, const Params&) {
    std::string challenge, state, decision;
    // When a field is repeated its last value wins, and unknown fields are ignored.
    for (auto& [name, value] : platform::parse_query(request.body)) {
        if (name == "challenge") challenge = value;
        if (name == "state") state = value;
        if (name == "decision") decision = value;
    }
    // The form is checked again because a POST need not come from the page above.
    if (challenge.size() != 43 || state.empty()) return Reply::error(400, "BAD_REQUEST", "challenge and state");
    // Anything but "approve" counts as a refusal, including a missing decision. The state goes
    // back in this case too, so the program can tell which sign-in was denied.
    if (decision != "approve") {
        return Reply::redirect(303, std::string(return_link) + "?" +
                                                                        platform::form_encode({{"error", "access_denied"}, {"state", state}}));
    }
    // The challenge is stored beside the code, so that token can later ask for the verifier behind
    // it. The browser carries only the code and the state, not the challenge.
    const std::string code = random_hex(16);
    model.device_codes.push_back({{"code", code}, {"challenge", challenge}, {"used", false}});
    // Status 303 makes the browser follow with a GET instead of posting the form again.
    return Reply::redirect(303, std::string(return_link) + "?" + platform::form_encode({{"code", code}, {"state", state}}));
}

Reply token(Model& model, const Recorded& request, const Params&) {
    auto body = json::parse_strict(request.body);
    // The order matters: the body must have parsed and be an object before it is indexed by name.
    // A missing member then reads as null, which is not a string, and ends in the same 400.
    if (!body || !body->is_object() || !(*body)["code"].is_string() || !(*body)["verifier"].is_string()) {
        return Reply::error(400, "BAD_REQUEST", "code and verifier");
    }
    const std::string code = (*body)["code"];
    const std::string verifier = (*body)["verifier"];
    auto found = std::find_if(model.device_codes.begin(), model.device_codes.end(),
                                                        [&](const nlohmann::json& entry) { return entry["code"] == code; });
    // A code is good once, and only with the verifier whose S256 was shown to the page.
    if (found == model.device_codes.end() || (*found)["used"].get<bool>()) {
        return Reply::error(400, "INVALID_GRANT", "unknown or used code");
    }
    (*found)["used"] = true;
    // The code is already marked used at this point, so a wrong verifier spends it and the person
    // has to sign in again. The digest is encoded the same way as the challenge, and the two texts
    // are compared.
    if (platform::base64url(platform::sha256(verifier)) != (*found)["challenge"].get<std::string>()) {
        return Reply::error(400, "INVALID_GRANT", "the verifier does not match the challenge");
    }
    // The credential is what later requests present as Bearer; the device id is a separate value
    // that ties sessions to the device without repeating the credential.
    const std::string credential = "dev-credential-" + random_hex(24);
    const std::string device_id = "device-" + random_hex(8);
    model.devices.push_back({{"credential", credential}, {"deviceId", device_id}, {"revoked", false}});
    return Reply::data({{"deviceCredential", credential},
                                            {"deviceId", device_id},
                                            {"expiresAt", device_lifetime_end},
                                            {"person", person()},
                                            {"studios", nlohmann::json::array({model.studio})}});
}

Reply session(Model& model, const Recorded& request, const Params&) {
    // The device is looked up before the body is read, so an unknown or withdrawn credential gets
    // 401 whatever was sent.
    nlohmann::json* device = device_of(model, request);
    if (device == nullptr) return Reply::error(401, "UNAUTHENTICATED", "unknown device credential");
    auto body = json::parse_strict(request.body);
    if (!body || !body->is_object() || !(*body)["tenantId"].is_string()) {
        return Reply::error(400, "BAD_REQUEST", "tenantId");
    }
    // A session for any studio the person belongs to.
    const auto studios = memberships_of(model);
    if (where(studios, {{"tenantId", (*body)["tenantId"].get<std::string>()}}).empty()) {
        return Reply::error(403, "FORBIDDEN", "not your studio");
    }
    const std::string token = "dev-session-" + random_hex(24);
    // The expiry is worked out once, so the stored session and the reply carry the same time.
    const std::string expires = sync::iso_from_ms(sync::now_ms() + session_lifetime_ms);
    // The deviceId stored here is what withdraw uses to find the sessions of a device.
    model.sessions.push_back({{"token", token}, {"tenantId", (*body)["tenantId"]}, {"deviceId", (*device)["deviceId"]},
                                                        {"expiresAt", expires}});
    return Reply::data({{"session", {{"token", token}, {"expiresAt", expires}}},
                                            {"studios", studios},
                                            {"deviceExpiresAt", device_lifetime_end},
                                            {"owner", person()}});
}

// The session's studio and person. Like the studio's other reads, the
// development service does not check the token.
Reply current_session(Model& model, const Recorded&, const Params&) {
    return Reply::data({{"studio", model.studio}, {"person", person()}});
}

// The device record stays in the model with its revoked flag set, and device_of passes over it
// from then on. A second withdrawal with the same credential therefore gets 401.
Reply withdraw(Model& model, const Recorded& request, const Params&) {
    nlohmann::json* device = device_of(model, request);
    if (device == nullptr) return Reply::error(401, "UNAUTHENTICATED", "unknown device credential");
    (*device)["revoked"] = true;
    // Sessions made by this device go with it; those of other devices stay.
    std::erase_if(model.sessions, [&](const nlohmann::json& s) { return s["deviceId"] == (*device)["deviceId"]; });
    return Reply::text(204, "");
}

}  // namespace

// A sign-in uses the routes in this order: the GET page, its POST, token with the code and
// verifier, then session with the device credential. Session can be called again for another
// studio or after the hour is over, until the device is withdrawn.
void add_device_routes(Router& router) {
    router.add("GET", "/device/authorize", authorize_page);
    router.add("POST", "/device/authorize", authorize_decision);
    router.add("POST", "/v1/studio/device/token", token);
    router.add("POST", "/v1/studio/device/session", session);
    router.add("DELETE", "/v1/studio/device", withdraw);
    router.add("GET", "/v1/studio/session", current_session);
}

}  // namespace qs::dev

// The signed-in person's account (name, e-mail with its confirmation,
// password, sessions, closing), invitations to other studios, leaving and
// opening studios, the onboarding of a new studio and messages to support.
#include <algorithm>

#include "platform/crypto.h"
#include "routes.h"

namespace qs::dev {
namespace {

// Patterns given to add_document_routes must begin with this prefix, because it cuts that many
// characters off the request path to get the document's key.
const std::string studio = "/v1/studio/";

// The account as "me" answers it: the person and what only the account page shows.
nlohmann::json me_of(const Model& m) {
    // A copy of the stored "me" document, of its starting value in the settings, or null; edits
    // last only once store_me has put them back.
    nlohmann::json me = document_at(m, "me", "me");
    if (!me.is_object()) me = {{"hasPassword", false}, {"pendingEmail", nullptr}, {"closeRequestedAt", nullptr}, {"revision", 0}};
    const nlohmann::json user = m.user.is_object() ? m.user : nlohmann::json::object();
    // These three live in m.user and replace whatever the document holds under the same names.
    for (const char* name : {"id", "email", "displayName"}) me[name] = user.value(name, "");
    return me;
}

// The reverse of me_of: id, email and displayName go back to m.user and leave the document, so
// each is kept in one place. Pass what me_of returned, since a missing name would write null into
// m.user. The parameter is a copy, so the caller's value stays whole.
void store_me(Model& m, nlohmann::json me) {
    for (const char* name : {"id", "email", "displayName"}) {
        m.user[name] = me[name];
        me.erase(name);
    }
    me["revision"] = me.value("revision", std::int64_t{0}) + 1;
    m.documents["me"] = me;
}

// Gives nothing for a member that is missing, not a string or blank, so callers need one test. The
// text comes back untrimmed: " Ann " keeps its spaces.
std::optional<std::string> text_of(const nlohmann::json& body, const char* name) {
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().find_first_not_of(" \t\r\n") == std::string::npos)
        return std::nullopt;
    return it->get<std::string>();
}

// The e-mail confirmation token of a change made with this operation key (what
// the service would send to the new address).
std::string email_token(const std::string& key) { return platform::derived_id("email-change", key); }

}  // namespace

// Handlers given to add_write get a parsed body, and the entries they put in feed are appended
// only when the reply is 2xx. A failed reply does not undo changes to the model, so they check
// first and change afterwards.
void add_account_routes(Router& router) {
    router.add("GET", studio + "me", [](Model& m, const Recorded&, const Params&) { return Reply::data(me_of(m)); });
    add_write(router, "PUT", studio + "me/name", [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        const auto name = text_of(body, "displayName");
        if (!name) return invalid("displayName is required");
        nlohmann::json me = me_of(m);
        me["displayName"] = *name;
        store_me(m, me);
        feed.push_back({"setting", "studio", "update", "", "", ""});
        return Reply::data(me_of(m));
    });
    // A new address waits for its confirmation; the old one stays until then.
    add_write(router, "PUT", studio + "me/email", [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        const auto key = operation_key(body);
        const auto email = text_of(body, "email");
        // The key is required because the confirmation token is made from it.
        if (!key || !email || email->find('@') == std::string::npos) return invalid("operationKey and an e-mail address are required");
        nlohmann::json me = me_of(m);
        me["pendingEmail"] = *email;
        store_me(m, me);
        // One change waits at a time: a later request overwrites this document, and the earlier
        // token no longer confirms.
        m.documents["email-change"] = {{"token", email_token(*key)}, {"email", *email}};
        feed.push_back({"setting", "studio", "update", "", "", ""});
        return Reply::data(me_of(m));
    });
    add_write(router, "POST", studio + "email-changes/confirm", [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        const auto token = text_of(body, "token");
        const nlohmann::json change = m.documents.value("email-change", nlohmann::json::object());
        if (!token || change.value("token", "") != *token)
            return Reply::error(400, "INVALID_TOKEN", "The confirmation link is not valid");
        nlohmann::json me = me_of(m);
        me["email"] = change["email"];
        me["pendingEmail"] = nullptr;
        store_me(m, me);
        // Erasing the change makes the token good for one confirmation. A repeat with the same
        // operation key still gets the stored answer.
        m.documents.erase("email-change");
        feed.push_back({"setting", "studio", "update", "", "", ""});
        return Reply::data(me_of(m));
    });
    // A new password (at least 8 characters); the current one is needed when there is one.
    add_write(router, "PUT", studio + "password", [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>&) {
        const auto next = text_of(body, "newPassword");
        if (!next || next->size() < 8) return invalid("newPassword has at least 8 characters");
        nlohmann::json me = me_of(m);
        const std::string stored = m.documents.value("password", nlohmann::json::object()).value("sha256", "");
        // Flag and digest are kept in separate documents, so a route that sets one has to set the
        // other, as below.
        if (me.value("hasPassword", false)) {
            const auto current = text_of(body, "currentPassword");
            if (!current || platform::sha256_hex(*current) != stored)
                return Reply::error(400, "WRONG_PASSWORD", "The current password is not right");
        }
        me["hasPassword"] = true;
        store_me(m, me);
        // me_of does not read this document, so the digest stays out of the "me" answer.
        m.documents["password"] = {{"sha256", platform::sha256_hex(*next)}};
        return Reply::text(204, "");
    });
    // Closing the account is asked for here and done by the service later.
    add_write(router, "POST", studio + "me/close", [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>&) {
        // A missing confirm reads as null, which never equals the address, a string. The
        // comparison is exact, letter case included.
        if (body.value("confirm", nlohmann::json()) != me_of(m)["email"])
            return invalid("confirm is the account's e-mail address");
        nlohmann::json me = me_of(m);
        me["closeRequestedAt"] = now_text();
        store_me(m, me);
        return Reply::data(me_of(m));
    });

    router.add("GET", studio + "sessions", [](Model& m, const Recorded&, const Params&) {
        return Reply::data(list_of(m, "sessions"));
    });
    add_write(router, "DELETE", studio + "sessions/{session}", [](Model& m, const Params& p, const nlohmann::json&, std::vector<FeedEntry>&) {
        const nlohmann::json* session = record_of(m, "sessions", p[0]);
        if (!session) return not_found();
        if (session->value("current", false)) return invalid("This session ends by signing out");
        // session points into this list and must not be read once the erase has run.
        std::erase_if(list_of(m, "sessions"), [&](const nlohmann::json& s) { return s.value("id", "") == p[0]; });
        return Reply::text(204, "");
    });
    add_write(router, "POST", studio + "sessions/revoke-others", [](Model& m, const Params&, const nlohmann::json&, std::vector<FeedEntry>&) {
        const auto before = list_of(m, "sessions").size();
        // A session without the member current counts as one of the others. With three sessions,
        // one of them current, the answer is 3 - 1 = 2 revoked.
        std::erase_if(list_of(m, "sessions"), [](const nlohmann::json& s) { return !s.value("current", false); });
        return Reply::data({{"revoked", before - list_of(m, "sessions").size()}});
    });

    // Invitations to other studios, by the token of their link.
    router.add("POST", studio + "invitations/offer", [](Model& m, const Recorded& r, const Params&) {
        // This route changes no invitation, so it does without add_write and parses by itself.
        // With exceptions turned off, bad JSON gives a discarded value, which is no object and
        // ends as a missing token.
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        const auto token = body.is_object() ? text_of(body, "token") : std::nullopt;
        if (!token) return invalid("token is required");
        const nlohmann::json* offer = find(list_of(m, "invitations"), {{"token", *token}});
        if (!offer || offer->value("accepted", false)) return not_found();
        return Reply::data({{"tenantId", (*offer)["tenantId"]}, {"studioName", (*offer)["studioName"]},
                            {"role", (*offer)["role"]}, {"invitedBy", (*offer)["invitedBy"]}});
    });
    add_write(router, "POST", studio + "invitations/accept", [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        const auto token = text_of(body, "token");
        // Without a token the lookup is skipped and the answer is 404. The pointer leads into the
        // list, so setting accepted below changes the stored invitation.
        nlohmann::json* offer = token ? find(list_of(m, "invitations"), {{"token", *token}}) : nullptr;
        if (!offer || offer->value("accepted", false)) return not_found();
        (*offer)["accepted"] = true;
        nlohmann::json membership = {{"tenantId", (*offer)["tenantId"]}, {"studioName", (*offer)["studioName"]},
                                     {"slug", (*offer)["slug"]}, {"role", (*offer)["role"]}};
        // An empty list stands for the open studio alone. That studio has to go in before the new
        // membership, or the list would no longer be empty and would lack it: from empty, it grows
        // to two.
        if (m.memberships.empty()) m.memberships.push_back(m.studio);
        m.memberships.push_back(membership);
        feed.push_back({"member", me_of(m)["id"].get<std::string>(), "create", "", "", ""});
        return Reply::data(membership, 201);
    });
    // Leaving a studio other than the open one, where one is not the owner.
    add_write(router, "POST", studio + "memberships/leave", [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        const auto tenant = text_of(body, "tenantId");
        if (!tenant) return invalid("tenantId is required");
        const nlohmann::json* membership = find(m.memberships, {{"tenantId", *tenant}});
        // While memberships is still empty, even the open studio's id ends here with 404, before
        // the test below.
        if (!membership) return not_found();
        if (*tenant == m.studio.value("tenantId", "")) return invalid("Switch to another studio before leaving this one");
        if (membership->value("role", "") == "owner") return invalid("The owner cannot leave the studio");
        // membership is not to be read after this, as the erase moves or removes what it points
        // at.
        std::erase_if(m.memberships, [&](const nlohmann::json& s) { return s.value("tenantId", "") == *tenant; });
        feed.push_back({"member", me_of(m)["id"].get<std::string>(), "delete", "", "", ""});
        return Reply::text(204, "");
    });
    // A new studio of this person, who owns it.
    add_write(router, "POST", studio + "studios", [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        const auto key = operation_key(body);
        const auto name = text_of(body, "studioName");
        if (!key || !name) return invalid("operationKey and studioName are required");
        // The id's first eight characters also make the slug: an id starting 3f2a91c0 gives
        // studio-3f2a91c0. The role owner means memberships/leave will refuse this studio.
        const std::string tenant = platform::derived_id("studio", *key);
        nlohmann::json membership = {{"tenantId", tenant}, {"studioName", *name}, {"slug", "studio-" + tenant.substr(0, 8)}, {"role", "owner"}};
        if (m.memberships.empty()) m.memberships.push_back(m.studio);
        m.memberships.push_back(membership);
        feed.push_back({"member", me_of(m)["id"].get<std::string>(), "create", "", "", ""});
        return Reply::data(membership, 201);
    });
    // The two steps of a new studio: its name, then its address.
    add_document_routes(router, studio + "onboarding", "onboarding", "studio");

    add_write(router, "POST", studio + "support/messages", [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>&) {
        const auto key = operation_key(body);
        const auto subject = text_of(body, "subject");
        const auto message = text_of(body, "message");
        if (!key || !subject || !message) return invalid("operationKey, subject and message are required");
        // The answer carries just the id and the time; subject and message go to the "support"
        // list under the same id, and no feed entry is made.
        nlohmann::json record = {{"id", platform::derived_id("support-message", *key)}, {"createdAt", now_text()}};
        list_of(m, "support").push_back({{"id", record["id"]}, {"subject", *subject}, {"message", *message}});
        return Reply::data(record, 201);
    });
}

}  // namespace qs::dev

// Links across the whole studio: every link of every library, the choices of
// the last link made, short links and access codes of a link, and of the
// recipients their avatars and the notifications sent to them.
#include <algorithm>

#include "platform/crypto.h"
#include "routes.h"

namespace qs::dev {
namespace {

// Six digits taken from the operation key, so a repeat gives the same code.
std::string code_from(const std::string& key) {
    const std::string hex = platform::sha256_hex("access-code:" + key);
    // Eight hex digits are 32 bits, which fit an unsigned long. The remainder lies between 0 and
    // 899999, so the sum runs from 100000 to 999999 and never needs a leading zero. For example,
    // "0000000f" is 15 and gives 100015, while "ffffffff" is 4294967295, leaves 167295 and gives
    // 267295.
    return std::to_string(100000 + std::stoul(hex.substr(0, 8), nullptr, 16) % 900000);
}

}  // namespace

void add_link_routes(Router& router) {
    const std::string studio = "/v1/studio/";
    // In the routes built on this path p[0] is the library and p[1] the link; a credential follows
    // as p[2].
    const std::string access = studio + "libraries/{library}/accesses/{access}";

    // Every link of the libraries that are not deleted, newest first.
    router.add("GET", studio + "accesses", [](Model& m, const Recorded&, const Params&) {
        Records shown;
        for (const auto& item : m.accesses) {
            if (tree_exists(m, {item.value("libraryId", "")})) shown.push_back(item);
        }
        // The times are compared as text, so they order correctly as long as they share one
        // format. Links made at the same time keep their order in the model, and one without
        // createdAt goes last.
        std::stable_sort(shown.begin(), shown.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
            return a.value("createdAt", "") > b.value("createdAt", "");
        });
        return Reply::data(shown);
    });
    // What the newest link was made with, offered for the next one (null: none yet).
    router.add("GET", studio + "accesses/last-used", [](Model& m, const Recorded&, const Params&) {
        // All links take part, whatever their status. Of several with the same newest time, the
        // first in the model is taken.
        const auto newest = std::max_element(m.accesses.begin(), m.accesses.end(),
                                             [](const nlohmann::json& a, const nlohmann::json& b) {
                                                 return a.value("createdAt", "") < b.value("createdAt", "");
                                             });
        // With no links at all max_element returns end, which must not be read.
        if (newest == m.accesses.end()) return Reply::data(nullptr);
        // Each choice has a fallback, so a link that lacks one still gives a full answer; without
        // an entry point the type is "library".
        return Reply::data({{"capabilities", newest->value("capabilities", nlohmann::json::array())},
                            {"requiresIdentity", newest->value("requiresIdentity", false)},
                            {"entryPointType", newest->value("entryPoint", nlohmann::json::object()).value("type", "library")}});
    });

    // An access code for the link's credential ({"enabled": true}: a new code; false: none).
    add_write(router, "POST", access + "/credentials/{credential}/code",
              [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        // All three ids have to match, so a credential of another link is not found here.
        nlohmann::json* record = find(m.accesses, {{"libraryId", p[0]}, {"accessId", p[1]}, {"credentialId", p[2]}});
        if (!record) return not_found();
        // A revoked link is refused before the body is looked at.
        if (record->value("status", "") == "revoked") return invalid("A revoked link cannot change");
        const auto key = operation_key(body);
        const auto enabled = body.find("enabled");
        // The end test stands before is_boolean because end cannot be read. Switching the code off
        // stores null in accessCode, and the revision goes up in both cases.
        if (!key || enabled == body.end() || !enabled->is_boolean())
            return invalid("operationKey and enabled are required");
        (*record)["accessCode"] = *enabled ? nlohmann::json(code_from(*key)) : nlohmann::json();
        (*record)["revision"] = record->value("revision", std::int64_t{0}) + 1;
        feed.push_back({"access", p[1], "update", p[0], "", ""});
        return Reply::data(*record);
    });

    // One short link per link: made on request (the open one again when there is
    // one), and revoked.
    add_write(router, "POST", access + "/short-link",
              [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        const nlohmann::json* link = find(m.accesses, {{"libraryId", p[0]}, {"accessId", p[1]}});
        if (!link) return not_found();
        if (link->value("status", "") == "revoked") return invalid("A revoked link gets no short link");
        // An open short link is returned before the operation key is asked for, so this answer
        // needs no key, adds nothing to the feed and does not carry the 201 of a new one.
        if (const nlohmann::json* open = find(list_of(m, "short-links"), {{"accessId", p[1]}, {"status", "active"}}))
            return Reply::data(*open);
        const auto key = operation_key(body);
        if (!key) return invalid("operationKey is required");
        const std::string id = platform::derived_id("short-link", *key);
        nlohmann::json record = {{"id", id},
                                 {"accessId", p[1]},
                                 {"libraryId", p[0]},
                                 {"url", "https://q.example.test/" + id.substr(0, 8)},
                                 {"status", "active"},
                                 {"createdAt", now_text()}};
        // The list takes a copy, and the original goes into the reply.
        list_of(m, "short-links").push_back(record);
        feed.push_back({"short-link", id, "create", p[0], "", ""});
        return Reply::data(record, 201);
    });
    add_write(router, "POST", access + "/short-link/revoke",
              [](Model& m, const Params& p, const nlohmann::json&, std::vector<FeedEntry>& feed) {
        // Only an active short link is matched, so revoking twice gives 404 the second time. Once
        // it is revoked, the POST above finds no open one and makes a new record.
        nlohmann::json* open = find(list_of(m, "short-links"), {{"accessId", p[1]}, {"libraryId", p[0]}, {"status", "active"}});
        if (!open) return not_found();
        (*open)["status"] = "revoked";
        feed.push_back({"short-link", (*open)["id"].get<std::string>(), "update", p[0], "", ""});
        return Reply::data(*open);
    });
    router.add("GET", studio + "libraries/{library}/short-links", [](Model& m, const Recorded&, const Params& p) {
        if (!tree_exists(m, p)) return not_found();
        // Revoked short links are listed too, with their status.
        return Reply::data(where(list_of(m, "short-links"), {{"libraryId", p[0]}}));
    });

    // A recipient's avatar: an image sets it, DELETE clears it.
    const std::string recipient = studio + "recipients/{recipient}";
    // Shared by the PUT and DELETE below, which differ only in the flag. The image itself is not
    // passed in; the recipient just records whether there is one.
    const auto set_avatar = [](Model& m, const std::string& id, bool has, std::vector<FeedEntry>& feed) {
        nlohmann::json* record = find(m.recipients, {{"id", id}});
        if (!record) return not_found();
        (*record)["hasAvatar"] = has;
        (*record)["revision"] = record->value("revision", std::int64_t{0}) + 1;
        (*record)["updatedAt"] = now_text();
        feed.push_back({"recipient", id, "update", "", "", ""});
        return Reply::data(*record);
    };
    add_upload_write(router, "PUT", recipient + "/avatar",
                     [set_avatar](Model& m, const Recorded&, const Params& p, std::vector<FeedEntry>& feed) {
                         return set_avatar(m, p[0], true, feed);
                     });
    add_write(router, "DELETE", recipient + "/avatar",
              [set_avatar](Model& m, const Params& p, const nlohmann::json&, std::vector<FeedEntry>& feed) {
                  return set_avatar(m, p[0], false, feed);
              });
    router.add("GET", recipient + "/notifications", [](Model& m, const Recorded& r, const Params& p) {
        // An unknown recipient is told apart from one who was sent nothing, which gives an empty
        // page.
        if (where(m.recipients, {{"id", p[0]}}).empty()) return not_found();
        return Reply::data(page_of(where(list_of(m, "notifications"), {{"recipientId", p[0]}}), r));
    });
    // Sends a failed notification again.
    add_write(router, "POST", studio + "notifications/{notification}/retry",
              [](Model& m, const Params& p, const nlohmann::json&, std::vector<FeedEntry>& feed) {
        nlohmann::json* record = record_of(m, "notifications", p[0]);
        if (!record) return not_found();
        // The status becomes "queued" below, so a second retry is refused until the notification
        // has failed again.
        if (record->value("status", "") != "failed") return invalid("Only a failed notification is sent again");
        (*record)["status"] = "queued";
        // The change is announced for the recipient, not the notification, so a reader of the feed
        // learns whose notifications to fetch again.
        feed.push_back({"recipient", record->value("recipientId", ""), "update", "", "", ""});
        return Reply::data(*record);
    });
}

}  // namespace qs::dev

// The people who receive libraries, the links (accesses) they open, and the
// translated texts of libraries, albums and galleries.
#include <algorithm>

#include "platform/crypto.h"
#include "routes.h"

namespace qs::dev {
namespace {

// A missing member passes as well: creating a recipient then stores null for it, and a patch
// leaves the old value alone.
bool is_text_or_null(const nlohmann::json& body, const char* name) {
    const auto it = body.find(name);
    return it == body.end() || it->is_string() || it->is_null();
}

// What a link does now: revoked, blocked, expired, not yet open, or open.
std::string state_of(const nlohmann::json& access, const std::string& now) {
    // Reads a member as text and treats null, missing or any other type as empty. A null startsAt
    // or expiresAt therefore means no limit on that side.
    const auto text = [&](const char* name) {
        const auto it = access.find(name);
        return it != access.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The order decides when several conditions hold: a revoked link stays "revoked" even if it
    // has also expired, and a blocked one stays "blocked".
    if (text("status") == "revoked") return "revoked";
    // Two separate switches block a link: status belongs to the credential, accessStatus to the
    // access itself. For accessStatus anything but "active" blocks, even a missing value.
    if (text("status") == "blocked" || text("accessStatus") != "active") return "blocked";
    // Times are compared as text and must have the format of now_text(). The end is exclusive and
    // the start inclusive: at 12:00 a link expiring at 12:00 is expired, while one starting at
    // 12:00 is open.
    if (!text("expiresAt").empty() && text("expiresAt") <= now) return "expired";
    if (!text("startsAt").empty() && text("startsAt") > now) return "scheduled";
    return "active";
}

// A recipientIds member that is not a list names nobody, so such a link does not count as the
// recipient's.
bool lists_recipient(const nlohmann::json& access, const std::string& recipient) {
    const auto ids = access.value("recipientIds", nlohmann::json::array());
    return ids.is_array() && std::find(ids.begin(), ids.end(), recipient) != ids.end();
}

// The text members that creating and patching a recipient both check and copy; a name added here
// takes effect in both.
const char* const recipient_members[] = {"displayName", "email", "organization", "note", "phone", "whatsapp"};
// What a patch may overwrite in a link. status is missing here because the patch writes it to
// accessStatus instead.
const char* const access_members[] = {"title", "grants", "capabilities", "startsAt", "expiresAt",
                                      "recipientIds", "requiresIdentity", "entryPoint"};

// The key of a text list in the model, made of kind and id: "album" and "a1" give "album:a1".
std::string translation_owner(const Params& p) { return p[0] + ":" + p[1]; }

}  // namespace

void add_recipient_routes(Router& router) {
    const std::string recipients = "/v1/studio/recipients";
    const std::string recipient = recipients + "/{recipient}";
    const std::string accesses = "/v1/studio/libraries/{library}/accesses";
    const std::string access = accesses + "/{access}";

    // ?status=: "all", "archived", or the active ones ("active", "ready", none).
    router.add("GET", recipients, [](Model& m, const Recorded& r, const Params&) {
        const std::string status = r.param("status").value_or("ready");
        Records shown;
        for (const auto& item : m.recipients) {
            const std::string own = item.value("status", "active");
            // A record without a status counts as active. Any query value other than "all" and
            // "archived" shows the active ones.
            if (status == "all" || own == (status == "archived" ? "archived" : "active")) shown.push_back(item);
        }
        return Reply::data(page_of(shown, r));
    });
    router.add("POST", recipients, [](Model& m, const Recorded& r, const Params&) {
        return write(m, r, [&](const nlohmann::json& body, std::vector<FeedEntry>& feed) {
            const auto key = operation_key(body);
            if (!key || !body.contains("displayName") || !body["displayName"].is_string())
                return invalid("operationKey and displayName are required");
            const std::string now = now_text();
            nlohmann::json record = {{"id", platform::derived_id("recipient", *key)}};
            // The record is still local here, so a refusal halfway through the loop leaves nothing
            // behind in the model.
            for (const char* name : recipient_members) {
                if (!is_text_or_null(body, name)) return invalid(std::string(name) + " is text or null");
                record[name] = body.value(name, nlohmann::json());
            }
            record["locale"] = body.value("locale", nlohmann::json("pl"));
            record["socialLinks"] = body.value("socialLinks", nlohmann::json::array());
            record["hasAvatar"] = false;
            record["status"] = "active";
            record["revision"] = 0;
            record["createdAt"] = now;
            record["updatedAt"] = now;
            // Inserted at the front, so the newest recipient comes first in the list.
            m.recipients.insert(m.recipients.begin(), record);
            feed.push_back({"recipient", record["id"].get<std::string>(), "create", "", "", ""});
            return Reply::data(record, 201);
        });
    });
    router.add("GET", recipient, [](Model& m, const Recorded&, const Params& p) {
        const Records found = where(m.recipients, {{"id", p[0]}});
        if (found.empty()) return not_found();
        nlohmann::json links = nlohmann::json::array();
        // Goes through the links of all libraries, because a recipient may be named in several.
        for (const auto& item : m.accesses) {
            if (lists_recipient(item, p[0])) links.push_back(item);
        }
        return Reply::data({{"recipient", found.front()},
                            {"accesses", links},
                            {"libraries", nlohmann::json::array()},
                            {"albums", nlohmann::json::array()},
                            {"activity", {{"photoDownloads", 0}, {"galleryDownloads", 0}, {"lastSeenAt", nullptr}}}});
    });
    router.add("GET", recipient + "/activity", [](Model& m, const Recorded& r, const Params& p) {
        // An unknown recipient answers not found, while a known one gets an empty page.
        if (where(m.recipients, {{"id", p[0]}}).empty()) return not_found();
        return Reply::data(page_of({}, r));
    });
    add_write(router, "PATCH", recipient, [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* record = find(m.recipients, {{"id", p[0]}});
        if (!record) return not_found();
        if (!revision_matches(body, *record)) return conflict();
        for (const char* name : recipient_members) {
            if (!is_text_or_null(body, name)) return invalid(std::string(name) + " is text or null");
            // A member sent as null clears the stored text; one left out keeps it.
            if (body.contains(name)) (*record)[name] = body[name];
        }
        for (const char* name : {"locale", "socialLinks", "status"}) {
            if (body.contains(name)) (*record)[name] = body[name];
        }
        (*record)["revision"] = record->value("revision", std::int64_t{0}) + 1;
        (*record)["updatedAt"] = now_text();
        feed.push_back({"recipient", p[0], "update", "", "", ""});
        return Reply::data(*record);
    });
    add_write(router, "DELETE", recipient, [](Model& m, const Params& p, const nlohmann::json&, std::vector<FeedEntry>& feed) {
        if (where(m.recipients, {{"id", p[0]}}).empty()) return not_found();
        // The link's state is not looked at, so even a revoked or expired link that names the
        // recipient prevents the deletion. This keeps recipientIds from pointing to a removed
        // record.
        if (std::any_of(m.accesses.begin(), m.accesses.end(),
                        [&](const nlohmann::json& a) { return lists_recipient(a, p[0]); }))
            return Reply::error(409, "CONFLICT", "The recipient still has links");
        std::erase_if(m.recipients, [&](const nlohmann::json& item) { return item.value("id", "") == p[0]; });
        feed.push_back({"recipient", p[0], "delete", "", "", ""});
        return Reply::text(204, "");
    });

    router.add("GET", accesses, [](Model& m, const Recorded&, const Params& p) {
        // Tells an unknown library, which is not found, from one without links, which gives an
        // empty list.
        if (where(m.libraries, {{"id", p[0]}}).empty()) return not_found();
        return Reply::data(where(m.accesses, {{"libraryId", p[0]}}));
    });
    router.add("GET", access, [](Model& m, const Recorded&, const Params& p) {
        // Both ids must match, so a link asked for under another library is not found.
        return one_of(where(m.accesses, {{"libraryId", p[0]}, {"accessId", p[1]}}));
    });
    add_write(router, "POST", accesses, [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        if (where(m.libraries, {{"id", p[0]}}).empty()) return not_found();
        const auto key = operation_key(body);
        if (!key) return invalid("operationKey is required");
        const std::string now = now_text();
        // Both ids come from the one operation key; the differing first argument separates access
        // from credential.
        nlohmann::json record = {{"accessId", platform::derived_id("access", *key)},
                                 {"credentialId", platform::derived_id("credential", *key)},
                                 {"libraryId", p[0]}};
        for (const char* name : {"title", "grants", "startsAt", "expiresAt"})
            record[name] = body.value(name, nlohmann::json());
        record["recipientIds"] = body.value("recipientIds", nlohmann::json::array());
        record["capabilities"] = body.value("capabilities", nlohmann::json{"view", "download"});
        nlohmann::json entry = body.value("entryPoint", nlohmann::json{{"type", "library"}});
        // Checked before the next line, since setting a member on JSON text or a number would
        // throw.
        if (!entry.is_object()) return invalid("entryPoint is an object");
        // The library in the path replaces whatever the body named, so a link cannot open into
        // another library.
        entry["libraryId"] = p[0];
        record["entryPoint"] = entry;
        // Only a JSON true switches this on; the text "true" or the number 1 gives false.
        record["requiresIdentity"] = body.value("requiresIdentity", nlohmann::json(false)) == true;
        record["status"] = "active";
        record["accessStatus"] = "active";
        record["revision"] = 0;
        record["selectorHint"] = "--------";
        record["accessCode"] = nullptr;
        record["linkUrl"] = nullptr;
        record["revokedAt"] = nullptr;
        record["createdAt"] = now;
        // Has to come after the dates and both status members, because state_of reads them. A link
        // whose startsAt lies ahead begins as "scheduled".
        record["state"] = state_of(record, now);
        m.accesses.insert(m.accesses.begin(), record);
        feed.push_back({"access", record["accessId"].get<std::string>(), "create", p[0], "", ""});
        return Reply::data(record, 201);
    });
    add_write(router, "PATCH", access, [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* record = find(m.accesses, {{"libraryId", p[0]}, {"accessId", p[1]}});
        if (!record) return not_found();
        if (!revision_matches(body, *record)) return conflict();
        // Checked before anything is copied, so a patch cannot alter a link whose credential is
        // revoked.
        if (record->value("status", "") == "revoked") return invalid("A revoked link cannot change");
        for (const char* name : access_members) {
            if (body.contains(name)) (*record)[name] = body[name];
        }
        // A new entryPoint replaced the old one whole, so the library from the path is set again.
        if (body.contains("entryPoint") && (*record)["entryPoint"].is_object())
            (*record)["entryPoint"]["libraryId"] = p[0];
        // The body's status changes the access, not the credential. Sending "blocked" makes the
        // state "blocked" while the credential's own status stays "active"; setting the credential
        // to active later does not lift that block.
        if (body.contains("status")) (*record)["accessStatus"] = body["status"];
        (*record)["revision"] = record->value("revision", std::int64_t{0}) + 1;
        (*record)["state"] = state_of(*record, now_text());
        feed.push_back({"access", p[1], "update", p[0], "", ""});
        return Reply::data(*record);
    });
    // A credential's status: blocked or active, only from the status the caller saw.
    add_write(router, "POST", access + "/credentials/{credential}/status", [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* record = find(m.accesses, {{"libraryId", p[0]}, {"accessId", p[1]}, {"credentialId", p[2]}});
        if (!record) return not_found();
        const auto status = body.find("status");
        if (status == body.end() || (*status != "active" && *status != "blocked"))
            return invalid("status is \"active\" or \"blocked\"");
        // The status the caller saw takes the place of a revision check here, and the revision is
        // not raised. A missing expectedStatus reads as null and conflicts with any stored text.
        if (body.value("expectedStatus", nlohmann::json()) != record->value("status", nlohmann::json()))
            return conflict();
        (*record)["status"] = *status;
        (*record)["state"] = state_of(*record, now_text());
        feed.push_back({"access", p[1], "update", p[0], "", ""});
        return Reply::data(*record);
    });
    // The current status is not checked, so revoking twice succeeds and moves revokedAt to the
    // later time. accessStatus stays as it was.
    add_write(router, "POST", access + "/credentials/{credential}/revoke", [](Model& m, const Params& p, const nlohmann::json&, std::vector<FeedEntry>& feed) {
        nlohmann::json* record = find(m.accesses, {{"libraryId", p[0]}, {"accessId", p[1]}, {"credentialId", p[2]}});
        if (!record) return not_found();
        (*record)["status"] = "revoked";
        (*record)["state"] = "revoked";
        (*record)["linkUrl"] = nullptr;
        (*record)["revokedAt"] = now_text();
        feed.push_back({"access", p[1], "update", p[0], "", ""});
        return Reply::data(*record);
    });

    router.add("GET", "/v1/studio/translations/{kind}/{id}", [](Model& m, const Recorded&, const Params& p) {
        // Neither kind nor id is looked up: an owner without texts gets an empty list, not a
        // not-found answer.
        return Reply::data({{"translations", m.translations.value(translation_owner(p), nlohmann::json::array())}});
    });
    // Replaces the entries of the named fields; the list stays sorted by field, then locale.
    add_write(router, "PUT", "/v1/studio/translations/{kind}/{id}", [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        const auto fields = body.value("fields", nlohmann::json());
        const auto entries = body.value("translations", nlohmann::json());
        if (!fields.is_array() || !entries.is_array()) return invalid("fields and translations are lists");
        nlohmann::json merged = nlohmann::json::array();
        for (const auto& old : m.translations.value(translation_owner(p), nlohmann::json::array())) {
            // Keeps only the texts of fields the request does not name. With fields ["title"] and
            // no translations, all title texts disappear in each locale and the descriptions stay.
            if (std::find(fields.begin(), fields.end(), old.value("field", nlohmann::json())) == fields.end())
                merged.push_back(old);
        }
        for (const auto& entry : entries) {
            // One malformed entry refuses the whole request; the stored list is replaced only
            // after this loop, so it remains as it was.
            if (!entry.is_object() || !entry.value("locale", nlohmann::json()).is_string() ||
                !entry.value("field", nlohmann::json()).is_string() || !entry.value("value", nlohmann::json()).is_string())
                return invalid("each translation has locale, field and value");
            // An entry for a field that is not named is dropped without an error. Its old texts
            // were kept above, and adding it would put a second text beside them.
            if (std::find(fields.begin(), fields.end(), entry["field"]) == fields.end()) continue;
            std::string value = entry["value"];
            // Trims both ends: "  Hi " loses two characters in front, then everything after index
            // 1, leaving "Hi". For blank text the first erase removes everything and the second
            // starts at npos + 1, which is 0, so an empty value is stored.
            value.erase(0, value.find_first_not_of(" \t\r\n"));
            value.erase(value.find_last_not_of(" \t\r\n") + 1);
            merged.push_back({{"locale", entry["locale"]}, {"field", entry["field"]}, {"value", value}});
        }
        // Entries with the same field and locale are not merged; the stable sort keeps them in the
        // order they were sent.
        std::stable_sort(merged.begin(), merged.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
            return std::pair(a.value("field", ""), a.value("locale", "")) <
                   std::pair(b.value("field", ""), b.value("locale", ""));
        });
        m.translations[translation_owner(p)] = merged;
        // The feed names the owner by the combined key, kind and id together, and not by the bare
        // id.
        feed.push_back({"content-text", translation_owner(p), "update", "", "", ""});
        return Reply::data({{"translations", merged}});
    });
}

}  // namespace qs::dev

// Licence texts: listed by status, written, archived, one of them the main
// licence; and which licence a library, album or gallery carries.
#include "platform/crypto.h"
#include "routes.h"

namespace qs::dev {
namespace {

// The type is tested first because the id comes straight from a request body, and get would throw
// on a number or an object. An unknown id and an archived licence both give false.
bool is_active_license(Model& m, const nlohmann::json& id) {
    if (!id.is_string()) return false;
    const nlohmann::json* record = record_of(m, "licenses", id.get<std::string>());
    return record && record->value("status", "") == "active";
}

}  // namespace

void add_license_routes(Router& router) {
    const std::string licenses = "/v1/studio/licenses";
    const std::string license = licenses + "/{license}";

    // ?status=: "active" (also none), "archived" or "all".
    router.add("GET", licenses, [](Model& m, const Recorded& r, const Params&) {
        const std::string status = r.param("status").value_or("active");
        if (status == "all") return Reply::data(list_of(m, "licenses"));
        // "all" has already been answered above, so just the two stored statuses are left to
        // accept.
        if (status != "active" && status != "archived") return invalid("status is active, archived or all");
        return Reply::data(where(list_of(m, "licenses"), {{"status", status}}));
    });
    add_write(router, "POST", licenses, [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        const auto key = operation_key(body);
        // With a null default, a missing title and one of the wrong type both reach the check
        // below and are refused there.
        const auto title = body.value("title", nlohmann::json());
        const auto text = body.value("body", nlohmann::json());
        // The title may not be empty, but an empty body text is accepted.
        if (!key || !title.is_string() || title.get<std::string>().empty() || !text.is_string())
            return invalid("operationKey, title and body are required");
        // Taken once, so createdAt and updatedAt are equal on a new licence.
        const std::string now = now_text();
        nlohmann::json record = {{"id", platform::derived_id("license", *key)},
                                 {"title", title},
                                 {"body", text},
                                 {"status", "active"},
                                 {"isMain", false},
                                 {"revision", 0},
                                 {"createdAt", now},
                                 {"updatedAt", now}};
        // The list gets a copy, because the record is still needed for the feed entry and the
        // reply.
        list_of(m, "licenses").push_back(record);
        feed.push_back({"license", record["id"].get<std::string>(), "create", "", "", ""});
        return Reply::data(record, 201);
    });
    // Title, text and status ("active" or "archived"); the main licence is not archived.
    add_write(router, "PATCH", license, [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* record = record_of(m, "licenses", p[0]);
        if (!record) return not_found();
        if (!revision_matches(body, *record)) return conflict();
        // The changes go into a copy that replaces the record only after all checks have passed,
        // so a refused edit leaves the stored licence as it was.
        nlohmann::json edited = *record;
        if (auto refused = apply_members(edited, body)) return *refused;
        const std::string status = edited.value("status", "");
        // This looks at the result of the edit, so a body that leaves status out is judged by the
        // stored one.
        if (status != "active" && status != "archived") return invalid("status is active or archived");
        if (status == "archived" && edited.value("isMain", false)) return invalid("The main licence cannot be archived");
        // This also closes a way around the check above: a body that archives the main licence and
        // sets isMain to false passes that one, but its isMain then differs from the stored true
        // and it is refused here.
        if (edited.value("isMain", false) != record->value("isMain", false)) return invalid("isMain is set through /main");
        // Counted from the stored record, not the edited copy, so a revision in the body has no
        // say: 3 becomes 4.
        edited["revision"] = record->value("revision", std::int64_t{0}) + 1;
        edited["updatedAt"] = now_text();
        *record = edited;
        feed.push_back({"license", p[0], "update", "", "", ""});
        return Reply::data(*record);
    });
    add_write(router, "PUT", license + "/main", [](Model& m, const Params& p, const nlohmann::json&, std::vector<FeedEntry>& feed) {
        nlohmann::json* chosen = record_of(m, "licenses", p[0]);
        if (!chosen) return not_found();
        // Together with the archive check in PATCH, this keeps the main licence an active one.
        if (chosen->value("status", "") != "active") return invalid("Only an active licence is the main one");
        // One pass sets the flag on the chosen licence and clears it on the others, so no two
        // licences are main at once.
        for (auto& item : list_of(m, "licenses")) item["isMain"] = item.value("id", "") == p[0];
        feed.push_back({"license", p[0], "update", "", "", ""});
        return Reply::data(*record_of(m, "licenses", p[0]));
    });

    // The licence a library, album or gallery carries (null: the main one).
    const std::string lib = "/v1/studio/libraries/{library}";
    // One handler serves all three depths and tells them apart by the number of path parameters:
    // one for a library, two for an album, three for a gallery.
    for (const std::string& base : {lib, lib + "/albums/{album}", lib + "/albums/{album}/galleries/{gallery}"}) {
        router.add("PUT", base + "/license", [](Model& m, const Recorded& r, const Params& p) {
            return write(m, r, [&](const nlohmann::json& body, std::vector<FeedEntry>& feed) {
                if (!tree_exists(m, p)) return not_found();
                const auto id = body.value("licenseId", nlohmann::json());
                // A missing licenseId reads as null, so it is accepted like an explicit null.
                if (!id.is_null() && !is_active_license(m, id)) return invalid("licenseId names no active licence");
                // The document is kept under the request path without its first 11 characters:
                // "/v1/studio/libraries/L/license" becomes "libraries/L/license".
                Reply reply = put_document(m, r.path.substr(std::string_view("/v1/studio/").size()), "license", body);
                // The entry's id is the last path parameter, the item that carries the licence,
                // not the licence itself. For gallery G in album A of library L it is G, followed
                // by L, A and G; for a library the last two are empty.
                feed.push_back({"license", p.back(), "update", p[0], p.size() > 1 ? p[1] : "", p.size() > 2 ? p[2] : ""});
                return reply;
            });
        });
    }
}

}  // namespace qs::dev

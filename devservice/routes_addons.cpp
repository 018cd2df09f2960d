// Add-ons: which there are and which the studio installed, the settings of
// the tip jar and the download thanks, the Lightroom plug-in's credentials,
// and the calendar (its settings and feed address, session types, events,
// bookings and inquiries), which answers only with the "calendar" add-on.
#include <algorithm>

#include "platform/crypto.h"
#include "routes.h"

namespace qs::dev {
namespace {

const std::string studio = "/v1/studio/";

// The model is not const here because record_of goes through list_of, which adds an empty list on
// first use. A missing add-on or flag counts as not installed.
bool calendar_installed(Model& m) {
    const nlohmann::json* addon = record_of(m, "integrations", "calendar");
    return addon && addon->value("installed", false);
}

Reply no_calendar() { return Reply::error(403, "ADDON_REQUIRED", "The calendar add-on is not installed"); }

// The kinds of calendar records, each with its record's members and their
// starting values (settings "calendar/<kind>").
const char* const calendar_kinds[] = {"session-types", "events", "bookings", "inquiries"};

}  // namespace

// The calendar's routes are registered whether or not the add-on is installed, and each of their
// handlers asks calendar_installed when it runs. A change of the flag therefore works from the
// next request on, and the calendar's records and settings stay stored while it is off.
void add_addon_routes(Router& router) {
    router.add("GET", studio + "integrations", [](Model& m, const Recorded&, const Params&) {
        return Reply::data(list_of(m, "integrations"));
    });
    add_write(router, "PUT", studio + "integrations/{addon}/install",
              [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* addon = record_of(m, "integrations", p[0]);
        if (!addon) return not_found();
        const auto installed = body.find("installed");
        // The value has to be a JSON true or false; 1 or "true" is refused.
        if (installed == body.end() || !installed->is_boolean()) return invalid("installed is true or false");
        // This holds in both directions: an add-on with another status can be neither installed
        // nor removed.
        if (addon->value("status", "") != "available") return invalid("That add-on is not available yet");
        (*addon)["installed"] = *installed;
        feed.push_back({"setting", "integrations", "update", "", "", ""});
        return Reply::data(*addon);
    });
    // The starting document is the setting "tip-jar", while edits are stored under
    // "integrations/tip-jar", taken from the request path. The installed flag is not asked here.
    add_document_routes(router, studio + "integrations/tip-jar", "tip-jar", "tip-jar");
    add_document_routes(router, studio + "integrations/download-thanks", "download-thanks", "download-thanks");

    // The plug-in's credentials: listed, made (the token is shown this once) and revoked.
    const std::string credentials = studio + "plugin-credentials";
    router.add("GET", credentials, [](Model& m, const Recorded&, const Params&) {
        return Reply::data(list_of(m, "plugin-credentials"));
    });
    add_write(router, "POST", credentials, [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        const auto key = operation_key(body);
        const auto label = body.value("label", nlohmann::json());
        if (!key || !label.is_string() || label.get<std::string>().empty())
            return invalid("operationKey and label are required");
        const std::string id = platform::derived_id("credential", *key);
        // The token is a 5-character start plus 40 hex digits, 45 in all. The stored prefix of 9
        // is that start and the first 4 digits, so the list can show which credential it is
        // without holding the token.
        const std::string token = "qlrp_" + platform::sha256_hex("plugin-token:" + *key).substr(0, 40);
        nlohmann::json record = {{"id", id},
                                 {"label", label},
                                 {"prefix", token.substr(0, 9)},
                                 {"status", "active"},
                                 {"createdAt", now_text()},
                                 {"lastUsedAt", nullptr}};
        list_of(m, "plugin-credentials").push_back(record);
        feed.push_back({"plugin-credential", id, "create", "", "", ""});
        // The token is not part of the record. The whole reply is kept under the operation key,
        // though, so a repeat with the same key gets the same token back.
        return Reply::data({{"credential", record}, {"token", token}}, 201);
    });
    add_write(router, "POST", credentials + "/{credential}", [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* record = record_of(m, "plugin-credentials", p[0]);
        if (!record) return not_found();
        // Revoking is the one change accepted; no route here turns a revoked credential active
        // again.
        if (body.value("status", nlohmann::json()) != "revoked") return invalid("status is \"revoked\"");
        if (record->value("status", "") == "revoked") return invalid("The credential is revoked already");
        (*record)["status"] = "revoked";
        feed.push_back({"plugin-credential", p[0], "update", "", "", ""});
        return Reply::data(*record);
    });

    // The calendar.
    const std::string calendar = studio + "calendar/";
    router.add("GET", calendar + "settings", [](Model& m, const Recorded&, const Params&) {
        if (!calendar_installed(m)) return no_calendar();
        return Reply::data(document_at(m, "calendar/settings", "calendar/settings"));
    });
    router.add("PUT", calendar + "settings", [](Model& m, const Recorded& r, const Params&) {
        return write(m, r, [&](const nlohmann::json& body, std::vector<FeedEntry>& feed) {
            if (!calendar_installed(m)) return no_calendar();
            // The entry can be added before the outcome is known, since the feed is dropped when
            // put_document refuses. A body naming feedUrl is refused there, so the address changes
            // through the feed-token routes alone.
            feed.push_back({"setting", "calendar", "update", "", "", ""});
            return put_document(m, "calendar/settings", "calendar/settings", body);
        });
    });
    // The address of the calendar feed: a new secret one, or none.
    for (const bool create : {true, false}) {
        // One handler serves both methods. It captures create by value because the loop variable
        // is gone when a request comes.
        add_write(router, create ? "POST" : "DELETE", calendar + "settings/feed-token",
                  [create](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
            if (!calendar_installed(m)) return no_calendar();
            const auto key = operation_key(body);
            if (create && !key) return invalid("operationKey is required");
            nlohmann::json document = document_at(m, "calendar/settings", "calendar/settings");
            document["feedUrl"] = create ? nlohmann::json("https://calendar.example.test/feed/" +
                                                          platform::sha256_hex("calendar-feed:" + *key).substr(0, 32) + ".ics")
                                         : nlohmann::json();
            // The revision moves on as in put_document, so a settings PUT that still expects the
            // old number gets a conflict.
            document["revision"] = document.value("revision", std::int64_t{0}) + 1;
            m.documents["calendar/settings"] = document;
            feed.push_back({"setting", "calendar", "update", "", "", ""});
            return Reply::data(document);
        });
    }
    for (const char* kind : calendar_kinds) {
        // This one string, "calendar/bookings" for instance, is the route below the studio prefix,
        // the name of the list and the setting with the starting record. The handlers capture
        // copies, as they outlive the loop.
        const std::string family = std::string("calendar/") + kind;
        router.add("GET", studio + family, [family](Model& m, const Recorded&, const Params&) {
            if (!calendar_installed(m)) return no_calendar();
            return Reply::data(list_of(m, family));
        });
        // A new record: the kind's starting record with the body's members.
        add_write(router, "POST", studio + family, [family](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
            if (!calendar_installed(m)) return no_calendar();
            const auto key = operation_key(body);
            if (!key) return invalid("operationKey is required");
            nlohmann::json record = m.settings.value(family, nlohmann::json());
            // A kind without a starting record in the settings can be listed but not added to.
            if (!record.is_object()) return not_found();
            // A body may set just the members the starting record has, less those the service
            // sets; id and revision follow afterwards.
            if (auto refused = apply_members(record, body)) return *refused;
            record["id"] = platform::derived_id(family, *key);
            record["revision"] = 0;
            if (record.contains("createdAt")) record["createdAt"] = now_text();
            list_of(m, family).push_back(record);
            feed.push_back({"setting", "calendar", "create", "", "", ""});
            return Reply::data(record, 201);
        });
        add_write(router, "PATCH", studio + family + "/{id}", [family](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
            if (!calendar_installed(m)) return no_calendar();
            nlohmann::json* record = record_of(m, family, p[0]);
            if (!record) return not_found();
            // With the record at revision 2, a PATCH expecting 2 makes it 3, and a second one
            // expecting 2 under another key is a conflict.
            if (!revision_matches(body, *record)) return conflict();
            // Working on a copy lets content and revision reach the stored record in one step, and
            // a refused body leaves it untouched.
            nlohmann::json edited = *record;
            if (auto refused = apply_members(edited, body)) return *refused;
            edited["revision"] = record->value("revision", std::int64_t{0}) + 1;
            *record = edited;
            feed.push_back({"setting", "calendar", "update", "", "", ""});
            return Reply::data(*record);
        });
        add_write(router, "DELETE", studio + family + "/{id}", [family](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
            if (!calendar_installed(m)) return no_calendar();
            nlohmann::json* record = record_of(m, family, p[0]);
            if (!record) return not_found();
            // A DELETE without a body passes, because a missing expectedRevision is not compared.
            if (!revision_matches(body, *record)) return conflict();
            // record points into this list and must not be used after the erase.
            std::erase_if(list_of(m, family), [&](const nlohmann::json& r) { return r.value("id", "") == p[0]; });
            feed.push_back({"setting", "calendar", "delete", "", "", ""});
            return Reply::text(204, "");
        });
    }
}

}  // namespace qs::dev

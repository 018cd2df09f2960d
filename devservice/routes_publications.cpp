// Publications of galleries (published, stuck, abandoned), the studio's
// numbers (metrics), its plan and storage (usage, plans) and the payment
// provider's pages (checkout and the billing portal, https addresses).
#include <algorithm>

#include "platform/crypto.h"
#include "routes.h"

namespace qs::dev {
namespace {

// Gives empty text when the settings hold no usage or no planId. The plan list then marks no plan
// that has an id as current.
std::string current_plan(const Model& m) {
    return m.settings.value("usage", nlohmann::json::object()).value("planId", "");
}

// A publication with `isCurrent`: the newest published one of its gallery is
// what the recipients see now.
nlohmann::json with_current(const Records& all, nlohmann::json record) {
    // Only a published record can be current; the loop then looks for a newer published one in the
    // same gallery and stops at the first it finds.
    bool current = record.value("status", "") == "published";
    for (const auto& other : all) {
        if (!current) break;
        // Times are compared as text, which gives the right order only while they all share one
        // format. The comparison is strict, so a record never beats itself, and two with equal
        // times are both current. Published at 10:00 and 11:00, only the second is current.
        current = !(other.value("galleryId", "") == record.value("galleryId", "") &&
                    other.value("status", "") == "published" &&
                    other.value("createdAt", "") > record.value("createdAt", ""));
    }
    // The record came in by value, so isCurrent goes into the answer and never into the model.
    record["isCurrent"] = current;
    return record;
}

// One publication and its photos as the recipients got them: the first
// `mediaCount` ready photos of its gallery, each named by its photo uid (the
// id "…/publication-media/{uid}/content" takes).
nlohmann::json detail_of(const Model& m, const Records& all, const nlohmann::json& record) {
    Records photos = where(m.media, {{"libraryId", record.value("libraryId", "")},
                                     {"albumId", record.value("albumId", "")},
                                     {"galleryId", record.value("galleryId", "")},
                                     {"status", "ready"},
                                     {"kind", "photo"}});
    // The sort has to come before the cut below, because "the first" photos means first by
    // position.
    sort_by_position(photos);
    // A negative mediaCount is raised to 0 before the cast; -1 as an unsigned size would be huge
    // and keep all the photos.
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(0, record.value("mediaCount", std::int64_t{0})));
    // Only ever shortens the list: of 12 ready photos and a mediaCount of 10, ten remain, while 8
    // photos stay 8. Resizing without the check would pad the list with null entries.
    if (photos.size() > count) photos.resize(count);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& photo : photos) {
        items.push_back({{"photoUid", photo.value("id", "")},
                         {"fileName", photo.value("fileName", "")},
                         {"sizeBytes", photo.value("sizeBytes", std::int64_t{0})},
                         {"versionCreatedAt", photo.value("updatedAt", "")},
                         {"available", true}});
    }
    return {{"publication", with_current(all, record)}, {"items", items}};
}

}  // namespace

void add_publication_routes(Router& router) {
    const std::string studio = "/v1/studio/";
    const std::string publication = studio + "publications/{publication}";

    router.add("GET", studio + "publications", [](Model& m, const Recorded& r, const Params&) {
        const Records& all = list_of(m, "publications");
        Records marked;
        // Marking needs the complete list, so it happens before newest_first gets the records.
        for (const auto& record : all) marked.push_back(with_current(all, record));
        return Reply::data(newest_first(marked, r));
    });
    router.add("GET", publication, [](Model& m, const Recorded&, const Params& p) {
        Records& all = list_of(m, "publications");
        const nlohmann::json* record = find(all, {{"id", p[0]}});
        return record ? Reply::data(detail_of(m, all, *record)) : not_found();
    });
    // Abandon a publication that is under way or stuck; restore an abandoned one,
    // which is then published again.
    for (const bool restore : {false, true}) {
        add_write(router, "POST", publication + (restore ? "/restore" : "/abandon"),
                  [restore](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
            nlohmann::json* record = record_of(m, "publications", p[0]);
            if (!record) return not_found();
            if (!revision_matches(body, *record)) return conflict();
            const std::string status = record->value("status", "");
            // The moves are publishing or stuck to abandoned, and abandoned back to publishing. A
            // restored publication is therefore not current at once: with_current asks for
            // "published", which this handler does not set.
            const bool allowed = restore ? status == "abandoned" : (status == "publishing" || status == "stuck");
            if (!allowed) return invalid(restore ? "Only an abandoned publication is restored"
                                                 : "Only a publication under way or stuck is abandoned");
            (*record)["status"] = restore ? "publishing" : "abandoned";
            (*record)["revision"] = record->value("revision", std::int64_t{0}) + 1;
            (*record)["updatedAt"] = now_text();
            // Publications belong to a gallery, so the feed entry also names the library, album
            // and gallery, which the people and card entries leave empty.
            feed.push_back({"publication", p[0], "update", record->value("libraryId", ""), record->value("albumId", ""),
                            record->value("galleryId", "")});
            return Reply::data(*record);
        });
    }

    // ?range= "7d", "30d" (also none) or "90d": the recipients' funnel and the
    // publications by state.
    router.add("GET", studio + "metrics", [](Model& m, const Recorded& r, const Params&) {
        const std::string range = r.param("range").value_or("30d");
        // The accepted ranges are the keys under metrics in the settings; a range without a funnel
        // there is refused.
        const nlohmann::json funnels = m.settings.value("metrics", nlohmann::json::object());
        if (!funnels.contains(range)) return invalid("range is 7d, 30d or 90d");
        // Starts each state at 0 so that it appears in the answer even when no publication is in
        // it. A status outside these four is not counted, and the range does not limit the counts.
        nlohmann::json counts = {{"published", 0}, {"publishing", 0}, {"stuck", 0}, {"abandoned", 0}};
        for (const auto& item : list_of(m, "publications")) {
            const std::string status = item.value("status", "");
            if (counts.contains(status)) counts[status] = counts[status].get<std::int64_t>() + 1;
        }
        return Reply::data({{"range", range}, {"funnel", funnels[range]}, {"publications", counts}});
    });

    router.add("GET", studio + "plans", [](Model& m, const Recorded&, const Params&) {
        // Works on a copy of the plans, so the current flag is worked out anew for each request
        // and not stored.
        Records plans = list_of(m, "plans");
        for (auto& plan : plans) plan["current"] = plan.value("id", "") == current_plan(m);
        return Reply::data(plans);
    });
    router.add("GET", studio + "usage", [](Model& m, const Recorded&, const Params&) {
        const nlohmann::json* plan = find(list_of(m, "plans"), {{"id", current_plan(m)}});
        if (!plan) return not_found();
        // The plan is read through a const pointer, where operator[] needs the key to exist: each
        // plan must carry id, name and storageBytes.
        return Reply::data({{"planId", (*plan)["id"]},
                            {"planName", (*plan)["name"]},
                            {"usedBytes", used_bytes(m)},
                            {"limitBytes", (*plan)["storageBytes"]},
                            {"renewsAt", m.settings["usage"].value("renewsAt", nlohmann::json())}});
    });
    // The payment provider's pages: checkout for a paid plan other than the
    // current one, and the portal of the current subscription.
    add_write(router, "POST", studio + "billing/checkout", [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>&) {
        const auto key = operation_key(body);
        const auto plan_id = body.value("planId", nlohmann::json());
        if (!key || !plan_id.is_string()) return invalid("operationKey and planId are required");
        const nlohmann::json* plan = find(list_of(m, "plans"), {{"id", plan_id.get<std::string>()}});
        if (!plan) return invalid("planId names no plan");
        // A plan without a price counts as free, so it is refused just like one priced 0.
        if (plan->value("priceMonthly", std::int64_t{0}) <= 0 || plan->value("id", "") == current_plan(m))
            return invalid("Checkout is for a paid plan other than the current one");
        // Only an address is handed out, built from the operation key. The current plan in the
        // settings does not change here.
        return Reply::data({{"url", "https://billing.example.test/checkout/" + platform::derived_id("checkout", *key)}});
    });
    add_write(router, "POST", studio + "billing/portal", [](Model&, const Params&, const nlohmann::json& body, std::vector<FeedEntry>&) {
        const auto key = operation_key(body);
        if (!key) return invalid("operationKey is required");
        return Reply::data({{"url", "https://billing.example.test/portal/" + platform::derived_id("portal", *key)}});
    });
}

}  // namespace qs::dev

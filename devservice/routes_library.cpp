// The library tree of the studio: libraries, albums, galleries and their media,
// and edits of the first three.
#include <algorithm>

#include "platform/json.h"
#include "routes.h"
#include "sync.h"

namespace qs::dev {
namespace {

using Records = std::vector<nlohmann::json>;
using Members = std::initializer_list<std::pair<const char*, std::string>>;

bool has_members(const nlohmann::json& record, Members members) {
    return std::all_of(members.begin(), members.end(), [&](const auto& member) {
        return record.contains(member.first) && record[member.first] == member.second;
    });
}

// The records whose named members equal the given values.
Records where(const Records& records, Members members) {
    Records out;
    for (const auto& record : records) {
        if (has_members(record, members)) out.push_back(record);
    }
    return out;
}

nlohmann::json* find(Records& records, Members members) {
    for (auto& record : records) {
        if (has_members(record, members)) return &record;
    }
    return nullptr;
}

// An edit as the service takes it: a body whose `expectedRevision` is not the
// record's revision is a conflict; otherwise its members are set, the revision
// goes up by one and `updatedAt` becomes now.
Reply edit(nlohmann::json* record, const Recorded& request) {
    if (!record) return not_found();
    auto body = json::parse_strict(request.body);
    if (!body || !body->is_object()) return Reply::error(400, "VALIDATION", "The body must be a JSON object");
    const auto expected = body->find("expectedRevision");
    if (expected != body->end() && *expected != record->value("revision", nlohmann::json(0))) {
        return Reply::error(409, "CONFLICT", "The record has changed");
    }
    for (const auto& [name, value] : body->items()) {
        if (name != "expectedRevision" && name != "operationKey" && name != "id" && name != "revision") {
            (*record)[name] = value;
        }
    }
    (*record)["revision"] = record->value("revision", std::int64_t{0}) + 1;
    (*record)["updatedAt"] = sync::now_iso();
    return Reply::data(*record);
}

// Lists leave archived records out unless the query asks for them.
Records visible(Records records, const Recorded& request) {
    if (request.param("archived") == "include") return records;
    std::erase_if(records, [](const nlohmann::json& r) { return r.value("archived", false); });
    return records;
}

Reply one_of(const Records& found) { return found.empty() ? not_found() : Reply::data(found.front()); }

}  // namespace

void add_library_routes(Router& router) {
    const std::string libs = "/v1/studio/libraries";
    const std::string lib = libs + "/{library}";
    const std::string album = lib + "/albums/{album}";
    const std::string gallery = album + "/galleries/{gallery}";

    router.add("GET", libs, [](Model& m, const Recorded& r, const Params&) {
        return Reply::data(page_of(visible(m.libraries, r), r));
    });
    router.add("GET", lib, [](Model& m, const Recorded&, const Params& p) {
        return one_of(where(m.libraries, {{"id", p[0]}}));
    });
    router.add("GET", lib + "/albums", [](Model& m, const Recorded& r, const Params& p) {
        if (where(m.libraries, {{"id", p[0]}}).empty()) return not_found();
        return Reply::data(page_of(visible(where(m.albums, {{"libraryId", p[0]}}), r), r));
    });
    router.add("GET", album, [](Model& m, const Recorded&, const Params& p) {
        return one_of(where(m.albums, {{"libraryId", p[0]}, {"id", p[1]}}));
    });
    router.add("GET", album + "/galleries", [](Model& m, const Recorded& r, const Params& p) {
        if (where(m.albums, {{"libraryId", p[0]}, {"id", p[1]}}).empty()) return not_found();
        return Reply::data(
            page_of(visible(where(m.galleries, {{"libraryId", p[0]}, {"albumId", p[1]}}), r), r));
    });
    router.add("GET", gallery, [](Model& m, const Recorded&, const Params& p) {
        return one_of(where(m.galleries, {{"libraryId", p[0]}, {"albumId", p[1]}, {"id", p[2]}}));
    });
    router.add("GET", gallery + "/media", [](Model& m, const Recorded& r, const Params& p) {
        if (where(m.galleries, {{"libraryId", p[0]}, {"albumId", p[1]}, {"id", p[2]}}).empty())
            return not_found();
        Records media = where(m.media, {{"libraryId", p[0]}, {"albumId", p[1]}, {"galleryId", p[2]}});
        std::string status = r.param("status").value_or("ready");
        std::erase_if(media,
                      [&](const nlohmann::json& item) { return item.value("status", "ready") != status; });
        return Reply::data(page_of(media, r));
    });

    router.add("PATCH", lib, [](Model& m, const Recorded& r, const Params& p) {
        return edit(find(m.libraries, {{"id", p[0]}}), r);
    });
    router.add("PATCH", album, [](Model& m, const Recorded& r, const Params& p) {
        return edit(find(m.albums, {{"libraryId", p[0]}, {"id", p[1]}}), r);
    });
    router.add("PATCH", gallery, [](Model& m, const Recorded& r, const Params& p) {
        return edit(find(m.galleries, {{"libraryId", p[0]}, {"albumId", p[1]}, {"id", p[2]}}), r);
    });
}

}  // namespace qs::dev

// The library tree of the studio: libraries, albums, galleries and their media.
#include "routes.h"

namespace qs::dev {
namespace {

using Records = std::vector<nlohmann::json>;

// The records whose named members equal the given values.
Records where(const Records& records, std::initializer_list<std::pair<const char*, std::string>> members) {
    Records out;
    for (const auto& record : records) {
        bool all = true;
        for (const auto& [key, value] : members) {
            all = all && record.contains(key) && record[key] == value;
        }
        if (all) out.push_back(record);
    }
    return out;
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
}

}  // namespace qs::dev

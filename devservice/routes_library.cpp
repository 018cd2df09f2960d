// The library tree of the studio: libraries, albums, galleries and their media,
// and edits of the first three.
#include <algorithm>

#include "platform/json.h"
#include "routes.h"
#include "sync.h"

namespace qs::dev {
namespace {

// An edit as the service takes it: a body whose `expectedRevision` is not the
// record's revision is a conflict; otherwise its members are set, the revision
// goes up by one and `updatedAt` becomes now. `change` is its change-feed entry.
Reply edit(Model& model, nlohmann::json* record, const Recorded& request, FeedEntry change) {
    // Callers pass the result of find directly, so a path that matches no record arrives here as
    // null and becomes a 404.
    if (!record) return not_found();
    // The function given to write holds record and change by reference, so it has to run before
    // edit returns.
    return write(model, request, [&](const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        if (!revision_matches(body, *record)) return conflict();
        for (const auto& [name, value] : body.items()) {
            // These four names steer the edit or identify the record, so they are not copied from
            // the body. The revision is counted on from the stored one: 4 becomes 5, and a record
            // without one counts as 0 and becomes 1.
            if (name != "expectedRevision" && name != "operationKey" && name != "id" && name != "revision") {
                (*record)[name] = value;
            }
        }
        (*record)["revision"] = record->value("revision", std::int64_t{0}) + 1;
        (*record)["updatedAt"] = sync::now_iso();
        // The entry is moved out, so this function can run only once for each edit. It is reached
        // only after the revision matched, so a conflict leaves no entry.
        feed.push_back(std::move(change));
        return Reply::data(*record);
    });
}

// Lists never show deleted records, and leave archived ones out unless the
// query asks for them.
Records visible(Records records, const Recorded& request) {
    // Any other value, or no parameter at all, leaves archived records out.
    const bool archived = request.param("archived") == "include";
    std::erase_if(records, [&](const nlohmann::json& r) {
        // A record without a status gives null here, which equals neither text, so it stays in the
        // list. The deleted test comes first, so asking for archived records does not bring
        // deleted ones back.
        const auto status = r.value("status", nlohmann::json());
        if (status == "deleted") return true;
        // A record counts as archived by its flag or by its status; either is enough.
        return !archived && (r.value("archived", false) || status == "archived");
    });
    return records;
}

}  // namespace

// Each path extends the one before, so the parameters keep their places: p[0] is the library, p[1]
// the album and p[2] the gallery.
void add_library_routes(Router& router) {
    const std::string libs = "/v1/studio/libraries";
    const std::string lib = libs + "/{library}";
    const std::string album = lib + "/albums/{album}";
    const std::string gallery = album + "/galleries/{gallery}";

    router.add("GET", libs, [](Model& m, const Recorded& r, const Params&) {
        return Reply::data(page_of(visible(m.libraries, r), r));
    });
    // Reading one record goes by its ids alone and does not pass through visible, so an archived
    // record can still be opened directly.
    router.add("GET", lib, [](Model& m, const Recorded&, const Params& p) {
        return one_of(where(m.libraries, {{"id", p[0]}}));
    });
    router.add("GET", lib + "/albums", [](Model& m, const Recorded& r, const Params& p) {
        // Without this check an unknown library would look like one with no albums.
        if (where(m.libraries, {{"id", p[0]}}).empty()) return not_found();
        return Reply::data(page_of(visible(where(m.albums, {{"libraryId", p[0]}}), r), r));
    });
    router.add("GET", album, [](Model& m, const Recorded&, const Params& p) {
        return one_of(where(m.albums, {{"libraryId", p[0]}, {"id", p[1]}}));
    });
    router.add("GET", album + "/galleries", [](Model& m, const Recorded& r, const Params& p) {
        // Both ids must match, so an album asked for under another library is not found.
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
        // Media without a status count as ready, the same default the query has, so a plain
        // request includes them.
        std::erase_if(media,
                      [&](const nlohmann::json& item) { return item.value("status", "ready") != status; });
        // Sorting comes before page_of, so that the pages follow the order of the whole gallery.
        sort_by_position(media);
        return Reply::data(page_of(media_answers(media), r));
    });

    // In the feed entries of these edits the record's own id follows its kind, and the ids of its
    // parents come after the action: none for a library, the library for an album, library and
    // album for a gallery.
    router.add("PATCH", lib, [](Model& m, const Recorded& r, const Params& p) {
        return edit(m, find(m.libraries, {{"id", p[0]}}), r, {"library", p[0], "update", "", "", ""});
    });
    router.add("PATCH", album, [](Model& m, const Recorded& r, const Params& p) {
        return edit(m, find(m.albums, {{"libraryId", p[0]}, {"id", p[1]}}), r,
                    {"album", p[1], "update", p[0], "", ""});
    });
    router.add("PATCH", gallery, [](Model& m, const Recorded& r, const Params& p) {
        return edit(m, find(m.galleries, {{"libraryId", p[0]}, {"albumId", p[1]}, {"id", p[2]}}), r,
                    {"gallery", p[2], "update", p[0], p[1], ""});
    });
}

}  // namespace qs::dev

// Creating, deleting and ordering libraries, albums and galleries, and the
// writes of a gallery's media: caption, order, trash and restore, highlight.
// Created records take the id derived from the request's operation key.
#include <algorithm>

#include "platform/crypto.h"
#include "routes.h"

namespace qs::dev {
namespace {

// The password state of a new record: none set, and revision 0 as the starting point for the first
// change's revision check.
const nlohmann::json no_password = {{"enabled", false}, {"revision", 0}};

// Writes the cover fields as explicit nulls, so that a new record carries them from the start.
void no_cover(nlohmann::json& record) {
    record["coverMediaId"] = nullptr;
    record["coverAlbumId"] = nullptr;
    record["coverGalleryId"] = nullptr;
    record["coverSource"] = "none";
}

// A missing, non-text or empty title all give nullopt, which the create routes answer as invalid.
// A title of spaces only passes.
std::optional<std::string> title_of(const nlohmann::json& body) {
    const auto it = body.find("title");
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// Adds `by` to a counter or a revision; a missing field counts from 0. A null record is skipped,
// so the result of find can be passed in directly, as the delete routes do with the parent.
void bump(nlohmann::json* record, const char* field, std::int64_t by) {
    if (record) (*record)[field] = record->value(field, std::int64_t{0}) + by;
}

// Marks the record deleted after a revision check.
Reply mark_deleted(nlohmann::json& record, const nlohmann::json& body) {
    // Comes before any change, so a caller with an outdated revision leaves the record as it was.
    if (!revision_matches(body, record)) return conflict();
    // The record stays in its list and find still returns it. That is why the delete routes test
    // the status first and answer a second delete with not found.
    record["status"] = "deleted";
    record["revision"] = record.value("revision", std::int64_t{0}) + 1;
    record["updatedAt"] = now_text();
    return Reply::data(record);
}

// The photos of a gallery in display order, without the trashed ones. It is a separate list, so
// sorting it does not reorder the model's media.
Records ready_media(const Model& m, const Params& p) {
    Records media = where(m.media, {{"libraryId", p[0]}, {"albumId", p[1]}, {"galleryId", p[2]}, {"status", "ready"}});
    sort_by_position(media);
    return media;
}

// The position of an item placed after `after` (none: first) among `others`,
// which are in order and do not hold the item itself.
std::int64_t position_after(const Records& others, const std::optional<std::string>& after) {
    // The neighbours the item will stand between; an empty one means there is no neighbour on that
    // side.
    std::optional<std::int64_t> previous, next;
    std::size_t index = 0;
    if (after) {
        const auto it = std::find_if(others.begin(), others.end(),
                                     [&](const nlohmann::json& item) { return item.value("id", "") == *after; });
        // -1 stands for an unknown `after`. The caller tests for a negative result, so real
        // positions must stay at 0 or above.
        if (it == others.end()) return -1;
        previous = it->value("position", std::int64_t{0});
        index = static_cast<std::size_t>(it - others.begin()) + 1;
    }
    // With no `after` the index is still 0, so the next neighbour is the present first item.
    if (index < others.size()) next = others[index].value("position", std::int64_t{0});
    // Positions are spaced 1024 apart so that later moves fit between them without renumbering.
    // The first item gets 1024 and one put after it 2048. An item moved between these two gets
    // 1536, and one moved before the first gets 512.
    if (!previous && !next) return 1024;
    if (!previous) return *next / 2;
    if (!next) return *previous + 1024;
    return std::max(*previous, (*previous + *next) / 2);
}

// A missing, null or non-text member all read as none. The position routes take that as "place it
// first", so a number sent as the id is not reported as an error.
std::optional<std::string> text_member(const nlohmann::json& body, const char* name) {
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The media item of the path in the given state.
nlohmann::json* media_item(Model& m, const Params& p, const char* status) {
    // The status is part of the search, so an item in another state looks absent. Trashing a
    // trashed photo or restoring a ready one is therefore not found, which keeps the gallery's
    // counts from being changed twice.
    return find(m.media, {{"libraryId", p[0]}, {"albumId", p[1]}, {"galleryId", p[2]}, {"id", p[3]}, {"status", status}});
}

}  // namespace

// Shared by the route for standard albums and the one for built-in albums, which overwrites "kind"
// and "builtin" afterwards. It only builds the record: the caller adds it to the model, raises the
// library's albumCount and reports the change.
nlohmann::json new_album(const std::string& library, const std::string& id, const std::string& title) {
    // "revision" guards the album itself, while "galleryRevision" guards the order of its
    // galleries, so reordering does not outdate an edit of the album.
    nlohmann::json record = {{"id", id},
                             {"libraryId", library},
                             {"title", title},
                             {"description", nullptr},
                             {"kind", "standard"},
                             {"builtin", nullptr},
                             {"status", "draft"},
                             {"revision", 0},
                             {"galleryRevision", 0},
                             {"galleryCount", 0},
                             {"mediaCount", 0},
                             {"mediaBytes", 0},
                             {"approval", nullptr},
                             {"password", no_password},
                             {"updatedAt", now_text()}};
    no_cover(record);
    return record;
}

// Each path extends the one before it, so the placeholders keep their places in every handler:
// p[0] library, p[1] album, p[2] gallery, p[3] media.
void add_tree_routes(Router& router) {
    const std::string libs = "/v1/studio/libraries";
    const std::string lib = libs + "/{library}";
    const std::string album = lib + "/albums/{album}";
    const std::string gallery = album + "/galleries/{gallery}";
    const std::string media = gallery + "/media/{media}";

    router.add("POST", libs, [](Model& m, const Recorded& r, const Params&) {
        return write(m, r, [&](const nlohmann::json& body, std::vector<FeedEntry>& feed) {
            const auto key = operation_key(body);
            const auto title = title_of(body);
            // Both are checked before the model is touched, so a refused request leaves no record
            // behind.
            if (!key || !title) return invalid("operationKey and title are required");
            nlohmann::json record = {{"id", platform::derived_id("library", *key)},
                                     {"title", *title},
                                     {"description", nullptr},
                                     {"status", "draft"},
                                     {"revision", 0},
                                     {"albumCount", 0},
                                     {"mediaCount", 0},
                                     {"password", no_password},
                                     {"updatedAt", now_text()}};
            no_cover(record);
            m.libraries.push_back(record);
            // A library has no parent, so the entry's remaining ids are empty. Albums and
            // galleries name theirs there.
            feed.push_back({"library", record["id"].get<std::string>(), "create", "", "", ""});
            return Reply::data(record, 201);
        });
    });
    add_write(router, "DELETE", lib, [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* record = find(m.libraries, {{"id", p[0]}});
        // A deleted library is still in the list, so its status has to be tested as well.
        if (!record || record->value("status", "") == "deleted") return not_found();
        feed.push_back({"library", p[0], "delete", "", "", ""});
        return mark_deleted(*record, body);
    });

    add_write(router, "POST", lib + "/albums", [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* library = find(m.libraries, {{"id", p[0]}});
        if (!library) return not_found();
        const auto key = operation_key(body);
        const auto title = title_of(body);
        if (!key || !title) return invalid("operationKey and title are required");
        // "kind" may be left out. Approval albums come from the built-in route, which makes at
        // most one live album of each kind per library.
        if (body.contains("kind") && body["kind"] != "standard") return invalid("Only standard albums are made here");
        nlohmann::json record = new_album(p[0], platform::derived_id("album", *key), *title);
        m.albums.push_back(record);
        // The pointer still holds after the push_back, because it points into the libraries and
        // only the albums grew.
        bump(library, "albumCount", 1);
        feed.push_back({"album", record["id"].get<std::string>(), "create", p[0], "", ""});
        return Reply::data(record, 201);
    });
    add_write(router, "DELETE", album, [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* record = find(m.albums, {{"libraryId", p[0]}, {"id", p[1]}});
        if (!record || record->value("status", "") == "deleted") return not_found();
        // The default is a JSON null and not "", because the field holds null for standard albums
        // and reading a null as text would throw.
        if (!record->value("builtin", nlohmann::json()).is_null())
            return invalid("A built-in album cannot be deleted");
        Reply reply = mark_deleted(*record, body);
        // Lowered only when the delete went through; a revision conflict leaves the count alone.
        // The album's galleries keep their own records and status.
        if (reply.status == 200) bump(find(m.libraries, {{"id", p[0]}}), "albumCount", -1);
        feed.push_back({"album", p[1], "delete", p[0], "", ""});
        return reply;
    });

    add_write(router, "POST", album + "/galleries", [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* parent = find(m.albums, {{"libraryId", p[0]}, {"id", p[1]}});
        if (!parent) return not_found();
        const auto key = operation_key(body);
        const auto title = title_of(body);
        if (!key || !title) return invalid("operationKey and title are required");
        // As with albums, there are two revisions: "revision" for the gallery's own fields and
        // "mediaRevision" for the order of its photos.
        nlohmann::json record = {{"id", platform::derived_id("gallery", *key)},
                                 {"libraryId", p[0]},
                                 {"albumId", p[1]},
                                 {"title", *title},
                                 {"description", nullptr},
                                 {"visibility", "private"},
                                 {"status", "draft"},
                                 {"revision", 0},
                                 {"mediaRevision", 0},
                                 {"mediaCount", 0},
                                 {"mediaBytes", 0},
                                 {"downloadsEnabled", true},
                                 {"selectionLimit", nullptr},
                                 {"answersLockedAt", nullptr},
                                 {"approval", nullptr},
                                 {"opensOn", "all"},
                                 {"updatedAt", now_text()}};
        no_cover(record);
        m.galleries.push_back(record);
        bump(parent, "galleryCount", 1);
        feed.push_back({"gallery", record["id"].get<std::string>(), "create", p[0], p[1], ""});
        return Reply::data(record, 201);
    });
    add_write(router, "DELETE", gallery, [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* record = find(m.galleries, {{"libraryId", p[0]}, {"albumId", p[1]}, {"id", p[2]}});
        if (!record || record->value("status", "") == "deleted") return not_found();
        Reply reply = mark_deleted(*record, body);
        // The album is looked up again only for its count. If it is not there, bump does nothing.
        if (reply.status == 200) bump(find(m.albums, {{"libraryId", p[0]}, {"id", p[1]}}), "galleryCount", -1);
        feed.push_back({"gallery", p[2], "delete", p[0], p[1], ""});
        return reply;
    });
    // Moves the gallery after `afterGalleryId` (null: first) in its album's list.
    add_write(router, "POST", gallery + "/position", [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        // A gallery has no position field: its place in the model's list is its order, so a move
        // takes the record out and inserts it elsewhere.
        nlohmann::json* parent = find(m.albums, {{"libraryId", p[0]}, {"id", p[1]}});
        if (!parent || !find(m.galleries, {{"libraryId", p[0]}, {"albumId", p[1]}, {"id", p[2]}}))
            return not_found();
        // The order belongs to the album, so the album's galleryRevision is checked here and
        // raised below. The gallery's own revision stays the same.
        if (!revision_matches(body, *parent, "galleryRevision")) return conflict();
        const auto after = text_member(body, "afterGalleryId");
        // Cannot come up empty, as the gallery was found above.
        auto self = std::find_if(m.galleries.begin(), m.galleries.end(),
                                 [&](const nlohmann::json& g) { return g.value("id", "") == p[2]; });
        // Copied before the erase, which destroys the element.
        nlohmann::json moved = *self;
        m.galleries.erase(self);
        // Searched after the erase, since that invalidates iterators, and with the moved gallery
        // gone it cannot be named as its own predecessor. Without `after` this finds the first
        // remaining gallery of the album.
        auto place = std::find_if(m.galleries.begin(), m.galleries.end(), [&](const nlohmann::json& g) {
            return g.value("albumId", "") == p[1] && (!after || g.value("id", "") == *after);
        });
        if (after && place == m.galleries.end()) {
            m.galleries.push_back(moved);
            return invalid("afterGalleryId is not a gallery of this album");
        }
        // With galleries A, B, C, moving C after A takes C out, finds A and inserts behind it: A,
        // C, B. Without `after`, C goes in front of A. If the album has no other gallery, `place`
        // is the end and the record is appended.
        m.galleries.insert(after ? std::next(place) : place, moved);
        bump(parent, "galleryRevision", 1);
        feed.push_back({"gallery", p[2], "update", p[0], p[1], ""});
        // Answers with the album, so the caller gets the new galleryRevision for its next move.
        return Reply::data(*parent);
    });

    add_write(router, "PATCH", media, [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* item = media_item(m, p, "ready");
        if (!item) return not_found();
        if (!revision_matches(body, *item)) return conflict();
        // An absent caption leaves the present one alone, while null clears it. The revision goes
        // up in both cases.
        if (const auto caption = body.find("caption"); caption != body.end()) {
            // The type is checked before anything is written to the item, and the text access
            // below depends on it.
            if (!caption->is_string() && !caption->is_null()) return invalid("caption is text or null");
            // A caption of only spaces, tabs or line breaks is stored as null, so "no caption" has
            // one form. Other text is kept as sent, including spaces at its ends.
            const bool blank = caption->is_null() ||
                               caption->get_ref<const std::string&>().find_first_not_of(" \t\r\n") == std::string::npos;
            (*item)["caption"] = blank ? nlohmann::json() : *caption;
        }
        (*item)["revision"] = item->value("revision", std::int64_t{0}) + 1;
        (*item)["updatedAt"] = now_text();
        feed.push_back({"media", p[3], "update", p[0], p[1], p[2]});
        return Reply::data(media_answer(*item));
    });
    // Trash and restore are mirror images, so one handler serves DELETE on the photo and POST on
    // its "/restore". `restore` is captured by value because the handler runs long after this loop
    // has ended.
    for (const bool restore : {false, true}) {
        add_write(router, restore ? "POST" : "DELETE", restore ? media + "/restore" : media,
                  [restore](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
            // Looks for the state to be left: a restore needs a trashed photo, a trash a ready
            // one.
            nlohmann::json* item = media_item(m, p, restore ? "deleted" : "ready");
            if (!item) return not_found();
            if (!revision_matches(body, *item)) return conflict();
            // Taken once, so that updatedAt and deletedAt agree when a photo is trashed.
            const std::string now = now_text();
            (*item)["status"] = restore ? "ready" : "deleted";
            (*item)["revision"] = item->value("revision", std::int64_t{0}) + 1;
            (*item)["updatedAt"] = now;
            (*item)["deletedAt"] = restore ? nlohmann::json() : nlohmann::json(now);
            // Applied to both totals. Trashing a photo of 5000 bytes lowers mediaCount by 1 and
            // mediaBytes by 5000, and restoring it adds the same back.
            const std::int64_t sign = restore ? 1 : -1;
            nlohmann::json* parent = find(m.galleries, {{"libraryId", p[0]}, {"albumId", p[1]}, {"id", p[2]}});
            bump(parent, "mediaCount", sign);
            bump(parent, "mediaBytes", sign * item->value("sizeBytes", std::int64_t{0}));
            // A restore is reported as an update, since the record existed all along.
            feed.push_back({"media", p[3], restore ? "update" : "delete", p[0], p[1], p[2]});
            return Reply::data(media_answer(*item));
        });
    }
    add_write(router, "POST", media + "/position", [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* parent = find(m.galleries, {{"libraryId", p[0]}, {"albumId", p[1]}, {"id", p[2]}});
        nlohmann::json* item = media_item(m, p, "ready");
        if (!parent || !item) return not_found();
        // The caller must have seen the gallery's current order, so its mediaRevision is checked
        // and not the photo's revision, which a move leaves unchanged.
        if (!revision_matches(body, *parent, "mediaRevision")) return conflict();
        Records others = ready_media(m, p);
        // The photo must not be its own neighbour, as position_after requires. This also makes
        // naming the photo itself as afterMediaId invalid.
        std::erase_if(others, [&](const nlohmann::json& o) { return o.value("id", "") == p[3]; });
        // Only the moved photo gets a new position. With A at 1024, B at 2048 and C at 3072,
        // moving C after A gives (1024 + 2048) / 2 = 1536, so the order becomes A, C, B.
        const auto position = position_after(others, text_member(body, "afterMediaId"));
        if (position < 0) return invalid("afterMediaId is not a photo of this gallery");
        (*item)["position"] = position;
        (*item)["updatedAt"] = now_text();
        bump(parent, "mediaRevision", 1);
        feed.push_back({"media", p[3], "update", p[0], p[1], p[2]});
        return Reply::data(media_answer(*item));
    });
    // The photo is named in the body as subjectId and not in the path. No revision is checked or
    // raised here, so the last request wins.
    add_write(router, "PUT", gallery + "/highlight", [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        if (!find(m.galleries, {{"libraryId", p[0]}, {"albumId", p[1]}, {"id", p[2]}})) return not_found();
        const auto subject = text_member(body, "subjectId");
        const auto flag = body.find("highlighted");
        // The flag must be a real boolean; 1 or "true" is refused.
        if (body.value("source", "") != "media" || !subject || flag == body.end() || !flag->is_boolean())
            return invalid("source \"media\", subjectId and highlighted are required");
        // Adding the subject to the three ids of the path gives the four that media_item reads, so
        // a photo of another gallery or a trashed one is not found.
        nlohmann::json* item = media_item(m, {p[0], p[1], p[2], *subject}, "ready");
        if (!item) return not_found();
        (*item)["highlighted"] = *flag;
        feed.push_back({"media", *subject, "update", p[0], p[1], p[2]});
        return Reply::data(media_answer(*item));
    });
}

}  // namespace qs::dev

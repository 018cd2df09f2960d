// The sections of a library, an album and a gallery beside their contents:
// built-in approval and selects albums, the recipients' answers (approvals and
// feedback), who watches an album, a library's activity, access passwords,
// videos and the photos of a publication.
#include <algorithm>

#include "platform/crypto.h"
#include "routes.h"

namespace qs::dev {
namespace {

const std::string lib = "/v1/studio/libraries/{library}";
const std::string album = lib + "/albums/{album}";
const std::string gallery = album + "/galleries/{gallery}";

// The records of a family below the library, album and gallery of `p`.
Records below(Model& m, const std::string& family, const Params& p) {
    static const char* const keys[] = {"libraryId", "albumId", "galleryId"};
    Records out;
    for (const auto& item : list_of(m, family)) {
        bool inside = true;
        for (std::size_t i = 0; i < p.size() && i < 3; ++i) inside = inside && item.value(keys[i], "") == p[i];
        if (inside) out.push_back(item);
    }
    return out;
}

nlohmann::json* library_or_album(Model& m, const Params& p) {
    return p.size() == 1 ? find(m.libraries, {{"id", p[0]}}) : find(m.albums, {{"libraryId", p[0]}, {"id", p[1]}});
}

// An access password of a library or an album: set (PUT {"password"}) or
// cleared (DELETE), checked against the revision of the password the caller saw.
void add_password_policy(Router& router, const std::string& base) {
    for (const bool set : {true, false}) {
        add_write(router, set ? "PUT" : "DELETE", base + "/password-policy",
                  [set](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
            nlohmann::json* record = library_or_album(m, p);
            if (!record || record->value("status", "") == "deleted") return not_found();
            nlohmann::json password = record->value("password", nlohmann::json{{"enabled", false}, {"revision", 0}});
            if (!revision_matches(body, password)) return conflict();
            if (set) {
                const auto text = body.find("password");
                if (text == body.end() || !text->is_string() || text->get_ref<const std::string&>().size() < 4)
                    return invalid("password is text of at least 4 characters");
            }
            password["enabled"] = set;
            password["revision"] = password.value("revision", std::int64_t{0}) + 1;
            (*record)["password"] = password;
            feed.push_back({p.size() == 1 ? "library" : "album", p.back(), "update", p.size() == 1 ? "" : p[0], "", ""});
            return Reply::data(password);
        });
    }
}

}  // namespace

nlohmann::json newest_first(Records items, const Recorded& request) {
    std::stable_sort(items.begin(), items.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a.value("createdAt", "") > b.value("createdAt", "");
    });
    return page_of(items, request);
}

void add_section_routes(Router& router) {
    // A built-in album of a library ("approvals" or "selects"): made once; asking
    // again gives the one there is.
    add_write(router, "POST", lib + "/albums/built-in/{kind}",
              [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* library = find(m.libraries, {{"id", p[0]}});
        if (!library || library->value("status", "") == "deleted") return not_found();
        if (p[1] != "approvals" && p[1] != "selects") return not_found();
        for (const auto& item : where(m.albums, {{"libraryId", p[0]}, {"builtin", p[1]}})) {
            if (item.value("status", "") != "deleted") return Reply::data(item);
        }
        const auto key = operation_key(body);
        if (!key) return invalid("operationKey is required");
        nlohmann::json record = new_album(p[0], platform::derived_id("album", *key), p[1] == "approvals" ? "Approvals" : "Selects");
        record["kind"] = "approval";
        record["builtin"] = p[1];
        m.albums.push_back(record);
        (*library)["albumCount"] = library->value("albumCount", std::int64_t{0}) + 1;
        feed.push_back({"album", record["id"].get<std::string>(), "create", p[0], "", ""});
        return Reply::data(record, 201);
    });

    // Recipients' verdicts on the photos of a gallery.
    router.add("GET", gallery + "/approvals", [](Model& m, const Recorded&, const Params& p) {
        if (!tree_exists(m, p)) return not_found();
        return Reply::data(below(m, "approvals", p));
    });
    // Recipients who asked to hear about an album's new galleries.
    router.add("GET", album + "/watchers", [](Model& m, const Recorded&, const Params& p) {
        if (!tree_exists(m, p)) return not_found();
        return Reply::data(below(m, "watchers", p));
    });
    // Comments and hearts of recipients, newest first, in pages.
    for (const std::string& base : {lib, album, gallery}) {
        router.add("GET", base + "/feedback", [](Model& m, const Recorded& r, const Params& p) {
            if (!tree_exists(m, p)) return not_found();
            return Reply::data(newest_first(below(m, "feedback", p), r));
        });
    }
    router.add("GET", lib + "/activity", [](Model& m, const Recorded& r, const Params& p) {
        if (!tree_exists(m, p)) return not_found();
        return Reply::data(newest_first(below(m, "activity", p), r));
    });
    add_password_policy(router, lib);
    add_password_policy(router, album);

    // A video is declared here and its bytes go to the video service's upload
    // host; the page then reports the upload done (or failed).
    add_write(router, "POST", gallery + "/videos",
              [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        if (!tree_exists(m, p)) return not_found();
        const auto key = operation_key(body);
        const auto name = body.value("fileName", nlohmann::json());
        const auto size = body.value("sizeBytes", nlohmann::json());
        const auto type = body.value("contentType", nlohmann::json());
        if (!key || !name.is_string() || !size.is_number_integer() || size.get<std::int64_t>() <= 0 ||
            !type.is_string() || !type.get<std::string>().starts_with("video/"))
            return invalid("operationKey, fileName, a sizeBytes above 0 and a video contentType are required");
        const std::string id = platform::derived_id("video", *key);
        nlohmann::json record = {{"id", id},
                                 {"libraryId", p[0]},
                                 {"albumId", p[1]},
                                 {"galleryId", p[2]},
                                 {"fileName", name},
                                 {"sizeBytes", size},
                                 {"status", "uploading"},
                                 {"uploadUrl", "https://upload.videodelivery.net/dev/" + id},
                                 {"createdAt", now_text()}};
        list_of(m, "videos").push_back(record);
        feed.push_back({"media", id, "create", p[0], p[1], p[2]});
        return Reply::data(record, 201);
    });
    add_write(router, "POST", gallery + "/videos/{video}/status",
              [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* record = find(list_of(m, "videos"), {{"galleryId", p[2]}, {"id", p[3]}});
        if (!record) return not_found();
        const auto status = body.value("status", nlohmann::json());
        if (status != "uploaded" && status != "failed") return invalid("status is \"uploaded\" or \"failed\"");
        if (record->value("status", "") != "uploading") return conflict();
        (*record)["status"] = status == "uploaded" ? "ready" : "failed";
        (*record)["uploadUrl"] = nullptr;
        feed.push_back({"media", p[3], "update", p[0], p[1], p[2]});
        return Reply::data(*record);
    });

    // The photos of a publication, as the recipients got them.
    router.add("GET", gallery + "/publication-media/{media}/content", [](Model& m, const Recorded& r, const Params& p) {
        if (!tree_exists(m, {p[0], p[1], p[2]})) return not_found();
        return media_bytes(p[3], r.param("variant").value_or("original"));
    });
}

}  // namespace qs::dev

// What recipients see of the studio: its profile, branding and logo, social
// links, web address (slug), and the settings of the studio and of one
// library, album or gallery (watermark, comment visibility, download identity,
// photo grouping, link previews, update notice, video download, ...). Each is
// one document with a revision, read and replaced by GET and PUT.
#include <algorithm>

#include "routes.h"

namespace qs::dev {
namespace {

const std::string studio = "/v1/studio/";

// Settings every scope carries, below the studio's own path and below a
// library's, an album's or a gallery's.
const char* const scoped[] = {"watermark", "download-identity", "comment-visibility", "photo-grouping", "og",
                              "about-text", "video-download", "update-notice", "license", "download-thanks"};
// Settings of the studio itself, each in the change feed under its own name.
const char* const studio_wide[] = {"watermark",      "comment-visibility", "download-identity", "highlight-rule",
                                   "photo-grouping", "og",                 "update-notice",     "video-download"};

// The slug of a studio address: a-z, 0-9 and "-", 1 to 40 characters, no "-" at an end.
bool is_slug(const std::string& slug) {
    return !slug.empty() && slug.size() <= 40 && slug.front() != '-' && slug.back() != '-' &&
           std::all_of(slug.begin(), slug.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// An image that sets a document's flag `has` (the logo, a watermark mark, a
// link-preview image).
void add_image(Router& router, const std::string& pattern, const std::string& name, const char* has, const std::string& feed_id) {
    add_upload_write(router, "PUT", pattern, [=](Model& m, const Recorded& r, const Params& p, std::vector<FeedEntry>& feed) {
        if (!tree_exists(m, p)) return not_found();
        // The document's path: the image's path without its last segment.
        std::string path = r.path.substr(studio.size());
        path = path.substr(0, path.rfind('/'));
        nlohmann::json document = document_at(m, path, name);
        if (!document.is_object() || !document.contains(has)) return not_found();
        document[has] = true;
        document["revision"] = document.value("revision", std::int64_t{0}) + 1;
        m.documents[path] = document;
        feed.push_back({"setting", feed_id, "update", p.size() > 0 ? p[0] : "", p.size() > 1 ? p[1] : "",
                        p.size() > 2 ? p[2] : ""});
        return Reply::data(document);
    });
}

}  // namespace

void add_settings_routes(Router& router) {
    add_document_routes(router, studio + "profile", "profile", "studio");
    add_document_routes(router, studio + "profile/social-links", "social-links", "studio");
    add_document_routes(router, studio + "profile/branding", "branding", "branding");
    add_image(router, studio + "profile/branding/logo", "branding", "hasLogo", "branding");
    for (const char* name : studio_wide) add_document_routes(router, studio + name, name, name);
    add_image(router, studio + "watermark/mark", "watermark", "hasMark", "watermark");
    add_image(router, studio + "watermark/preview-mark", "watermark", "hasPreviewMark", "watermark");
    add_image(router, studio + "og/image", "og", "hasImage", "og");

    const std::string lib = studio + "libraries/{library}";
    const std::string album = lib + "/albums/{album}";
    const std::string gallery = album + "/galleries/{gallery}";
    for (const std::string& base : {lib, album, gallery}) {
        for (const char* name : scoped) add_document_routes(router, base + "/" + name, name, name);
        add_image(router, base + "/watermark/mark", "watermark", "hasMark", "watermark");
    }
    add_document_routes(router, lib + "/tip-jar", "tip-jar", "tip-jar");

    // The studio's address: its slug, unique among the studios this service
    // knows; the session and the memberships follow a change at once.
    router.add("GET", studio + "address", [](Model& m, const Recorded&, const Params&) {
        nlohmann::json document = document_at(m, "address", "address");
        if (!document.is_object()) document = {{"revision", 0}};
        document["slug"] = m.studio.value("slug", "");
        return Reply::data(document);
    });
    router.add("PUT", studio + "address", [](Model& m, const Recorded& r, const Params&) {
        return write(m, r, [&](const nlohmann::json& body, std::vector<FeedEntry>& feed) {
            nlohmann::json document = document_at(m, "address", "address");
            if (!document.is_object()) document = {{"revision", 0}};
            document["slug"] = m.studio.value("slug", "");
            if (!revision_matches(body, document)) return conflict();
            const std::string slug = body.value("slug", nlohmann::json()).is_string() ? body["slug"].get<std::string>() : "";
            if (!is_slug(slug)) return invalid("slug is 1 to 40 of a-z, 0-9 and \"-\"");
            const std::string tenant = m.studio.value("tenantId", "");
            for (const auto& other : m.memberships) {
                if (other.value("slug", "") == slug && other.value("tenantId", "") != tenant)
                    return Reply::error(409, "SLUG_TAKEN", "Another studio has that address");
            }
            m.studio["slug"] = slug;
            if (nlohmann::json* own = find(m.memberships, {{"tenantId", tenant}})) (*own)["slug"] = slug;
            document["slug"] = slug;
            document["revision"] = document.value("revision", std::int64_t{0}) + 1;
            m.documents["address"] = document;
            feed.push_back({"setting", "studio", "update", "", "", ""});
            return Reply::data(document);
        });
    });
}

}  // namespace qs::dev

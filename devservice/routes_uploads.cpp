// Uploads into a gallery: the media record (POST, idempotent per operation
// key, the id derived from the key as the desktop program derives it), the
// bytes (PUT ".../content", checked against the declared digest and size),
// the replacement of a media item's bytes (PUT ".../replacement"), and a sink
// that takes any bytes, for measuring plain transfers.
#include <algorithm>

#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/url.h"
#include "routes.h"
#include "sync.h"
#include "uploads.h"

namespace qs::dev {
namespace {

// The handlers share the records in the Model: create appends a pending one, content marks it
// ready once digest and size agree with the declaration, and replace takes a ready one and raises
// its revision. An item therefore goes through these calls in that order. Path parameters are read
// by position: library, album, gallery, then media id. The bytes go to keep_file, which may
// decline them, so a ready record does not promise that its bytes are held.
bool is_hex_digest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool has_gallery(const Model& model, const Params& p) {
    return std::any_of(model.galleries.begin(), model.galleries.end(), [&](const nlohmann::json& g) {
        return g.value("libraryId", "") == p[0] && g.value("albumId", "") == p[1] && g.value("id", "") == p[2];
    });
}

// Whether the record's member `name` is the text `want`; compared in place,
// as the service looks through every record on each upload request.
bool text_is(const nlohmann::json& record, const char* name, std::string_view want) {
    const auto found = record.find(name);
    return found != record.end() && found->is_string() && found->get_ref<const std::string&>() == want;
}

bool in_gallery(const nlohmann::json& media, const Params& p) {
    return text_is(media, "libraryId", p[0]) && text_is(media, "albumId", p[1]) && text_is(media, "galleryId", p[2]);
}

// The result points into model.media, so use it before anything adds or removes records. An id
// that exists in another gallery gives null just like an unknown id, and the callers answer both
// as not found.
nlohmann::json* media_in(Model& model, const Params& p, const std::string& id) {
    // Newest first: the bytes of an upload follow the making of its record.
    for (auto media = model.media.rbegin(); media != model.media.rend(); ++media) {
        if (text_is(*media, "id", id) && in_gallery(*media, p)) return &*media;
    }
    return nullptr;
}

Reply create(Model& model, const Recorded& request, const Params& p) {
    if (!has_gallery(model, p)) return not_found();
    const auto body = json::parse_strict(request.body);
    // Gives an empty string for a body that does not parse, a body that is no object, a missing
    // member and a member of another type, so the single check below refuses all of these alike.
    const auto text = [&](const char* name) {
        return body && body->is_object() && body->contains(name) && (*body)[name].is_string()
                   ? (*body)[name].get<std::string>()
                   : std::string();
    };
    const std::string key = text("operationKey");
    const std::string sha256 = text("sha256");
    // Stays empty when the member is absent, which keeps "not given" apart from a given 0; both
    // are refused below.
    std::optional<std::int64_t> size;
    if (body && body->is_object() && body->contains("sizeBytes")) size = json::int_of((*body)["sizeBytes"]);
    if (key.empty() || text("fileName").empty() || text("contentType").empty() || !is_hex_digest(sha256) || !size ||
        *size < 1) {
        return Reply::error(400, "VALIDATION", "operationKey, fileName, contentType, sha256 and sizeBytes are required");
    }
    // The same key gives the same id, so a repeated request finds its earlier record by id in the
    // loop below.
    const std::string id = uploads::media_id(key);
    // One pass: the record the key made before, or the last position.
    std::int64_t position = 0;
    for (const auto& media : model.media) {
        if (text_is(media, "id", id)) {
            // A repeat gets the record as it stands now, with 200 instead of 201. The other fields
            // of the repeated body are not compared with it.
            if (in_gallery(media, p)) return Reply::data(media_answer(media), 200);
            return Reply::error(409, "CONFLICT", "The operation key was used for another gallery");
        }
        // The highest position is taken over the records of all galleries, not just this one. With
        // 1024 and 3072 present the new record gets 4096; with no records it gets 1024.
        const auto found = media.find("position");
        if (found != media.end() && found->is_number()) position = std::max(position, found->get<std::int64_t>());
    }
    nlohmann::json record = {{"id", id},
                             {"libraryId", p[0]},
                             {"albumId", p[1]},
                             {"galleryId", p[2]},
                             {"fileName", text("fileName")},
                             {"contentType", text("contentType")},
                             {"kind", "photo"},
                             {"status", "pending"},
                             {"sizeBytes", size.value_or(0)},
                             {"sha256", sha256},
                             {"operationKey", key},
                             {"position", position + 1024},
                             {"revision", 1},
                             {"createdAt", sync::now_iso()}};
    // Appending at the end is what lets media_in find a fresh record first when it searches
    // backwards.
    model.media.push_back(record);
    return Reply::data(media_answer(record), 201);
}

Reply content(Model& model, const Recorded& request, const Params& p) {
    nlohmann::json* media = media_in(model, p, p[3]);
    if (!media) return not_found();
    const std::string digest = request.body_sha256.value_or(platform::sha256_hex(request.body));
    // Digest and size must describe the same bytes: if the request carries a digest, its body_size
    // goes with it, otherwise both come from the body held in memory.
    const auto size = request.body_sha256 ? request.body_size : request.body.size();
    // The digests are compared as text, so letter case counts. A record without a size reads as
    // -1, which no body can match. On a mismatch the record is left unchanged and the upload can
    // be tried again.
    if (digest != media->value("sha256", "") ||
        static_cast<std::int64_t>(size) != media->value("sizeBytes", std::int64_t{-1})) {
        return Reply::error(422, "CHECKSUM_MISMATCH", "The bytes are not the ones declared");
    }
    (*media)["status"] = "ready";
    (*media)["updatedAt"] = now_text();
    (*media)["receivedSha256"] = digest;
    (*media)["receivedBytes"] = size;
    keep_file(model, p[3], request.body);
    return Reply::data(media_answer(*media), 200);
}

// A new version of a ready media item: the expected revision and the
// bytes' digest come as headers, the file name percent-encoded. A repeated operation
// key gets the first answer again.
Reply replace(Model& model, const Recorded& request, const Params& p) {
    const auto key = request.header("x-quillaron-operation-key");
    // This has to come before the revision check: the first success raised the revision, so a
    // repeat with the old expected revision would otherwise end in a conflict.
    if (key) {
        if (const auto done = model.writes.find(*key); done != model.writes.end()) return done->second;
    }
    nlohmann::json* media = media_in(model, p, p[3]);
    if (!media || media->value("status", "") != "ready") return not_found();
    const std::int64_t revision = media->value("revision", std::int64_t{0});
    // Compared as text: at revision 3 only the header "3" passes. A missing header equals no text
    // and is a conflict too.
    if (request.header("x-quillaron-expected-revision") != std::to_string(revision)) return conflict();
    const std::string digest = request.body_sha256.value_or(platform::sha256_hex(request.body));
    const auto size = static_cast<std::int64_t>(request.body_sha256 ? request.body_size : request.body.size());
    const auto type = request.header("content-type").value_or("");
    if (size < 1 || !type.starts_with("image/")) return invalid("The body must be an image");
    // A missing digest header also fails here. All refusals come before the first change to the
    // record, so a refused replacement leaves the old version whole.
    if (request.header("x-quillaron-sha256") != digest) {
        return Reply::error(422, "CHECKSUM_MISMATCH", "The bytes are not the ones declared");
    }
    (*media)["sha256"] = digest;
    (*media)["sizeBytes"] = size;
    (*media)["contentType"] = type;
    // Without this header the item keeps its earlier file name.
    if (const auto name = request.header("x-quillaron-file-name")) (*media)["fileName"] = platform::percent_decode(*name);
    (*media)["revision"] = revision + 1;
    (*media)["updatedAt"] = now_text();
    keep_file(model, p[3], request.body);
    Reply reply = Reply::data(media_answer(*media), 200);
    // Only a success is remembered, since the refusals return earlier; a failed attempt may be
    // repeated under the same key.
    if (key) model.writes.emplace(*key, reply);
    append_feed(model, {{"media", p[3], "update", p[0], p[1], p[2]}});
    return reply;
}

// Stores nothing and touches no model state; the answer gives just the number of bytes received.
Reply sink(Model&, const Recorded& request, const Params&) {
    return Reply::data({{"sizeBytes", request.body_sha256 ? request.body_size : request.body.size()}}, 201);
}

}  // namespace

// The old bytes go first, so they neither outlive a new version nor count towards the total. Empty
// or too large content then leaves no entry, and the caller is not told. With a files_limit of 100
// and 70 held for other items, 30 bytes are kept and 31 are not.
void keep_file(Model& model, const std::string& media_id, const std::string& bytes) {
    model.files.erase(media_id);
    if (bytes.empty() || bytes.size() > Model::file_limit) return;
    std::size_t kept = 0;
    for (const auto& [id, file] : model.files) kept += file.size();
    if (kept + bytes.size() <= Model::files_limit) model.files.emplace(media_id, bytes);
}

// Has to agree with the PUT routes added in add_upload_routes; a new route that takes file bytes
// needs its path here as well. The test looks at prefix and suffix alone, so it also accepts paths
// that match no route.
bool is_content_body(const Recorded& request) {
    return request.method == "PUT" &&
           (request.path.starts_with(sink_prefix) ||
            (request.path.starts_with("/v1/studio/") &&
             (request.path.ends_with("/content") || request.path.ends_with("/replacement"))));
}

// The handlers index their parameters, so the order of the placeholders in these patterns is part
// of their contract.
void add_upload_routes(Router& router) {
    const std::string media = "/v1/studio/libraries/{library}/albums/{album}/galleries/{gallery}/media";
    router.add("POST", media, create);
    router.add("PUT", media + "/{media}/content", content);
    router.add("PUT", media + "/{media}/replacement", replace);
    router.add("PUT", std::string(sink_prefix) + "{name}", sink);
}

}  // namespace qs::dev

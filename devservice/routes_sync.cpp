// What the desktop program's sync side reads besides the library tree: the
// change feed, the feature flags, the alerts feed and the bytes of media.
#include <algorithm>
#include <charconv>

#include "routes.h"
#include "sync.h"

namespace qs::dev {

namespace {

// Takes the whole text as one decimal number. from_chars stops at the first character it can't
// use, so the end check is what turns "12x" away. Empty text, a leading space or "+", and a value
// outside 64 bits also give nullopt, while "-5" is accepted, so callers that need a range check it
// themselves.
std::optional<std::int64_t> number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// A change without "seq" counts as 0.
std::int64_t seq_of(const nlohmann::json& change) { return change.value("seq", std::int64_t{0}); }

// Without `after`: where the feed stands. With it: up to `limit` (1 to 500)
// changes after that position, oldest first.
Reply changes(Model& model, const Recorded& request, const Params&) {
    // The last change holds the highest seq, as the feed is kept in ascending order. The paging
    // below relies on that order too.
    const std::int64_t head = model.changes.empty() ? 0 : seq_of(model.changes.back());
    const nlohmann::json now = sync::iso_from_ms(sync::now_ms());
    if (!request.param("after")) {
        return Reply::data({{"changes", nlohmann::json::array()}, {"cursor", head}, {"more", false}, {"serverTime", now}});
    }
    // `after` is present from here on, so an empty result means it was not a number, and that is
    // refused instead of being read as the start of the feed.
    const auto after = number(request.param("after"));
    const auto limit = number(request.param("limit").value_or("500"));
    if (!after || !limit) return Reply::error(400, "BAD_REQUEST", "after and limit are numbers");
    nlohmann::json page = nlohmann::json::array();
    // Starts at the caller's own position, so a poll that finds nothing new hands the same cursor
    // back.
    std::int64_t cursor = *after;
    bool more = false;
    for (const auto& change : model.changes) {
        if (seq_of(change) <= *after) continue;
        // Tested before adding, so `more` is set only when a further change really exists. With
        // seqs 5, 6, 7, after=5 and limit=1, the page is [6], change 7 finds it full, and the
        // answer has cursor 6 and more true. A limit of 0 acts as 1, and 9999 as 500.
        if (static_cast<std::int64_t>(page.size()) >= std::clamp<std::int64_t>(*limit, 1, 500)) {
            more = true;
            break;
        }
        page.push_back(change);
        cursor = seq_of(change);
    }
    return Reply::data({{"changes", page}, {"cursor", cursor}, {"more", more}, {"serverTime", now}});
}

Reply flags(Model& model, const Recorded&, const Params&) {
    // The inner double braces make {"realtime": ...} an object; single ones would make a
    // two-element array.
    return Reply::data({{"flags", {{"realtime", model.realtime}}}});
}

// The cursor is the number of alerts already handed out.
Reply alerts(Model& model, const Recorded& request, const Params&) {
    // Without `after` the page starts at the first alert.
    std::size_t from = 0;
    if (const auto after = request.param("after")) {
        const auto seen = number(after);
        // A negative number has to be refused before the cast to an unsigned type, where it would
        // turn into a huge position.
        if (!seen || *seen < 0) return Reply::error(400, "BAD_REQUEST", "unknown cursor");
        // A cursor past the end is pulled back to the end. With 3 alerts, after=1 gives the last
        // two and after=9 gives an empty page; both answer cursor "3".
        from = std::min<std::size_t>(static_cast<std::size_t>(*seen), model.alerts.size());
    }
    nlohmann::json page = nlohmann::json::array();
    for (std::size_t i = from; i < model.alerts.size(); ++i) page.push_back(model.alerts[i]);
    // This cursor is sent as text, unlike the numeric one of the change feed.
    return Reply::data({{"alerts", page}, {"cursor", std::to_string(model.alerts.size())}});
}

Reply content(Model& model, const Recorded& request, const Params& p) {
    // All four ids of the path must match, so a media id under the wrong gallery is not found. The
    // status plays no part in the match.
    const auto found = std::find_if(model.media.begin(), model.media.end(), [&](const nlohmann::json& m) {
        return m.value("libraryId", "") == p[0] && m.value("albumId", "") == p[1] &&
               m.value("galleryId", "") == p[2] && m.value("id", "") == p[3];
    });
    if (found == model.media.end()) return not_found();
    // An uploaded photo is answered with its own bytes, thumbnails included.
    if (const auto file = model.files.find(p[3]); file != model.files.end()) {
        return Reply::text(200, file->second, found->value("contentType", "image/jpeg"));
    }
    // Media without stored bytes get the generated picture.
    return media_bytes(p[3], request.param("variant").value_or("original"));
}

}  // namespace

// The same id and variant give the same bytes on every call. The picture contains zero bytes, so
// its string is built with an explicit length; without it the text would end at the first zero.
// That length must change along with the literal.
Reply media_bytes(std::string_view media_id, std::string_view variant) {
    // An 8×8 JPEG of one terracotta colour, so that pages show a picture; the
    // variant and the media id after its end tell the files apart.
    static const std::string picture(
        "\xFF\xD8\xFF\xDB\x00\x43\x00\x10\x0B\x0C\x0E\x0C\x0A\x10\x0E\x0D\x0E\x12\x11\x10\x13\x18\x28\x1A\x18\x16\x16\x18"
        "\x31\x23\x25\x1D\x28\x3A\x33\x3D\x3C\x39\x33\x38\x37\x40\x48\x5C\x4E\x40\x44\x57\x45\x37\x38\x50\x6D\x51\x57\x5F"
        "\x62\x67\x68\x67\x3E\x4D\x71\x79\x70\x64\x78\x5C\x65\x67\x63\xFF\xDB\x00\x43\x01\x11\x12\x12\x18\x15\x18\x2F\x1A"
        "\x1A\x2F\x63\x42\x38\x42\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63"
        "\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63\x63"
        "\xFF\xC0\x00\x11\x08\x00\x08\x00\x08\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xFF\xC4\x00\x15\x00\x01\x01\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\xFF\xC4\x00\x14\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xC4\x00\x14\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x05\xFF\xC4\x00\x14\x11\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xDA\x00\x0C"
        "\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00\x90\x03\xCD\x3F\xFF\xD9",
        268);
    // The label follows the image data, for example "thumb:m1" for media m1.
    std::string bytes = picture + std::string(variant) + ":" + std::string(media_id);
    // Pads with dots to a fixed size, 2048 bytes for "thumb" and 8192 for any other variant, so
    // the size does not depend on the id's length.
    bytes.resize(variant == "thumb" ? 2048 : 8192, '.');
    return Reply::text(200, std::move(bytes), "image/jpeg");
}

void add_sync_routes(Router& router) {
    router.add("GET", "/v1/studio/sync/changes", changes);
    router.add("GET", "/v1/studio/flags", flags);
    router.add("GET", "/v1/studio/alerts", alerts);
    // The handler reads the placeholders by position: p[0] library, p[1] album, p[2] gallery, p[3]
    // media.
    router.add("GET", "/v1/studio/libraries/{library}/albums/{album}/galleries/{gallery}/media/{media}/content", content);
}

}  // namespace qs::dev

/*
 * Answers GET requests for libraries, albums, galleries and media out of arithmetic instead of
 * stored records: an item's id spells out its position, and its JSON is computed from that
 * position when asked for. A request's ids are parsed back into numbers, checked against the
 * counts of the shape and against each other, and then turned into one item, a list or the bytes
 * of a media file. The handlers share one immutable generator and leave the model they are handed
 * untouched, so a large studio costs no memory between requests and the same request finds the
 * same items.
 */
#include "generated.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "routes.h"

namespace qs::dev {

namespace {

// The numbers of an id "<prefix>-n1-n2-…", each within its count; none when
// the id is not one of this shape's.
std::optional<std::vector<int>> numbers_of(std::string_view id, std::string_view prefix,
                                           const std::vector<int>& counts) {
    // A longer word with the same start still fails: "library-1" leaves "rary-1" after "lib",
    // which lacks the dash the loop demands.
    if (!id.starts_with(prefix)) return std::nullopt;
    id.remove_prefix(prefix.size());
    std::vector<int> numbers;
    for (const int count : counts) {
        if (!id.starts_with('-')) return std::nullopt;
        id.remove_prefix(1);
        int n = 0;
        const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), n);
        // A number too large for int comes back as an error, and a second dash as in "lib--3"
        // parses as -3, so both end here. With a count of 0 no number passes.
        if (error != std::errc{} || n < 0 || n >= count) return std::nullopt;
        numbers.push_back(n);
        id.remove_prefix(static_cast<std::size_t>(end - id.data()));
    }
    // Leftover text means too many numbers or trailing characters: "lib-1-2" read with one count
    // stops here with "-2" left.
    if (!id.empty()) return std::nullopt;
    return numbers;
}

// Writes the form numbers_of reads: "gal" with {1, 0, 2} gives "gal-1-0-2".
std::string id_of(std::string_view prefix, const std::vector<int>& numbers) {
    std::string id(prefix);
    for (const int n : numbers) id += "-" + std::to_string(n);
    return id;
}

// Holds nothing but the shape, so its const methods can be called from several handlers without
// changing anything. The item builders don't check their indices; callers pass loop counters below
// the counts or numbers that place() accepted.
class Generated {
public:
    explicit Generated(Shape shape) : shape_(shape) {}

    nlohmann::json library(int l) const {
        // The count is taken from the shape, as is the loop that lists the albums, so the two
        // agree.
        return {{"id", id_of("lib", {l})}, {"name", "Library " + std::to_string(l)}, {"archived", false},
                {"albumCount", shape_.albums}, {"revision", 1}};
    }
    nlohmann::json album(int l, int a) const {
        return {{"id", id_of("alb", {l, a})}, {"libraryId", id_of("lib", {l})}, {"name", "Album"},
                {"archived", false}, {"galleryCount", shape_.galleries}, {"revision", 1}};
    }
    nlohmann::json gallery(int l, int a, int g) const {
        return {{"id", id_of("gal", {l, a, g})}, {"libraryId", id_of("lib", {l})}, {"albumId", id_of("alb", {l, a})},
                {"name", "Gallery"}, {"archived", false}, {"mediaCount", shape_.media}, {"revision", 1}};
    }
    nlohmann::json media(int l, int a, int g, int m) const {
        // Name, size and position all follow from m, which makes neighbours distinguishable: m = 3
        // gives "photo-3.jpg", 1000003 bytes and position 3.
        return {{"id", id_of("med", {l, a, g, m})}, {"libraryId", id_of("lib", {l})}, {"albumId", id_of("alb", {l, a})},
                {"galleryId", id_of("gal", {l, a, g})}, {"fileName", "photo-" + std::to_string(m) + ".jpg"},
                {"kind", "photo"}, {"status", "ready"}, {"sizeBytes", 1'000'000 + m}, {"position", m},
                {"revision", 1}};
    }

    // The numbers of a library, album and gallery path's ids, checked to
    // belong together; none for anything else.
    std::optional<std::vector<int>> place(const Params& p, std::size_t depth) const {
        // Only three levels are known, so depth must not exceed 3, and the path must have captured
        // at least that many ids.
        const std::vector<int> counts = {shape_.libraries, shape_.albums, shape_.galleries};
        const std::string_view prefixes[] = {"lib", "alb", "gal"};
        std::vector<int> numbers;
        for (std::size_t i = 0; i < depth; ++i) {
            // Level i has i + 1 numbers in its id, hence the first i + 1 counts: an album id is
            // checked against libraries and albums.
            const auto found = numbers_of(p[i], prefixes[i], std::vector<int>(counts.begin(), counts.begin() + i + 1));
            // Each id must begin with its parent's numbers. Under "lib-1", "alb-2-0" is in range
            // but yields {2, 0} against {1}, so the path is refused. At the first level numbers is
            // empty and the comparison passes.
            if (!found || !std::equal(numbers.begin(), numbers.end(), found->begin())) return std::nullopt;
            numbers = *found;
        }
        return numbers;
    }

    const Shape& shape() const { return shape_; }

private:
    Shape shape_;
};

}  // namespace

void serve_generated(DevService& service, Shape shape) {
    // Each handler captures a copy of this pointer, which keeps the generator alive after this
    // function returns.
    const auto studio = std::make_shared<const Generated>(shape);
    const std::string libs = "/v1/studio/libraries";
    const std::string lib = libs + "/{library}";
    const std::string album = lib + "/albums/{album}";
    const std::string gallery = album + "/galleries/{gallery}";

    service.add_model_route("GET", libs, [studio](Model&, const Recorded& r, const Params&) {
        // The full list is built before page_of sees it, so the work per request grows with the
        // count, whatever part is asked for.
        std::vector<nlohmann::json> items;
        for (int l = 0; l < studio->shape().libraries; ++l) items.push_back(studio->library(l));
        return Reply::data(page_of(items, r));
    });
    service.add_model_route("GET", lib, [studio](Model&, const Recorded&, const Params& p) {
        const auto at = studio->place(p, 1);
        return at ? Reply::data(studio->library((*at)[0])) : not_found();
    });
    service.add_model_route("GET", lib + "/albums", [studio](Model&, const Recorded& r, const Params& p) {
        const auto at = studio->place(p, 1);
        if (!at) return not_found();
        std::vector<nlohmann::json> items;
        for (int a = 0; a < studio->shape().albums; ++a) items.push_back(studio->album((*at)[0], a));
        return Reply::data(page_of(items, r));
    });
    service.add_model_route("GET", album, [studio](Model&, const Recorded&, const Params& p) {
        const auto at = studio->place(p, 2);
        return at ? Reply::data(studio->album((*at)[0], (*at)[1])) : not_found();
    });
    service.add_model_route("GET", album + "/galleries", [studio](Model&, const Recorded& r, const Params& p) {
        const auto at = studio->place(p, 2);
        if (!at) return not_found();
        std::vector<nlohmann::json> items;
        for (int g = 0; g < studio->shape().galleries; ++g) items.push_back(studio->gallery((*at)[0], (*at)[1], g));
        return Reply::data(page_of(items, r));
    });
    service.add_model_route("GET", gallery, [studio](Model&, const Recorded&, const Params& p) {
        const auto at = studio->place(p, 3);
        return at ? Reply::data(studio->gallery((*at)[0], (*at)[1], (*at)[2])) : not_found();
    });
    service.add_model_route("GET", gallery + "/media", [studio](Model&, const Recorded& r, const Params& p) {
        const auto at = studio->place(p, 3);
        if (!at) return not_found();
        std::vector<nlohmann::json> items;
        // Every generated item is "ready", so a request without a status gets them all, and one
        // for another status gets an empty list, not a 404.
        if (r.param("status").value_or("ready") == "ready") {
            for (int m = 0; m < studio->shape().media; ++m) {
                items.push_back(media_answer(studio->media((*at)[0], (*at)[1], (*at)[2], m)));
            }
        }
        return Reply::data(page_of(items, r));
    });
    service.add_model_route(
        "GET", gallery + "/media/{media}/content", [studio](Model&, const Recorded& r, const Params& p) {
            const auto at = studio->place(p, 3);
            if (!at) return not_found();
            // The media id repeats its gallery's three numbers and adds its own, so it is parsed
            // with four counts.
            const auto m = numbers_of(p[3], "med",
                                      {studio->shape().libraries, studio->shape().albums, studio->shape().galleries,
                                       studio->shape().media});
            // Keeps a media id from being served through another gallery: "med-0-1-3-5" under
            // "gal-0-1-2" is not found, though both ids are in range.
            if (!m || !std::equal(at->begin(), at->end(), m->begin())) return not_found();
            return media_bytes(p[3], r.param("variant").value_or("original"));
        });
}

}  // namespace qs::dev

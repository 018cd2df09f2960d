// The studio's numbers as the dashboard shows them, worked out from the model.
#include "routes.h"

namespace qs::dev {
namespace {

// Names a gallery by its full path of ids, so the dashboard can open it without a search. Missing
// members become empty text instead of an error.
nlohmann::json gallery_ref(const nlohmann::json& gallery) {
    return {{"libraryId", gallery.value("libraryId", "")},
            {"albumId", gallery.value("albumId", "")},
            {"galleryId", gallery.value("id", "")},
            {"title", gallery.value("title", "")}};
}

}  // namespace

void add_number_routes(Router& router) {
    router.add("GET", "/v1/studio/dashboard", [](Model& m, const Recorded&, const Params&) {
        // Created as an array, so that with no entries the answer holds an empty list and not
        // null.
        nlohmann::json expiring = nlohmann::json::array();
        for (const auto& access : m.accesses) {
            // The expiresAt member is tested for presence before it is read, because indexing a
            // const object by a missing name is not allowed. A null expiry means the link is left
            // out.
            if (access.value("state", "") == "active" && access.contains("expiresAt") && access["expiresAt"].is_string()) {
                expiring.push_back({{"accessId", access.value("accessId", "")},
                                    {"libraryId", access.value("libraryId", "")},
                                    {"title", access.contains("title") ? access["title"] : nlohmann::json(nullptr)},
                                    {"expiresAt", access["expiresAt"]}});
            }
        }
        std::int64_t photos = 0;
        for (const auto& item : m.media) {
            // Media without a status count as ready, as in the gallery's media list.
            if (item.value("status", "ready") == "ready") ++photos;
        }
        // Galleries that ask recipients something (approval or selects) are open questions.
        nlohmann::json questions = nlohmann::json::array();
        for (const auto& gallery : m.galleries) {
            // An approval of null is treated like none at all.
            if (gallery.contains("approval") && !gallery["approval"].is_null()) {
                // The gallery's reference is the base of the question, and kind and answers are
                // added to it.
                auto question = gallery_ref(gallery);
                question["kind"] = "approval";
                question["answers"] = 0;
                questions.push_back(std::move(question));
            }
        }
        // The zero counters and the empty lists written out here are constants, so the dashboard
        // finds each key present; only expiring, photos and questions come from the model.
        return Reply::data({{"needsHand", {{"stuckPublications", nlohmann::json::array()}, {"expiringLinks", expiring}}},
                            {"week",
                             {{"newPhotos", photos}, {"linkOpens", 0}, {"downloads", 0}, {"hearts", 0}, {"comments", 0}}},
                            {"openQuestions", questions},
                            {"latest", nlohmann::json::array()}});
    });
}

}  // namespace qs::dev

#pragma once
// The model's routes, one function per family in a file of its own; a new family
// adds its file and one line to add_model_routes.

#include <functional>
#include <initializer_list>
#include <optional>

#include "router.h"

namespace qs::dev {

void add_health_routes(Router& router);   // routes_health.cpp
void add_library_routes(Router& router);  // routes_library.cpp
void add_device_routes(Router& router);   // routes_device.cpp
void add_sync_routes(Router& router);     // routes_sync.cpp
void add_update_routes(Router& router);   // routes_update.cpp
void add_upload_routes(Router& router);   // routes_uploads.cpp
void add_studio_routes(Router& router);      // routes_studio.cpp: session, memberships, storage
void add_tree_routes(Router& router);        // routes_tree.cpp: creating, deleting, ordering; media writes
void add_recipient_routes(Router& router);   // routes_recipients.cpp: recipients, links, translations
void add_number_routes(Router& router);      // routes_numbers.cpp: dashboard, onboarding
void add_plugin_routes(Router& router);      // routes_plugin.cpp: approving a Lightroom plug-in

inline void add_model_routes(Router& router) {
    add_health_routes(router);
    add_library_routes(router);
    add_device_routes(router);
    add_sync_routes(router);
    add_update_routes(router);
    add_upload_routes(router);
    add_studio_routes(router);
    add_tree_routes(router);
    add_recipient_routes(router);
    add_number_routes(router);
    add_plugin_routes(router);
}

// Where the sink that takes any bytes listens: PUT sink_prefix + a name.
inline constexpr std::string_view sink_prefix = "/dev/sink/";
// Bodies of photo bytes: recorded by their digest and size, not kept.
bool is_content_body(const Recorded& request);

// Answers shared by the route files.
Reply not_found();
Reply conflict();                             // 409 "CONFLICT"
Reply invalid(std::string_view message);      // 400 "VALIDATION"

// Records of the model by member values.
using Records = std::vector<nlohmann::json>;
using Members = std::initializer_list<std::pair<const char*, std::string>>;
Records where(const Records& records, Members members);
nlohmann::json* find(Records& records, Members members);
Reply one_of(const Records& found);  // the first, or 404
// Every studio of the person; the session's own studio when the model names no others.
Records memberships_of(const Model& model);
// A gallery's media in their order: by "position", ties as they are.
void sort_by_position(Records& media);

// One entry that a write adds to the change feed.
struct FeedEntry {
    std::string entity;
    std::string id;
    std::string op;  // "create", "update" or "delete"
    std::string library, album, gallery;  // empty: null
};
// The work of one write: the request body (an object; {} when the request has
// none) in, the answer out.
using WriteWork = std::function<Reply(const nlohmann::json& body, std::vector<FeedEntry>& feed)>;
// A write as the service takes it: a body that is not a JSON object is refused;
// a repeated operation key gets the first answer again and changes nothing; a
// 2xx answer appends the work's entries to the change feed.
Reply write(Model& model, const Recorded& request, const WriteWork& work);
// Appends the entries to the change feed, numbered on from its last entry.
void append_feed(Model& model, const std::vector<FeedEntry>& feed);
// A write route: everything it looks up, it looks up inside the write, so that a
// repeated operation key gets the first answer even after a removal.
using WriteRoute =
    std::function<Reply(Model& model, const Params& params, const nlohmann::json& body, std::vector<FeedEntry>& feed)>;
void add_write(Router& router, std::string method, std::string pattern, WriteRoute route);
// The body's "operationKey" when it is text with something besides white space.
std::optional<std::string> operation_key(const nlohmann::json& body);
// The body's "expectedRevision" equals the record's `field` (absent: anything goes).
bool revision_matches(const nlohmann::json& body, const nlohmann::json& record,
                      const char* field = "revision");
// An ISO 8601 UTC time with three fraction digits.
std::string now_text();
// A list page {"items": [...], "nextCursor": text or null} from `limit` and `cursor`
// (an offset) in the request's query.
nlohmann::json page_of(const std::vector<nlohmann::json>& items, const Recorded& request);
// The bytes of one variant ("thumb", "preview", "original") of a media item:
// a made-up JPEG, small for thumbnails.
Reply media_bytes(std::string_view media_id, std::string_view variant);

}  // namespace qs::dev

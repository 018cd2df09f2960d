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
void add_link_routes(Router& router);        // routes_links.cpp: all links, short links, codes, avatars, notifications
void add_settings_routes(Router& router);    // routes_settings.cpp: profile, branding, address, studio and scoped settings
void add_section_routes(Router& router);     // routes_sections.cpp: approvals, feedback, activity, passwords, videos
void add_license_routes(Router& router);     // routes_licenses.cpp: licence texts and the main licence
void add_publication_routes(Router& router); // routes_publications.cpp: publications, metrics, usage, plans, billing
void add_people_routes(Router& router);      // routes_people.cpp: seats, invitations, roles, card
void add_addon_routes(Router& router);       // routes_addons.cpp: add-ons, plug-in credentials, calendar
void add_account_routes(Router& router);     // routes_account.cpp: me, sessions, studios, onboarding, support
void add_number_routes(Router& router);      // routes_numbers.cpp: dashboard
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
    add_link_routes(router);
    add_settings_routes(router);
    add_section_routes(router);
    add_license_routes(router);
    add_publication_routes(router);
    add_people_routes(router);
    add_addon_routes(router);
    add_account_routes(router);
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
// The bytes of the studio's photos that count against its storage (the ready ones).
std::int64_t used_bytes(const Model& model);
// Every studio of the person; the session's own studio when the model names no others.
Records memberships_of(const Model& model);
// A gallery's media in their order: by "position", ties as they are.
void sort_by_position(Records& media);
// A media item as the service answers it, whatever its record holds (uploads
// also keep their operation key and what was received): exactly the members
// the studio application reads and the desktop's media index takes, those the
// record lacks at their defaults.
nlohmann::json media_answer(const nlohmann::json& record);
Records media_answers(const Records& records);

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
// A write whose body is a file's bytes (an image): its operation key comes in
// the "x-quillaron-operation-key" header; otherwise as write(). The body must be
// an image ("content-type" image/jpeg, image/png or image/webp) of 1 byte to 10 MiB.
using UploadWork = std::function<Reply(const Recorded& request, std::vector<FeedEntry>& feed)>;
Reply write_upload(Model& model, const Recorded& request, const UploadWork& work);
void add_upload_write(Router& router, std::string method, std::string pattern,
                      std::function<Reply(Model&, const Recorded&, const Params&, std::vector<FeedEntry>&)> route);

// The records of one family of the model (created empty on first use).
Records& list_of(Model& model, const std::string& family);
// A record of a family by its "id", or nullptr.
nlohmann::json* record_of(Model& model, const std::string& family, const std::string& id);

// Settings documents. The one at `path` (below "/v1/studio/") as written, else
// the default of the setting `name`; null when there is neither.
nlohmann::json document_at(const Model& model, const std::string& path, const std::string& name);
// An edit of a document: `expectedRevision` must match; each other member of the
// body must be a member of the document that may be set, with a value of the
// same kind (or null); the revision goes up by one.
// Sets the members of `body` but "operationKey" and "expectedRevision" on
// `target`, all or none: each must be a member of `target` that may be set
// (not "id", "revision", "createdAt", "updatedAt", "feedUrl" nor "has..."), with
// a value of the same kind or null. The refusal when one is not.
std::optional<Reply> apply_members(nlohmann::json& target, const nlohmann::json& body);
Reply put_document(Model& model, const std::string& path, const std::string& name, const nlohmann::json& body);
// GET and PUT of one settings document at `pattern`, whose "{...}" segments name
// a library, an album and a gallery in that order (a missing one answers 404).
// A PUT adds the change-feed entry `entity` with the id `feed_id`, followed by
// ":library:<id>", ":album:<id>" or ":gallery:<id>" below a library, album or gallery.
void add_document_routes(Router& router, const std::string& pattern, const std::string& name,
                         const std::string& feed_id, const std::string& entity = "setting");
// Whether the ids of `params` (library, album, gallery, as many as given) name
// records of the model that are not deleted.
bool tree_exists(const Model& model, const Params& params);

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
// A new standard album of a library, as the service makes it (routes_tree.cpp).
nlohmann::json new_album(const std::string& library, const std::string& id, const std::string& title);
// The page of `items` newest first by "createdAt" (routes_sections.cpp).
nlohmann::json newest_first(Records items, const Recorded& request);
// The bytes of one variant ("thumb", "preview", "original") of a media item:
// a made-up JPEG, small for thumbnails.
Reply media_bytes(std::string_view media_id, std::string_view variant);
// Keeps the bytes of an uploaded photo, which its content route then answers
// for every variant; nothing is kept past the model's limits.
void keep_file(Model& model, const std::string& media_id, const std::string& bytes);

}  // namespace qs::dev

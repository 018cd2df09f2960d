#pragma once
// The model's routes, one function per family in a file of its own; a new family
// adds its file and one line to add_model_routes.

#include "router.h"

namespace qs::dev {

void add_health_routes(Router& router);   // routes_health.cpp
void add_library_routes(Router& router);  // routes_library.cpp
void add_device_routes(Router& router);   // routes_device.cpp
void add_sync_routes(Router& router);     // routes_sync.cpp
void add_update_routes(Router& router);   // routes_update.cpp
void add_upload_routes(Router& router);   // routes_uploads.cpp

inline void add_model_routes(Router& router) {
    add_health_routes(router);
    add_library_routes(router);
    add_device_routes(router);
    add_sync_routes(router);
    add_update_routes(router);
    add_upload_routes(router);
}

// Where the sink that takes any bytes listens: PUT sink_prefix + a name.
inline constexpr std::string_view sink_prefix = "/dev/sink/";
// Bodies of photo bytes: recorded by their digest and size, not kept.
bool is_content_body(const Recorded& request);

// Answers shared by the route files.
Reply not_found();
// A list page {"items": [...], "nextCursor": text or null} from `limit` and `cursor`
// (an offset) in the request's query.
nlohmann::json page_of(const std::vector<nlohmann::json>& items, const Recorded& request);
// The bytes of one variant ("thumb", "preview", "original") of a media item:
// a made-up JPEG, small for thumbnails.
Reply media_bytes(std::string_view media_id, std::string_view variant);

}  // namespace qs::dev

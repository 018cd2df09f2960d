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

inline void add_model_routes(Router& router) {
    add_health_routes(router);
    add_library_routes(router);
    add_device_routes(router);
    add_sync_routes(router);
    add_update_routes(router);
}

// Answers shared by the route files.
Reply not_found();
// A list page {"items": [...], "nextCursor": text or null} from `limit` and `cursor`
// (an offset) in the request's query.
nlohmann::json page_of(const std::vector<nlohmann::json>& items, const Recorded& request);
// The bytes of one variant ("thumb", "preview", "original") of a media item:
// a made-up JPEG, small for thumbnails.
Reply media_bytes(std::string_view media_id, std::string_view variant);

}  // namespace qs::dev

#pragma once
// The in-memory studio of the development service. Records are kept as the JSON the
// service answers with, so route handlers can hand them out as they are.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qs::dev {

struct Model {
    nlohmann::json studio;                  // tenantId, studioName, slug, role
    std::vector<nlohmann::json> libraries;  // id, name, archived, albumCount, revision ...
    std::vector<nlohmann::json> albums;     // id, libraryId, name, galleryCount ...
    std::vector<nlohmann::json> galleries;  // id, libraryId, albumId, name, mediaCount ...
    std::vector<nlohmann::json> media;      // id, libraryId, albumId, galleryId, fileName, sha256 ...
    // Device sign-in (routes_device.cpp).
    std::vector<nlohmann::json> device_codes;  // code, challenge, used
    std::vector<nlohmann::json> devices;       // credential, deviceId, revoked
    std::vector<nlohmann::json> sessions;      // token, tenantId, deviceId, expiresAt
    // Synchronisation (routes_sync.cpp).
    std::vector<nlohmann::json> changes;  // the change feed, oldest first: seq, entity, id, op, libraryId ...
    std::vector<nlohmann::json> alerts;   // the studio's alerts, oldest first
    bool realtime = true;                 // the studio's "realtime" flag
};

// A small studio with one library, one album, one gallery and a few photos.
Model demo_model();

}  // namespace qs::dev

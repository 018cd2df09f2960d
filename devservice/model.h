#pragma once
// The in-memory studio of the development service. Records are kept as the JSON the
// service answers with, so route handlers can hand them out as they are.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reply.h"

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
    std::vector<nlohmann::json> plugin_authorizations;  // id, challenge, label, createdAt
    bool realtime = true;                 // the studio's "realtime" flag
    // The studio web application's families (routes_studio.cpp, routes_tree.cpp,
    // routes_recipients.cpp).
    nlohmann::json user;                       // id, email, displayName of the signed-in person
    std::vector<nlohmann::json> memberships;   // tenantId, studioName, slug, role
    std::vector<nlohmann::json> recipients;    // id, displayName, email, status, revision ...
    std::vector<nlohmann::json> accesses;      // accessId, credentialId, libraryId, status, state ...
    nlohmann::json translations = nlohmann::json::object();  // "<kind>:<id>" -> [{locale, field, value}]
    // Settings documents: the defaults by setting name ("watermark", "profile",
    // ...), and the written ones by their path below "/v1/studio/".
    // A studio of its own is set up unless its settings say otherwise.
    nlohmann::json settings = {
        {"onboarding", {{"finished", true}, {"step", 2}, {"studioName", nullptr}, {"revision", 0}}}};
    nlohmann::json documents = nlohmann::json::object();
    // The other families' records by family name ("licenses", "publications",
    // "people", "plugin-credentials", "calendar/events", ...).
    std::map<std::string, std::vector<nlohmann::json>> lists;
    // Answers of writes by operation key: a repeated key gets the first answer again.
    std::map<std::string, Reply> writes;
    // A folder as scripts/package writes it (latest.json and the archives beside
    // it), served on the update feed's routes; empty: none.
    std::filesystem::path releases;
    // The bytes of uploaded photos by media id: each up to `file_limit`, all
    // together up to `files_limit`; later ones are not kept.
    std::map<std::string, std::string> files;
    static constexpr std::size_t file_limit = std::size_t{64} << 20;
    static constexpr std::size_t files_limit = std::size_t{256} << 20;
};

// A small studio with one library, one album, one gallery and a few photos.
Model demo_model();

// The studio of a fixture file (devservice/fixtures/studio.json): the members
// "studio", "user", "memberships", "libraries", "albums", "galleries", "media",
// "recipients", "accesses" and "translations", and "settings", "documents"
// (objects of objects) and "lists" (an object of lists of objects). Fails with
// a readable reason.
std::expected<Model, std::string> load_model(const std::string& path);

// The whole model as one JSON document, and back: what a service run keeps in
// its state file so that the next run goes on from it. The bytes of uploaded
// photos are not in it (see `save_state`).
nlohmann::json state_of(const Model& model);
std::expected<Model, std::string> model_of_state(const nlohmann::json& state);

// The state file: `path` holds the document, files "<path>.photos/<media id>"
// the uploaded photos' bytes (each written once). Saving replaces the
// document in one step, so a run that ends meanwhile leaves the last one.
std::expected<void, std::string> save_state(const Model& model, const std::string& path);
// The model kept in `path`; none when there is no such file, a readable
// reason when it cannot be used.
std::expected<std::optional<Model>, std::string> load_state(const std::string& path);

}  // namespace qs::dev

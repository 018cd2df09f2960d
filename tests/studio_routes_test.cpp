// The studio web application's route table, as its build exports it: every
// read its screens make offline must be a path the mirror keeps, byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "proxy.h"
#include "sync_map.h"

namespace {

nlohmann::json route_table() {
    std::ifstream file(QS_STUDIO_ROUTES);
    if (!file) return nullptr;
    return nlohmann::json::parse(file, nullptr, false).value("routes", nlohmann::json());
}

// Every path the mirror keeps for the studio and for the libraries, albums
// and galleries the entry names.
std::set<std::string> mirrored_paths(const nlohmann::json& params) {
    std::set<std::string> out;
    auto add = [&](const std::vector<qs::sync_map::Route>& routes) {
        for (const auto& route : routes) out.insert(route.path);
    };
    add(qs::sync_map::studio_paths());
    const auto library = params.value("libraryId", std::string());
    const auto album = params.value("albumId", std::string());
    const auto gallery = params.value("galleryId", std::string());
    if (!library.empty()) add(qs::sync_map::library_paths(library));
    if (!library.empty() && !album.empty()) add(qs::sync_map::album_paths(library, album));
    if (!library.empty() && !album.empty() && !gallery.empty())
        add(qs::sync_map::gallery_paths(library, album, gallery));
    return out;
}

TEST(StudioRoutes, TheTableIsExportedWithReadsAndWrites) {
    const auto routes = route_table();
    ASSERT_TRUE(routes.is_array()) << "no route table at " << QS_STUDIO_ROUTES;
    std::set<std::string> methods;
    for (const auto& entry : routes) {
        methods.insert(entry.at("method").get<std::string>());
        const auto path = entry.at("path").get<std::string>();
        EXPECT_TRUE(path.starts_with("/v1/studio/")) << path;
        EXPECT_EQ(path.find('{'), std::string::npos) << "a sample id is missing: " << path;
    }
    EXPECT_EQ(methods, (std::set<std::string>{"DELETE", "GET", "PATCH", "POST", "PUT"}));
}

// The program's proxy passes on every request the page makes, reads and writes.
TEST(StudioRoutes, TheProxyLetsEveryRouteThrough) {
    const auto routes = route_table();
    ASSERT_TRUE(routes.is_array());
    for (const auto& entry : routes) {
        const auto method = entry.at("method").get<std::string>();
        const auto path = entry.at("path").get<std::string>();
        EXPECT_TRUE(qs::proxy::is_allowed(method, path))
            << entry.at("name").get<std::string>() << ": " << method << " " << path;
    }
}

TEST(StudioRoutes, EveryOfflineReadIsAPathTheMirrorKeeps) {
    const auto routes = route_table();
    ASSERT_TRUE(routes.is_array());
    int offline = 0;
    for (const auto& entry : routes) {
        if (!entry.value("offline", false)) continue;
        ++offline;
        EXPECT_EQ(entry.at("method"), "GET") << entry.at("name");
        const auto path = entry.at("path").get<std::string>();
        EXPECT_TRUE(mirrored_paths(entry.at("params")).contains(path))
            << entry.at("name").get<std::string>() << ": the mirror never keeps " << path;
    }
    EXPECT_GT(offline, 0);
}

// The check itself: a path in another parameter order, or one level off, is not kept.
TEST(StudioRoutes, TheMirrorCheckTellsNearMissesApart) {
    const nlohmann::json params = {{"libraryId", "L"}, {"albumId", "A"}, {"galleryId", "G"}};
    const auto kept = mirrored_paths(params);
    const std::string gallery = "/v1/studio/libraries/L/albums/A/galleries/G";
    EXPECT_TRUE(kept.contains(gallery + "/media?limit=200&status=ready"));
    EXPECT_FALSE(kept.contains(gallery + "/media?status=ready&limit=200"));
    EXPECT_FALSE(kept.contains(gallery + "/media"));
    EXPECT_TRUE(kept.contains("/v1/studio/libraries?archived=include"));
    EXPECT_FALSE(kept.contains("/v1/studio/recipients?status=all"));
}

}  // namespace

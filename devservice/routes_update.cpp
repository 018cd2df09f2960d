#include <filesystem>

#include "config.h"
#include "platform/files.h"
#include "routes.h"

namespace qs::dev {

namespace {

// A file of the releases folder, by a plain name of it.
std::optional<std::string> release_file(const Model& model, const std::string& name) {
    if (model.releases.empty() || name.empty() || name.front() == '.' ||
        name.find_first_of("/\\") != std::string::npos) {
        return std::nullopt;
    }
    const auto path = model.releases / name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    auto bytes = platform::read_file(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

// The update feed and the archives beside it. Without a releases folder (or
// without a feed in it) the feed offers the running version: nothing newer, so
// a program against the development service shows no update and no error.
void add_update_routes(Router& router) {
    router.add("GET", "/desktop/{file}", [](Model& model, const Recorded&, const Params& params) {
        auto bytes = release_file(model, params[0]);
        if (!bytes) return Reply::text(404, "");
        return Reply::text(200, std::move(*bytes), "application/octet-stream");
    });
    router.add("GET", "/desktop/latest.json", [](Model& model, const Recorded&, const Params&) {
        if (auto feed = release_file(model, "latest.json")) return Reply::text(200, std::move(*feed), "application/json");
        return Reply::json(200, {{"version", std::string(config::version)},
                                 {"notes", ""},
                                 {"pub_date", "2026-01-01T00:00:00Z"},
                                 {"platforms", nlohmann::json::object()}});
    });
}

}  // namespace qs::dev

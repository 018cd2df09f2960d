#include "config.h"
#include "routes.h"

namespace qs::dev {

// The update feed offers the running version: nothing newer, so a program
// against the development service shows no update and no error. Tests script
// their own feeds and archives.
void add_update_routes(Router& router) {
    router.add("GET", "/desktop/latest.json", [](Model&, const Recorded&, const Params&) {
        return Reply::json(200, {{"version", std::string(config::version)},
                                 {"notes", ""},
                                 {"pub_date", "2026-01-01T00:00:00Z"},
                                 {"platforms", nlohmann::json::object()}});
    });
}

}  // namespace qs::dev

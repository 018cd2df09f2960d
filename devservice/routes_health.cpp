/*
 * Answers a health check with a fixed "ok", reading neither model nor request.
 */
#include "routes.h"

namespace qs::dev {

void add_health_routes(Router& router) {
    router.add("GET", "/v1/health", [](Model&, const Recorded&, const Params&) {
        return Reply::data({{"status", "ok"}});
    });
}

}  // namespace qs::dev

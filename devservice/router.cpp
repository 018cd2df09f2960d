/*
 * Matches a request's method and path against the added patterns, segment by segment, and runs the
 * handler of the first match, searching from the newest route back. Patterns and paths go through
 * the same split_path, so both follow the same slash rules.
 */
#include "router.h"

namespace qs::dev {

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    std::size_t start = path.starts_with('/') ? 1 : 0;
    // Runs up to and including the end, so a trailing slash yields an empty last segment: "/a/"
    // gives "a" and "", and does not match "/a".
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        segments.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return segments;
}

void Router::add(std::string method, std::string pattern, ModelHandler handler) {
    routes_.push_back({std::move(method), split_path(pattern), std::move(handler)});
}

std::optional<Reply> Router::dispatch(Model& model, const Recorded& request) const {
    std::vector<std::string> segments = split_path(request.path);
    for (auto route = routes_.rbegin(); route != routes_.rend(); ++route) {
        if (route->method != request.method || route->segments.size() != segments.size()) continue;
        Params params;
        bool matches = true;
        for (std::size_t i = 0; i < segments.size() && matches; ++i) {
            const std::string& want = route->segments[i];
            if (want.size() >= 2 && want.front() == '{' && want.back() == '}') {
                // A placeholder needs some text: "/x/{id}" does not match "/x/".
                matches = !segments[i].empty();
                params.push_back(segments[i]);
            } else {
                matches = want == segments[i];
            }
        }
        if (matches) return route->handler(model, request, params);
    }
    return std::nullopt;
}

}  // namespace qs::dev

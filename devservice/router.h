#pragma once
// Routes of the in-memory model: method + path pattern, where a segment "{name}"
// matches any one segment and hands its text to the handler.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"
#include "reply.h"

namespace qs::dev {

using Params = std::vector<std::string>;  // the "{...}" segments, in order
using ModelHandler = std::function<Reply(Model&, const Recorded&, const Params&)>;

class Router {
public:
    void add(std::string method, std::string pattern, ModelHandler handler);
    // The answer of the most recently added route that matches, or nullopt.
    std::optional<Reply> dispatch(Model& model, const Recorded& request) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        ModelHandler handler;
    };
    std::vector<Route> routes_;
};

std::vector<std::string> split_path(std::string_view path);

}  // namespace qs::dev

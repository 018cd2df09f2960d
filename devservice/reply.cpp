/*
 * Looks up headers and query parameters of a recorded request and builds the replies that handlers
 * return. data and error wrap their values and pass through json, which sets the status, content
 * type and body. dropped and stalled set just a flag for whoever sends the reply.
 */
#include "reply.h"

#include <boost/beast/core/string.hpp>

#include "platform/json.h"
#include "platform/url.h"

namespace qs::dev {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (boost::beast::iequals(key, boost::beast::string_view(name.data(), name.size()))) return value;
    }
    return std::nullopt;
}

std::optional<std::string> Recorded::param(std::string_view name) const {
    // Parses the query anew on each call. Names are compared exactly, unlike header names, and the
    // first match wins.
    for (auto& [key, value] : platform::parse_query(query)) {
        if (key == name) return value;
    }
    return std::nullopt;
}

Reply Reply::json(int status, const nlohmann::json& value) {
    Reply reply;
    reply.status = status;
    reply.headers = {{"content-type", "application/json"}};
    // The body is serialised here, so later changes to `value` do not reach the reply.
    reply.body = qs::json::dump(value);
    return reply;
}

Reply Reply::data(const nlohmann::json& value, int status) { return json(status, {{"data", value}}); }

Reply Reply::error(int status, std::string_view code, std::string_view message) {
    return json(status, {{"error", {{"code", code}, {"message", message}}}});
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.headers = {{"content-type", std::move(content_type)}};
    reply.body = std::move(body);
    return reply;
}

Reply Reply::redirect(int status, std::string location) {
    Reply reply;
    reply.status = status;
    reply.headers = {{"location", std::move(location)}};
    return reply;
}

Reply Reply::dropped() {
    Reply reply;
    reply.drop = true;
    return reply;
}

Reply Reply::stalled() {
    Reply reply;
    reply.stall = true;
    return reply;
}

}  // namespace qs::dev

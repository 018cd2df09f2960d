#include <algorithm>
#include <charconv>

#include "routes.h"

namespace qs::dev {

Reply not_found() { return Reply::error(404, "NOT_FOUND", "Not found"); }

nlohmann::json page_of(const std::vector<nlohmann::json>& items, const Recorded& request) {
    auto number = [&](std::string_view name, std::size_t fallback) {
        std::optional<std::string> text = request.param(name);
        std::size_t value = 0;
        if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc{})
            return fallback;
        return value;
    };
    std::size_t limit = std::clamp<std::size_t>(number("limit", 50), 1, 200);
    std::size_t offset = std::min(number("cursor", 0), items.size());
    std::size_t end = std::min(offset + limit, items.size());
    nlohmann::json page = {
        {"items", nlohmann::json::array()},
        {"nextCursor", end < items.size() ? nlohmann::json(std::to_string(end)) : nlohmann::json()}};
    for (std::size_t i = offset; i < end; ++i) page["items"].push_back(items[i]);
    return page;
}

}  // namespace qs::dev

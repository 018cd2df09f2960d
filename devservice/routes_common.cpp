#include <algorithm>
#include <charconv>

#include "platform/json.h"
#include "routes.h"
#include "sync.h"

namespace qs::dev {

Reply not_found() { return Reply::error(404, "NOT_FOUND", "Not found"); }
Reply conflict() { return Reply::error(409, "CONFLICT", "The record has changed"); }
Reply invalid(std::string_view message) { return Reply::error(400, "VALIDATION", message); }

namespace {
bool has_members(const nlohmann::json& record, Members members) {
    return std::all_of(members.begin(), members.end(), [&](const auto& member) {
        return record.contains(member.first) && record[member.first] == member.second;
    });
}
}  // namespace

Records where(const Records& records, Members members) {
    Records out;
    for (const auto& record : records) {
        if (has_members(record, members)) out.push_back(record);
    }
    return out;
}

nlohmann::json* find(Records& records, Members members) {
    for (auto& record : records) {
        if (has_members(record, members)) return &record;
    }
    return nullptr;
}

Reply one_of(const Records& found) { return found.empty() ? not_found() : Reply::data(found.front()); }

void sort_by_position(Records& media) {
    std::stable_sort(media.begin(), media.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a.value("position", std::int64_t{0}) < b.value("position", std::int64_t{0});
    });
}

std::optional<std::string> operation_key(const nlohmann::json& body) {
    const auto it = body.find("operationKey");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    const auto& key = it->get_ref<const std::string&>();
    if (key.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return key;
}

bool revision_matches(const nlohmann::json& body, const nlohmann::json& record, const char* field) {
    const auto expected = body.find("expectedRevision");
    return expected == body.end() || *expected == record.value(field, nlohmann::json(0));
}

std::string now_text() { return sync::now_iso(); }

void add_write(Router& router, std::string method, std::string pattern, WriteRoute route) {
    router.add(std::move(method), std::move(pattern),
               [route = std::move(route)](Model& model, const Recorded& request, const Params& params) {
                   return write(model, request, [&](const nlohmann::json& body, std::vector<FeedEntry>& feed) {
                       return route(model, params, body, feed);
                   });
               });
}

Reply write(Model& model, const Recorded& request, const WriteWork& work) {
    nlohmann::json body = nlohmann::json::object();
    if (!request.body.empty()) {
        auto parsed = json::parse_strict(request.body);
        if (!parsed || !parsed->is_object()) return invalid("The body must be a JSON object");
        body = std::move(*parsed);
    }
    const auto key = operation_key(body);
    if (key) {
        if (const auto done = model.writes.find(*key); done != model.writes.end()) return done->second;
    }
    std::vector<FeedEntry> feed;
    Reply reply = work(body, feed);
    if (reply.status < 200 || reply.status > 299) return reply;
    if (key) model.writes.emplace(*key, reply);
    append_feed(model, feed);
    return reply;
}

void append_feed(Model& model, const std::vector<FeedEntry>& feed) {
    std::int64_t seq = model.changes.empty() ? 0 : model.changes.back().value("seq", std::int64_t{0});
    auto id_or_null = [](const std::string& id) { return id.empty() ? nlohmann::json() : nlohmann::json(id); };
    for (const auto& entry : feed) {
        model.changes.push_back({{"seq", ++seq},
                                 {"entity", entry.entity},
                                 {"id", entry.id},
                                 {"op", entry.op},
                                 {"libraryId", id_or_null(entry.library)},
                                 {"albumId", id_or_null(entry.album)},
                                 {"galleryId", id_or_null(entry.gallery)}});
    }
}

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

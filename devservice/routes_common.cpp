/*
 * Carries requests from the router to the route handlers and keeps what they share in the Model. A
 * write registered with add_write has its body parsed by write, then once looks its operation key
 * up in model.writes, runs the handler, and on a 2xx reply stores that reply and appends the feed
 * entries to model.changes. Uploads join the same path at once, with the key taken from a header.
 * Documents are read from model.documents first and from their starting values in model.settings
 * otherwise, and put_document stores edits in model.documents. The remaining helpers search, sort,
 * shape and page records.
 */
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
// The members are joined by "and", so an empty set matches any record. contains has to come first,
// because a const object must not be indexed with a missing key.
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

// Points at the first match inside the list, so writing through it changes the model. Adding to or
// erasing from the list can leave the pointer dangling; where gives copies instead.
nlohmann::json* find(Records& records, Members members) {
    for (auto& record : records) {
        if (has_members(record, members)) return &record;
    }
    return nullptr;
}

Reply one_of(const Records& found) { return found.empty() ? not_found() : Reply::data(found.front()); }

std::int64_t used_bytes(const Model& model) {
    std::int64_t used = 0;
    for (const auto& item : model.media) {
        // A missing status counts as ready: 100 bytes ready, 50 without a status and 30 deleted
        // give 150.
        if (item.value("status", "ready") == "ready") used += item.value("sizeBytes", std::int64_t{0});
    }
    return used;
}

// Answers a fixed set of members. One that is missing or of another type gets its fallback, so a
// width stored as "800" is answered as null, and members not named here are left out.
nlohmann::json media_answer(const nlohmann::json& record) {
    const auto member = [&](const char* name, bool (nlohmann::json::*fits)() const noexcept,
                            nlohmann::json fallback) {
        const auto it = record.find(name);
        return it != record.end() && ((*it).*fits)() ? *it : fallback;
    };
    const auto text = [&](const char* name, nlohmann::json fallback) {
        return member(name, &nlohmann::json::is_string, std::move(fallback));
    };
    const auto number = [&](const char* name, std::int64_t fallback) {
        return member(name, &nlohmann::json::is_number_integer, fallback);
    };
    // Read first because updatedAt falls back to it.
    const auto created = text("createdAt", "1970-01-01T00:00:00.000Z");
    return {{"id", text("id", "")},
            {"libraryId", text("libraryId", "")},
            {"albumId", text("albumId", "")},
            {"galleryId", text("galleryId", "")},
            {"kind", text("kind", "photo")},
            {"status", text("status", "ready")},
            {"fileName", text("fileName", "")},
            {"contentType", text("contentType", "image/jpeg")},
            {"sizeBytes", number("sizeBytes", 0)},
            {"sha256", text("sha256", nullptr)},
            {"width", member("width", &nlohmann::json::is_number_integer, nullptr)},
            {"height", member("height", &nlohmann::json::is_number_integer, nullptr)},
            {"position", number("position", 0)},
            {"revision", number("revision", 1)},
            {"caption", text("caption", nullptr)},
            {"highlighted", member("highlighted", &nlohmann::json::is_boolean, false)},
            {"createdAt", created},
            {"updatedAt", text("updatedAt", created)},
            {"deletedAt", text("deletedAt", nullptr)}};
}

Records media_answers(const Records& records) {
    Records out;
    out.reserve(records.size());
    for (const auto& record : records) out.push_back(media_answer(record));
    return out;
}

void sort_by_position(Records& media) {
    // The stable sort keeps the order of equal positions, and a missing position is 0: positions
    // 2, none, 0 come out as none, 0, 2.
    std::stable_sort(media.begin(), media.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a.value("position", std::int64_t{0}) < b.value("position", std::int64_t{0});
    });
}

// Without a usable key the write still runs, but repeats are not recognized; a route that needs a
// key has to refuse by itself. The key is not trimmed, so "a" and "a " are two keys.
std::optional<std::string> operation_key(const nlohmann::json& body) {
    const auto it = body.find("operationKey");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    const auto& key = it->get_ref<const std::string&>();
    if (key.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
    return key;
}

bool revision_matches(const nlohmann::json& body, const nlohmann::json& record, const char* field) {
    const auto expected = body.find("expectedRevision");
    // A body without expectedRevision passes, so the client chooses whether to have the check. A
    // record without the field counts as 0, and the string "3" does not match the number 3.
    return expected == body.end() || *expected == record.value(field, nlohmann::json(0));
}

std::string now_text() { return sync::now_iso(); }

void add_write(Router& router, std::string method, std::string pattern, WriteRoute route) {
    router.add(std::move(method), std::move(pattern),
               [route = std::move(route)](Model& model, const Recorded& request, const Params& params) {
                   // The inner lambda can refer to the request's variables because write runs it
                   // before returning.
                   return write(model, request, [&](const nlohmann::json& body, std::vector<FeedEntry>& feed) {
                       return route(model, params, body, feed);
                   });
               });
}

void append_feed(Model& model, const std::vector<FeedEntry>& feed) {
    // Numbers go on from the last entry: after 41, two new entries get 42 and 43. With no entries
    // yet, the first gets 1.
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

namespace {

// Runs a write once per operation key and appends its change-feed entries.
Reply once(Model& model, const std::optional<std::string>& key, const std::function<Reply(std::vector<FeedEntry>&)>& work) {
    // A known key gets its stored reply before the handler runs, with no second change or feed
    // entry. The key is looked up without method or path, so a client needs a fresh one for each
    // new write.
    if (key) {
        if (const auto done = model.writes.find(*key); done != model.writes.end()) return done->second;
    }
    std::vector<FeedEntry> feed;
    Reply reply = work(feed);
    // A refusal is not stored, so the same key can be tried again. Its feed entries are dropped,
    // but changes already made to the model stay, so work has to finish its checks first.
    if (reply.status < 200 || reply.status > 299) return reply;
    if (key) model.writes.emplace(*key, reply);
    append_feed(model, feed);
    return reply;
}

bool is_image(const Recorded& request) {
    const std::string type = request.header("content-type").value_or("");
    // When body_sha256 is set, the size comes from body_size and not from the bytes in body.
    const std::size_t size = request.body_sha256 ? request.body_size : request.body.size();
    return (type == "image/jpeg" || type == "image/png" || type == "image/webp") && size > 0 &&
           size <= std::size_t{10} * 1024 * 1024;
}

// Members of a document that only the service sets.
bool read_only(const std::string& name) {
    // The last test takes all names beginning with these three letters, so a member that clients
    // may set must not start that way.
    return name == "id" || name == "revision" || name == "createdAt" || name == "updatedAt" || name == "feedUrl" ||
           name.starts_with("has");
}

}  // namespace

Reply write(Model& model, const Recorded& request, const WriteWork& work) {
    nlohmann::json body = nlohmann::json::object();
    if (!request.body.empty()) {
        auto parsed = json::parse_strict(request.body);
        if (!parsed || !parsed->is_object()) return invalid("The body must be a JSON object");
        body = std::move(*parsed);
    }
    return once(model, operation_key(body), [&](std::vector<FeedEntry>& feed) { return work(body, feed); });
}

Reply write_upload(Model& model, const Recorded& request, const UploadWork& work) {
    // Checked before the key, so a repeated upload has to carry an acceptable image again to get
    // its stored reply.
    if (!is_image(request)) return invalid("The body must be a JPEG, PNG or WebP image of at most 10 MiB");
    std::optional<std::string> key = request.header("x-quillaron-operation-key");
    // A blank header counts as no key, as in operation_key.
    if (key && key->find_first_not_of(" \t\r\n") == std::string::npos) key.reset();
    return once(model, key, [&](std::vector<FeedEntry>& feed) { return work(request, feed); });
}

void add_upload_write(Router& router, std::string method, std::string pattern,
                      std::function<Reply(Model&, const Recorded&, const Params&, std::vector<FeedEntry>&)> route) {
    router.add(std::move(method), std::move(pattern),
               [route = std::move(route)](Model& model, const Recorded& request, const Params& params) {
                   return write_upload(model, request, [&](const Recorded& r, std::vector<FeedEntry>& feed) {
                       return route(model, r, params, feed);
                   });
               });
}

// The list is created empty on first use, so a family without records reads as an empty list
// instead of failing.
Records& list_of(Model& model, const std::string& family) { return model.lists[family]; }

nlohmann::json* record_of(Model& model, const std::string& family, const std::string& id) {
    return find(list_of(model, family), {{"id", id}});
}

// path names the stored document and name its starting value; the stored one wins. The result is a
// copy, or null when there is neither, so edits have to be written back.
nlohmann::json document_at(const Model& model, const std::string& path, const std::string& name) {
    if (const auto it = model.documents.find(path); it != model.documents.end()) return *it;
    if (const auto it = model.settings.find(name); it != model.settings.end()) return *it;
    return nullptr;
}

std::optional<Reply> apply_members(nlohmann::json& target, const nlohmann::json& body) {
    // The whole body is checked before anything is written: if its second member has the wrong
    // type, the first is not set either.
    for (const auto& [member, value] : body.items()) {
        if (member == "operationKey" || member == "expectedRevision") continue;
        const auto it = target.find(member);
        if (it == target.end() || read_only(member)) return invalid(member + " cannot be set here");
        // Null fits in both directions, so a member can be cleared and filled again. Numbers need
        // their own test because the library keeps signed, unsigned and floating values as
        // different types: a stored 2.5 accepts 3.
        const bool same_kind = it->is_null() || value.is_null() || it->type() == value.type() ||
                               (it->is_number() && value.is_number());
        if (!same_kind) return invalid(member + " has the wrong type");
    }
    for (const auto& [member, value] : body.items()) {
        if (member != "operationKey" && member != "expectedRevision") target[member] = value;
    }
    return std::nullopt;
}

Reply put_document(Model& model, const std::string& path, const std::string& name, const nlohmann::json& body) {
    nlohmann::json document = document_at(model, path, name);
    if (!document.is_object()) return not_found();
    if (!revision_matches(body, document)) return conflict();
    if (auto refused = apply_members(document, body)) return *refused;
    document["revision"] = document.value("revision", std::int64_t{0}) + 1;
    // The starting value in the settings stays as it was. From one without a revision, the first
    // PUT stores revision 1.
    model.documents[path] = document;
    return Reply::data(document);
}

// params are the library, album and gallery ids, as many as the route has. Each level is looked up
// together with its parents' ids, so an album of another library does not count. With no params
// the answer is true.
bool tree_exists(const Model& model, const Params& params) {
    const auto live = [](const Records& records, Members members) {
        const Records found = where(records, members);
        return !found.empty() && found.front().value("status", "") != "deleted";
    };
    if (params.size() >= 1 && !live(model.libraries, {{"id", params[0]}})) return false;
    if (params.size() >= 2 && !live(model.albums, {{"libraryId", params[0]}, {"id", params[1]}})) return false;
    if (params.size() >= 3 && !live(model.galleries, {{"libraryId", params[0]}, {"albumId", params[1]}, {"id", params[2]}}))
        return false;
    return true;
}

// Each concrete path has its own document: "/v1/studio/onboarding" is stored as "onboarding", and
// a pattern with ids gets one per set of ids. All of them start from the setting called name.
void add_document_routes(Router& router, const std::string& pattern, const std::string& name,
                         const std::string& feed_id, const std::string& entity) {
    // The stored key: the request's path below "/v1/studio/".
    const auto key_of = [](const Recorded& r) { return r.path.substr(std::string_view("/v1/studio/").size()); };
    router.add("GET", pattern, [name, key_of](Model& m, const Recorded& r, const Params& p) {
        if (!tree_exists(m, p)) return not_found();
        const nlohmann::json document = document_at(m, key_of(r), name);
        return document.is_object() ? Reply::data(document) : not_found();
    });
    router.add("PUT", pattern, [name, feed_id, entity, key_of](Model& m, const Recorded& r, const Params& p) {
        return write(m, r, [&](const nlohmann::json& body, std::vector<FeedEntry>& feed) {
            if (!tree_exists(m, p)) return not_found();
            Reply reply = put_document(m, key_of(r), name, body);
            static const char* const scopes[] = {"library", "album", "gallery"};
            std::string id = feed_id;
            // The last param is the narrowest level: with L1 and A1 and a feed_id of x, the
            // entry's id is x:album:A1.
            if (!p.empty() && p.size() <= 3) id += std::string(":") + scopes[p.size() - 1] + ":" + p.back();
            feed.push_back({entity, id, "update", p.size() > 0 ? p[0] : "", p.size() > 1 ? p[1] : "",
                            p.size() > 2 ? p[2] : ""});
            return reply;
        });
    });
}

nlohmann::json page_of(const std::vector<nlohmann::json>& items, const Recorded& request) {
    auto number = [&](std::string_view name, std::size_t fallback) {
        std::optional<std::string> text = request.param(name);
        std::size_t value = 0;
        // A missing, negative or overflowing number gives the fallback. Parsing stops at the first
        // character that is no digit, so "20x" reads as 20.
        if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc{})
            return fallback;
        return value;
    };
    std::size_t limit = std::clamp<std::size_t>(number("limit", 50), 1, 200);
    // The cursor is an offset into items; one past the end gives an empty page. Of 120 items at
    // limit 50, the pages start at 0, 50 and 100, and the last holds 20 with a null nextCursor.
    std::size_t offset = std::min(number("cursor", 0), items.size());
    std::size_t end = std::min(offset + limit, items.size());
    nlohmann::json page = {
        {"items", nlohmann::json::array()},
        {"nextCursor", end < items.size() ? nlohmann::json(std::to_string(end)) : nlohmann::json()}};
    for (std::size_t i = offset; i < end; ++i) page["items"].push_back(items[i]);
    return page;
}

}  // namespace qs::dev

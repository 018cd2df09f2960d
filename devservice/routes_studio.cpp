// Who is signed in and into which studio: the session, the studios the person
// belongs to, switching between them, and the storage the studio uses.
#include "routes.h"

namespace qs::dev {
namespace {

nlohmann::json session_of(const Model& model) {
    nlohmann::json session = model.studio;
    session["user"] = model.user.is_object() && !model.user.empty()
                          ? model.user
                          : nlohmann::json{{"id", "dev-user"}, {"email", "owner@example.test"}, {"displayName", "Owner"}};
    return session;
}

// Every studio of the person; the session's own studio when the model names no others.
Records memberships_of(const Model& model) {
    if (!model.memberships.empty()) return model.memberships;
    return {model.studio};
}

}  // namespace

void add_studio_routes(Router& router) {
    router.add("GET", "/v1/studio/session",
               [](Model& m, const Recorded&, const Params&) { return Reply::data(session_of(m)); });
    router.add("GET", "/v1/studio/memberships",
               [](Model& m, const Recorded&, const Params&) { return Reply::data(memberships_of(m)); });
    router.add("POST", "/v1/studio/session/switch", [](Model& m, const Recorded& r, const Params&) {
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("tenantId") || !body["tenantId"].is_string())
            return invalid("tenantId is required");
        const Records found = where(memberships_of(m), {{"tenantId", body["tenantId"].get<std::string>()}});
        if (found.empty()) return Reply::error(403, "FORBIDDEN", "Not a member of that studio");
        m.studio = found.front();
        return Reply::data(session_of(m));
    });
    router.add("GET", "/v1/studio/storage", [](Model& m, const Recorded&, const Params&) {
        return Reply::data({{"usedBytes", used_bytes(m)}, {"limitBytes", std::int64_t{100} * 1024 * 1024 * 1024}});
    });
}

}  // namespace qs::dev

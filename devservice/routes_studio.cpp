// Who is signed in and into which studio: the session, the studios the person
// belongs to, switching between them, and the storage the studio uses.
#include "routes.h"

namespace qs::dev {
namespace {

// The studio of the request's session token when it has one the service
// minted for a studio of the person; else the model's current studio.
nlohmann::json studio_of(const Model& model, const Recorded& request) {
    const auto authorization = request.header("authorization");
    if (authorization && authorization->starts_with("Bearer ")) {
        const std::string token = authorization->substr(7);
        for (const auto& session : model.sessions) {
            if (session.value("token", "") != token || !session["tenantId"].is_string()) continue;
            const Records found = where(memberships_of(model), {{"tenantId", session["tenantId"].get<std::string>()}});
            if (!found.empty()) return found.front();
        }
    }
    return model.studio;
}

nlohmann::json session_of(const Model& model, nlohmann::json studio) {
    nlohmann::json session = std::move(studio);
    session["user"] = model.user.is_object() && !model.user.empty()
                          ? model.user
                          : nlohmann::json{{"id", "dev-user"}, {"email", "owner@example.test"}, {"displayName", "Owner"}};
    return session;
}

}  // namespace

Records memberships_of(const Model& model) {
    if (!model.memberships.empty()) return model.memberships;
    return {model.studio};
}

void add_studio_routes(Router& router) {
    router.add("GET", "/v1/studio/session",
               [](Model& m, const Recorded& r, const Params&) { return Reply::data(session_of(m, studio_of(m, r))); });
    router.add("GET", "/v1/studio/memberships",
               [](Model& m, const Recorded&, const Params&) { return Reply::data(memberships_of(m)); });
    router.add("POST", "/v1/studio/session/switch", [](Model& m, const Recorded& r, const Params&) {
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("tenantId") || !body["tenantId"].is_string())
            return invalid("tenantId is required");
        const Records found = where(memberships_of(m), {{"tenantId", body["tenantId"].get<std::string>()}});
        if (found.empty()) return Reply::error(403, "FORBIDDEN", "Not a member of that studio");
        m.studio = found.front();
        return Reply::data(session_of(m, m.studio));
    });
    router.add("GET", "/v1/studio/storage", [](Model& m, const Recorded&, const Params&) {
        return Reply::data({{"usedBytes", used_bytes(m)}, {"limitBytes", std::int64_t{100} * 1024 * 1024 * 1024}});
    });
}

}  // namespace qs::dev

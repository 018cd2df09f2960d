/*
 * Registers the one route through which a studio approves a plug-in. The handler reads challenge
 * and label from the body, checks both, and only then appends a record to the model's
 * plugin_authorizations and returns it with 201. It adds nothing to the feed.
 */
#include "routes.h"

namespace qs::dev {

namespace {

// Exactly 64 digits, lower case only: "ab" repeated 32 times passes, "AB" repeated 32 times does
// not.
bool hex_challenge(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

void add_plugin_routes(Router& router) {
    // The photographer approves a plug-in's connect request for the studio;
    // the plug-in redeems the challenge on its own later.
    add_write(router, "POST", "/v1/studio/plugin-authorizations",
              [](Model& model, const Params&, const nlohmann::json& body, std::vector<FeedEntry>&) {
                  // A missing or non-text challenge becomes empty text, which then fails the
                  // length check.
                  const auto challenge = body.value("challenge", nlohmann::json()).is_string()
                                             ? body["challenge"].get<std::string>()
                                             : std::string();
                  const auto label =
                      body.value("label", nlohmann::json()).is_string() ? body["label"].get<std::string>() : "";
                  if (!hex_challenge(challenge)) return invalid("challenge must be 64 hexadecimal digits");
                  if (label.empty() || label.size() > 120) return invalid("label must be 1 to 120 characters");
                  // Ids count up from the size of the list, so with two records stored the next is
                  // "pa-3". They stay unique only as long as no record is removed.
                  nlohmann::json record{{"id", "pa-" + std::to_string(model.plugin_authorizations.size() + 1)},
                                        {"challenge", challenge},
                                        {"label", label},
                                        {"createdAt", now_text()}};
                  model.plugin_authorizations.push_back(record);
                  return Reply::data(record, 201);
              });
}

}  // namespace qs::dev

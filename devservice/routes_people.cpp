// The seats of the studio (members and open invitations): inviting, roles,
// handing over ownership, removing; and the studio's public card with its
// photographs and avatar.
#include <algorithm>

#include "platform/crypto.h"
#include "routes.h"

namespace qs::dev {
namespace {

// Takes raw JSON, so a missing, null or non-text role compares unequal and is refused without a
// type error. "owner" is left out on purpose: an invitation or a role change can then never create
// a second owner.
bool is_role(const nlohmann::json& role) { return role == "collaborator" || role == "assistant"; }

const std::size_t card_photo_limit = 6;

// Answers with the stored card document, or not found when the model holds no object under that
// name.
Reply card_of(Model& m) {
    const nlohmann::json card = document_at(m, "card", "card");
    return card.is_object() ? Reply::data(card) : not_found();
}

}  // namespace

void add_people_routes(Router& router) {
    const std::string people = "/v1/studio/people";

    router.add("GET", people, [](Model& m, const Recorded&, const Params&) { return Reply::data(list_of(m, "people")); });
    add_write(router, "POST", people + "/invitations", [](Model& m, const Params&, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        const auto key = operation_key(body);
        // Read as JSON with a null default, so a missing or wrongly typed e-mail reaches the check
        // below and is answered as invalid instead of throwing.
        const auto email = body.value("email", nlohmann::json());
        if (!key || !email.is_string() || email.get<std::string>().find('@') == std::string::npos || !is_role(body.value("role", nlohmann::json())))
            return invalid("operationKey, an e-mail address and a role (collaborator or assistant) are required");
        // Members and open invitations share one list, so a single search covers both. The address
        // is compared exactly as written; a different spelling in upper or lower case counts as
        // another address.
        if (find(list_of(m, "people"), {{"email", email.get<std::string>()}}))
            return Reply::error(409, "ALREADY_INVITED", "That address already has a seat or an invitation");
        nlohmann::json seat = {{"id", platform::derived_id("studio-invitation", *key)},
                               {"kind", "invitation"},
                               {"displayName", nullptr},
                               {"email", email},
                               {"role", body["role"]},
                               {"revision", 0},
                               {"createdAt", now_text()}};
        list_of(m, "people").push_back(seat);
        feed.push_back({"studio-invitation", seat["id"].get<std::string>(), "create", "", "", ""});
        return Reply::data(seat, 201);
    });
    add_write(router, "DELETE", people + "/invitations/{invitation}", [](Model& m, const Params& p, const nlohmann::json&, std::vector<FeedEntry>& feed) {
        // The kind is part of the search, so the id of a full member answers not found here and
        // has to go through the member route, with its check for the owner.
        if (!find(list_of(m, "people"), {{"id", p[0]}, {"kind", "invitation"}})) return not_found();
        std::erase_if(list_of(m, "people"), [&](const nlohmann::json& s) { return s.value("id", "") == p[0]; });
        feed.push_back({"studio-invitation", p[0], "delete", "", "", ""});
        return Reply::text(204, "");
    });
    add_write(router, "PUT", people + "/{person}/role", [](Model& m, const Params& p, const nlohmann::json& body, std::vector<FeedEntry>& feed) {
        nlohmann::json* seat = record_of(m, "people", p[0]);
        if (!seat) return not_found();
        if (!revision_matches(body, *seat)) return conflict();
        // Changing the owner's role here would leave the studio with no owner. The handover route
        // below changes both seats together.
        if (seat->value("role", "") == "owner") return invalid("The owner's role changes only by handing over ownership");
        if (!is_role(body.value("role", nlohmann::json()))) return invalid("role is collaborator or assistant");
        (*seat)["role"] = body["role"];
        (*seat)["revision"] = seat->value("revision", std::int64_t{0}) + 1;
        feed.push_back({"member", p[0], "update", "", "", ""});
        return Reply::data(*seat);
    });
    // The owner hands the studio over to a member, and stays on as a collaborator.
    add_write(router, "POST", people + "/{person}/ownership", [](Model& m, const Params& p, const nlohmann::json&, std::vector<FeedEntry>& feed) {
        // Only a member can take over; the id of an open invitation answers not found.
        nlohmann::json* seat = find(list_of(m, "people"), {{"id", p[0]}, {"kind", "member"}});
        if (!seat) return not_found();
        // m.studio holds the caller's own role in the studio. It becomes "collaborator" after a
        // handover, so a second handover by the same caller stops here.
        if (m.studio.value("role", "") != "owner") return Reply::error(403, "FORBIDDEN", "Only the owner hands over the studio");
        // Without this check the loop below would demote the owner and the lines after it promote
        // the same seat again, raising its revision twice for no change.
        if (seat->value("role", "") == "owner") return invalid("That member owns the studio already");
        // The old owner is demoted before the new one is promoted; in the reverse order this loop
        // would demote the new owner as well. It edits the seats in place and adds or removes
        // none, so the seat pointer stays valid.
        for (auto& other : list_of(m, "people")) {
            if (other.value("role", "") == "owner") {
                other["role"] = "collaborator";
                other["revision"] = other.value("revision", std::int64_t{0}) + 1;
            }
        }
        (*seat)["role"] = "owner";
        (*seat)["revision"] = seat->value("revision", std::int64_t{0}) + 1;
        // The caller's role is also kept outside the people list, in the studio record and in the
        // membership with the same tenantId. Both must follow the handover, or the caller would
        // still pass the owner check above.
        m.studio["role"] = "collaborator";
        if (nlohmann::json* own = find(m.memberships, {{"tenantId", m.studio.value("tenantId", "")}})) (*own)["role"] = "collaborator";
        feed.push_back({"member", p[0], "update", "", "", ""});
        return Reply::data(*seat);
    });
    add_write(router, "DELETE", people + "/{person}", [](Model& m, const Params& p, const nlohmann::json&, std::vector<FeedEntry>& feed) {
        const nlohmann::json* seat = find(list_of(m, "people"), {{"id", p[0]}, {"kind", "member"}});
        if (!seat) return not_found();
        if (seat->value("role", "") == "owner") return invalid("The owner cannot be removed");
        // The erase shifts the list and leaves the seat pointer stale, so the code after it uses
        // only the id from the path.
        std::erase_if(list_of(m, "people"), [&](const nlohmann::json& s) { return s.value("id", "") == p[0]; });
        feed.push_back({"member", p[0], "delete", "", "", ""});
        return Reply::text(204, "");
    });

    // The public card: a few photographs (at most six) and an avatar.
    const std::string card = "/v1/studio/card";
    router.add("GET", card, [](Model& m, const Recorded&, const Params&) { return card_of(m); });
    add_upload_write(router, "POST", card + "/photos", [](Model& m, const Recorded& r, const Params&, std::vector<FeedEntry>& feed) {
        // This is a working copy. The refusals below return before it is written back to
        // m.documents, so a refused upload leaves the stored card and its revision unchanged.
        nlohmann::json document = document_at(m, "card", "card");
        if (!document.is_object()) return not_found();
        // A card without photos gets a null member here, which counts as empty and becomes a list
        // at the first push_back.
        auto& photos = document["photos"];
        if (photos.size() >= card_photo_limit) return invalid("The card holds at most six photographs");
        // Counts on from the last photo, not from the number of photos, so a gap left by a
        // deletion causes no duplicate. With positions 1, 2, 3 and the second photo deleted, the
        // next one gets 4, where size plus one would give 3 again.
        const std::int64_t position = photos.empty() ? 1 : photos.back().value("position", std::int64_t{0}) + 1;
        // An upload handler gets the recorded request and no JSON body, so the operation key comes
        // from a header.
        const auto key = r.header("x-quillaron-operation-key");
        if (!key) return invalid("x-quillaron-operation-key is required");
        const std::string id = platform::derived_id("card-photo", *key);
        photos.push_back({{"id", id}, {"position", position}});
        document["revision"] = document.value("revision", std::int64_t{0}) + 1;
        m.documents["card"] = document;
        feed.push_back({"card", id, "create", "", "", ""});
        return Reply::data(document, 201);
    });
    add_write(router, "DELETE", card + "/photos/{photo}", [](Model& m, const Params& p, const nlohmann::json&, std::vector<FeedEntry>& feed) {
        nlohmann::json document = document_at(m, "card", "card");
        if (!document.is_object()) return not_found();
        auto& photos = document["photos"];
        const auto before = photos.size();
        photos.erase(std::remove_if(photos.begin(), photos.end(), [&](const nlohmann::json& ph) { return ph.value("id", "") == p[0]; }),
                     photos.end());
        // An unchanged size means that no photo had this id. Returning before the write keeps the
        // revision as it was. After a real deletion the remaining photos keep their positions.
        if (photos.size() == before) return not_found();
        document["revision"] = document.value("revision", std::int64_t{0}) + 1;
        m.documents["card"] = document;
        feed.push_back({"card", p[0], "delete", "", "", ""});
        return Reply::data(document);
    });
    for (const bool set : {true, false}) {
        // Both avatar routes share this change and differ only in the flag. Captures are by value
        // because the handlers run after this loop has ended. Only hasAvatar and the revision
        // change, and deleting an avatar that is not set still succeeds and raises the revision.
        auto change = [set](Model& m, std::vector<FeedEntry>& feed) {
            nlohmann::json document = document_at(m, "card", "card");
            if (!document.is_object()) return not_found();
            document["hasAvatar"] = set;
            document["revision"] = document.value("revision", std::int64_t{0}) + 1;
            m.documents["card"] = document;
            feed.push_back({"card", "avatar", "update", "", "", ""});
            return Reply::data(document);
        };
        if (set) {
            add_upload_write(router, "PUT", card + "/avatar", [change](Model& m, const Recorded&, const Params&, std::vector<FeedEntry>& feed) { return change(m, feed); });
        } else {
            add_write(router, "DELETE", card + "/avatar", [change](Model& m, const Params&, const nlohmann::json&, std::vector<FeedEntry>& feed) { return change(m, feed); });
        }
    }
}

}  // namespace qs::dev

/*
 * Turns alert items from JSON into the title and body of notifications, in English or Polish.
 * Reading is kept apart from wording: read_alert fills an Alert or refuses the item, then
 * notifications takes a list of alerts and has words phrase each by its kind. Likes need the most
 * wording, so like_count, likers and others supply the plural forms and the names. Nothing here
 * keeps state between calls; the language comes in as a flag and is passed down.
 */
#include "alert_words.h"

#include <limits>

namespace qs::alert_words {

namespace {

// A missing member succeeds and leaves the default in place, a string is copied, and any other
// type, JSON null included, fails.
bool read_text(const json::Json& item, const char* name, std::string& into) {
  const auto found = item.find(name);
  if (found == item.end()) return true;
  if (!found->is_string()) return false;
  into = found->get<std::string>();
  return true;
}

bool read_count(const json::Json& item, const char* name, std::uint32_t& into) {
  const auto found = item.find(name);
  if (found == item.end()) return true;
  const auto value = json::uint_of(*found);
  // The bound is checked before the narrowing cast: 4294967296 would otherwise wrap to 0 and pass
  // for a valid count.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return false;
  into = static_cast<std::uint32_t>(*value);
  return true;
}

}  // namespace

std::optional<Alert> read_alert(const json::Json& item) {
  if (!item.is_object()) return std::nullopt;
  Alert alert;
  // The chain stops at the first member that fails and leaves the alert half filled, which is why
  // it is then dropped whole.
  const bool reads = read_text(item, "id", alert.id) && read_text(item, "kind", alert.kind) &&
                     read_text(item, "galleryTitle", alert.galleryTitle) && read_text(item, "author", alert.author) &&
                     read_text(item, "excerpt", alert.excerpt) && read_count(item, "accepted", alert.accepted) &&
                     read_count(item, "changes", alert.changes) && read_count(item, "rejected", alert.rejected) &&
                     read_count(item, "likes", alert.likes) && read_count(item, "people", alert.people);
  if (!reads) return std::nullopt;
  return alert;
}

}  // namespace qs::alert_words

namespace qs::alert_words {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and must not outlive it. A text of blanks alone
// comes out empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string quoted(std::string_view title, bool polish) {
  // Polish opens low ("„") and closes with a straight quote, as the service's
  // own Polish texts do.
  return (polish ? std::string("\u201E") : std::string("\"")) + std::string(title) + "\"";
}

std::string like_count(std::uint32_t likes, bool polish) {
  if (likes == 1) return polish ? "1 polubienie" : "1 like";
  const std::string number = std::to_string(likes);
  if (!polish) return number + " likes";
  // The Polish "few" form goes with a last digit of 2 to 4, except for numbers ending in 12 to 14.
  // So 3 and 22 take "polubienia", while 5, 21 and 112 take "polubień".
  const auto last = likes % 10;
  const auto last_two = likes % 100;
  const bool few = last >= 2 && last <= 4 && !(last_two >= 12 && last_two <= 14);
  return number + (few ? " polubienia" : " polubień");
}

std::string others(std::uint64_t rest, bool polish) {
  if (!polish) return rest == 1 ? "other" : "others";
  if (rest == 1) return "inna osoba";
  return rest >= 2 && rest <= 4 ? "inne osoby" : "innych osób";
}

std::string likes_body(const Alert& alert, bool polish) {
  const auto names = likers(alert.author);
  if (names.empty()) return polish ? "Ktoś polubił Twoje zdjęcia." : "Somebody liked your photos.";
  // The comparison keeps the unsigned subtraction from wrapping when `people` is missing (0) or
  // smaller than the number of names. With 5 people and 2 names, 3 are left over.
  const std::uint64_t rest = alert.people > names.size() ? alert.people - names.size() : 0;
  const std::string last_joint = polish ? " i " : " and ";
  std::string body;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The word for "and" belongs before the last part only. Two names with nobody left over read
    // "A and B"; with 3 left over the names are joined by a comma and the count takes the "and":
    // "A, B and 3 others".
    if (i > 0) body += rest == 0 ? last_joint : ", ";
    body += names[i];
  }
  if (rest == 0) return body;
  return body + last_joint + std::to_string(rest) + " " + others(rest, polish);
}

}  // namespace

std::vector<std::string> likers(std::string_view author) {
  std::vector<std::string> names;
  while (true) {
    // In the last piece there is no comma, so substr runs to the end and the loop stops after it.
    // A trailing comma leaves an empty last piece, which is dropped: "A, ,B," gives "A" and "B".
    const auto comma = author.find(',');
    const auto name = trimmed(author.substr(0, comma));
    if (!name.empty()) names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    author.remove_prefix(comma + 1);
  }
  return names;
}

std::optional<Notification> words(const Alert& alert, bool polish) {
  const std::string gallery = quoted(alert.galleryTitle, polish);
  if (alert.kind == "likes") {
    return Notification{"\u2764\uFE0F " + like_count(alert.likes, polish) + " \u2014 " + gallery,
                        likes_body(alert, polish)};
  }
  if (alert.kind == "approval") {
    return Notification{(polish ? "Odpowiedź akceptacyjna \u2014 " : "Approval answer \u2014 ") + gallery,
                        alert.author + ": \u2713 " + std::to_string(alert.accepted) + " \u00B7 \u270E " +
                            std::to_string(alert.changes) + " \u00B7 \u2717 " + std::to_string(alert.rejected)};
  }
  if (alert.kind == "comment") {
    // The excerpt is trimmed for the test only and shown as it came. A blank one leaves the author
    // alone, without a dangling colon.
    return Notification{(polish ? "Nowy komentarz \u2014 " : "New comment \u2014 ") + gallery,
                        trimmed(alert.excerpt).empty() ? alert.author : alert.author + ": " + alert.excerpt};
  }
  return std::nullopt;
}

std::vector<Notification> notifications(const std::vector<Alert>& alerts,
                                        const std::optional<std::string>& studio_name, bool polish) {
  std::vector<Notification> out;
  for (std::size_t i = 0; i < alerts.size() && i < shown_at_once; ++i) {
    auto shown = words(alerts[i], polish);
    if (!shown) continue;
    if (studio_name && !studio_name->empty()) shown->title = *studio_name + " \u00B7 " + shown->title;
    out.push_back(std::move(*shown));
  }
  // The summary counts alerts, not notifications: six alerts give "2 more" even if some of the
  // first four, or of those two, are of a kind that is not shown.
  if (alerts.size() > shown_at_once) {
    const std::string more = std::to_string(alerts.size() - shown_at_once);
    out.push_back({"Quillaron", polish ? "\u2026i " + more + " więcej w Studiu." : "\u2026and " + more + " more in Studio."});
  }
  return out;
}

}  // namespace qs::alert_words

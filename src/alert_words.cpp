#include "alert_words.h"

#include <limits>

namespace qs::alert_words {

namespace {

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
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return false;
  into = static_cast<std::uint32_t>(*value);
  return true;
}

}  // namespace

std::optional<Alert> read_alert(const json::Json& item) {
  if (!item.is_object()) return std::nullopt;
  Alert alert;
  const bool reads = read_text(item, "id", alert.id) && read_text(item, "kind", alert.kind) &&
                     read_text(item, "galleryTitle", alert.galleryTitle) && read_text(item, "author", alert.author) &&
                     read_text(item, "excerpt", alert.excerpt) && read_count(item, "accepted", alert.accepted) &&
                     read_count(item, "changes", alert.changes) && read_count(item, "rejected", alert.rejected) &&
                     read_count(item, "likes", alert.likes) && read_count(item, "people", alert.people);
  if (!reads) return std::nullopt;
  return alert;
}

}  // namespace qs::alert_words

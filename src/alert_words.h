// Studio alerts as the notifications show them: the record read from one item
// of an alerts page, and the title and body of its notification in English or
// Polish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace qs::alert_words {

// One alert. Every member is optional and takes its default when missing.
struct Alert {
  std::string id;
  std::string kind;  // "likes", "approval" or "comment"; others are not shown
  std::string galleryTitle;
  std::string author;  // for "likes": the names of the people who liked, comma separated
  std::string excerpt;
  std::uint32_t accepted = 0;
  std::uint32_t changes = 0;
  std::uint32_t rejected = 0;
  std::uint32_t likes = 0;
  std::uint32_t people = 0;
  bool operator==(const Alert&) const = default;
};

// One item of a page as an alert: an object whose known members have their
// types (texts are strings, counts whole numbers from 0 to 4,294,967,295);
// unknown members are ignored. None when the item does not read.
std::optional<Alert> read_alert(const json::Json& item);

// One notification as raised: its summary and its body, both plain text.
struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

// The names in a "likes" alert's author: split at every comma, each trimmed of
// white space, empty pieces dropped.
std::vector<std::string> likers(std::string_view author);

// The notification of one alert; none for a kind that is not shown.
std::optional<Notification> words(const Alert& alert, bool polish);

// At most this many alerts of one call are shown one by one; the rest are
// summed up in one more notification.
inline constexpr std::size_t shown_at_once = 4;

// The notifications of one page of a studio's alerts, in order: the first four
// alerts (each taking its place even when its kind is not shown), their titles
// prefixed with a non-empty studio name, then the summary of the others.
std::vector<Notification> notifications(const std::vector<Alert>& alerts,
                                        const std::optional<std::string>& studio_name, bool polish);

}  // namespace qs::alert_words

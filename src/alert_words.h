// Studio alerts as the notifications show them: the record read from one item
// of an alerts page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace qs::alert_words

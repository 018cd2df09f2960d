// The strict JSON reader: never throws, reads only what nlohmann reads too,
// and what it reads is written back to text that reads as the same value.
#include "platform/json.h"
#include "support/input.h"

using namespace qs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse_strict(text);
  const auto ordered = json::parse_strict_ordered(text);
  fuzz::check(value.has_value() == ordered.has_value(), "the two strict readers disagree");
  if (!value) return 0;
  fuzz::check(json::Json::accept(text), "the strict reader took text that is no JSON");
  const auto again = json::parse_strict(json::dump(*value));
  fuzz::check(again.has_value(), "the written text does not read", json::dump(*value));
  fuzz::check(json::same(*value, *again), "the written text reads as another value", json::dump(*value));
  const auto from_ordered = json::parse_strict(json::dump(*ordered));
  fuzz::check(from_ordered && json::same(*value, *from_ordered), "the ordered reading holds another value");
  return 0;
}

#include "platform/json.h"

#include <limits>
#include <set>
#include <vector>

namespace qs::json {
namespace {

// nlohmann keeps the last of two equal member names; a record that names a
// member twice is ambiguous, so the parser callback watches every object's keys.
// It also refuses nesting deeper than `max_depth`: copying, writing and
// comparing a value recurse once per level, and a deep enough document would
// run them off the stack.
template <class J>
std::expected<J, std::string> parse_checked(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  bool too_deep = false;
  auto watch = [&](int depth, nlohmann::detail::parse_event_t event, J& parsed) {
    using Event = nlohmann::detail::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // `depth` counts the containers around this one. Once too deep the
        // container is discarded, so nothing deeper is ever built.
        if (depth >= static_cast<int>(max_depth)) {
          too_deep = true;
          return false;
        }
        if (event == Event::object_start) open_objects.emplace_back();
        break;
      case Event::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Event::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.template get_ref<const std::string&>()).second && !duplicate) {
          duplicate = parsed.template get_ref<const std::string&>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  // Parsing with a callback requires a non-const begin/end pair of chars.
  J value = J::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false,
                     /*ignore_comments=*/false);
  if (too_deep) return std::unexpected("nested deeper than " + std::to_string(max_depth) + " levels");
  if (value.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (duplicate) return std::unexpected("duplicate member \"" + *duplicate + "\"");
  return value;
}

template <class J>
std::optional<std::int64_t> int_of_impl(const J& value) {
  if (value.is_number_unsigned()) {
    auto u = value.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;  // floats (1.0, 1e3), out-of-range literals, other types
}

template <class J>
std::optional<std::uint64_t> uint_of_impl(const J& value) {
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto i = value.template get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text) { return parse_checked<Json>(text); }
std::expected<Ordered, std::string> parse_strict_ordered(std::string_view text) {
  return parse_checked<Ordered>(text);
}

std::optional<std::int64_t> int_of(const Json& value) { return int_of_impl(value); }
std::optional<std::uint64_t> uint_of(const Json& value) { return uint_of_impl(value); }
std::optional<std::int64_t> int_of(const Ordered& value) { return int_of_impl(value); }
std::optional<std::uint64_t> uint_of(const Ordered& value) { return uint_of_impl(value); }

bool same(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer();  // signed or unsigned
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One signed, one unsigned: equal only when the signed one is not negative.
    const auto s = (a.is_number_unsigned() ? b : a).get<std::int64_t>();
    const auto u = (a.is_number_unsigned() ? a : b).get<std::uint64_t>();
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both maps are sorted by key, so equal objects walk in step.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;  // null, boolean, string, float, binary
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace qs::json

// Strict JSON reading and never-throwing writing over nlohmann/json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qs::json {

using Json = nlohmann::json;            // keys sorted
using Ordered = nlohmann::ordered_json; // keys in declared order

// The deepest nesting of arrays and objects the strict readers accept; no
// answer or record of this program comes near it.
inline constexpr std::size_t max_depth = 512;

// Reads one JSON value. Refused: invalid text, anything but whitespace after
// the value, an object that names a member twice (at any depth) and nesting
// deeper than `max_depth`. Never throws.
std::expected<Json, std::string> parse_strict(std::string_view text);
std::expected<Ordered, std::string> parse_strict_ordered(std::string_view text);

// An integer written without fraction or exponent that fits the type; none otherwise.
std::optional<std::int64_t> int_of(const Json& value);
std::optional<std::uint64_t> uint_of(const Json& value);
std::optional<std::int64_t> int_of(const Ordered& value);
std::optional<std::uint64_t> uint_of(const Ordered& value);

// Same type and same value, recursively: signed and unsigned integers compare
// by value, an integer never equals a float (nlohmann's == says 1 equals 1.0),
// objects member by member and arrays element by element.
bool same(const Json& a, const Json& b);

// Compact text; invalid UTF-8 in strings is replaced (U+FFFD), never thrown.
std::string dump(const Json& value);
std::string dump(const Ordered& value);

}  // namespace qs::json

// Text from bytes that may not be UTF-8 (file paths, for one).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <string_view>

namespace qs::platform {

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD
// (the Unicode recommendation, as most decoders do it).
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8 as they stand.
bool is_utf8(std::string_view bytes);

// The scalar at `at` of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> scalar_at(std::string_view text, std::size_t at);

// White space (Unicode's White_Space) removed at both ends of valid UTF-8.
std::string_view trim_white(std::string_view text);

}  // namespace qs::platform

// Text from bytes that may not be UTF-8 (file paths, for one).
#pragma once

#include <string>
#include <string_view>

namespace qs::platform {

// The bytes as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD
// (the Unicode recommendation, as most decoders do it).
std::string utf8_lossy(std::string_view bytes);

}  // namespace qs::platform

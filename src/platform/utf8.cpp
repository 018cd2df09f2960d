/*
 * Repairs, checks and trims UTF-8 text. The repair pass is the one place that validates bytes, and
 * the validity check simply compares its output with the input. Trimming decodes scalar by scalar
 * without validating, so bytes of unknown origin should go through the repair or the check first.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace qs::platform {

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto lead = static_cast<std::uint8_t>(bytes[at]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++at;
      continue;
    }
    // Length of the sequence and the range its second byte must lie in; the
    // narrower ranges exclude overlong forms, surrogates and values past U+10FFFF.
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Counts the bytes that fit so far; 0 means the lead byte itself can start nothing. The size
    // test stops a sequence cut off by the end of the input.
    std::size_t good = length == 0 ? 0 : 1;
    while (good > 0 && good < length && at + good < bytes.size()) {
      auto next = static_cast<std::uint8_t>(bytes[at + good]);
      bool fits = good == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (length != 0 && good == length) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      out.append(replacement);
      // Skips only the bytes that fitted, so the one that broke the sequence is read afresh: E2 82
      // 41 gives one U+FFFD and then "A". A bad lead byte skips 1, which keeps the loop moving.
      at += good == 0 ? 1 : good;
    }
  }
  return out;
}

// A genuine U+FFFD in the input is copied unchanged and still counts as valid. Each call builds a
// full copy.
bool is_utf8(std::string_view bytes) { return utf8_lossy(bytes) == bytes; }

// `at` must be below the size and on a lead byte, which alone decides the length. E2 80 83 starts
// as 2, then becomes 0x80 and 0x2003 as each later byte adds six bits. A sequence running past the
// end yields its lead byte with length 1.
std::pair<char32_t, std::size_t> scalar_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (at + length > text.size()) return {lead, 1};
  char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {point, length};
}

namespace {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, length] = scalar_at(text, begin);
    if (!is_white(c)) break;
    begin += length;
  }
  // Scans forward, since scalars are decoded from their lead byte, and moves `end` past each one
  // that is not white: " a b " gives begin 1, end 4. All-white text leaves both at the size, an
  // empty view. The result points into the caller's bytes.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const auto [c, length] = scalar_at(text, at);
    at += length;
    if (!is_white(c)) end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace qs::platform

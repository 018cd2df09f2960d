// What the fuzz targets share: an input read as a few text fields, and the
// way an oracle stops the run so that the fuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qs::fuzz {

// The input as fields: lines first, then parts between "\n--\n" markers, then
// the rest. Whatever is missing reads as empty, so every input is some request.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // The text up to the next line feed, which is dropped.
  std::string_view line() { return take("\n"); }
  // The text up to the next "\n--\n", which is dropped.
  std::string_view part() { return take("\n--\n"); }
  std::string_view rest() {
    const auto all = rest_;
    rest_ = {};
    return all;
  }

 private:
  std::string_view take(std::string_view marker) {
    const auto at = rest_.find(marker);
    const auto field = rest_.substr(0, at);
    rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + marker.size());
    return field;
  }

  std::string_view rest_;
};

// An oracle that does not hold: the reason on stderr, then abort(), which
// libFuzzer and the replay program both report with the input.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

}  // namespace qs::fuzz

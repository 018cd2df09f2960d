// How an oracle stops a libFuzzer run: libFuzzer reports the abort and keeps
// the input that caused it.
#include <cstdio>
#include <cstdlib>

#include "support/input.h"

namespace qs::fuzz {

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "oracle failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qs::fuzz

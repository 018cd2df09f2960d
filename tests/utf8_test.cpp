#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Lossy, EachMaximalBadSubpartBecomesOneReplacement) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain /path", "plain /path"},
      {"\xc5\x82\xe2\x82\xac\xf0\x9f\x93\xb7", "\xc5\x82\xe2\x82\xac\xf0\x9f\x93\xb7"},  // 2, 3 and 4 bytes
      {"a\xff" "b", "a" + r + "b"},
      {"\x80\x80", r + r},                       // stray continuation bytes, one each
      {"\xc0\xaf", r + r},                       // overlong lead is never valid
      {"\xe0\x80\xaf", r + r + r},               // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},               // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},       // past U+10FFFF
      {"\xe2\x82", r},                           // truncated at the end: one subpart
      {"\xe2\x82x", r + "x"},                    // truncated before a letter
      {"\xf0\x9f\x93" "\xc5\x82", r + "\xc5\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(qs::platform::utf8_lossy(c.in), c.out);
  }
}

}  // namespace

/*
 * Pins down how JSON text is read, written and compared. Most tests walk a table, feed each row to
 * the strict readers and compare the verdict, so a new rule usually means a new row. The nesting
 * test also sends deep values through the envelope, error and journal readers, as these must keep
 * the same limit once their own wrapping is counted. The last tests take parsed values on to the
 * integer readers, the writer and the comparison, which depend on the number kind the parser
 * chose.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <functional>

#include "journal_patch.h"
#include "sync.h"

namespace {

using qs::json::Json;

// `open` `levels` times, then `inner`, then `close` as many times.
std::string nested(std::size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  // The final size is known up front, so even 100,000 levels are appended without growing the
  // string again. Two levels of "[" around "1" give "[[1]]".
  text.reserve(levels * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

// Both readers must give the same verdict on each row; they differ in the order they keep members,
// not in what they accept.
TEST(JsonStrict, RefusesWhatAmbiguousOrTrailingTextWouldHide) {
  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {R"(  {"a":1}  )", true},
      {R"({"a":1,"a":2})", false},                 // same member twice
      {R"({"a":{"b":1,"b":1}})", false},           // twice in a nested object
      {R"([{"k":1},{"k":2}])", true},              // same name in sibling objects is fine
      {R"({"a":{"k":1},"k":2})", true},            // same name at another depth is fine
      {R"({"a":[{"x":1,"y":2,"x":3}]})", false},   // inside an array
      {R"({"a":1} x)", false},                     // trailing text
      {R"({"a":1}{})", false},                     // a second value
      {"", false},
      {"nul", false},
      {R"({"a":1,})", false},
      {"\"\xff\"", false},                         // invalid UTF-8 inside a string
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qs::json::parse_strict(c.text).has_value(), c.readable) << c.text;
    EXPECT_EQ(qs::json::parse_strict_ordered(c.text).has_value(), c.readable) << c.text;
  }
  auto dup = qs::json::parse_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(dup);
  // The search includes the quotation marks, so a plain letter a elsewhere in the message cannot
  // satisfy it.
  EXPECT_NE(dup.error().find("\"a\""), std::string::npos);
}

// A reader that took an empty name to mean "no name seen yet" would pass the table above and fail
// here. In the last row the inner object is fine and the repeat comes after it closes, so the
// outer object's names must survive the nested one.
TEST(JsonStrict, RefusesAMemberNamedTwiceEvenWhenTheNameIsEmpty) {
  const char* cases[] = {
      R"({"":1,"":2})",
      R"({"":null,"":null})",
      R"({"a":{"":1,"":2}})",
      R"([{"x":0},{"":[],"":{}}])",
      R"({"":{"":1},"":2})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(qs::json::parse_strict(text)) << text;
    EXPECT_FALSE(qs::json::parse_strict_ordered(text)) << text;
  }
  // Once per object is fine, at any depth.
  EXPECT_TRUE(qs::json::parse_strict(R"({"":{"":1},"a":{"":2}})"));
}

TEST(JsonStrict, EveryReaderOfOutsideTextRefusesNestingBeyondTheLimit) {
  constexpr std::size_t limit = qs::json::max_depth;
  // Each reader gets the nesting inside the member it reads, with as many
  // levels of its own around it as it adds.
  struct Reader {
    const char* name;
    // Levels the wrapping text adds around the value. The error reader wraps it in the outer
    // object and in "error", which makes 2; the patch reader wraps it in an array and a patch
    // object, also 2.
    std::size_t own_levels;
    std::function<bool(const std::string& nested_value)> reads;
  };
  const Reader readers[] = {
      {"parse_strict", 0, [](const std::string& v) { return qs::json::parse_strict(v).has_value(); }},
      {"parse_strict_ordered", 0, [](const std::string& v) { return qs::json::parse_strict_ordered(v).has_value(); }},
      {"service answer", 1,
       [](const std::string& v) { return qs::sync::read_envelope(R"({"data":)" + v + "}").has_value(); }},
      {"service error", 2,
       [](const std::string& v) {
         return qs::sync::read_error(R"({"error":{"code":"X","details":)" + v + "}}").has_value();
       }},
      {"journal entry meta", 2,
       [](const std::string& v) {
         return qs::journal::read_entry(
                    R"({"operation":{"method":"PUT","target":"/t","operationKey":"k","body":"","meta":)" + v + "}}")
             .has_value();
       }},
      {"stored patches", 2,
       [](const std::string& v) {
         return qs::journal::read_patches(R"([{"kind":"set","path":"/p","value":)" + v + "}]").has_value();
       }},
  };
  for (const auto& reader : readers) {
    // With a limit of 512 and 2 levels of wrapping, 510 arrays fill the room exactly: 510 + 2 =
    // 512 is read, 511 + 2 = 513 is refused. The number in the middle adds no level.
    const std::size_t room = limit - reader.own_levels;
    EXPECT_TRUE(reader.reads(nested(room, "[", "1", "]"))) << reader.name << ": at the limit";
    EXPECT_FALSE(reader.reads(nested(room + 1, "[", "1", "]"))) << reader.name << ": one level over";
    // Objects count towards the same limit as arrays. The innermost {} is a level too, so this
    // text is two over: with no wrapping, 513 members around one empty object make 514.
    EXPECT_FALSE(reader.reads(nested(room + 1, R"({"a":)", "{}", "}"))) << reader.name << ": objects";
    // Deep enough to run the copy, the writer and the comparison off the stack.
    EXPECT_FALSE(reader.reads(nested(100'000, "[", "", "]"))) << reader.name << ": 100,000 levels";
  }
  const auto deep = qs::json::parse_strict(nested(limit + 1, "[", "", "]"));
  ASSERT_FALSE(deep);
  // The limit is spelled out in the expected message, so changing max_depth means changing this
  // text as well.
  EXPECT_NE(deep.error().find("nested deeper than 512"), std::string::npos) << deep.error();
  // Unclosed as well as deep: still refused, without building it.
  EXPECT_FALSE(qs::json::parse_strict(std::string(200'000, '[')));
}

// The limit has to leave enough stack for whatever recurses through an accepted value, so the
// deepest one allowed is copied, written and compared.
TEST(JsonStrict, ValuesAtTheLimitCopyWriteAndCompare) {
  const std::string text = nested(qs::json::max_depth, "[", "1", "]");
  auto value = qs::json::parse_strict(text);
  ASSERT_TRUE(value);
  // Copied with = because braces around a single value can make a nlohmann type build a
  // one-element array instead.
  const Json copy = *value;
  EXPECT_EQ(qs::json::dump(copy), text);
  EXPECT_TRUE(qs::json::same(copy, *value));
}

TEST(JsonStrict, IntegersOnlyWithoutFractionOrExponentAndInRange) {
  // An empty optional means that the integer reader refuses the value, not that the text fails to
  // parse.
  struct Case {
    const char* text;
    std::optional<std::int64_t> as_int;
    std::optional<std::uint64_t> as_uint;
  };
  const Case cases[] = {
      {"0", 0, 0u},
      {"-5", -5, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},  // beyond 64 bits
      {"\"1\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Parsing must succeed on each row, even for 18446744073709551616, which fits neither integer
    // type. One above INT64_MAX is refused as signed and still given as unsigned.
    auto v = qs::json::parse_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(qs::json::int_of(*v), c.as_int) << c.text;
    EXPECT_EQ(qs::json::uint_of(*v), c.as_uint) << c.text;
  }
}

TEST(JsonWrite, SortedAndDeclaredOrderAndInvalidUtf8Replaced) {
  auto sorted = qs::json::parse_strict(R"({"b":1,"a":[true,null]})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(qs::json::dump(*sorted), R"({"a":[true,null],"b":1})");

  auto ordered = qs::json::parse_strict_ordered(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(qs::json::dump(*ordered), R"({"b":1,"a":2})");

  // Built in code because the strict readers refuse such a byte in text. The writer must put
  // U+FFFD, the bytes EF BF BD, in its place, where nlohmann's own dump throws by default.
  Json bad = std::string("x\xffy");
  EXPECT_EQ(qs::json::dump(bad), "\"x\xEF\xBF\xBDy\"");
}

TEST(JsonSame, SameTypeAndSameValueAllTheWayDown) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The row with -1 and 18446744073709551615 matters because both have the same 64 bits: a
  // comparison that merely cast one to the other's type would call them equal.
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},  // nlohmann's == says equal
      {"-1", "-1.0", false},
      {"1.5", "1.5", true},
      {"0", "-0", true},  // parsed unsigned and signed
      {"-1", "18446744073709551615", false},
      {"9223372036854775807", "9223372036854775807", true},
      {"\"1\"", "1", false},
      {"null", "null", true},
      {"null", "false", false},
      {"true", "true", true},
      {"[1,[2]]", "[1,[2]]", true},
      {"[1,[2]]", "[1,[2.0]]", false},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {R"({"a":1,"b":{"c":[1]}})", R"({"b":{"c":[1]},"a":1})", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {"{}", "[]", false},
  };
  for (const auto& c : cases) {
    auto a = qs::json::parse_strict(c.a);
    auto b = qs::json::parse_strict(c.b);
    ASSERT_TRUE(a && b) << c.a << " / " << c.b;
    EXPECT_EQ(qs::json::same(*a, *b), c.same) << c.a << " / " << c.b;
    // Asked both ways round, since a walk over one side's members alone would miss an extra member
    // on the other, as with {"a":1} and {"a":1,"b":null}.
    EXPECT_EQ(qs::json::same(*b, *a), c.same) << c.b << " / " << c.a;
  }
  // Built in code: a signed and an unsigned integer of one value are the same.
  EXPECT_TRUE(qs::json::same(Json(std::int64_t{5}), Json(std::uint64_t{5})));
  EXPECT_FALSE(qs::json::same(Json(std::int64_t{5}), Json(5.0)));
}

}  // namespace

/*
 * Checks the journal of queued writes from its text form to its tables. The first tests need no
 * database: they read entries and patches strictly, write patches back in a fixed form, compare
 * paths and apply single patches to JSON answers. The later ones open a fresh catalog for each
 * test, queue entries through the same reader, and look at the operations and the stored answers
 * they changed. Order of queuing matters there, since a creation queued earlier decides whether
 * later writes under its path are held.
 */
#include "journal.h"

#include <gtest/gtest.h>

#include "support/store_rows.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using qs::journal::Json;
using qs::journal::Patch;
using qs::journal::Written;
using qs::sqlite::Connection;

// A bad text records a failure and gives null, so a mistake in a test table is reported with the
// text that caused it.
Json parse(std::string_view text) {
  auto v = qs::json::parse_strict(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

// Builds an entry around one valid operation so that a case varies a single part. operation_extra
// lands inside the operation object, after its last member, and so has to begin with a comma.
std::string entry_with(std::string_view patches, std::string_view operation_extra = "") {
  return std::string(R"({"operation":{"method":"PATCH","target":"/v1/studio/libraries/L","operationKey":"k1","body":"{}")") +
         std::string(operation_extra) + "},\"patches\":" + std::string(patches) + "}";
}

// ---------------------------------------------------------------------------
// Reading an entry

TEST(JournalEntry, ReadsStrictlyOrNotAtAll) {
  // One wrong part makes the whole entry unreadable; no patch is skipped on its own. The error
  // text is not checked here, just whether there is a result.
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // Members that are not known are ignored, but a known one must have its exact type, and a name
  // given twice is refused at any depth. null stands for absence where a member is optional, as
  // with patches, but not for prepend. For a set, null is a real value. meta is accepted with any
  // type at this stage.
  const Case cases[] = {
      {"no patches member", R"({"operation":{"method":"POST","target":"/v1/studio/libraries","operationKey":"k","body":""}})",
       true},
      {"patches null", entry_with("null"), true},
      {"empty list", entry_with("[]"), true},
      {"kind in capitals", entry_with(R"([{"kind":"SET","path":"/p","value":1}])"), false},
      {"patch without kind", entry_with(R"([{"path":"/p","value":1}])"), false},
      {"kind not a text", entry_with(R"([{"kind":1,"path":"/p","value":1}])"), false},
      {"remove id a number", entry_with(R"([{"kind":"remove","path":"/p","id":7}])"), false},
      {"remove id null", entry_with(R"([{"kind":"remove","path":"/p","id":null}])"), false},
      {"bump by a fraction", entry_with(R"([{"kind":"bump","path":"/p","field":"n","by":1.5}])"), false},
      {"bump by a text", entry_with(R"([{"kind":"bump","path":"/p","field":"n","by":"1"}])"), false},
      {"bump by an exponent", entry_with(R"([{"kind":"bump","path":"/p","field":"n","by":1e2}])"), false},
      {"bump by beyond 64 bits", entry_with(R"([{"kind":"bump","path":"/p","field":"n","by":9223372036854775808}])"),
       false},
      {"bump by -3", entry_with(R"([{"kind":"bump","path":"/p","field":"n","by":-3}])"), true},
      {"bump without field", entry_with(R"([{"kind":"bump","path":"/p","by":1}])"), false},
      {"upsert prepend null", entry_with(R"([{"kind":"upsert","path":"/p","value":{"id":"a"},"prepend":null}])"), false},
      {"upsert prepend a text", entry_with(R"([{"kind":"upsert","path":"/p","value":{"id":"a"},"prepend":"yes"}])"),
       false},
      {"upsert status a number", entry_with(R"([{"kind":"upsert","path":"/p","value":{"id":"a"},"status":1}])"), false},
      {"merge with empty fields", entry_with(R"([{"kind":"merge","path":"/p","fields":{}}])"), true},
      {"merge without fields", entry_with(R"([{"kind":"merge","path":"/p","id":"a"}])"), false},
      {"merge fields an array", entry_with(R"([{"kind":"merge","path":"/p","fields":[]}])"), false},
      {"set value null is present", entry_with(R"([{"kind":"set","path":"/p","value":null}])"), true},
      {"set without value", entry_with(R"([{"kind":"set","path":"/p"}])"), false},
      {"path a number", entry_with(R"([{"kind":"set","path":5,"value":1}])"), false},
      {"move after a number", entry_with(R"([{"kind":"move","path":"/p","value":{"id":"a"},"after":3}])"), false},
      {"extra member", entry_with(R"([{"kind":"set","path":"/p","value":1,"note":"x"}])"), true},
      {"path named twice", entry_with(R"([{"kind":"set","path":"/p","path":"/q","value":1}])"), false},
      {"member twice deep in a value", entry_with(R"([{"kind":"set","path":"/p","value":{"a":{"b":1,"b":2}}}])"),
       false},
      {"one bad patch after good ones",
       entry_with(R"([{"kind":"set","path":"/p","value":1},{"kind":"remove","path":"/p","id":1}])"), false},
      {"patches an object", entry_with(R"({"kind":"set","path":"/p","value":1})"), false},
      {"body an object", R"({"operation":{"method":"PUT","target":"/t","operationKey":"k","body":{}}})", false},
      {"body missing", R"({"operation":{"method":"PUT","target":"/t","operationKey":"k"}})", false},
      {"key missing", R"({"operation":{"method":"PUT","target":"/t","body":""}})", false},
      {"method a number", R"({"operation":{"method":1,"target":"/t","operationKey":"k","body":""}})", false},
      {"operation missing", R"({"patches":[]})", false},
      {"operation named twice",
       R"({"operation":{"method":"PUT","target":"/t","operationKey":"k","body":""},"operation":{"method":"PUT","target":"/t","operationKey":"k","body":""}})",
       false},
      {"meta a text", entry_with("[]", R"(,"meta":"x")"), true},
      {"trailing text", entry_with("[]") + " x", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qs::journal::read_entry(c.text).has_value(), c.readable) << c.name;
  }
}

TEST(JournalEntry, FillsDefaultsAndKeepsTheOperation) {
  // The members come in an unusual order and with extras, so nothing here can depend on position.
  // status, key and after are given as null and must read as absent, the same as if they had been
  // left out.
  auto entry = qs::journal::read_entry(
      R"({"x":1,"operation":{"meta":{"entity":"library"},"body":"","operationKey":"key 1","target":"/v1/studio/libraries","method":"POST","extra":true},)"
      R"("patches":[{"kind":"upsert","path":"/v1/studio/libraries","value":{"id":"L"},"status":null,"key":null},)"
      R"({"kind":"move","path":"/m","value":{"id":"a"},"after":null}]})");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->operation.method, "POST");
  EXPECT_EQ(entry->operation.target, "/v1/studio/libraries");
  EXPECT_EQ(entry->operation.operation_key, "key 1");
  EXPECT_EQ(entry->operation.body, "");
  EXPECT_EQ(entry->operation.meta, parse(R"({"entity":"library"})"));
  ASSERT_EQ(entry->patches.size(), 2u);
  // std::get throws when the patch holds another kind, so this line also checks that the kind was
  // recognised.
  const auto& upsert = std::get<Patch::Upsert>(entry->patches[0].change);
  EXPECT_FALSE(upsert.prepend);
  EXPECT_FALSE(upsert.status);
  EXPECT_FALSE(upsert.key);
  EXPECT_FALSE(std::get<Patch::Move>(entry->patches[1].change).after);

  auto no_meta = qs::journal::read_entry(R"({"operation":{"method":"PUT","target":"/t","operationKey":"k","body":""}})");
  ASSERT_TRUE(no_meta);
  // A missing meta stays null here; it becomes an object when the operation is stored.
  EXPECT_TRUE(no_meta->operation.meta.is_null());
  EXPECT_TRUE(no_meta->patches.empty());
}

// ---------------------------------------------------------------------------
// Stored form of a patch list

TEST(JournalPatchText, WritesEachKindInItsFixedOrder) {
  // given lists members in mixed order or leaves them out; stored is the exact text expected for
  // the table.
  struct Case {
    const char* given;
    const char* stored;
  };
  // Optional members are written out as null or false, and members a kind does not know are
  // dropped, such as the status given to a bump. The patch's own members follow a fixed order,
  // while the keys inside value and fields are sorted: {"b":1,"a":[2]} becomes {"a":[2],"b":1}.
  const Case cases[] = {
      {R"({"value":{"b":1,"a":[2]},"path":"/p","kind":"set"})", R"({"kind":"set","path":"/p","value":{"a":[2],"b":1}})"},
      {R"({"kind":"upsert","path":"/p","value":{"id":"a"}})",
       R"({"kind":"upsert","path":"/p","value":{"id":"a"},"status":null,"prepend":false,"key":null})"},
      {R"({"key":"accessId","prepend":true,"status":"all","value":null,"path":"/p","kind":"upsert"})",
       R"({"kind":"upsert","path":"/p","value":null,"status":"all","prepend":true,"key":"accessId"})"},
      {R"({"kind":"merge","path":"/p","fields":{"z":null,"a":1.5}})",
       R"({"kind":"merge","path":"/p","id":null,"fields":{"a":1.5,"z":null},"status":null,"key":null})"},
      {R"({"kind":"remove","path":"/p","id":"x","extra":[1]})",
       R"({"kind":"remove","path":"/p","id":"x","status":null,"key":null})"},
      {R"({"kind":"bump","path":"/p","field":"n","by":-3,"status":"ready"})",
       R"({"kind":"bump","path":"/p","id":null,"field":"n","by":-3})"},
      {R"({"kind":"move","path":"/p","value":{"id":"a","position":1024},"after":"b"})",
       R"({"kind":"move","path":"/p","value":{"id":"a","position":1024},"after":"b","status":null})"},
  };
  for (const auto& c : cases) {
    auto read = qs::journal::read_patches(std::string("[") + c.given + "]");
    ASSERT_TRUE(read) << c.given;
    // Writing, reading and writing again must give the same bytes. Otherwise a list would change
    // its text each time it passed through the table.
    const std::string stored = qs::journal::write_patches(*read);
    EXPECT_EQ(stored, std::string("[") + c.stored + "]");
    // Byte-stable: what was stored reads back to the same text.
    auto again = qs::journal::read_patches(stored);
    ASSERT_TRUE(again) << stored;
    EXPECT_EQ(qs::journal::write_patches(*again), stored);
  }
  EXPECT_EQ(qs::journal::write_patches({}), "[]");
}

// A stored list gets no leniency for having been stored: an object, trailing text, a kind in
// capitals and a repeated key inside a value are refused just as in an entry.
TEST(JournalPatchText, StoredListIsReadAsStrictlyAsAnEntry) {
  for (const char* text : {"", "{}", "[1]", R"([{"kind":"set","path":"/p","value":1}] [])", R"([{"kind":"SET"}])",
                           R"([{"kind":"set","path":"/p","value":{"a":1,"a":1}}])"}) {
    EXPECT_FALSE(qs::journal::read_patches(text)) << text;
  }
}

// ---------------------------------------------------------------------------
// Path tests

TEST(JournalPaths, StatusFilterFirstPageAndMatching) {
  // status is the filter a stored answer was fetched with, as written in its path.
  struct Filter {
    const char* path;
    const char* status;
    bool first_page;
  };
  // A path without a status parameter counts as "ready". The first status wins when there are two,
  // and its text is kept undecoded, so a%20b stays a%20b. A cursor parameter makes the answer a
  // later page even when it has no value. Names that merely end in status or cursor do not count.
  const Filter filters[] = {
      {"/m", "ready", true},
      {"/m?limit=200", "ready", true},
      {"/m?limit=200&status=deleted&status=ready", "deleted", true},
      {"/m?status=", "", true},
      {"/m?status=a%20b", "a%20b", true},
      {"/m?xstatus=all", "ready", true},
      {"/m?limit=200&cursor=abc", "ready", false},
      {"/m?cursor=", "ready", false},
      {"/m?xcursor=1", "ready", true},
  };
  for (const auto& f : filters) {
    EXPECT_EQ(qs::journal::status_filter(f.path), f.status) << f.path;
    EXPECT_EQ(qs::journal::is_first_page(f.path), f.first_page) << f.path;
  }

  // answer is the path of a stored answer, patch the path a patch names. An absent status means
  // the patch concerns answers of any filter.
  struct Match {
    const char* answer;
    const char* patch;
    std::optional<std::string_view> status;
    bool match;
  };
  // The query is cut from the answer's path but not from the patch's, so a patch path that carries
  // a query matches nothing here. The rest must be equal, case included. With "ready" given, an
  // answer without a status parameter matches because ready is the default.
  const Match matches[] = {
      {"/v1/studio/recipients", "/v1/studio/recipients", "ready", true},
      {"/v1/studio/recipients?status=ready", "/v1/studio/recipients", "ready", true},
      {"/v1/studio/recipients?status=all", "/v1/studio/recipients", "ready", false},
      {"/v1/studio/recipients?status=all", "/v1/studio/recipients", std::nullopt, true},
      {"/v1/studio/recipients", "/v1/studio/recipients?status=ready", std::nullopt, false},
      {"/v1/studio/recipients?status=ready", "/v1/studio/recipients?status=ready", std::nullopt, false},
      {"/v1/studio/Recipients", "/v1/studio/recipients", std::nullopt, false},
      {"/v1/studio/recipients/x", "/v1/studio/recipients", std::nullopt, false},
  };
  for (const auto& m : matches) {
    EXPECT_EQ(qs::journal::matches(m.answer, m.patch, m.status), m.match) << m.answer << " / " << m.patch;
  }

  // The backslash has to be escaped along with % and _, since it is the escape sign itself: a
  // single one in the input comes out doubled.
  EXPECT_EQ(qs::journal::like_escape(R"(a\b%c_d)"), R"(a\\b\%c\_d)");

  // A path is under itself and under its parents, but just at a slash: /ab is not under /a
  // although it begins with the same letters.
  EXPECT_TRUE(qs::journal::is_under("/a", "/a"));
  EXPECT_TRUE(qs::journal::is_under("/a", "/a/b"));
  EXPECT_FALSE(qs::journal::is_under("/a", "/ab"));
  EXPECT_FALSE(qs::journal::is_under("/a/b", "/a"));

  // A creation is recognised from method and target alone, without a look at the body.
  struct Creation {
    const char* method;
    const char* target;
    bool creation;
  };
  // Three collections create a root: libraries, albums in a library and galleries in an album. The
  // match is on the whole target, so a trailing slash, a query, a skipped level or a method in
  // small letters rules it out, and media below a gallery is not a creation.
  const Creation creations[] = {
      {"POST", "/v1/studio/libraries", true},
      {"POST", "/v1/studio/libraries/L/albums", true},
      {"POST", "/v1/studio/libraries/L/albums/A/galleries", true},
      {"POST", "/v1/studio/libraries/L/albums/A/galleries/G/media", false},
      {"POST", "/v1/studio/libraries/", false},
      {"POST", "/v1/studio/libraries?x=1", false},
      {"POST", "/v1/studio/libraries/L/galleries", false},
      {"post", "/v1/studio/libraries", false},
      {"PUT", "/v1/studio/libraries", false},
      {"POST", "/v1/studio/recipients", false},
  };
  for (const auto& c : creations) {
    EXPECT_EQ(qs::journal::is_creation(c.method, c.target), c.creation) << c.method << " " << c.target;
  }
}

// ---------------------------------------------------------------------------
// Applying one patch to one answer

struct ApplyCase {
  // The texts are JSON. after repeats the answer where nothing applies, which makes the unchanged
  // case explicit in each table.
  const char* name;
  const char* path;
  const char* answer;
  const char* patch;
  bool applied;
  const char* after;  // the answer afterwards (equal to `answer` when not applied)
};

// Runs each case on a fresh answer. The patch is put in brackets because the reader takes a list.
// A patch that cannot be read ends the remaining cases of the table.
void run(const std::vector<ApplyCase>& cases) {
  for (const auto& c : cases) {
    auto patches = qs::journal::read_patches(std::string("[") + c.patch + "]");
    ASSERT_TRUE(patches) << c.name;
    Json answer = parse(c.answer);
    EXPECT_EQ(qs::journal::apply_to(c.path, answer, patches->front()), c.applied) << c.name;
    // Compares values first. Where the patch did not apply, the dumped text must also be equal, so
    // a refused patch may not leave even a small trace in the answer.
    EXPECT_TRUE(qs::json::same(answer, parse(c.after))) << c.name << ": " << answer.dump();
    if (!c.applied) {
      EXPECT_EQ(answer.dump(), parse(c.answer).dump()) << c.name << ": unchanged";
    }
  }
}

// A set takes no notice of what the answer held before: an object can become an array, or null,
// and the patch still counts as applied.
TEST(JournalApply, SetReplacesTheWholeAnswer) {
  run({
      {"object by array", "/p", R"({"a":1})", R"({"kind":"set","path":"/p","value":[1,{"b":2}]})", true, R"([1,{"b":2}])"},
      {"by null", "/p", R"({"a":1})", R"({"kind":"set","path":"/p","value":null})", true, "null"},
  });
}

TEST(JournalApply, UpsertReplacesInPlaceOrAddsOnTheRightPage) {
  // The two items differ in prepend alone. An item already listed is replaced where it stands, on
  // any page, and prepend has no say in it. A new one goes to the front of a first page, or to the
  // end of a list with no page after it.
  const char* item_n = R"({"kind":"upsert","path":"/l","value":{"id":"n","t":1}})";
  const char* item_n_front = R"({"kind":"upsert","path":"/l","value":{"id":"n","t":1},"prepend":true})";
  // The result is false where the new item belongs on a page other than this one: at the front
  // while a cursor shows a later page, or at the end while nextCursor points on. Ids compare as
  // text, so {"id":1} is not replaced by {"id":"1"}, and both stay.
  run({
      {"prepend on a later page", "/l?cursor=c2", R"({"items":[{"id":"a"}],"nextCursor":null})", item_n_front, false,
       R"({"items":[{"id":"a"}],"nextCursor":null})"},
      {"prepend on the first page", "/l?limit=2", R"({"items":[{"id":"a"}],"nextCursor":"c2"})", item_n_front, true,
       R"({"items":[{"id":"n","t":1},{"id":"a"}],"nextCursor":"c2"})"},
      {"prepend into an empty first page", "/l", R"([])", item_n_front, true, R"([{"id":"n","t":1}])"},
      {"append when more pages follow", "/l", R"({"items":[{"id":"a"}],"nextCursor":"c2"})", item_n, false,
       R"({"items":[{"id":"a"}],"nextCursor":"c2"})"},
      {"append on a last page (null cursor)", "/l?cursor=c2", R"({"items":[{"id":"a"}],"nextCursor":null})", item_n,
       true, R"({"items":[{"id":"a"},{"id":"n","t":1}],"nextCursor":null})"},
      {"append on a last page (no cursor)", "/l", R"({"items":[]})", item_n, true, R"({"items":[{"id":"n","t":1}]})"},
      {"append to an array answer", "/l", R"([{"id":"a"}])", item_n, true, R"([{"id":"a"},{"id":"n","t":1}])"},
      {"listed item replaced in place on any page, first only", "/l?cursor=c",
       R"({"items":[{"id":"x"},{"id":"n","t":0},{"id":"n","t":9}],"nextCursor":"c3"})", item_n_front, true,
       R"({"items":[{"id":"x"},{"id":"n","t":1},{"id":"n","t":9}],"nextCursor":"c3"})"},
      {"value without a text id", "/l", "[]", R"({"kind":"upsert","path":"/l","value":{"id":5}})", false, "[]"},
      {"value not an object", "/l", "[]", R"({"kind":"upsert","path":"/l","value":"n"})", false, "[]"},
      {"answer without a list", "/l", R"({"items":{"id":"a"}})", item_n, false, R"({"items":{"id":"a"}})"},
      {"own key", "/a", R"([{"accessId":"x","t":0},{"id":"x"}])",
       R"({"kind":"upsert","path":"/a","value":{"accessId":"x","t":1},"key":"accessId"})", true,
       R"([{"accessId":"x","t":1},{"id":"x"}])"},
      {"a number id never matches a text id", "/l", R"([{"id":1}])",
       R"({"kind":"upsert","path":"/l","value":{"id":"1"}})", true, R"([{"id":1},{"id":"1"}])"},
  });
}

// Without an id the fields are set on the answer itself, which must be an object. With an id they
// go to the first item that has it; a duplicate further on is left alone. A field given as null is
// stored as null, not removed, and an empty set of fields still counts as applied.
TEST(JournalApply, MergeSetsFieldsOnTheAnswerOrTheFirstItem) {
  run({
      {"no id on an array answer", "/l", R"([{"id":"a"}])", R"({"kind":"merge","path":"/l","fields":{"t":1}})", false,
       R"([{"id":"a"}])"},
      {"no id on an object answer", "/o", R"({"a":1,"b":2})",
       R"({"kind":"merge","path":"/o","fields":{"b":null,"c":{"d":1}}})", true, R"({"a":1,"b":null,"c":{"d":1}})"},
      {"empty fields", "/o", R"({"a":1})", R"({"kind":"merge","path":"/o","fields":{}})", true, R"({"a":1})"},
      {"first matching item only", "/l", R"({"items":[{"id":"a"},{"id":"a"}]})",
       R"({"kind":"merge","path":"/l","id":"a","fields":{"t":1}})", true, R"({"items":[{"id":"a","t":1},{"id":"a"}]})"},
      {"id not listed", "/l", R"([{"id":"a"}])", R"({"kind":"merge","path":"/l","id":"b","fields":{"t":1}})", false,
       R"([{"id":"a"}])"},
      {"answer not an object", "/o", R"("text")", R"({"kind":"merge","path":"/o","fields":{"t":1}})", false,
       R"("text")"},
      {"own key", "/a", R"([{"id":"x"},{"accessId":"x"}])",
       R"({"kind":"merge","path":"/a","id":"x","key":"accessId","fields":{"t":1}})", true,
       R"([{"id":"x"},{"accessId":"x","t":1}])"},
  });
}

// Unlike merge and bump, which stop at the first match, a removal takes out duplicates too. The
// key chooses which member is compared: with accessId, an item whose id is "x" stays.
TEST(JournalApply, RemoveTakesEveryMatchingItem) {
  run({
      {"all matches under its key, order kept", "/a",
       R"({"items":[{"accessId":"x"},{"accessId":"y"},{"accessId":"x","n":2},{"id":"x"}]})",
       R"({"kind":"remove","path":"/a","id":"x","key":"accessId"})", true, R"({"items":[{"accessId":"y"},{"id":"x"}]})"},
      {"nothing matches", "/l", R"([{"id":"a"}])", R"({"kind":"remove","path":"/l","id":"b"})", false,
       R"([{"id":"a"}])"},
      {"number ids never match", "/l", R"([{"id":1}])", R"({"kind":"remove","path":"/l","id":"1"})", false,
       R"([{"id":1}])"},
      {"no list", "/l", R"({"id":"a"})", R"({"kind":"remove","path":"/l","id":"a"})", false, R"({"id":"a"})"},
  });
}

// A current value that is not a signed 64-bit whole number counts as 0, so 2.5 raised by 4 gives
// 4. Sums stay within the range at both ends, and what falls below zero becomes 0: 3 lowered by 5
// gives 0. A missing member is created.
TEST(JournalApply, BumpAddsWithAFloorAtZero) {
  run({
      {"3 by -5", "/o", R"({"n":3})", R"({"kind":"bump","path":"/o","field":"n","by":-5})", true, R"({"n":0})"},
      {"a fraction counts as 0", "/o", R"({"n":2.5})", R"({"kind":"bump","path":"/o","field":"n","by":4})", true,
       R"({"n":4})"},
      {"an exponent counts as 0", "/o", R"({"n":1e1})", R"({"kind":"bump","path":"/o","field":"n","by":1})", true,
       R"({"n":1})"},
      {"missing member", "/o", R"({"a":1})", R"({"kind":"bump","path":"/o","field":"n","by":1})", true,
       R"({"a":1,"n":1})"},
      {"a text counts as 0", "/o", R"({"n":"7"})", R"({"kind":"bump","path":"/o","field":"n","by":2})", true,
       R"({"n":2})"},
      {"above the signed range counts as 0", "/o", R"({"n":18446744073709551615})",
       R"({"kind":"bump","path":"/o","field":"n","by":1})", true, R"({"n":1})"},
      {"no overflow past the top", "/o", R"({"n":9223372036854775807})",
       R"({"kind":"bump","path":"/o","field":"n","by":1})", true, R"({"n":9223372036854775807})"},
      {"no overflow past the bottom", "/o", R"({"n":-9223372036854775808})",
       R"({"kind":"bump","path":"/o","field":"n","by":-1})", true, R"({"n":0})"},
      {"an item of the list", "/l", R"({"items":[{"id":"a","n":1},{"id":"b","n":1}]})",
       R"({"kind":"bump","path":"/l","id":"b","field":"n","by":2})", true,
       R"({"items":[{"id":"a","n":1},{"id":"b","n":3}]})"},
      {"item not listed", "/l", R"([{"id":"a","n":1}])", R"({"kind":"bump","path":"/l","id":"z","field":"n","by":2})",
       false, R"([{"id":"a","n":1}])"},
      {"no id on an array", "/l", R"([{"id":"a","n":1}])", R"({"kind":"bump","path":"/l","field":"n","by":2})", false,
       R"([{"id":"a","n":1}])"},
  });
}

TEST(JournalApply, MovePlacesAfterAnItemOrAtTheFront) {
  // The moved value carries a new member p, which shows that the item is replaced by the value
  // given and not just shifted.
  const char* to_front = R"({"kind":"move","path":"/m","value":{"id":"c","p":1}})";
  const char* after_a = R"({"kind":"move","path":"/m","value":{"id":"c","p":1},"after":"a"})";
  const char* after_z = R"({"kind":"move","path":"/m","value":{"id":"c","p":1},"after":"z"})";
  // A move first takes the item out, then looks for its new place. If that place is not on this
  // page, the removal stands and the patch still counts as applied. If there was nothing to remove
  // either, it does not. With after the anchor decides, so a later page can take the item in;
  // without it, only a first page can.
  run({
      {"to the front of a first page", "/m?status=ready", R"({"items":[{"id":"a"},{"id":"b"},{"id":"c"}]})", to_front,
       true, R"({"items":[{"id":"c","p":1},{"id":"a"},{"id":"b"}]})"},
      {"to the front of an empty list", "/m", "[]", to_front, true, R"([{"id":"c","p":1}])"},
      {"front on a later page only removes", "/m?cursor=x", R"([{"id":"a"},{"id":"c"}])", to_front, true,
       R"([{"id":"a"}])"},
      {"front on a later page without the item", "/m?cursor=x", R"([{"id":"a"}])", to_front, false, R"([{"id":"a"}])"},
      {"after an item", "/m", R"([{"id":"c"},{"id":"a"},{"id":"b"}])", after_a, true,
       R"([{"id":"a"},{"id":"c","p":1},{"id":"b"}])"},
      {"after an item on a later page", "/m?cursor=x", R"([{"id":"a"},{"id":"b"}])", after_a, true,
       R"([{"id":"a"},{"id":"c","p":1},{"id":"b"}])"},
      {"after an item not on the page only removes", "/m", R"([{"id":"a"},{"id":"c"}])", after_z, true,
       R"([{"id":"a"}])"},
      {"after an item not on the page, item absent", "/m", R"([{"id":"a"}])", after_z, false, R"([{"id":"a"}])"},
      {"after, and the list is left empty", "/m", R"([{"id":"c"}])", after_a, true, "[]"},
      {"value without a text id", "/m", R"([{"id":"a"}])", R"({"kind":"move","path":"/m","value":{"id":1}})", false,
       R"([{"id":"a"}])"},
      {"no list", "/m", R"({"id":"c"})", to_front, false, R"({"id":"c"})"},
  });
}

// Many patches laid over one answer share the ids of its items, kept in step
// with every change to the list: after each patch the answer equals the one
// got by applying the same patches each on its own. The sequences change ids
// in place, duplicate them, remove, move and replace items and the answer.
TEST(JournalApply, PatchesLaidInTurnFindTheItemsTheListHoldsNow) {
  // nextCursor is null, so an upsert may append and every kind of change to the list can happen.
  const std::string page = R"({"items":[{"id":"a","n":1},{"id":"b","n":2},{"id":"c","n":3},{"id":"d"}],)"
                           R"("nextCursor":null})";
  // The first sequence renames b to x, so b must no longer be found. The third gives a the id c,
  // so the removal has to take two items. The fourth replaces the list through a merge without an
  // id, then the answer through a set. In the last, n holds numbers, so the patches with that key
  // find nothing and the one for c still must.
  const std::vector<std::vector<const char*>> sequences = {
      {R"({"kind":"merge","path":"/m","id":"b","fields":{"id":"x"}})", R"({"kind":"bump","path":"/m","id":"x","field":"n","by":5})",
       R"({"kind":"merge","path":"/m","id":"b","fields":{"n":9}})", R"({"kind":"remove","path":"/m","id":"x"})"},
      {R"({"kind":"move","path":"/m","value":{"id":"d","n":0},"after":"a"})",
       R"({"kind":"upsert","path":"/m","value":{"id":"e"},"prepend":true})",
       R"({"kind":"merge","path":"/m","id":"d","fields":{"seen":true}})",
       R"({"kind":"move","path":"/m","value":{"id":"a"},"after":"c"})", R"({"kind":"remove","path":"/m","id":"e"})",
       R"({"kind":"bump","path":"/m","id":"a","field":"n","by":1})"},
      {R"({"kind":"upsert","path":"/m","value":{"id":"c","n":30}})", R"({"kind":"upsert","path":"/m","value":{"id":"z"}})",
       R"({"kind":"merge","path":"/m","id":"a","fields":{"id":"c"}})", R"({"kind":"remove","path":"/m","id":"c"})",
       R"({"kind":"merge","path":"/m","id":"z","fields":{"n":26}})"},
      {R"({"kind":"merge","path":"/m","fields":{"items":[{"id":"q"}]}})", R"({"kind":"bump","path":"/m","id":"q","field":"n","by":2})",
       R"({"kind":"set","path":"/m","value":{"items":[{"id":"r"},{"id":"a"}]}})",
       R"({"kind":"move","path":"/m","value":{"id":"r"},"after":"a"})", R"({"kind":"bump","path":"/m","id":"r","field":"n","by":3})"},
      {R"({"kind":"upsert","path":"/m","key":"n","value":{"id":"b2","n":2}})", R"({"kind":"bump","path":"/m","id":"b2","field":"n","by":1})",
       R"({"kind":"remove","path":"/m","key":"n","id":"x","status":null})", R"({"kind":"merge","path":"/m","id":"c","fields":{"k":1}})"},
  };
  // shared keeps one set of ids through the whole sequence, while alone looks each item up anew.
  // Comparing after every patch points to the step at which the two part.
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    Json shared = parse(page);
    Json alone = parse(page);
    // The ids belong to one answer, so each sequence starts with an empty set.
    qs::journal::ItemIds ids;
    for (std::size_t i = 0; i < sequences[s].size(); ++i) {
      auto patches = qs::journal::read_patches(std::string("[") + sequences[s][i] + "]");
      ASSERT_TRUE(patches) << s << "/" << i << ": " << patches.error();
      const bool applied_shared = qs::journal::apply_to("/m", shared, patches->front(), ids);
      const bool applied_alone = qs::journal::apply_to("/m", alone, patches->front());
      EXPECT_EQ(applied_shared, applied_alone) << s << "/" << i;
      EXPECT_EQ(shared.dump(), alone.dump()) << s << "/" << i;
    }
  }
}

TEST(JournalApply, OverlayConcernsSetOnlyAtItsExactPathAndBumpWithAnyStatus) {
  // The patches stand for three rules: a set names one answer exactly, a bump reaches any answer
  // with its path whatever the query, and a removal respects its status.
  auto list = qs::journal::read_patches(
      R"([{"kind":"set","path":"/m?limit=200&status=ready","value":[]},)"
      R"({"kind":"bump","path":"/m","field":"n","by":1},)"
      R"({"kind":"remove","path":"/m","id":"a","status":"ready"}])");
  ASSERT_TRUE(list);
  const auto& set = (*list)[0];
  const auto& bump = (*list)[1];
  const auto& remove = (*list)[2];
  EXPECT_TRUE(qs::journal::concerns(set, "/m?limit=200&status=ready"));
  // A further page of the same list is another answer to a set, because the whole path is
  // compared, query included.
  EXPECT_FALSE(qs::journal::concerns(set, "/m?limit=200&status=ready&cursor=c"));
  EXPECT_FALSE(qs::journal::concerns(set, "/m"));
  EXPECT_TRUE(qs::journal::concerns(bump, "/m?status=deleted"));
  EXPECT_FALSE(qs::journal::concerns(bump, "/mx"));
  // An answer without a status parameter counts as ready, so the removal limited to ready concerns
  // it, on a later page as well.
  EXPECT_TRUE(qs::journal::concerns(remove, "/m?cursor=c"));
  EXPECT_FALSE(qs::journal::concerns(remove, "/m?status=deleted"));
}

// ---------------------------------------------------------------------------
// Against a real catalog

constexpr const char* kEdited = "2024-05-01T10:00:00.000Z";
constexpr const char* kStudio = "s1";
// Shared by the catalog tests as a library path; whether it is local or on the server depends on
// whether a test queues its creation.
const std::string L = "/v1/studio/libraries/L";

// Builds an entry in the form the reader expects. A null meta is left out instead of being written
// as null, so tests can cover an operation that has none.
Json op(std::string method, std::string target, std::string key, Json meta = nullptr, Json patches = Json::array(),
        std::string body = "{}") {
  Json operation = {{"method", method}, {"target", target}, {"operationKey", key}, {"body", body}};
  if (!meta.is_null()) operation["meta"] = meta;
  return Json{{"operation", operation}, {"patches", patches}};
}

// Gives each test an empty catalog in its own directory and goes through the public calls to
// queue. Raw SQL serves to look at rows and to set up states that queuing alone does not produce.
class JournalStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name back into this buffer, so it has to be an array that can be
    // changed and must end in six X.
    char name[] = "/tmp/journal_test_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    auto opened = qs::store::Store::open(dir_ / "catalog.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The store is closed before its directory is removed, so the database is not deleted under an
    // open connection.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  qs::store::Store& store() { return *store_; }

  void exec(const std::string& sql) {
    auto r = store_->with([&](Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error() << "\n" << sql;
  }

  // Returns -1 when the query has no row, and also after a failure, which is recorded. A count
  // cannot be mistaken for either.
  std::int64_t scalar(const std::string& sql) {
    auto r = store_->with([&](Connection& c) -> qs::sqlite::Result<std::int64_t> {
      auto stmt = c.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      return *row ? stmt->column_int64(0) : -1;
    });
    EXPECT_TRUE(r) << sql;
    return r.value_or(-1);
  }

  std::vector<std::string> texts(const std::string& sql) { return qs::test::column_texts(*store_, sql); }

  // Rows start out stale and with an old fetch time, so a test can see whether a patch refreshed
  // them. Body and path are bound, not pasted, because bodies may hold quotes.
  void put_answer(const std::string& path, const std::string& body, int status = 200,
                  const std::string& studio = kStudio) {
    auto r = store_->with([&](Connection& c) -> qs::sqlite::Result<void> {
      auto stmt = c.prepare(
          "INSERT INTO mirror_responses (studio_id, path, tier, status, body, fetched_at, stale) "
          "VALUES (?1, ?2, 0, ?3, ?4, '2020-01-01T00:00:00.000Z', 1)");
      if (!stmt) return std::unexpected(stmt.error());
      return stmt->bind(1, studio).bind(2, path).bind(3, status).bind(4, body).run();
    });
    ASSERT_TRUE(r) << r.error();
  }

  // The stored body, "-" when the row is missing.
  std::string answer(const std::string& path, const std::string& studio = kStudio) {
    // The row's status is not looked at, so an answer stored as 404 can be read back too.
    auto found = texts("SELECT body FROM mirror_responses WHERE studio_id = '" + studio + "' AND path = '" + path + "'");
    return found.empty() ? "-" : found.front();
  }

  // Goes through the text form, so every queued entry also passes the strict reader. Errors of the
  // reader and of the queuing come back alike.
  std::expected<Written, std::string> queue(const Json& entry, const std::string& studio = kStudio) {
    auto read = qs::journal::read_entry(entry.dump());
    EXPECT_TRUE(read) << entry.dump();
    if (!read) return std::unexpected(read.error());
    return qs::journal::enqueue(store(), studio, read->operation, read->patches, kEdited);
  }

  // Returns whether the write is held. An outcome other than Queued is recorded as a failure and
  // gives false, so deletions of a local root have to call queue directly.
  bool queued_held(const Json& entry, const std::string& studio = kStudio) {
    auto w = queue(entry, studio);
    EXPECT_TRUE(w) << (w ? "" : w.error());
    if (!w) return false;
    auto* q = std::get_if<Written::Queued>(&w->outcome);
    EXPECT_NE(q, nullptr) << "expected Queued for " << entry.dump();
    return q != nullptr && q->held;
  }

  std::filesystem::path dir_;
  std::optional<qs::store::Store> store_;
};

// The operation key makes queuing repeatable: the second call reports success, but adds no row and
// does not apply the patch again. albumCount goes from 1 to 2 and not to 3.
TEST_F(JournalStore, QueuingTheSameKeyTwiceStoresOneRowAndAppliesOnce) {
  put_answer(L, R"({"albumCount":1,"id":"L"})");
  const Json entry = op("PATCH", L + "/albums/A", "k-same", {{"entity", "album"}},
                        Json::parse(R"([{"kind":"bump","path":")" + L + R"(","field":"albumCount","by":1}])"));
  EXPECT_FALSE(queued_held(entry));
  EXPECT_FALSE(queued_held(entry));  // still answered as queued
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operations"), 1);
  EXPECT_EQ(answer(L), R"({"albumCount":2,"id":"L"})");
  EXPECT_EQ(qs::journal::pending(store(), kStudio), 1);
}

TEST_F(JournalStore, StoresTheOperationWithTouchedPathsAndThePatchText) {
  // stored_meta and stored_patches are compared as exact text, so the order of keys matters.
  struct Case {
    const char* name;
    Json meta;
    Json patches;
    const char* stored_meta;
    const char* stored_patches;
  };
  // A meta that is not an object is replaced by one. The touched list is computed from the
  // patches, and a list given by the caller is overwritten. It is free of duplicates and sorted by
  // bytes: b occurs in two patches and is listed once, after B, which is another path.
  const Case cases[] = {
      {"no meta, no patches", nullptr, Json::array(), R"({"touched":[]})", "[]"},
      {"meta a text", "x", Json::array(), R"({"touched":[]})", "[]"},
      {"meta an array", Json::array({1}), Json::array(), R"({"touched":[]})", "[]"},
      {"own touched replaced, other keys kept, sorted",
       {{"touched", {"/z"}}, {"mark", "access:X:edit"}, {"base", {{"b", 1}, {"a", nullptr}}}},
       Json::parse(R"([{"kind":"set","path":"/v1/studio/b","value":1},{"kind":"set","path":"/v1/studio/B","value":2},)"
                   R"({"kind":"remove","path":"/v1/studio/b","id":"x","extra":1}])"),
       R"({"base":{"a":null,"b":1},"mark":"access:X:edit","touched":["/v1/studio/B","/v1/studio/b"]})",
       R"([{"kind":"set","path":"/v1/studio/b","value":1},{"kind":"set","path":"/v1/studio/B","value":2},)"
       R"({"kind":"remove","path":"/v1/studio/b","id":"x","status":null,"key":null}])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs its own key, since a repeated one would be taken as already queued and store
    // nothing.
    const std::string key = "k" + std::to_string(++n);
    ASSERT_TRUE(queue(op("PATCH", "/v1/studio/recipients/R", key, c.meta, c.patches, "")));
    EXPECT_EQ(texts("SELECT meta FROM operations WHERE operation_key = '" + key + "'"),
              std::vector<std::string>{c.stored_meta})
        << c.name;
    EXPECT_EQ(texts("SELECT patches FROM operations WHERE operation_key = '" + key + "'"),
              std::vector<std::string>{c.stored_patches})
        << c.name;
  }
  EXPECT_EQ(texts("SELECT method || ' ' || path || ' ' || body || ' ' || edited_at || ' ' || state FROM operations "
                  "WHERE operation_key = 'k1'"),
            std::vector<std::string>{std::string("PATCH /v1/studio/recipients/R  ") + kEdited + " pending"});
}

TEST_F(JournalStore, SetWritesItsAnswerAndTheOtherKindsRewriteMatchingBodies) {
  // The neighbours below each differ from a match in one respect: filter, unreadable body, case,
  // longer name, deeper path, status 404 or studio. Each must keep its body.
  const std::string R = "/v1/studio/recipients";
  put_answer(R, R"([{"id":"a"}])");
  put_answer(R + "?status=ready", R"({"items":[{"id":"a"}],"nextCursor":null})");
  put_answer(R + "?status=all", R"({"items":[{"id":"a"}],"nextCursor":null})");
  put_answer(R + "?status=ready&limit=5", "not json");
  put_answer("/V1/studio/recipients?status=ready", R"([{"id":"a"}])");  // differs in case only
  put_answer(R + "X", R"([{"id":"a"}])");
  put_answer(R + "/a", R"([{"id":"a"}])");
  put_answer(R + "?status=archived", R"([{"id":"a"}])", 404);
  put_answer(R, R"([{"id":"a"}])", 200, "other-studio");
  put_answer(L, R"({"title":"old"})");  // a set keeps the row's tier

  // One entry carries three patches. The upsert reaches the plain list, which counts as ready, and
  // the one that asks for ready. The first set replaces a row that exists; the second creates one
  // for the albums.
  ASSERT_TRUE(queue(op("POST", R, "k1", nullptr,
                       Json::parse(R"([{"kind":"upsert","path":")" + R +
                                   R"(","value":{"id":"n"},"status":"ready"},)"
                                   R"({"kind":"set","path":")" + L + R"(","value":{"title":"new"}},)"
                                   R"({"kind":"set","path":")" + L + R"(/albums","value":[]}])"))));

  EXPECT_EQ(answer(R), R"([{"id":"a"},{"id":"n"}])");
  EXPECT_EQ(answer(R + "?status=ready"), R"({"items":[{"id":"a"},{"id":"n"}],"nextCursor":null})");
  EXPECT_EQ(answer(R + "?status=all"), R"({"items":[{"id":"a"}],"nextCursor":null})");
  EXPECT_EQ(answer(R + "?status=ready&limit=5"), "not json");
  EXPECT_EQ(answer("/V1/studio/recipients?status=ready"), R"([{"id":"a"}])");
  EXPECT_EQ(answer(R + "X"), R"([{"id":"a"}])");
  EXPECT_EQ(answer(R + "/a"), R"([{"id":"a"}])");
  EXPECT_EQ(answer(R + "?status=archived"), R"([{"id":"a"}])");
  EXPECT_EQ(answer(R, "other-studio"), R"([{"id":"a"}])");
  // Rewritten bodies keep fetched_at, stale and tier.
  EXPECT_EQ(texts("SELECT fetched_at || ' ' || stale || ' ' || tier FROM mirror_responses WHERE studio_id = 's1' "
                  "AND path = '" + R + "'"),
            std::vector<std::string>{"2020-01-01T00:00:00.000Z 1 0"});
  // A set makes its row fresh at the edit time; a new row is a detail answer.
  EXPECT_EQ(texts("SELECT path || ' ' || status || ' ' || body || ' ' || fetched_at || ' ' || stale || ' ' || tier "
                  "FROM mirror_responses WHERE path LIKE '" + L + "%' ORDER BY path"),
            (std::vector<std::string>{L + R"( 200 {"title":"new"} )" + kEdited + " 0 0",
                                      L + "/albums 200 [] " + kEdited + " 0 1"}));
}

// Each step builds on the ones before it. A creation is held and its new path becomes a local
// root; later writes under a root are held as well.
TEST_F(JournalStore, ScopeAndHeldFollowLocalRoots) {
  const std::string A = L + "/albums/A";
  struct Step {
    const char* name;
    Json entry;
    bool held;
    std::string scope;
  };
  // The scope of a creation is the path of the thing it creates, so the first one gets
  // /v1/studio/libraries/L. An edit below a gallery takes the gallery as its scope. A translation
  // takes the local root it belongs to, and has an empty scope when there is none. Without a text
  // id a creation is held but makes no root.
  const Step steps[] = {
      {"server library edit", op("PATCH", "/v1/studio/libraries/S", "e1"), false, "/v1/studio/libraries/S"},
      {"library creation", op("POST", "/v1/studio/libraries", "c1", {{"entityId", "L"}}), true, L},
      {"creation without a text id", op("POST", "/v1/studio/libraries", "c0", {{"entityId", 7}}), true, ""},
      {"album inside the local library", op("POST", L + "/albums", "c2", {{"entityId", "A"}}), true, A},
      {"edit of the local album", op("PATCH", A, "e2"), true, A},
      {"media edit below a local album", op("PATCH", A + "/galleries/G/media/M", "m1"), true, A + "/galleries/G"},
      {"translation of the local album", op("PUT", "/v1/studio/translations/album/A", "t1"), true, A},
      {"translation without a root", op("PUT", "/v1/studio/translations/album/Z", "t2"), false, ""},
      {"delete inside a root, not a root", op("DELETE", A + "/galleries/G", "d1"), true, A + "/galleries/G"},
      {"sibling of the local library", op("PATCH", L + "X", "e3"), false, L + "X"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(queued_held(s.entry), s.held) << s.name;
    const std::string key = s.entry["operation"]["operationKey"];
    EXPECT_EQ(texts("SELECT scope FROM operations WHERE operation_key = '" + key + "'"),
              std::vector<std::string>{s.scope})
        << s.name;
  }
  // The creation without a usable id is absent here: it is held, but there is no path it could
  // stand for.
  EXPECT_EQ(*qs::journal::local_roots(store(), kStudio), (std::vector<std::string>{L, A}));
  EXPECT_TRUE(qs::journal::local_roots(store(), "other")->empty());

  struct Local {
    std::string path;
    bool local;
  };
  // The query is ignored, and a translation path counts as local when its type and id together
  // name a local root. So album/A is local but gallery/A is not, and a segment more or a different
  // case breaks the match.
  const Local paths[] = {
      {L, true},
      {L + "/albums", true},
      {L + "/albums?limit=5", true},
      {"/v1/studio/translations/library/L", true},
      {"/v1/studio/translations/album/A?x=1", true},
      {"/v1/studio/translations/gallery/A", false},
      {"/v1/studio/translations/library/L/x", false},
      {"/v1/studio/libraries/LX", false},
      {"/v1/studio/libraries/l", false},
      {"/v1/studio/libraries", false},
  };
  for (const auto& p : paths) EXPECT_EQ(qs::journal::is_local_path(store(), kStudio, p.path), p.local) << p.path;
  EXPECT_FALSE(qs::journal::is_local_path(store(), "other", L));

  // With false the call lists the scopes of free writes other than creations. The translation of Z
  // is free too, but its empty scope is left out. With true it lists creations, and all of those
  // are still held.
  EXPECT_EQ(*qs::journal::leaving(store(), kStudio, false),
            (std::vector<std::string>{"/v1/studio/libraries/S", L + "X"}));
  EXPECT_TRUE(qs::journal::leaving(store(), kStudio, true)->empty());
  EXPECT_EQ(qs::journal::pending(store(), kStudio), 3);  // S edit, Z translation, LX edit
}

TEST_F(JournalStore, DeletingALocalRootDropsItsWholeSubtree) {
  // The id holds an underscore, which a LIKE pattern takes as any character. aXb is there to be
  // hit by such a pattern, and A_B further down to be hit by one that ignores case.
  const std::string root = "/v1/studio/libraries/a_b";
  const std::string other_root = "/v1/studio/libraries/aXb";
  ASSERT_TRUE(queued_held(op("POST", "/v1/studio/libraries", "c1", {{"entityId", "a_b"}})));
  ASSERT_TRUE(queued_held(op("POST", "/v1/studio/libraries", "c2", {{"entityId", "aXb"}})));
  ASSERT_TRUE(queued_held(op("POST", root + "/albums", "c3", {{"entityId", "A"}})));
  ASSERT_TRUE(queued_held(op("PATCH", root + "/albums/A", "e1")));
  ASSERT_TRUE(queued_held(op("PATCH", root, "e2")));
  ASSERT_TRUE(queued_held(op("PUT", "/v1/studio/translations/library/a_b", "t1")));
  ASSERT_TRUE(queued_held(op("PATCH", other_root, "e3")));
  ASSERT_FALSE(queued_held(op("PATCH", "/v1/studio/libraries/S", "e4")));
  ASSERT_TRUE(queued_held(op("POST", "/v1/studio/libraries", "c9", {{"entityId", "a_b"}}), "s2"));
  // The album edit is made failed and free, so it can be dropped only because of where it lies,
  // not because of its state.
  exec("UPDATE operations SET state = 'failed', held = 0 WHERE operation_key = 'e1'");

  // The subtree covers the root, what lies below it, and the same paths with a query. The kept
  // paths look alike but belong to other roots, or to the list above.
  const std::vector<std::string> removed = {root, root + "/albums", root + "/albums/A", root + "?x=1",
                                            root + "/albums?status=ready"};
  const std::vector<std::string> kept = {other_root, "/v1/studio/libraries/a_bc", "/v1/studio/libraries/A_B",
                                         "/v1/studio/libraries/a_B/albums", "/v1/studio/libraries/aXb?x=1",
                                         "/v1/studio/libraries"};
  for (const auto& p : removed) put_answer(p, "{}");
  for (const auto& p : kept) put_answer(p, "{}");
  exec("UPDATE mirror_responses SET body = '[{\"id\":\"a_b\"},{\"id\":\"aXb\"}]' WHERE path = '/v1/studio/libraries'");
  put_answer(root, "{}", 200, "s2");

  // The root exists nowhere but in this catalog, so there is nothing to tell the server. Deleting
  // it undoes what was queued for it, and the outcome is Dropped instead of Queued.
  auto w = queue(op("DELETE", root, "d1", {{"entityId", "a_b"}},
                    Json::parse(R"([{"kind":"remove","path":"/v1/studio/libraries","id":"a_b"}])")));
  ASSERT_TRUE(w) << w.error();
  auto* dropped = std::get_if<Written::Dropped>(&w->outcome);
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->root, root);

  // The DELETE is not stored; every operation under the root goes, failed ones
  // and the root's translation too; the other root and the other studio stay.
  EXPECT_EQ(texts("SELECT operation_key FROM operations WHERE studio_id = 's1' ORDER BY seq"),
            (std::vector<std::string>{"c2", "e3", "e4"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operations WHERE studio_id = 's2'"), 1);
  for (const auto& p : removed) EXPECT_EQ(answer(p), "-") << p;
  for (const auto& p : kept) EXPECT_NE(answer(p), "-") << p;
  EXPECT_EQ(answer(root, "s2"), "{}");
  // The DELETE itself leaves no row, yet its patch still has to take the item out of the list,
  // which is not part of the subtree.
  EXPECT_EQ(answer("/v1/studio/libraries"), R"([{"id":"aXb"}])");  // its patch was applied
  EXPECT_EQ(*qs::journal::local_roots(store(), kStudio), std::vector<std::string>{other_root});
}

TEST_F(JournalStore, AFailedQueuingLeavesTheCatalogAsItWas) {
  put_answer(L, R"({"n":1})");
  // The trigger refuses updates but lets inserts through. The set creates a new row and succeeds,
  // then the bump updates an existing one and fails, so there is finished work that has to be
  // rolled back.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON mirror_responses BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto w = queue(op("POST", "/v1/studio/libraries", "c1", {{"entityId", "Q"}},
                    Json::parse(R"([{"kind":"set","path":"/v1/studio/libraries/Q","value":{}},)"
                                R"({"kind":"bump","path":")" + L + R"(","field":"n","by":1}])")));
  ASSERT_FALSE(w);
  // The database's own message is passed on. The operation, the new answer and the old count must
  // all be as before, because queuing and patching share one transaction.
  EXPECT_EQ(w.error(), "refused");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operations"), 0);
  EXPECT_EQ(answer("/v1/studio/libraries/Q"), "-");
  EXPECT_EQ(answer(L), R"({"n":1})");
}

TEST_F(JournalStore, OverlayLaysOnlyQueuedPatchesInSeqOrder) {
  const std::string P = "/v1/studio/recipients";
  // Gives a list with one upsert that has no status, so it concerns the recipients answer under
  // any filter.
  auto upsert = [&](const std::string& id) {
    return Json::parse(R"([{"kind":"upsert","path":")" + P + R"(","value":{"id":")" + id + R"("}}])");
  };
  ASSERT_TRUE(queue(op("POST", P, "o1", nullptr, upsert("a"))));
  ASSERT_TRUE(queue(op("POST", P, "o2", nullptr, upsert("b"))));
  // A held creation is not sent, but its patches still have to show, so "held" is expected between
  // b and c in the order of queuing.
  ASSERT_TRUE(queue(op("POST", "/v1/studio/libraries", "o3", {{"entityId", "L"}}, upsert("held"))));
  ASSERT_TRUE(queue(op("POST", P, "o4", nullptr, upsert("c"))));
  ASSERT_TRUE(queue(op("POST", P, "o5", nullptr, upsert("d"))));
  ASSERT_TRUE(queue(op("POST", P, "o6", nullptr, upsert("e")), "other"));
  // Makes one stored list unreadable. The overlay must skip that operation and still lay the
  // others; d therefore appears in no result, and e belongs to another studio.
  exec("UPDATE operations SET patches = '[{\"kind\":\"SET\"}]' WHERE operation_key = 'o5'");

  // Laid on the writing connection and on a reading one alike; the queue is
  // read once and kept until it is written, so each case is asked twice.
  auto overlaid = [&](const std::string& path, Json answer) {
    // Each connection gets its own copy of the same answer, so the second overlay does not start
    // from the result of the first.
    Json read_side = answer;
    auto r = store().with([&](Connection& c) { return qs::journal::overlay(c, kStudio, path, answer); });
    EXPECT_TRUE(r);
    auto on_reader = store().read([&](Connection& c) { return qs::journal::overlay(c, kStudio, path, read_side); });
    EXPECT_EQ(on_reader, r);
    EXPECT_EQ(read_side, answer);
    return std::pair{r.value_or(false), answer};
  };

  // A queued operation's patches apply until it leaves "pending"/"sending".
  struct Case {
    const char* state;  // of o2; "gone" deletes the row, "undone" fails it in a transaction rolled back
    const char* listed;
  };
  // The steps run on one row in this order. Asking twice while nothing changes covers the kept
  // queue; the rolled back change must not alter it. Leaving the pending and sending states takes
  // b out of the result, and the later states keep it out.
  const Case cases[] = {
      {"pending", R"(["a","b","held","c"])"},
      {"pending", R"(["a","b","held","c"])"},
      {"undone", R"(["a","b","held","c"])"},
      {"sending", R"(["a","b","held","c"])"},
      {"failed", R"(["a","held","c"])"},
      {"done", R"(["a","held","c"])"},
      {"gone", R"(["a","held","c"])"},
  };
  for (const auto& c : cases) {
    if (std::string(c.state) == "gone") {
      exec("DELETE FROM operations WHERE operation_key = 'o2'");
    } else if (std::string(c.state) == "undone") {
      // The three statements run in one call, so the queue is changed and restored without a
      // commit that would have to show in the next read.
      exec("BEGIN; UPDATE operations SET state = 'failed' WHERE operation_key = 'o2'; ROLLBACK");
    } else {
      exec(std::string("UPDATE operations SET state = '") + c.state + "' WHERE operation_key = 'o2'");
    }
    auto [applied, result] = overlaid(P + "?status=ready", Json::array());
    EXPECT_TRUE(applied) << c.state;
    Json ids = Json::array();
    for (const auto& item : result) ids.push_back(item["id"]);
    EXPECT_EQ(ids.dump(), c.listed) << c.state;
  }

  // A later set overrides an earlier upsert; nothing concerns another path.
  ASSERT_TRUE(queue(op("PUT", P, "o7", nullptr, Json::parse(R"([{"kind":"set","path":")" + P + R"(","value":"x"}])"))));
  EXPECT_EQ(overlaid(P, Json::array()).second, Json("x"));
  auto [applied, untouched] = overlaid("/v1/studio/other", Json::array({1}));
  EXPECT_FALSE(applied);
  EXPECT_EQ(untouched, Json::array({1}));
}

// Both catalogs hold one operation with the same key, studio, path and sequence number; the
// patches alone differ. A queue kept by number alone would give one catalog's item to the other.
TEST_F(JournalStore, OverlayNeverMixesTwoCatalogsWithTheSameSeqs) {
  auto second = qs::store::Store::open(dir_ / "second.sqlite");
  ASSERT_TRUE(second) << second.error();
  const std::string P = "/v1/studio/recipients";
  auto upsert = [&](const std::string& id) {
    auto list = qs::journal::read_patches(R"([{"kind":"upsert","path":")" + P + R"(","value":{"id":")" + id + R"("}}])");
    EXPECT_TRUE(list);
    return *list;
  };
  const qs::journal::NewOperation write{"POST", P, "same-key", "", nullptr};
  ASSERT_TRUE(qs::journal::enqueue(store(), kStudio, write, upsert("first"), kEdited));
  ASSERT_TRUE(qs::journal::enqueue(*second, kStudio, write, upsert("second"), kEdited));
  // Two rounds alternate between the catalogs, so each is asked again after the other has been
  // read, when a kept queue could be mixed up.
  for (int round = 0; round < 2; ++round) {
    for (auto* catalog : {&store(), &*second}) {
      Json answer = Json::array();
      ASSERT_TRUE(catalog->with([&](Connection& c) { return qs::journal::overlay(c, kStudio, P, answer); }));
      EXPECT_EQ(answer.dump(), catalog == &store() ? R"([{"id":"first"}])" : R"([{"id":"second"}])");
    }
  }
}

// Without the table the queue cannot be read. The caller gets an error and an answer as it was,
// not one with some of the patches laid on it.
TEST_F(JournalStore, OverlayErrorLeavesTheAnswerAlone) {
  exec("DROP TABLE operations");
  Json answer = Json::array({1});
  auto r = store().with([&](Connection& c) { return qs::journal::overlay(c, kStudio, "/p", answer); });
  EXPECT_FALSE(r);
  EXPECT_EQ(answer, Json::array({1}));
}

TEST_F(JournalStore, ReleaseFreesAncestorsAndDescendantsNotSiblings) {
  // Two galleries in one album in one library give a line of ancestors and a sibling. Every write
  // is held, since each lies under a creation queued before it or is a creation itself.
  const std::string A = L + "/albums/A";
  const std::string G1 = A + "/galleries/G1";
  const std::string G2 = A + "/galleries/G2";
  ASSERT_TRUE(queued_held(op("POST", "/v1/studio/libraries", "cL", {{"entityId", "L"}})));
  ASSERT_TRUE(queued_held(op("POST", L + "/albums", "cA", {{"entityId", "A"}})));
  ASSERT_TRUE(queued_held(op("PATCH", L, "eL")));
  ASSERT_TRUE(queued_held(op("POST", A + "/galleries", "cG1", {{"entityId", "G1"}})));
  ASSERT_TRUE(queued_held(op("POST", A + "/galleries", "cG2", {{"entityId", "G2"}})));
  ASSERT_TRUE(queued_held(op("POST", G1 + "/media", "m1")));
  ASSERT_TRUE(queued_held(op("POST", G2 + "/media", "m2")));
  ASSERT_TRUE(queued_held(op("POST", "/v1/studio/libraries", "c0")));  // held, empty scope
  ASSERT_TRUE(queued_held(op("POST", "/v1/studio/libraries", "cM", {{"entityId", "M"}}), "other"));

  // A path with nothing queued under it or above it frees nothing. The creation with an empty
  // scope must not be taken as an ancestor of every path.
  EXPECT_EQ(*qs::journal::release(store(), kStudio, "/v1/studio/libraries/Z"), 0);
  // A sibling of G1 frees only what lies above it: the library's and the album's creations and the library edit.
  EXPECT_EQ(*qs::journal::release(store(), kStudio, G1 + "X"), 3);
  // Holds the three freed rows again, so the next release starts from the full set and its count
  // can be compared with it.
  exec("UPDATE operations SET held = 1 WHERE operation_key IN ('cL', 'cA', 'eL')");
  EXPECT_EQ(qs::journal::pending(store(), kStudio), 0);

  // Freeing a gallery has to free what it depends on too, since the server cannot take a gallery
  // before its album and library exist. The five are the creations of L, A and G1, the edit of L
  // and the media of G1; G2 and its media stay held.
  EXPECT_EQ(*qs::journal::release(store(), kStudio, G1), 5);
  EXPECT_EQ(texts("SELECT operation_key FROM operations WHERE held = 0 ORDER BY seq"),
            (std::vector<std::string>{"cL", "cA", "eL", "cG1", "m1"}));
  EXPECT_EQ(qs::journal::pending(store(), kStudio), 5);
  // The creations freed are listed with true. With false come the scopes of the other freed
  // writes: the edit of L and the media that belongs to G1.
  EXPECT_EQ(*qs::journal::leaving(store(), kStudio, true), (std::vector<std::string>{L, A, G1}));
  EXPECT_EQ(*qs::journal::leaving(store(), kStudio, false), (std::vector<std::string>{L, G1}));

  // Takes what release by path could not reach, the empty scope included. The second call finds
  // nothing left to free, and the other studio's creation stays held.
  EXPECT_EQ(*qs::journal::release_all(store(), kStudio), 3);  // cG2, m2 and the empty-scope creation
  EXPECT_EQ(*qs::journal::release_all(store(), kStudio), 0);
  EXPECT_EQ(scalar("SELECT held FROM operations WHERE operation_key = 'cM'"), 1);
}

TEST_F(JournalStore, MarksAreDistinctQueuedAndInOrderOfFirstOccurrence) {
  // The same mark is queued again as k3 and must be listed once, at its first place. k2 is held
  // but counts all the same, because a held write is still queued.
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/1", "k1", {{"mark", "access:X:edit"}})));
  ASSERT_TRUE(queue(op("POST", "/v1/studio/libraries", "k2", {{"entityId", "L"}, {"mark", "access:Y:create"}})));
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/2", "k3", {{"mark", "access:X:edit"}})));
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/3", "k4", {{"mark", 5}})));
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/4", "k5", {{"mark", "access:Z:revoke"}})));
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/5", "k6", {{"mark", "access:W:block"}})));
  // Only a text member "mark" at the top of an object counts, read as the text it holds.
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/6", "k7", {{"mark", "access:\"Ż\"\\:edit"}})));
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/7", "k8", {{"other", {{"mark", "nested"}}}})));
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/8", "k9")));
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/9", "k10", {{"mark", nullptr}})));
  // These two rows get a meta that queuing would not have written: text that is no JSON, and a
  // list with an object inside. Reading the marks must pass over them without failing.
  exec("UPDATE operations SET meta = 'not json' WHERE operation_key = 'k4'");
  exec("UPDATE operations SET meta = '[{\"mark\":\"in a list\"}]' WHERE operation_key = 'k9'");
  exec("UPDATE operations SET state = 'failed' WHERE operation_key = 'k6'");
  // k6 is missing because it failed, k8 because its mark lies one level down, and k10 because its
  // mark is null. The quotes and the backslash come back as plain characters, not in their JSON
  // escapes.
  EXPECT_EQ(*qs::journal::marks(store(), kStudio),
            (std::vector<std::string>{"access:X:edit", "access:Y:create", "access:Z:revoke", "access:\"Ż\"\\:edit"}));
  EXPECT_TRUE(qs::journal::marks(store(), "other")->empty());
}

// The lists are kept between reads while the queue stands still; every kind of
// write to it shows at the next read, and a write rolled back changes nothing.
TEST_F(JournalStore, QueuedListsFollowEveryWriteOfTheQueue) {
  // Asks for all lists at once, as kept between reads. On an error the failure is recorded and
  // empty lists are returned, so the checks after it can still run.
  const auto lists = [&] {
    auto read = qs::journal::queued_lists(store(), kStudio);
    EXPECT_TRUE(read) << read.error();
    return read.value_or(qs::journal::QueuedLists{});
  };
  // Reading before anything is queued matters: the empty lists are now kept, so the next read
  // shows whether the first write is noticed.
  EXPECT_TRUE(lists().marks.empty());
  ASSERT_TRUE(queue(op("PATCH", L, "k1", {{"mark", "access:X:block"}})));
  EXPECT_EQ(lists().marks, std::vector<std::string>{"access:X:block"});
  EXPECT_EQ(lists().waiting, std::vector<std::string>{L});

  ASSERT_TRUE(queued_held(op("POST", "/v1/studio/libraries", "cM", {{"entityId", "M"}})));
  const std::string M = "/v1/studio/libraries/M";
  // The creation shows as a local root while it is held. Releasing it moves the same path from
  // local_roots to sending, though no row was added or deleted.
  EXPECT_EQ(lists().local_roots, std::vector<std::string>{M});
  EXPECT_EQ(*qs::journal::release(store(), kStudio, M), 1);
  EXPECT_TRUE(lists().local_roots.empty());
  EXPECT_EQ(lists().sending, std::vector<std::string>{M});

  // Changes the meta of an existing row in place, so the number of rows and their sequence numbers
  // stay the same. The new mark must show nonetheless.
  exec("UPDATE operations SET meta = '{\"mark\":\"access:Y:edit\"}' WHERE operation_key = 'k1'");
  EXPECT_EQ(lists().marks, std::vector<std::string>{"access:Y:edit"});

  // The rows are gone for a moment within the transaction and back after it. The lists must be
  // those from before.
  exec("BEGIN; DELETE FROM operations; ROLLBACK");
  EXPECT_EQ(lists().marks, std::vector<std::string>{"access:Y:edit"});
  EXPECT_EQ(lists().sending, std::vector<std::string>{M});

  exec("DELETE FROM operations WHERE operation_key = 'k1'");
  EXPECT_TRUE(lists().marks.empty());
  EXPECT_TRUE(lists().waiting.empty());
}

TEST_F(JournalStore, CountsFailedListDismissAndWipe) {
  // Six writes in two studios take the sequence numbers 1 to 6 in this order, and the checks below
  // name rows by those numbers.
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/1", "a1")));
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/2", "b1"), "s2"));
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/3", "a2")));
  ASSERT_TRUE(queue(op("DELETE", "/v1/studio/x/4", "b2"), "s2"));
  ASSERT_TRUE(queue(op("POST", "/v1/studio/libraries", "a3", {{"entityId", "L"}})));  // held
  ASSERT_TRUE(queue(op("PATCH", "/v1/studio/x/5", "a4")));
  exec("UPDATE operations SET state = 'failed', last_error = 'gone' WHERE operation_key = 'b1'");
  exec("UPDATE operations SET state = 'failed' WHERE operation_key IN ('a2', 'b2')");
  exec("INSERT INTO field_history (entity, entity_id, field, lost_value, lost_side, resolved_at) "
       "VALUES ('album', 'A', 'title', '\"x\"', 'local', 'now')");

  // For s1 the failed a2 and the held a3 are left out, which leaves a1 and a4. Both writes of s2
  // have failed, so the count over all studios is the same 2.
  EXPECT_EQ(qs::journal::pending(store(), kStudio), 2);
  EXPECT_EQ(qs::journal::pending(store(), "s2"), 0);
  EXPECT_EQ(*qs::journal::pending_everywhere(store()), 2);

  auto failed = qs::journal::failed(store());
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 3u);
  // Failed writes are listed across studios in the order they were queued. The text is compared
  // whole, so the names and the order of the members are fixed as well.
  EXPECT_EQ(qs::json::dump(qs::journal::to_json((*failed)[0])),
            std::string(R"({"seq":2,"studioId":"s2","method":"PATCH","target":"/v1/studio/x/2","editedAt":")") +
                kEdited + R"(","error":"gone"})");
  EXPECT_EQ((*failed)[1].seq, 3);
  EXPECT_EQ((*failed)[1].studio_id, kStudio);
  // a2 was set to failed without a reason. The list gives "refused" in place of the missing one.
  EXPECT_EQ((*failed)[1].error, "refused");
  EXPECT_EQ((*failed)[2].seq, 4);
  EXPECT_EQ((*failed)[2].method, "DELETE");

  // Removes the three failed rows and nothing else: a1, a4 and the held a3 remain, so the pending
  // count does not move.
  ASSERT_TRUE(qs::journal::dismiss_failed(store()));
  EXPECT_TRUE(qs::journal::failed(store())->empty());
  EXPECT_EQ(qs::journal::pending(store(), kStudio), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operations"), 3);

  // Clears the queue of every studio, held writes included, and the history of lost field values
  // along with it.
  ASSERT_TRUE(qs::journal::wipe(store()));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operations"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM field_history"), 0);

  // With the table gone each call shows how it reports a failure. The count for one studio falls
  // back to 0 and the path test to false, while the count over all studios returns the error.
  exec("DROP TABLE operations");
  EXPECT_EQ(qs::journal::pending(store(), kStudio), 0);  // a failed count reads as none queued
  EXPECT_FALSE(qs::journal::pending_everywhere(store()));
  EXPECT_FALSE(qs::journal::is_local_path(store(), kStudio, L));
}

}  // namespace

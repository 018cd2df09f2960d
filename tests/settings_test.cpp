/*
 * Checks how the settings record gets into and out of the catalog's key/value table, and how it
 * may be changed. Tests plant raw rows or save a record in a temporary store, then look at the
 * rows, at the record read back, or at both. Reading is lenient, with the default in place of a
 * value that does not fit, while patches are strict and refused as a whole. Rows of other modules
 * lie in the same table and have to survive a save. The last test runs two writers and a reader on
 * one store at the same time.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/json.h"
#include "support/temp_dir.h"

namespace qs::settings {
// Failure messages show a record as its JSON.
void PrintTo(const Settings& settings, std::ostream* out) { *out << qs::json::dump(to_json(settings)); }
}  // namespace qs::settings

namespace {

using qs::settings::CacheLevel;
using qs::settings::PreferencesPatch;
using qs::settings::Settings;
using qs::settings::SettingsPatch;
using qs::settings::UiLanguage;
using qs::settings::UiTheme;
using qs::sqlite::Connection;
using qs::sqlite::Result;
using qs::store::Store;
using qs::test::TempDir;

using Rows = std::map<std::string, std::string>;

// A store in a temporary folder, with a way around the settings code: put() plants raw text,
// including rows that save() would not write, and all_rows() shows exactly what is in the table.
// The helpers throw on failure, since ASSERT cannot be used where a value is returned; GoogleTest
// reports an exception as a failure of the running test.
struct Catalog {
  TempDir dir;
  // Has to stay below dir: members are initialised in the order of declaration, and open() uses
  // dir. They are destroyed in reverse, so the store goes before its folder.
  Store store = open();

  Store open() {
    auto opened = Store::open(dir / "catalog.sqlite");
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }

  void put(const Rows& rows) {
    for (const auto& [key, value] : rows) {
      if (!store.kv_set(key, value)) throw std::runtime_error("kv_set failed");
    }
  }

  Rows all_rows() {
    // The query takes every row, those of other modules too, so a comparison with the result also
    // notices a row too many.
    auto read = store.with([](Connection& conn) -> Result<Rows> {
      auto stmt = conn.prepare("SELECT key, value FROM settings");
      if (!stmt) return std::unexpected(stmt.error());
      Rows rows;
      for (;;) {
        // step() has three outcomes: an error, false after the last row, and true with a row to
        // read.
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return rows;
        rows[stmt->column_text(0)] = stmt->column_text(1);
      }
    });
    if (!read) throw std::runtime_error(read.error());
    return *read;
  }

  Settings load() {
    auto loaded = qs::settings::load(store);
    if (!loaded) throw std::runtime_error(loaded.error());
    return *loaded;
  }
};

// The rows of the default record, byte for byte.
const Rows default_rows = {
    {"cacheDir", "null"},          {"cacheLevel", "\"thumbs\""},  {"cacheLimitGb", "20"},
    {"exportDir", "null"},         {"language", "null"},          {"lightroomApp", "null"},
    {"lightroomCatalogs", "[]"},   {"pluginDir", "null"},         {"theme", "null"},
    {"uploadConcurrency", "3"},    {"uploadsPaused", "false"},
};

// Starts from the default record, so a case names only the fields that differ from it.
Settings with(const std::function<void(Settings&)>& change) {
  Settings s;
  change(s);
  return s;
}

// ---------------------------------------------------------------------------

TEST(SettingsLoad, StoredValuesAreReadLeniently) {
  struct Case {
    const char* name;
    Rows rows;
    Settings expected;
  };
  // A value that cannot be used costs only its own field, which keeps the default. Types are
  // exact: "20" in quotes, 20.5 and 4e1 are not taken as numbers, and words and keys must match in
  // case. cacheLimitGb has 32 bits, so 4294967295 is read and 4294967296 gives the default 20.
  // uploadConcurrency has 8 bits, so 255 is read and 300 gives the default 3, not the 44 it would
  // wrap to.
  const Case cases[] = {
      {"empty table", {}, Settings{}},
      {"only rows of other modules",
       {{"account", "{\"email\":\"a\"}"}, {"active_studio", "\"s1\""}, {"alerts.cursor.s1", "c9"}},
       Settings{}},
      {"every field stored",
       {{"cacheDir", "\"/data/Quillaron Cache\""},
        {"cacheLevel", "\"originals\""},
        {"cacheLimitGb", "4000"},
        {"exportDir", "\"/exports\""},
        {"pluginDir", "\"/lr/Modules\""},
        {"lightroomApp", "\"/opt/lr.app\""},
        {"lightroomCatalogs", "[\"/a.lrcat\",\"/b.lrcat\"]"},
        {"uploadConcurrency", "8"},
        {"uploadsPaused", "true"},
        {"language", "\"pl\""},
        {"theme", "\"dark\""}},
       with([](Settings& s) {
         // Every field set here differs from its default, so one that load() passed over would
         // fail the comparison.
         s.cacheDir = "/data/Quillaron Cache";
         s.cacheLevel = CacheLevel::originals;
         s.cacheLimitGb = 4000;
         s.exportDir = "/exports";
         s.pluginDir = "/lr/Modules";
         s.lightroomApp = "/opt/lr.app";
         s.lightroomCatalogs = {"/a.lrcat", "/b.lrcat"};
         s.uploadConcurrency = 8;
         s.uploadsPaused = true;
         s.language = UiLanguage::pl;
         s.theme = UiTheme::dark;
       })},
      // Ranges belong to patches; a stored number only has to fit its width.
      {"cacheLimitGb 0", {{"cacheLimitGb", "0"}}, with([](Settings& s) { s.cacheLimitGb = 0; })},
      {"cacheLimitGb 5000", {{"cacheLimitGb", "5000"}}, with([](Settings& s) { s.cacheLimitGb = 5000; })},
      {"cacheLimitGb at its width", {{"cacheLimitGb", "4294967295"}},
       with([](Settings& s) { s.cacheLimitGb = 4294967295u; })},
      {"cacheLimitGb past its width", {{"cacheLimitGb", "4294967296"}}, Settings{}},
      {"cacheLimitGb 20.5, others kept",
       {{"cacheLimitGb", "20.5"}, {"cacheLevel", "\"previews\""}, {"uploadsPaused", "true"}},
       with([](Settings& s) {
         // Only the 20.5 is dropped: cacheLimitGb stays at 20 while the two rows beside it are
         // taken.
         s.cacheLevel = CacheLevel::previews;
         s.uploadsPaused = true;
       })},
      {"cacheLimitGb -1", {{"cacheLimitGb", "-1"}, {"theme", "\"light\""}},
       with([](Settings& s) { s.theme = UiTheme::light; })},
      {"cacheLimitGb as text", {{"cacheLimitGb", "\"20\""}, {"cacheDir", "\"/c\""}},
       with([](Settings& s) { s.cacheDir = "/c"; })},
      {"cacheLimitGb with exponent", {{"cacheLimitGb", "4e1"}}, Settings{}},
      {"uploadConcurrency 300", {{"uploadConcurrency", "300"}}, Settings{}},
      {"uploadConcurrency 0", {{"uploadConcurrency", "0"}}, with([](Settings& s) { s.uploadConcurrency = 0; })},
      {"uploadConcurrency 255", {{"uploadConcurrency", "255"}},
       with([](Settings& s) { s.uploadConcurrency = 255; })},
      {"cacheLevel in other case", {{"cacheLevel", "\"Thumbs\""}}, Settings{}},
      {"cacheLevel null", {{"cacheLevel", "null"}}, Settings{}},
      {"language de", {{"language", "\"de\""}}, Settings{}},
      {"language en", {{"language", "\"en\""}}, with([](Settings& s) { s.language = UiLanguage::en; })},
      {"theme system", {{"theme", "\"system\""}}, with([](Settings& s) { s.theme = UiTheme::system; })},
      {"theme in other case", {{"theme", "\"Dark\""}}, Settings{}},
      {"catalog list with a number", {{"lightroomCatalogs", "[\"/a.lrcat\",1]"}}, Settings{}},
      {"catalog list null", {{"lightroomCatalogs", "null"}}, Settings{}},
      {"uploadsPaused as text", {{"uploadsPaused", "\"true\""}}, Settings{}},
      {"path as number", {{"exportDir", "5"}, {"pluginDir", "\"/p\""}},
       with([](Settings& s) { s.pluginDir = "/p"; })},
      {"value that is not JSON", {{"cacheLevel", "thumbs"}, {"cacheLimitGb", "7"}},
       with([](Settings& s) { s.cacheLimitGb = 7; })},
      {"text after the value", {{"cacheLevel", "\"previews\" x"}}, Settings{}},
      {"unknown settings-like keys", {{"CacheLevel", "\"originals\""}, {"cacheLevel ", "\"previews\""}}, Settings{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog catalog;
    // Fields a case does not name have no row at all, and a missing row gives the default just as
    // an unusable one does.
    catalog.put(c.rows);
    EXPECT_EQ(catalog.load(), c.expected);
  }
}

TEST(SettingsSave, WritesTheElevenRowsAsCompactJsonAndNothingElse) {
  struct Case {
    const char* name;
    Settings settings;
    Rows rows;  // differences from the default rows
    // Needed when saving changes the text: an invalid byte FF is stored as the replacement
    // character EF BF BD, so the record read back differs from the one saved.
    std::optional<Settings> loads_as = std::nullopt;  // when not the record saved
  };
  // The escapes case fixes the exact text: quote, backslash, line break, tab and the control
  // character 1F are escaped, while the slash, 7F and characters beyond ASCII stay as they are.
  // Some literals are split after a hex escape because the next letter, b or d, is a hex digit and
  // would be read as part of it.
  const Case cases[] = {
      {"defaults", Settings{}, {}},
      {"every field set",
       with([](Settings& s) {
         s.cacheDir = "/home/u/Quillaron Cache";
         s.cacheLevel = CacheLevel::previews;
         s.cacheLimitGb = 4000;
         s.exportDir = "/e";
         s.pluginDir = "/m";
         s.lightroomApp = "/a";
         s.lightroomCatalogs = {"/x.lrcat", "/y.lrcat"};
         s.uploadConcurrency = 1;
         s.uploadsPaused = true;
         s.language = UiLanguage::en;
         s.theme = UiTheme::system;
       }),
       {{"cacheDir", "\"/home/u/Quillaron Cache\""},
        {"cacheLevel", "\"previews\""},
        {"cacheLimitGb", "4000"},
        {"exportDir", "\"/e\""},
        {"pluginDir", "\"/m\""},
        {"lightroomApp", "\"/a\""},
        {"lightroomCatalogs", "[\"/x.lrcat\",\"/y.lrcat\"]"},
        {"uploadConcurrency", "1"},
        {"uploadsPaused", "true"},
        {"language", "\"en\""},
        {"theme", "\"system\""}}},
      {"escapes",
       with([](Settings& s) { s.exportDir = std::string("q\"b\\s/n\nt\tc\x1f" "d\x7f\xc5\x82"); }),
       {{"exportDir", "\"q\\\"b\\\\s/n\\nt\\tc\\u001fd\x7f\xc5\x82\""}}},
      {"invalid UTF-8 replaced", with([](Settings& s) { s.cacheDir = "/a\xff" "b"; }),
       {{"cacheDir", "\"/a\xef\xbf\xbd" "b\""}},
       with([](Settings& s) { s.cacheDir = "/a\xef\xbf\xbd" "b"; })},
  };
  const Rows others = {{"account", "{\"email\":\"a@example.com\"}"},
                       {"active_studio", "\"s1\""},
                       {"alerts.cursor.s1", "\"c-17\""},
                       {"alerts.cursor.s2", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog catalog;
    catalog.put(others);
    ASSERT_TRUE(qs::settings::save(catalog.store, c.settings));
    // The expected table is built in layers: the default rows, the case's differences, then the
    // other modules' rows. The defaults belong in it because a save writes the rows of untouched
    // fields too.
    Rows expected = default_rows;
    for (const auto& [key, value] : c.rows) expected[key] = value;
    for (const auto& [key, value] : others) expected[key] = value;
    EXPECT_EQ(catalog.all_rows(), expected);
    EXPECT_EQ(catalog.load(), c.loads_as.value_or(c.settings));
  }
}

TEST(SettingsSave, ChangingOneFieldStillWritesAllAndKeepsOtherRows) {
  Catalog catalog;
  // The stored 20.5 cannot be read, so the loaded record has the default 20 and the save writes
  // that over the unusable row. The dark theme is valid and is carried through.
  catalog.put({{"account", "{}"}, {"cacheLimitGb", "20.5"}, {"theme", "\"dark\""}});
  auto settings = catalog.load();
  settings.uploadsPaused = true;
  ASSERT_TRUE(qs::settings::save(catalog.store, settings));
  Rows expected = default_rows;
  expected["uploadsPaused"] = "true";
  expected["theme"] = "\"dark\"";
  expected["account"] = "{}";
  EXPECT_EQ(catalog.all_rows(), expected);
}

TEST(SettingsSave, RefusedWriteLeavesAllRowsAsTheyWere) {
  Catalog catalog;
  catalog.put({{"account", "{}"}});
  Settings first;
  first.cacheLimitGb = 100;
  // This save also puts the theme row into the table. The trigger below watches updates, so a
  // first insert of that row would not set it off.
  ASSERT_TRUE(qs::settings::save(catalog.store, first));
  auto before = catalog.all_rows();

  // The database refuses the write of one row that comes late in the save.
  ASSERT_TRUE(catalog.store.with([](Connection& conn) {
    // RAISE(ABORT) undoes only the statement that ran into it. Rows written before theme would
    // stay unless the save holds them all in one transaction and rolls it back. A TEMP trigger
    // exists only on the connection that made it, so the save has to go through this same store.
    return conn.exec(
        "CREATE TEMP TRIGGER refuse_theme BEFORE UPDATE ON main.settings WHEN NEW.key = 'theme' "
        "BEGIN SELECT RAISE(ABORT, 'theme row refused'); END");
  }));
  Settings second;
  // The trigger lets these two changes pass, so finding either of them afterwards would mean that
  // half a save was kept.
  second.cacheLimitGb = 200;
  second.cacheLevel = CacheLevel::originals;
  second.theme = UiTheme::light;
  auto saved = qs::settings::save(catalog.store, second);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "theme row refused");
  EXPECT_EQ(catalog.all_rows(), before);
  EXPECT_EQ(catalog.load(), first);
}

TEST(SettingsSave, UnusableStoreIsTheAnswer) {
  Catalog catalog;
  // An exception inside with() comes back as an error and leaves the store unusable. load() then
  // answers with that error instead of a default record, and save() does the same.
  auto thrown = catalog.store.with([](Connection&) -> Result<void> { throw std::runtime_error("bug"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(qs::settings::load(catalog.store).error(), "catalog lock poisoned");
  EXPECT_EQ(qs::settings::save(catalog.store, Settings{}).error(), "catalog lock poisoned");
}

TEST(SettingsJson, DeclaredOrderAndPreferences) {
  // The whole text is compared, so the order of the fields counts as well as their values. Fields
  // without a value are written as null, not left out.
  EXPECT_EQ(qs::json::dump(qs::settings::to_json(Settings{})),
            "{\"cacheDir\":null,\"cacheLevel\":\"thumbs\",\"cacheLimitGb\":20,\"exportDir\":null,\"pluginDir\":null,"
            "\"lightroomApp\":null,\"lightroomCatalogs\":[],\"uploadConcurrency\":3,\"uploadsPaused\":false,"
            "\"language\":null,\"theme\":null}");
  // preferences() is a smaller view of the record, with the language under the name locale.
  EXPECT_EQ(qs::json::dump(Settings{}.preferences()), "{\"locale\":null,\"theme\":null}");
  Settings chosen;
  chosen.language = UiLanguage::pl;
  chosen.theme = UiTheme::system;
  EXPECT_EQ(qs::json::dump(chosen.preferences()), "{\"locale\":\"pl\",\"theme\":\"system\"}");
}

// ---------------------------------------------------------------------------

// A settings_update as its command runs it: read the patch, then load, apply
// and save under the settings-write lock.
std::expected<Settings, std::string> patch_stored(Store& store, std::string_view patch_text) {
  // A patch can be refused at three stages: text that is not strict JSON, then an unknown field or
  // wrong type, then a value out of range in apply(). The first two return before the store is
  // touched.
  auto value = qs::json::parse_strict(patch_text);
  if (!value) return std::unexpected(value.error());
  auto patch = SettingsPatch::from_json(*value);
  if (!patch) return std::unexpected(patch.error());
  // A refusal from apply() becomes the result of update(), and nothing is saved. On success the
  // result is the changed record.
  return qs::settings::update(store, [&](Settings& s) { return s.apply(*patch); });
}

TEST(SettingsPatch, PatchesAreAppliedWholeOrRefusedWhole) {
  struct Case {
    const char* patch;
    const char* refusal;  // nullptr: applied
    std::function<void(Settings&)> change;
  };
  const auto none = [](Settings&) {};
  // A number meets two limits. The reader wants it to fit the field's width, up to 4294967295 or
  // 255; apply() then wants 1 to 4000 for cacheLimitGb and 1 to 8 for uploadConcurrency. So 256
  // and 9 are both refused for uploadConcurrency, with different messages. A null counts as a
  // field left out.
  const Case cases[] = {
      {"{}", nullptr, none},
      {"{\"cacheLimitGb\":4000}", nullptr, [](Settings& s) { s.cacheLimitGb = 4000; }},
      {"{\"cacheLimitGb\":1}", nullptr, [](Settings& s) { s.cacheLimitGb = 1; }},
      {"{\"cacheLimitGb\":4001}", "cacheLimitGb out of range", none},
      {"{\"cacheLimitGb\":0}", "cacheLimitGb out of range", none},
      {"{\"uploadConcurrency\":8}", nullptr, [](Settings& s) { s.uploadConcurrency = 8; }},
      {"{\"uploadConcurrency\":9}", "uploadConcurrency out of range", none},
      {"{\"uploadConcurrency\":0}", "uploadConcurrency out of range", none},
      {"{\"cacheLimitGb\":50,\"uploadConcurrency\":9}", "uploadConcurrency out of range", none},
      {"{\"cacheLevel\":\"originals\",\"uploadsPaused\":true}", nullptr,
       [](Settings& s) {
         s.cacheLevel = CacheLevel::originals;
         s.uploadsPaused = true;
       }},
      {"{\"uploadsPaused\":null}", nullptr, none},
      {"{\"cacheLevel\":null,\"cacheLimitGb\":null,\"uploadConcurrency\":null}", nullptr, none},
      // Refused by the reader of the patch, before anything is loaded.
      {"{\"theme\":\"dark\"}",
       "unknown field `theme`, expected one of `cacheLevel`, `cacheLimitGb`, `uploadConcurrency`, `uploadsPaused`",
       none},
      {"{\"cacheLimitGb\":100,\"cacheDir\":\"/x\"}",
       "unknown field `cacheDir`, expected one of `cacheLevel`, `cacheLimitGb`, `uploadConcurrency`, `uploadsPaused`",
       none},
      {"{\"cacheLimitGb\":-1}", "invalid value for `cacheLimitGb`: -1, expected an integer from 0 to 4294967295",
       none},
      {"{\"cacheLimitGb\":20.5}", "invalid value for `cacheLimitGb`: 20.5, expected an integer from 0 to 4294967295",
       none},
      {"{\"cacheLimitGb\":\"20\"}",
       "invalid value for `cacheLimitGb`: \"20\", expected an integer from 0 to 4294967295", none},
      {"{\"cacheLimitGb\":4294967296}",
       "invalid value for `cacheLimitGb`: 4294967296, expected an integer from 0 to 4294967295", none},
      {"{\"uploadConcurrency\":256}", "invalid value for `uploadConcurrency`: 256, expected an integer from 0 to 255",
       none},
      {"{\"cacheLevel\":\"Previews\"}",
       "invalid value for `cacheLevel`: \"Previews\", expected one of `thumbs`, `previews`, `originals`", none},
      {"{\"uploadsPaused\":1}", "invalid value for `uploadsPaused`: 1, expected true or false", none},
      {"[]", "invalid type: array, expected an object", none},
      {"null", "invalid type: null, expected an object", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    Catalog catalog;
    // The stored record differs from the defaults in two fields, so a patch applied to a fresh
    // record instead of the stored one would fail the comparison.
    Settings stored;
    stored.cacheLimitGb = 30;
    stored.theme = UiTheme::dark;
    ASSERT_TRUE(qs::settings::save(catalog.store, stored));
    auto before = catalog.all_rows();

    auto result = patch_stored(catalog.store, c.patch);
    if (c.refusal) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.refusal);
      EXPECT_EQ(catalog.all_rows(), before);
    } else {
      ASSERT_TRUE(result) << result.error();
      Settings expected = stored;
      c.change(expected);
      EXPECT_EQ(*result, expected);
      EXPECT_EQ(catalog.load(), expected);
    }
  }
}

TEST(SettingsPatch, ApplyLeavesTheRecordInHandUnchangedWhenRefused) {
  Settings settings;
  SettingsPatch patch;
  patch.cacheLimitGb = 50;
  // 9 is over the limit of 8, and the fields around it are valid. The 50 set above passes its own
  // check, yet it must not stay behind in the record.
  patch.uploadConcurrency = 9;
  patch.uploadsPaused = true;
  EXPECT_EQ(settings.apply(patch).error(), "uploadConcurrency out of range");
  EXPECT_EQ(settings, Settings{});
}

TEST(SettingsPreferences, PatchesReadExactlyAndApply) {
  using Lang = qs::settings::PreferenceChange<UiLanguage>;
  using Theme = qs::settings::PreferenceChange<UiTheme>;
  struct Case {
    const char* body;
    std::optional<PreferencesPatch> patch;
    const char* preferences;  // after applying to {locale "en", theme "dark"}
  };
  // A change holds whether the key was given and, apart from that, its value. {true, nullopt}
  // therefore clears the preference, as null does in the body, while a default change leaves it
  // alone; in a SettingsPatch null means no change. A repeated key or text after the object is
  // refused, spaces around it are not.
  const Case cases[] = {
      {"{}", PreferencesPatch{}, "{\"locale\":\"en\",\"theme\":\"dark\"}"},
      {"{\"locale\":null}", PreferencesPatch{Lang{true, std::nullopt}, Theme{}},
       "{\"locale\":null,\"theme\":\"dark\"}"},
      {"{\"locale\":\"pl\"}", PreferencesPatch{Lang{true, UiLanguage::pl}, Theme{}},
       "{\"locale\":\"pl\",\"theme\":\"dark\"}"},
      {"{\"theme\":null}", PreferencesPatch{Lang{}, Theme{true, std::nullopt}}, "{\"locale\":\"en\",\"theme\":null}"},
      {"{\"theme\":\"system\"}", PreferencesPatch{Lang{}, Theme{true, UiTheme::system}},
       "{\"locale\":\"en\",\"theme\":\"system\"}"},
      {" {\"theme\":\"light\",\"locale\":\"en\"} ", PreferencesPatch{Lang{true, UiLanguage::en}, Theme{true, UiTheme::light}},
       "{\"locale\":\"en\",\"theme\":\"light\"}"},
      {"[]", std::nullopt, nullptr},
      {"not json", std::nullopt, nullptr},
      {"{\"language\":\"pl\"}", std::nullopt, nullptr},
      {"{\"locale\":\"de\"}", std::nullopt, nullptr},
      {"{\"locale\":\"PL\"}", std::nullopt, nullptr},
      {"{\"theme\":\"Dark\"}", std::nullopt, nullptr},
      {"{\"theme\":1}", std::nullopt, nullptr},
      {"{\"locale\":\"pl\",\"locale\":\"en\"}", std::nullopt, nullptr},
      {"{\"locale\":\"pl\"} {}", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto patch = PreferencesPatch::parse(c.body);
    ASSERT_EQ(patch.has_value(), c.patch.has_value());
    // The assertion made both sides agree, so past this line the case has a patch and a
    // preferences text; the refused cases hold nullptr there.
    if (!patch) continue;
    EXPECT_EQ(*patch, *c.patch);
    Settings settings;
    settings.language = UiLanguage::en;
    settings.theme = UiTheme::dark;
    // 77 is not the default, so a patch that reset fields other than the two preferences would be
    // noticed.
    settings.cacheLimitGb = 77;
    patch->apply_to(settings);
    EXPECT_EQ(qs::json::dump(settings.preferences()), c.preferences);
    EXPECT_EQ(settings.cacheLimitGb, 77u);
  }
}

TEST(SettingsCatalogs, OnlyLrcatPathsAreAddedAndOnlyOnce) {
  struct Case {
    const char* path;
    const char* refusal;
  };
  // The file name has to end in .lrcat, in lower case and with something before it; a folder
  // called cat.lrcat.d does not help. Repeats are found by text alone: the same path again
  // succeeds without a second entry, while the spelling with two slashes adds one.
  const Case cases[] = {
      {"/Users/u/Pictures/Main.lrcat", nullptr},
      {"/Users/u/Pictures/Main.lrcat", nullptr},  // listed already
      {"/Users/u/Pictures//Main.lrcat", nullptr}, // another text for the same file
      {"/Users/u/Pictures/Main.LRCAT", "not a Lightroom catalog (.lrcat)"},
      {"/Users/u/Pictures/Main.lrcat.bak", "not a Lightroom catalog (.lrcat)"},
      {"/Users/u/Pictures/.lrcat", "not a Lightroom catalog (.lrcat)"},
      {"/Users/u/Pictures/Main", "not a Lightroom catalog (.lrcat)"},
      {"/Users/u/cat.lrcat.d/Main", "not a Lightroom catalog (.lrcat)"},
      {"/Users/u/Pictures/Ol\xff" "d.lrcat", nullptr},
  };
  // One record serves all cases, so their order matters: the second is a repeat only because the
  // first was added.
  Settings settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto before = settings.lightroomCatalogs;
    auto added = settings.add_catalog(c.path);
    if (c.refusal) {
      EXPECT_EQ(added.error(), c.refusal);
      EXPECT_EQ(settings.lightroomCatalogs, before);
    } else {
      EXPECT_TRUE(added);
    }
  }
  // Four paths were accepted but one was a repeat, which leaves three. The byte FF is replaced by
  // EF BF BD already when the path is added, not first on saving.
  EXPECT_EQ(settings.lightroomCatalogs,
            (std::vector<std::string>{"/Users/u/Pictures/Main.lrcat", "/Users/u/Pictures//Main.lrcat",
                                      "/Users/u/Pictures/Ol\xef\xbf\xbd" "d.lrcat"}));
}

// ---------------------------------------------------------------------------

TEST(SettingsWriters, TwoWritersUnderTheWriteLockLoseNoChange) {
  Catalog catalog;
  // Has to stay at 255 or below. The number of catalogs is kept in the 8 bits of
  // uploadConcurrency, so 256 entries would be recorded as 0 and counted as torn.
  constexpr int rounds = 150;
  Settings start;
  start.cacheLimitGb = 1;
  // 0 matches the empty list, so the reader's comparison holds from its first load. The ranges of
  // patches do not apply here: save() takes this 0, and update() later takes values up to 150.
  start.uploadConcurrency = 0;
  ASSERT_TRUE(qs::settings::save(catalog.store, start));

  std::atomic<bool> writers_done = false;
  std::atomic<int> torn = 0, failures = 0;
  std::thread counter([&] {
    for (int i = 0; i < rounds; ++i) {
      // update() loads, runs this change and saves under the write lock. Without the lock both
      // writers could start from the same record, and the later save, which writes all the fields,
      // would undo the other's change.
      auto saved = qs::settings::update(catalog.store, [](Settings& s) -> std::expected<void, std::string> {
        ++s.cacheLimitGb;
        return {};
      });
      if (!saved) ++failures;
    }
  });
  std::thread cataloguer([&] {
    for (int i = 0; i < rounds; ++i) {
      auto saved = qs::settings::update(catalog.store, [i](Settings& s) {
        auto added = s.add_catalog("/c/" + std::to_string(i) + ".lrcat");
        // Written in the same save as the list: a reader must see both or neither.
        s.uploadConcurrency = static_cast<std::uint8_t>(s.lightroomCatalogs.size());
        // Handing the result on makes a refused path an error of update(), which then counts as a
        // failure.
        return added;
      });
      if (!saved) ++failures;
    }
  });
  // Readers take no lock and never see half a save.
  std::thread reader([&] {
    while (!writers_done) {
      auto loaded = qs::settings::load(catalog.store);
      if (!loaded) {
        ++failures;
        continue;
      }
      // Both fields change in the same save, so finding 41 here beside a list of 40 would mean
      // rows from two different saves.
      if (loaded->uploadConcurrency != loaded->lightroomCatalogs.size()) ++torn;
    }
  });
  counter.join();
  cataloguer.join();
  // Set only after both writers have been joined, so the reader runs beside them to their last
  // save. Joining the reader before this line would wait forever, as its loop ends only on this
  // flag.
  writers_done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  auto final = catalog.load();
  // One at the start and 150 increments make 151; a lost update would leave it lower.
  EXPECT_EQ(final.cacheLimitGb, 1u + rounds);
  ASSERT_EQ(final.lightroomCatalogs.size(), static_cast<std::size_t>(rounds));
  // One thread alone adds catalogs, so the list has to follow the order of its loop, even though
  // the other writer saved the same record in between.
  for (int i = 0; i < rounds; ++i) EXPECT_EQ(final.lightroomCatalogs[i], "/c/" + std::to_string(i) + ".lrcat");
}

}  // namespace

/*
 * Moves the settings record between its struct, JSON and a table with one row per key. The array
 * `fields` runs parallel to `keys`, so load, save and to_json reach a setting through the same
 * index. The two patch types are parsed in full before they are applied, and a parse that fails
 * yields no patch at all. update ties load, a caller's change and save together under one guard
 * and returns the record it saved.
 */
#include "settings.h"

#include <limits>

#include "platform/json.h"
#include "platform/utf8.h"

namespace qs::settings {

using Json = nlohmann::json;

// These words are what save stores and what the parsers accept, so changing one makes rows already
// written with it unreadable.
std::string_view word(CacheLevel level) {
  switch (level) {
    case CacheLevel::thumbs: return "thumbs";
    case CacheLevel::previews: return "previews";
    case CacheLevel::originals: return "originals";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "thumbs";
}

std::string_view word(UiLanguage language) { return language == UiLanguage::pl ? "pl" : "en"; }

std::string_view word(UiTheme theme) {
  switch (theme) {
    case UiTheme::system: return "system";
    case UiTheme::light: return "light";
    case UiTheme::dark: return "dark";
  }
  return "system";
}

// Compares with the output of word(), so both directions share one spelling. The match is exact,
// letter case included, and a new enumerator must be added to this list as well.
std::optional<CacheLevel> cache_level_from(std::string_view text) {
  for (auto level : {CacheLevel::thumbs, CacheLevel::previews, CacheLevel::originals}) {
    if (text == word(level)) return level;
  }
  return std::nullopt;
}

std::optional<UiLanguage> language_from(std::string_view text) {
  for (auto language : {UiLanguage::pl, UiLanguage::en}) {
    if (text == word(language)) return language;
  }
  return std::nullopt;
}

std::optional<UiTheme> theme_from(std::string_view text) {
  for (auto theme : {UiTheme::system, UiTheme::light, UiTheme::dark}) {
    if (text == word(theme)) return theme;
  }
  return std::nullopt;
}

namespace {

// ---------------------------------------------------------------------------
// Field readers and writers. A reader answers false and leaves the record as
// it was when the value is not accepted.

template <class E>
Json optional_word(const std::optional<E>& value) {
  // An unset choice is written as null, so it stays distinct from an explicit one such as
  // "system".
  return value ? Json(word(*value)) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Null is an accepted value here: it clears the field and answers true.
bool read_text(const Json& value, std::optional<std::string>& field) {
  if (value.is_null()) {
    field.reset();
    return true;
  }
  if (!value.is_string()) return false;
  field = value.get_ref<const std::string&>();
  return true;
}

template <class E>
bool read_word(const Json& value, std::optional<E>& field, std::optional<E> (*from)(std::string_view)) {
  if (value.is_null()) {
    field.reset();
    return true;
  }
  if (!value.is_string()) return false;
  // Parsed into a local first, so an unknown word leaves the earlier choice in place.
  auto parsed = from(value.get_ref<const std::string&>());
  if (!parsed) return false;
  field = parsed;
  return true;
}

template <class U>
bool read_unsigned(const Json& value, U& field) {
  auto number = json::uint_of(value);
  // Compared before narrowing: 300 for an 8-bit field is refused, where a plain cast would store
  // 44. The tighter ranges of single settings are checked in Settings::apply, not here.
  if (!number || *number > std::numeric_limits<U>::max()) return false;
  field = static_cast<U>(*number);
  return true;
}

// The field is not optional, so null is refused here, unlike in read_text and read_word.
bool read_level(const Json& value, CacheLevel& field) {
  if (!value.is_string()) return false;
  auto level = cache_level_from(value.get_ref<const std::string&>());
  if (!level) return false;
  field = *level;
  return true;
}

bool read_catalogs(const Json& value, std::vector<std::string>& field) {
  if (!value.is_array()) return false;
  // Collected aside, so one element that is not a string refuses the whole list and keeps the old
  // one. An empty array is accepted and empties the list.
  std::vector<std::string> paths;
  paths.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return false;
    paths.push_back(element.get_ref<const std::string&>());
  }
  field = std::move(paths);
  return true;
}

// Ties one setting to its JSON form in both directions. Plain function pointers suffice because
// the lambdas in the table capture nothing.
struct Field {
  Json (*get)(const Settings&);
  bool (*read)(const Json&, Settings&);
};

// In the order of `keys`.
const std::array<Field, keys.size()> fields = {{
    {[](const Settings& s) { return optional_text(s.cacheDir); },
     [](const Json& v, Settings& s) { return read_text(v, s.cacheDir); }},
    {[](const Settings& s) { return Json(word(s.cacheLevel)); },
     [](const Json& v, Settings& s) { return read_level(v, s.cacheLevel); }},
    {[](const Settings& s) { return Json(s.cacheLimitGb); },
     [](const Json& v, Settings& s) { return read_unsigned(v, s.cacheLimitGb); }},
    {[](const Settings& s) { return optional_text(s.exportDir); },
     [](const Json& v, Settings& s) { return read_text(v, s.exportDir); }},
    {[](const Settings& s) { return optional_word(s.language); },
     [](const Json& v, Settings& s) { return read_word(v, s.language, &language_from); }},
    {[](const Settings& s) { return optional_text(s.lightroomApp); },
     [](const Json& v, Settings& s) { return read_text(v, s.lightroomApp); }},
    {[](const Settings& s) { return Json(s.lightroomCatalogs); },
     [](const Json& v, Settings& s) { return read_catalogs(v, s.lightroomCatalogs); }},
    {[](const Settings& s) { return optional_text(s.pluginDir); },
     [](const Json& v, Settings& s) { return read_text(v, s.pluginDir); }},
    {[](const Settings& s) { return optional_word(s.theme); },
     [](const Json& v, Settings& s) { return read_word(v, s.theme, &theme_from); }},
    {[](const Settings& s) { return Json(s.uploadConcurrency); },
     [](const Json& v, Settings& s) { return read_unsigned(v, s.uploadConcurrency); }},
    {[](const Settings& s) { return Json(s.uploadsPaused); },
     [](const Json& v, Settings& s) {
       if (!v.is_boolean()) return false;
       s.uploadsPaused = v.get<bool>();
       return true;
     }},
}};

// Indexes into `keys` in the record's declared order.
constexpr std::array<std::size_t, keys.size()> declared_order = {0, 1, 2, 3, 7, 5, 6, 9, 10, 4, 8};

// The index serves both `keys` and `fields`. An unknown key gives none, which load uses to pass
// over rows it does not know.
std::optional<std::size_t> key_index(std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

std::string kind_of(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  // Must come before is_number, which is also true for integers; otherwise 5 would be reported as
  // "number".
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

// The refused value is quoted as JSON text, so the reader of the message can tell the number 5
// from the string "5".
std::string invalid_value(std::string_view member, const Json& value, std::string_view expected) {
  return "invalid value for `" + std::string(member) + "`: " + json::dump(value) + ", expected " +
         std::string(expected);
}

}  // namespace

// ---------------------------------------------------------------------------
// Patches

std::expected<SettingsPatch, std::string> SettingsPatch::from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: " + kind_of(value) + ", expected an object");
  SettingsPatch patch;
  for (const auto& [name, member] : value.items()) {
    if (name == "cacheLevel") {
      // Null counts as not given and leaves the setting alone, as for the other three members. In
      // PreferencesPatch, by contrast, null clears a choice.
      if (member.is_null()) continue;
      auto level = member.is_string() ? cache_level_from(member.get_ref<const std::string&>()) : std::nullopt;
      if (!level) return std::unexpected(invalid_value(name, member, "one of `thumbs`, `previews`, `originals`"));
      patch.cacheLevel = level;
    } else if (name == "cacheLimitGb") {
      if (member.is_null()) continue;
      // The type of the local sets the range accepted at this stage, here all 32-bit values. A
      // limit of 0 or 5000 therefore parses and is refused later by Settings::apply.
      std::uint32_t limit = 0;
      if (!read_unsigned(member, limit)) {
        return std::unexpected(invalid_value(name, member, "an integer from 0 to 4294967295"));
      }
      patch.cacheLimitGb = limit;
    } else if (name == "uploadConcurrency") {
      if (member.is_null()) continue;
      // Eight bits, so 256 already fails here, while 9 parses and is refused by Settings::apply.
      std::uint8_t count = 0;
      if (!read_unsigned(member, count)) return std::unexpected(invalid_value(name, member, "an integer from 0 to 255"));
      patch.uploadConcurrency = count;
    } else if (name == "uploadsPaused") {
      if (member.is_null()) continue;
      if (!member.is_boolean()) return std::unexpected(invalid_value(name, member, "true or false"));
      patch.uploadsPaused = member.get<bool>();
    } else {
      // One unknown member refuses the whole patch, so a misspelled name is reported instead of
      // being dropped silently.
      return std::unexpected("unknown field `" + name +
                             "`, expected one of `cacheLevel`, `cacheLimitGb`, `uploadConcurrency`, `uploadsPaused`");
    }
  }
  return patch;
}

std::optional<PreferencesPatch> PreferencesPatch::parse(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  PreferencesPatch patch;
  for (const auto& [name, member] : parsed->items()) {
    if (name == "locale") {
      // `given` separates a missing member from null. For {"theme": null} the theme is given
      // without a value, so apply_to clears it, while the language, not given, keeps its value.
      patch.locale.given = true;
      if (!read_word(member, patch.locale.value, &language_from)) return std::nullopt;
    } else if (name == "theme") {
      patch.theme.given = true;
      if (!read_word(member, patch.theme.value, &theme_from)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return patch;
}

// Both range checks come before the first assignment, so a patch with one bad number changes
// nothing, even if its other members are valid. The bounds themselves are allowed: 1 and 4000, 1
// and 8.
std::expected<void, std::string> Settings::apply(const SettingsPatch& patch) {
  if (patch.cacheLimitGb && (*patch.cacheLimitGb < 1 || *patch.cacheLimitGb > 4000)) {
    return std::unexpected(std::string("cacheLimitGb out of range"));
  }
  if (patch.uploadConcurrency && (*patch.uploadConcurrency < 1 || *patch.uploadConcurrency > 8)) {
    return std::unexpected(std::string("uploadConcurrency out of range"));
  }
  if (patch.cacheLimitGb) cacheLimitGb = *patch.cacheLimitGb;
  if (patch.uploadConcurrency) uploadConcurrency = *patch.uploadConcurrency;
  if (patch.cacheLevel) cacheLevel = *patch.cacheLevel;
  if (patch.uploadsPaused) uploadsPaused = *patch.uploadsPaused;
  return {};
}

// Assigns the optional as it is, so a given null removes the stored choice. The member called
// `locale` outside is `language` in the record.
void PreferencesPatch::apply_to(Settings& settings) const {
  if (locale.given) settings.language = locale.value;
  if (theme.given) settings.theme = theme.value;
}

Json Settings::preferences() const {
  // Both members are present even when unset, then as null, which is the form
  // PreferencesPatch::parse accepts.
  return Json{{"locale", optional_word(language)}, {"theme", optional_word(theme)}};
}

// Judges the path by its name alone; whether anything exists there is not checked.
std::expected<void, std::string> Settings::add_catalog(const std::filesystem::path& path) {
  std::string_view bytes = path.native();
  // The final component, trailing separators aside.
  std::string_view name = bytes;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // "/a/b.lrcat/" has lost its final slash by now and leaves "b.lrcat". A bare "/" keeps its one
  // character above, becomes empty here and is refused below for want of a dot.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // A name whose only dot leads it (".lrcat") has no extension.
  auto dot = name.rfind('.');
  // The comparison is exact, so "B.LRCAT" is refused.
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "lrcat") {
    return std::unexpected(std::string("not a Lightroom catalog (.lrcat)"));
  }
  // A native path may hold bytes that are not UTF-8, which JSON text cannot carry. Repeats are
  // looked for in the converted form, the one that is stored.
  std::string text = platform::utf8_lossy(bytes);
  for (const auto& listed : lightroomCatalogs) {
    // Adding a listed catalog again succeeds and leaves the list and its order alone.
    if (listed == text) return {};
  }
  lightroomCatalogs.push_back(std::move(text));
  return {};
}

nlohmann::ordered_json to_json(const Settings& settings) {
  // The ordered type keeps members in the order of insertion; the plain Json type would sort them
  // by name and lose the declared order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::size_t index : declared_order) out[std::string(keys[index])] = fields[index].get(settings);
  return out;
}

// ---------------------------------------------------------------------------
// Storage

std::expected<Settings, std::string> load(store::Store& store) {
  // Only the texts are copied in the read; parsing happens after it.
  std::array<std::optional<std::string>, keys.size()> stored;
  // A database error fails the whole load, unlike a damaged value, which costs one field.
  auto read = store.read([&](store::Connection& conn) -> sqlite::Result<void> {
    auto stmt = conn.cached("SELECT key, value FROM settings");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      // Rows with unknown keys are skipped, so they do not disturb the load; save does not touch
      // them either.
      if (auto index = key_index(stmt->column_view(0))) stored[*index] = stmt->column_text(1);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));

  // Fields are independent: one damaged row costs only its own field.
  Settings settings;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A setting without a row keeps the default from the Settings struct.
    if (!stored[i]) continue;
    auto value = json::parse_strict(*stored[i]);
    // The reader's answer is ignored on purpose: on refusal it has left the field untouched, so
    // the default stands.
    if (value) fields[i].read(*value, settings);
  }
  return settings;
}

std::expected<void, std::string> save(store::Store& store, const Settings& settings) {
  std::array<std::string, keys.size()> texts;
  // All texts are made before the store is taken, so the transaction below only has to write.
  for (std::size_t i = 0; i < keys.size(); ++i) texts[i] = json::dump(fields[i].get(settings));
  return store.with([&](store::Connection& conn) {
    return store::transaction(conn, [&](store::Connection& c) -> sqlite::Result<void> {
      // Every key is written, changed or not, and unset ones as null. The first failed write
      // returns its error from the transaction body, and the remaining keys are not tried.
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (auto written = store::upsert_setting(c, keys[i], texts[i]); !written) return written;
      }
      return {};
    });
  });
}

std::mutex& write_lock() {
  // A static local is created on first use, even when several threads arrive together, and so does
  // not depend on the order in which globals are initialised.
  static std::mutex mutex;
  return mutex;
}

std::expected<Settings, std::string> update(
    store::Store& store, const std::function<std::expected<void, std::string>(Settings&)>& change) {
  // Taken before the load, so the guard spans reading, changing and saving. Were it taken later,
  // two updates could load the same record and the second save would undo the first.
  WriteGuard guard;
  auto settings = load(store);
  if (!settings) return settings;
  // `change` works on a local copy, so when it refuses, nothing has reached the store, even if it
  // had already altered some fields.
  if (auto changed = change(*settings); !changed) return std::unexpected(std::move(changed.error()));
  if (auto saved = save(store, *settings); !saved) return std::unexpected(std::move(saved.error()));
  return settings;
}

}  // namespace qs::settings

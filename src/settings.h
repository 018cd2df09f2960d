// The user's settings: eleven rows of the catalog's `settings` table, one per
// field, each holding the field's compact JSON. Nothing is kept in memory:
// readers call load(); writers hold WriteGuard across load → change → save.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store.h"

namespace qs::settings {

struct Settings;

enum class CacheLevel { thumbs, previews, originals };
enum class UiLanguage { pl, en };
enum class UiTheme { system, light, dark };

std::string_view word(CacheLevel level);
std::string_view word(UiLanguage language);
std::string_view word(UiTheme theme);
// Exact matches only ("Thumbs" is not a level).
std::optional<CacheLevel> cache_level_from(std::string_view text);
std::optional<UiLanguage> language_from(std::string_view text);
std::optional<UiTheme> theme_from(std::string_view text);

// The eleven row keys, in ascending byte order (the order save() writes them).
inline constexpr std::array<std::string_view, 11> keys = {
    "cacheDir",          "cacheLevel", "cacheLimitGb", "exportDir",         "language",     "lightroomApp",
    "lightroomCatalogs", "pluginDir",  "theme",        "uploadConcurrency", "uploadsPaused"};

// The change sent with "settings_update"; an absent field leaves its setting.
struct SettingsPatch {
  std::optional<CacheLevel> cacheLevel;
  std::optional<std::uint32_t> cacheLimitGb;
  std::optional<std::uint8_t> uploadConcurrency;
  std::optional<bool> uploadsPaused;

  // Reads the argument "patch": an object whose members are the four fields,
  // each optional or null. Any other member, or a value that does not read as
  // its field (wrong type, fraction, outside the field's width), refuses the
  // whole patch; the text is the reader's complaint, naming the member.
  static std::expected<SettingsPatch, std::string> from_json(const nlohmann::json& value);
};

// One part of a preferences change: not given leaves the setting; given with
// no value resets it (null); given with a value sets it.
template <class T>
struct PreferenceChange {
  bool given = false;
  std::optional<T> value;
  bool operator==(const PreferenceChange&) const = default;
};

// The language and theme change a page posts.
struct PreferencesPatch {
  PreferenceChange<UiLanguage> locale;
  PreferenceChange<UiTheme> theme;
  bool operator==(const PreferencesPatch&) const = default;

  // An object with at most "locale" (null, "pl", "en") and "theme" (null,
  // "system", "light", "dark"); anything else gives no patch.
  static std::optional<PreferencesPatch> parse(std::string_view body);
  // Unchanged parts leave their setting, reset ones store null, set ones the value.
  void apply_to(Settings& settings) const;
};

struct Settings {
  std::optional<std::string> cacheDir;  // none: "cache" in the data folder
  CacheLevel cacheLevel = CacheLevel::thumbs;
  std::uint32_t cacheLimitGb = 20;
  std::optional<std::string> exportDir;
  std::optional<std::string> pluginDir;  // none: Lightroom's default Modules folder
  std::optional<std::string> lightroomApp;
  std::vector<std::string> lightroomCatalogs;
  std::uint8_t uploadConcurrency = 3;  // stored and shown only
  bool uploadsPaused = false;
  std::optional<UiLanguage> language;  // none: follow the system
  std::optional<UiTheme> theme;        // none: no choice made

  bool operator==(const Settings&) const = default;

  // Applies a patch all or nothing: "cacheLimitGb out of range" (1 to 4000) or
  // "uploadConcurrency out of range" (1 to 8) leaves the record unchanged.
  std::expected<void, std::string> apply(const SettingsPatch& patch);
  // {"locale": "pl"/"en"/null, "theme": "system"/"light"/"dark"/null}.
  nlohmann::json preferences() const;
  // Appends a ".lrcat" path (as UTF-8 text, invalid bytes replaced) unless the
  // same text is listed; any other extension: "not a Lightroom catalog (.lrcat)".
  std::expected<void, std::string> add_catalog(const std::filesystem::path& path);
};

// All eleven members in declared order, absent values as null.
nlohmann::ordered_json to_json(const Settings& settings);

// Reads leniently: a missing row, a value that is not JSON or not accepted by
// its field gives that field its default; rows of other keys are ignored.
// Fails only when the store does.
std::expected<Settings, std::string> load(store::Store& store);

// Writes all eleven rows in one transaction (all or nothing); other rows of
// the table are never touched.
std::expected<void, std::string> save(store::Store& store, const Settings& settings);

// The process-wide settings-write lock. Every writer holds it across its
// load → change → save, so two writers never lose each other's change; never
// across a picker, a search, a network call or a wait for the main thread (load
// again after those). Order: this lock first, then the store's. Readers do not
// take it. Not re-entrant.
std::mutex& write_lock();

class [[nodiscard]] WriteGuard {
 public:
  WriteGuard() : lock_(write_lock()) {}

 private:
  std::lock_guard<std::mutex> lock_;
};

// Under WriteGuard: load, `change`, save. An error of any step is answered and
// nothing is saved after a failed load or change. Answers the saved record.
std::expected<Settings, std::string> update(
    store::Store& store, const std::function<std::expected<void, std::string>(Settings&)>& change);

}  // namespace qs::settings

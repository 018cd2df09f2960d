// The program's vocabulary of the studio API: which GET routes exist for a
// studio, a library, an album and a gallery, in which tier each is refreshed,
// and what one item of the change feed does to the mirror. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/json.h"

namespace qs::sync_map {

// Stored as the integer `tier` of `mirror_responses`.
enum class Tier : std::uint8_t {
  Structure = 0,  // refreshed first, all of them
  Details = 1,    // refreshed after the structure, a bounded number a pass
};

struct Route {
  std::string path;
  Tier tier;
  bool operator==(const Route&) const = default;
};

// Selects stored mirror paths. Every kind compares the path cut at its first
// "?" (the pattern's own text is never cut), byte-wise and case-sensitively.
struct Pattern {
  enum class Kind : std::uint8_t {
    Exact = 0,     // equal
    Tree = 1,      // equal, or the text followed by "/"
    Contains = 2,  // ends with the text, or holds the text followed by "/"
    Suffix = 3,    // ends with the text
  };
  Kind kind;
  std::string text;

  bool matches(std::string_view path) const;
  bool operator==(const Pattern&) const = default;
};

// What one change does: answers to mark stale, paths to add as stale rows
// (unless stored), subtrees to delete (always Tree patterns).
struct Effect {
  std::vector<Pattern> stale;
  std::vector<Route> add;
  std::vector<Pattern> drop;
  bool operator==(const Effect&) const = default;
};

// One item of the change feed.
struct Change {
  std::int64_t seq = 0;
  std::string entity;
  std::string id;
  std::string op;
  std::optional<std::string> library_id;
  std::optional<std::string> album_id;
  std::optional<std::string> gallery_id;
};

// The path without its query: everything before the first "?".
std::string_view without_query(std::string_view path);

std::vector<Route> studio_paths();
std::vector<Route> library_paths(const std::string& library_id);
std::vector<Route> album_paths(const std::string& library_id, const std::string& album_id);
std::vector<Route> gallery_paths(const std::string& library_id, const std::string& album_id,
                                 const std::string& gallery_id);
std::string album_base(const std::string& library_id, const std::string& album_id);
std::string gallery_base(const std::string& library_id, const std::string& album_id,
                         const std::string& gallery_id);
std::string media_page(const std::string& library_id, const std::string& album_id,
                       const std::string& gallery_id, const std::string& status);
// The setting routes below one library, album or gallery; only libraries have
// "tip-jar".
std::vector<Route> scoped_settings(const std::string& base, bool with_tip_jar);

Pattern studio(const std::string& name);
Pattern studio_tree(const std::string& name);
Pattern contains(const std::string& text);

// None when the change is to be ignored (unknown entity, missing ids).
std::optional<Effect> effect(const Change& change);
std::vector<Pattern> setting_effect(std::string_view key);

// One feed item as a change; none when a required member is missing or of the
// wrong type.
std::optional<Change> read_change(const json::Json& item);

// Many patterns matched against many paths, with the same answer as testing
// every pattern's `matches`: Exact and Tree patterns through hash lookups of
// the path's prefixes, Suffix patterns that begin with "/" through its
// suffixes; the rest (Contains, other Suffix) by a scan over the distinct ones.
class PatternSet {
 public:
  void add(const Pattern& pattern);
  bool empty() const;
  bool matches(std::string_view path) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Texts = std::unordered_set<std::string, Hash, std::equal_to<>>;
  // Which lengths occur among the texts, so that only the prefixes and
  // suffixes of those lengths are hashed.
  struct Lengths {
    std::vector<bool> seen;
    void add(std::size_t length);
    bool has(std::size_t length) const { return length < seen.size() && seen[length]; }
  };

  Texts exact_;
  Texts tree_;
  Lengths tree_lengths_;
  Texts suffix_;  // Suffix patterns beginning with "/"
  Lengths suffix_lengths_;
  std::vector<Pattern> scanned_;  // distinct
};

}  // namespace qs::sync_map

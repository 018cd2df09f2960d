/*
 * Works out which API paths a change in the studio touches. `read_change` parses one JSON item
 * into a `Change`, and `effect` turns that into patterns for paths gone stale, patterns for paths
 * to drop, and routes to add. The route builders list the paths belonging to a studio, library,
 * album or gallery. A path can be tested against one `Pattern` or against a `PatternSet`, which
 * collects many and must give the same answer as testing them singly. Both cut the query off
 * first, so a pattern covers each query variant of its path.
 */
#include "sync_map.h"

#include <algorithm>
#include <array>

namespace qs::sync_map {
namespace {

using Kind = Pattern::Kind;

// Both roots end in "/", so names and ids are appended directly.
const std::string studio_root = "/v1/studio/";
const std::string libraries_root = "/v1/studio/libraries/";

// The eleven setting routes every scope carries; also the setting keys that
// mark them stale.
constexpr std::array<std::string_view, 11> scoped_words = {
    "watermark",     "og",           "about-text",     "download-identity", "video-download", "comment-visibility",
    "license",       "photo-grouping", "update-notice", "download-thanks",   "tip-jar"};

std::string library_path(const std::string& library_id) { return libraries_root + library_id; }

Pattern exact(std::string text) { return {Kind::Exact, std::move(text)}; }
// The text must not end in "/": `tree_match` looks for the slash right after it.
Pattern tree(std::string text) { return {Kind::Tree, std::move(text)}; }
Pattern suffix(std::string text) { return {Kind::Suffix, std::move(text)}; }

// A deleted thing's translations live outside its tree but go with it, so a
// thing created and deleted in one page leaves none of its paths behind.
Pattern translations_of(const char* kind, const std::string& id) {
  return tree(studio_root + "translations/" + kind + "/" + id);
}

// "Contains": the text at the end, or the text followed by "/" anywhere.
bool contains_match(std::string_view cut, std::string_view text) {
  // The end is tested first because a match there has no following character to check.
  if (cut.ends_with(text)) return true;
  // Goes on past a hit that is only part of a longer word: "/accesses" is found in
  // "/accesses-x/accesses/7" first before "-", which fails, and then before "/", which matches.
  for (std::size_t at = cut.find(text); at != std::string_view::npos; at = cut.find(text, at + 1)) {
    const std::size_t after = at + text.size();
    if (after < cut.size() && cut[after] == '/') return true;
  }
  return false;
}

bool tree_match(std::string_view cut, std::string_view text) {
  // The next character must be "/", or the path must end there, so ".../card" takes in ".../card"
  // and ".../card/x" but not ".../cards". The size test comes first and keeps the index inside the
  // path.
  return cut.starts_with(text) && (cut.size() == text.size() || cut[text.size()] == '/');
}

void append(std::vector<Route>& to, std::vector<Route> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// A missing key and a null both mean "no value" and leave `readable` alone; any other non-string
// clears it. The flag is never set back to true here, so one flag can serve several calls.
std::optional<std::string> optional_text(const json::Json& item, const char* key, bool& readable) {
  const auto found = item.find(key);
  if (found == item.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    readable = false;
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace

// Without a "?" `find` gives npos and the whole path stays.
// "/v1/studio/libraries?archived=include" becomes "/v1/studio/libraries", so pattern texts must
// carry no query of their own.
std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

bool Pattern::matches(std::string_view path) const {
  const std::string_view cut = without_query(path);
  switch (kind) {
    case Kind::Exact:
      return cut == text;
    case Kind::Tree:
      return tree_match(cut, text);
    case Kind::Contains:
      return contains_match(cut, text);
    case Kind::Suffix:
      return cut.ends_with(text);
  }
  return false;
}

std::vector<Route> studio_paths() {
  // The array sizes must match the lists: a larger number would leave empty names at the end, each
  // producing a route to the bare studio root.
  static constexpr std::array<std::string_view, 14> structure = {
      "session",   "me",      "sessions", "memberships",               "profile",         "profile/branding",
      "onboarding", "dashboard", "storage", "libraries", "libraries?archived=include", "highlight-rule",
      "publications", "integrations"};
  static constexpr std::array<std::string_view, 19> details = {
      "address",        "usage",          "plans",        "accesses",
      "recipients",     "licenses",       "people",       "plugin-credentials",
      "card",           "watermark",      "og",           "comment-visibility",
      "download-identity", "video-download", "photo-grouping", "update-notice",
      "integrations/download-thanks", "integrations/tip-jar", "translations/tenant/self"};
  std::vector<Route> routes;
  routes.reserve(structure.size() + details.size());
  for (const auto name : structure) routes.push_back({studio_root + std::string(name), Tier::Structure});
  for (const auto name : details) routes.push_back({studio_root + std::string(name), Tier::Details});
  return routes;
}

std::vector<Route> scoped_settings(const std::string& base, bool with_tip_jar) {
  std::vector<Route> routes;
  for (const auto word : scoped_words) {
    // Only libraries ask for the tip jar, so a library gets eleven setting routes, and an album or
    // gallery ten.
    if (word == "tip-jar" && !with_tip_jar) continue;
    routes.push_back({base + "/" + std::string(word), Tier::Details});
  }
  return routes;
}

std::vector<Route> library_paths(const std::string& library_id) {
  const std::string p = library_path(library_id);
  std::vector<Route> routes = {
      {p, Tier::Structure},
      {p + "/albums", Tier::Structure},
      {p + "/albums?archived=include", Tier::Structure},
      {p + "/accesses", Tier::Details},
      {p + "/short-links", Tier::Details},
      {p + "/invitations", Tier::Details},
      {p + "/accounts", Tier::Details},
      {p + "/feedback", Tier::Details},
      {studio_root + "translations/library/" + library_id, Tier::Details},
  };
  // Nine routes of its own and eleven settings make twenty for each library.
  append(routes, scoped_settings(p, true));
  return routes;
}

std::vector<Route> album_paths(const std::string& library_id, const std::string& album_id) {
  const std::string p = album_base(library_id, album_id);
  std::vector<Route> routes = {
      {p, Tier::Structure},
      {p + "/galleries", Tier::Structure},
      {p + "/galleries?archived=include", Tier::Structure},
      {p + "/feedback", Tier::Details},
      {p + "/watchers", Tier::Details},
      {studio_root + "translations/album/" + album_id, Tier::Details},
  };
  append(routes, scoped_settings(p, false));
  return routes;
}

std::vector<Route> gallery_paths(const std::string& library_id, const std::string& album_id,
                                 const std::string& gallery_id) {
  const std::string p = gallery_base(library_id, album_id, gallery_id);
  std::vector<Route> routes = {
      {p, Tier::Structure},
      {media_page(library_id, album_id, gallery_id, "ready"), Tier::Structure},
      {media_page(library_id, album_id, gallery_id, "deleted"), Tier::Structure},
      {p + "/approvals", Tier::Details},
      {p + "/archive", Tier::Details},
      {p + "/feedback", Tier::Details},
      {studio_root + "translations/gallery/" + gallery_id, Tier::Details},
  };
  append(routes, scoped_settings(p, false));
  return routes;
}

std::string album_base(const std::string& library_id, const std::string& album_id) {
  return library_path(library_id) + "/albums/" + album_id;
}

std::string gallery_base(const std::string& library_id, const std::string& album_id,
                         const std::string& gallery_id) {
  return album_base(library_id, album_id) + "/galleries/" + gallery_id;
}

std::string media_page(const std::string& library_id, const std::string& album_id,
                       const std::string& gallery_id, const std::string& status) {
  // The status is in the query, so the "ready" and "deleted" pages share one path for matching,
  // and a media change marks both stale with a single Exact pattern.
  return gallery_base(library_id, album_id, gallery_id) + "/media?limit=200&status=" + status;
}

Pattern studio(const std::string& name) { return exact(studio_root + name); }
Pattern studio_tree(const std::string& name) { return tree(studio_root + name); }
Pattern contains(const std::string& text) { return {Kind::Contains, text}; }

std::vector<Pattern> setting_effect(std::string_view key) {
  // Only the part before the first ":" decides, so "watermark:x" acts like "watermark"; a key
  // without a colon is used whole.
  key = key.substr(0, key.find(':'));
  if (key == "studio") {
    return {studio_tree("profile"), studio("me"),      studio("session"),  studio("memberships"),
            studio("onboarding"),   studio("address"), studio("dashboard")};
  }
  if (key == "branding") return {studio_tree("profile"), studio_tree("card")};
  if (key == "integrations") return {studio("integrations")};
  if (key == "highlight-rule") return {studio("highlight-rule")};
  // A scoped setting goes stale at every level at once. The key "tip-jar" gives the suffix
  // "/tip-jar", which matches the library routes as well as "integrations/tip-jar" of the studio.
  for (const auto word : scoped_words) {
    if (key == word) return {suffix("/" + std::string(word))};
  }
  // An unknown key gives no patterns, and `effect` then returns an empty `Effect`, not nullopt.
  return {};
}

// Returns nullopt for an unknown entity, or when a parent id needed to build the paths is missing.
// An `Effect` with nothing in it is a different answer: the change was understood and touches no
// path. Any `op` other than "delete" counts as a create or update.
std::optional<Effect> effect(const Change& change) {
  const std::string& entity = change.entity;
  const bool deleted = change.op == "delete";
  const auto& lib = change.library_id;
  const auto& album = change.album_id;
  const auto& gallery = change.gallery_id;
  Effect e;
  if (entity == "card") {
    e.stale = {studio_tree("card")};
  } else if (entity == "plan") {
    e.stale = {studio("usage"), studio("plans"), studio("storage")};
  } else if (entity == "library") {
    // A changed library also touches the studio's list and totals. The Exact pattern for
    // "libraries" covers the "?archived=include" variant too, but none of the libraries below it.
    e.stale = {studio("libraries"), studio("dashboard"), studio("storage")};
    if (deleted) {
      e.drop = {tree(library_path(change.id)), translations_of("library", change.id)};
    } else {
      e.stale.push_back(exact(library_path(change.id)));
      // The whole route list is given on every create or update, since the change does not tell
      // whether the library was known before.
      e.add = library_paths(change.id);
    }
  } else if (entity == "album") {
    if (!lib) return std::nullopt;
    // The parent's album list and the parent itself go stale along with the album, because the
    // change is to one of their children. The album's own routes follow below.
    e.stale = {exact(library_path(*lib) + "/albums"), exact(library_path(*lib)), studio("libraries")};
    if (deleted) {
      e.drop = {tree(album_base(*lib, change.id)), translations_of("album", change.id)};
    } else {
      e.stale.push_back(exact(album_base(*lib, change.id)));
      e.add = album_paths(*lib, change.id);
    }
  } else if (entity == "gallery") {
    // Both parents are needed, because a gallery's path runs through its library and album.
    if (!lib || !album) return std::nullopt;
    e.stale = {exact(album_base(*lib, *album) + "/galleries"), exact(album_base(*lib, *album))};
    if (deleted) {
      e.drop = {tree(gallery_base(*lib, *album, change.id)), translations_of("gallery", change.id)};
    } else {
      e.stale.push_back(exact(gallery_base(*lib, *album, change.id)));
      e.add = gallery_paths(*lib, *album, change.id);
    }
  } else if (entity == "media") {
    if (!lib || !album || !gallery) return std::nullopt;
    const std::string g = gallery_base(*lib, *album, *gallery);
    // A media change reaches up to the album's list of galleries, but not to the album itself.
    // Deleting media is handled the same way, with nothing to drop.
    e.stale = {exact(g + "/media"), exact(g), exact(album_base(*lib, *album) + "/galleries"), studio("storage")};
  } else if (entity == "publication") {
    e.stale = {studio_tree("publications"), studio("storage")};
    // The parent ids are optional here: without all three, only the publications and the storage
    // go stale.
    if (lib && album && gallery) {
      e.stale.push_back(exact(gallery_base(*lib, *album, *gallery)));
      e.stale.push_back(exact(album_base(*lib, *album) + "/galleries"));
    }
  } else if (entity == "photo") {
    e.stale = {studio_tree("publications")};
  } else if (entity == "lr-catalog" || entity == "plugin-credential") {
    e.stale = {studio("plugin-credentials"), studio_tree("publications")};
  } else if (entity == "access") {
    // The change is not narrowed to one library: "/accesses" and "/short-links" are matched
    // wherever they occur, so those routes go stale in every library.
    e.stale = {studio("accesses"), contains("/accesses"), contains("/short-links"), studio_tree("recipients"),
               studio("dashboard")};
  } else if (entity == "recipient") {
    e.stale = {studio_tree("recipients"), contains("/accesses")};
  } else if (entity == "invitation") {
    e.stale = {contains("/invitations"), contains("/accounts")};
  } else if (entity == "short-link") {
    e.stale = {contains("/short-links"), contains("/accesses")};
  } else if (entity == "member" || entity == "studio-invitation") {
    e.stale = {studio("people"), studio("memberships")};
  } else if (entity == "comment") {
    e.stale = {contains("/feedback"), studio("dashboard")};
  } else if (entity == "approval") {
    e.stale = {contains("/approvals"), studio("dashboard")};
    // A suffix needs only the gallery id, so the library and album may be missing. It matches the
    // gallery's own record, not the routes below it.
    if (gallery) e.stale.push_back(suffix("/galleries/" + *gallery));
  } else if (entity == "archive") {
    // Matches the archive route of every gallery. Lists with "?archived=include" are not caught,
    // as the query is cut before matching.
    e.stale = {suffix("/archive")};
  } else if (entity == "license") {
    // The suffix "/license" does not match ".../licenses", so the studio's list needs its own
    // pattern.
    e.stale = {studio_tree("licenses"), suffix("/license")};
  } else if (entity == "setting") {
    e.stale = setting_effect(change.id);
  } else if (entity == "content-text") {
    // The id has the form scope, colon, thing: "album:7" marks "translations/album/7" stale. The
    // scope "tenant" takes its whole tree, with or without a colon, and any other id without a
    // colon marks nothing.
    const std::size_t colon = change.id.find(':');
    const std::string scope = change.id.substr(0, colon);
    if (scope == "tenant") {
      e.stale = {studio_tree("translations/tenant")};
    } else if (colon != std::string::npos) {
      e.stale = {studio("translations/" + scope + "/" + change.id.substr(colon + 1))};
    }
  } else {
    return std::nullopt;
  }
  return e;
}

// An item is taken whole or not at all: `seq` must be an integer, the three texts must be strings,
// and the parent ids must be strings, null or absent. Whether the entity is known is left to
// `effect`.
std::optional<Change> read_change(const json::Json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto seq = item.find("seq");
  if (seq == item.end()) return std::nullopt;
  const auto number = json::int_of(*seq);
  if (!number) return std::nullopt;
  Change change;
  change.seq = *number;
  // The pointers lead into the local `change`, so the loop fills its fields directly.
  const std::array<std::pair<const char*, std::string*>, 3> texts = {
      {{"entity", &change.entity}, {"id", &change.id}, {"op", &change.op}}};
  for (const auto& [key, field] : texts) {
    const auto found = item.find(key);
    if (found == item.end() || !found->is_string()) return std::nullopt;
    *field = found->get<std::string>();
  }
  bool readable = true;
  change.library_id = optional_text(item, "libraryId", readable);
  change.album_id = optional_text(item, "albumId", readable);
  change.gallery_id = optional_text(item, "galleryId", readable);
  if (!readable) return std::nullopt;
  return change;
}

// Records which text lengths occur, one flag per length: adding 15 to an empty list makes 16 flags
// and sets the last. `matches` can then skip a set lookup when no pattern has the right length.
void PatternSet::Lengths::add(std::size_t length) {
  if (length >= seen.size()) seen.resize(length + 1, false);
  seen[length] = true;
}

// Sorts each pattern by how it can be looked up: Exact, Tree and "/"-led Suffix texts go into
// sets, the rest into a list that is scanned for every path.
void PatternSet::add(const Pattern& pattern) {
  switch (pattern.kind) {
    case Kind::Exact:
      exact_.insert(pattern.text);
      return;
    case Kind::Tree:
      tree_.insert(pattern.text);
      tree_lengths_.add(pattern.text.size());
      return;
    case Kind::Suffix:
      // `matches` tries suffixes only from a "/" onwards, so a suffix starting with anything else
      // would not be found in the set and has to be scanned.
      if (pattern.text.starts_with('/')) {
        suffix_.insert(pattern.text);
        suffix_lengths_.add(pattern.text.size());
        return;
      }
      break;
    case Kind::Contains:
      break;
  }
  // A page of changes repeats the same few words many times.
  if (std::find(scanned_.begin(), scanned_.end(), pattern) == scanned_.end()) scanned_.push_back(pattern);
}

bool PatternSet::empty() const { return exact_.empty() && tree_.empty() && suffix_.empty() && scanned_.empty(); }

// Cheapest tests first, and the first hit decides. The cost of the set lookups depends on the
// slashes in the path, not on the number of patterns. A new kind of pattern needs a place both
// here and in `Pattern::matches`.
bool PatternSet::matches(std::string_view path) const {
  const std::string_view cut = without_query(path);
  if (exact_.contains(cut)) return true;
  // Covers a Tree pattern equal to the whole path, which the loop below misses because it only
  // tries the parts before a "/".
  if (tree_lengths_.has(cut.size()) && tree_.contains(cut)) return true;
  if (!tree_.empty() || !suffix_.empty()) {
    // At each "/": a Tree pattern may be the part before it, a "/"-led Suffix
    // pattern the part from it on.
    for (std::size_t at = cut.find('/'); at != std::string_view::npos; at = cut.find('/', at + 1)) {
      // In "/v1/studio/card/x" the slash at index 15 leaves "/v1/studio/card", 15 characters long,
      // so a Tree pattern with that text matches.
      if (tree_lengths_.has(at) && tree_.contains(cut.substr(0, at))) return true;
      // In "/v1/studio/og" the slash at index 10 of 13 characters leaves "/og", length 3, to look
      // up among the suffixes.
      if (suffix_lengths_.has(cut.size() - at) && suffix_.contains(cut.substr(at))) return true;
    }
  }
  for (const Pattern& pattern : scanned_) {
    // `scanned_` holds only Contains patterns and suffixes without a leading "/", so two tests are
    // enough.
    if (pattern.kind == Kind::Suffix ? cut.ends_with(pattern.text) : contains_match(cut, pattern.text)) return true;
  }
  return false;
}

}  // namespace qs::sync_map

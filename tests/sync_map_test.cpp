/*
 * Checks the mapping from change feed items to the mirror's request paths: which paths a studio,
 * library, album or gallery has, which paths a pattern picks, and what one change marks, adds and
 * drops. The checks are tables of input and expected result, with no network and no store. They
 * build on each other: the path catalogues are compared with literal lists first, and the effect
 * table then uses the same catalogue functions for the paths a change adds. Reading a change from
 * JSON is checked apart from what the change does. The last test holds PatternSet to the answer
 * that asking each Pattern in turn gives.
 */
#include "sync_map.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace qs::sync_map;
using Kind = Pattern::Kind;
using qs::json::Json;

// Short names keep the route tables below readable as pairs of path and tier.
constexpr Tier S = Tier::Structure;
constexpr Tier D = Tier::Details;

// Prefix and name are joined with nothing between them, so the caller decides where the slash
// goes. "/v1/studio/" with "me" gives "/v1/studio/me", and an empty name gives the prefix itself,
// which is how the library, album and gallery tables name their own root.
std::vector<Route> routes(const std::string& prefix, std::initializer_list<std::pair<const char*, Tier>> items) {
  std::vector<Route> out;
  for (const auto& [name, tier] : items) out.push_back({prefix + name, tier});
  return out;
}

// The comparison goes index by index, so order is part of the contract. A route added to a
// catalogue needs an entry at the same position here and a higher number in sizes.
TEST(SyncMapRoutes, CatalogueListsEveryRouteWithItsTierInOrder) {
  // The settings routes that a library, an album and a gallery have in common, ten in all. The tip
  // jar is an eleventh that belongs to the library alone, so the caller says whether it is wanted.
  const auto scoped = [](const std::string& base, bool tip_jar) {
    auto out = routes(base + "/", {{"watermark", D},
                                   {"og", D},
                                   {"about-text", D},
                                   {"download-identity", D},
                                   {"video-download", D},
                                   {"comment-visibility", D},
                                   {"license", D},
                                   {"photo-grouping", D},
                                   {"update-notice", D},
                                   {"download-thanks", D}});
    if (tip_jar) out.push_back({base + "/tip-jar", D});
    return out;
  };
  // The first list is taken by value and extended, so nested calls build one list in reading order
  // and leave the second list as it was.
  const auto join = [](std::vector<Route> a, const std::vector<Route>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string lib = "/v1/studio/libraries/L";
  const std::string alb = lib + "/albums/A";
  const std::string gal = alb + "/galleries/G";

  struct Case {
    const char* name;
    std::vector<Route> got;
    std::vector<Route> want;
  };
  const Case cases[] = {
      {"studio", studio_paths(),
       routes("/v1/studio/", {{"session", S},        {"me", S},
                              {"sessions", S},       {"memberships", S},
                              {"profile", S},        {"profile/branding", S},
                              {"onboarding", S},     {"dashboard", S},
                              {"storage", S},        {"libraries", S},
                              {"libraries?archived=include", S},
                              {"highlight-rule", S}, {"publications", S},
                              {"integrations", S},   {"address", D},
                              {"usage", D},          {"plans", D},
                              {"accesses", D},       {"recipients", D},
                              {"licenses", D},       {"people", D},
                              {"plugin-credentials", D},
                              {"card", D},           {"watermark", D},
                              {"og", D},             {"comment-visibility", D},
                              {"download-identity", D},
                              {"video-download", D}, {"photo-grouping", D},
                              {"update-notice", D},  {"integrations/download-thanks", D},
                              {"integrations/tip-jar", D},
                              {"translations/tenant/self", D}})},
      {"library", library_paths("L"),
       join(join(routes(lib, {{"", S},
                              {"/albums", S},
                              {"/albums?archived=include", S},
                              {"/accesses", D},
                              {"/short-links", D},
                              {"/invitations", D},
                              {"/accounts", D},
                              {"/feedback", D}}),
                 {{"/v1/studio/translations/library/L", D}}),
            scoped(lib, true))},
      {"album", album_paths("L", "A"),
       join(join(routes(alb, {{"", S}, {"/galleries", S}, {"/galleries?archived=include", S}, {"/feedback", D},
                              {"/watchers", D}}),
                 {{"/v1/studio/translations/album/A", D}}),
            scoped(alb, false))},
      {"gallery", gallery_paths("L", "A", "G"),
       join(join(routes(gal, {{"", S},
                              {"/media?limit=200&status=ready", S},
                              {"/media?limit=200&status=deleted", S},
                              {"/approvals", D},
                              {"/archive", D},
                              {"/feedback", D}}),
                 {{"/v1/studio/translations/gallery/G", D}}),
            scoped(gal, false))},
  };
  // The same order as cases. A library has 8 routes of its own, 1 translation and 11 shared ones,
  // which makes 20; an album has 5 + 1 + 10 = 16 and a gallery 6 + 1 + 10 = 17. The numbers hold
  // the expected lists themselves in place, because a change to scoped would otherwise move three
  // of them unnoticed.
  const std::size_t sizes[] = {33, 20, 16, 17};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(c.want.size(), sizes[i]) << c.name;
    // This one has to stop the test, since the loop below reads both lists with the same index.
    ASSERT_EQ(c.got.size(), c.want.size()) << c.name;
    for (std::size_t k = 0; k < c.got.size(); ++k) {
      EXPECT_EQ(c.got[k].path, c.want[k].path) << c.name << " #" << k;
      EXPECT_EQ(c.got[k].tier, c.want[k].tier) << c.name << " #" << k;
    }
  }
  // Ids go in as received, unescaped.
  EXPECT_EQ(media_page("a b", "c?d", "e/f", "ready"),
            "/v1/studio/libraries/a b/albums/c?d/galleries/e/f/media?limit=200&status=ready");
}

// Exact wants the whole path, Tree the path itself or something below it, Suffix the end of the
// path, and contains() a run of whole segments anywhere in it. The path loses everything from its
// first question mark before the comparison and the pattern's text does not: "/v1/studio/a?b"
// becomes "/v1/studio/a", which can't equal a text that still ends in "?b".
TEST(SyncMapPattern, MatchesByKindOnThePathBeforeItsFirstQuestionMark) {
  const std::string lib = "/v1/studio/libraries/abc";
  struct Case {
    Pattern pattern;
    std::string path;
    bool match;
  };
  // Most of the false rows sit one character away from a true one, because segment boundaries are
  // where a plain prefix or substring search goes wrong. With the id "abc", a tree must leave out
  // "abcd", although one text begins with the other.
  const Case cases[] = {
      {studio("libraries"), "/v1/studio/libraries", true},
      {studio("libraries"), "/v1/studio/libraries?archived=include", true},
      {studio("libraries"), "/v1/studio/libraries/abc", false},
      {studio("libraries"), "/v1/studio/Libraries", false},  // case counts
      {{Kind::Tree, lib}, lib, true},
      {{Kind::Tree, lib}, lib + "/albums?archived=include", true},
      {{Kind::Tree, lib}, lib + "/albums/x/galleries/y/media?limit=200&status=ready", true},
      {{Kind::Tree, lib}, lib + "d", false},  // a longer id with the same start
      {{Kind::Tree, lib}, lib + "d/albums", false},
      {{Kind::Tree, lib}, "/v1/studio/libraries", false},
      {{Kind::Tree, lib}, lib + "?x=/y", true},  // the query is cut first
      {contains("/accesses"), lib + "/accesses", true},
      {contains("/accesses"), lib + "/accesses/x", true},
      {contains("/accesses"), lib + "/accesses?x=1", true},
      {contains("/accesses"), lib + "/accessesx", false},
      {contains("/accesses"), lib + "/accessesx/accesses-y", false},
      {contains("/accesses"), lib + "/accessesx/accesses/z", true},  // a later occurrence counts
      {{Kind::Suffix, "/watermark"}, "/v1/studio/watermark", true},
      {{Kind::Suffix, "/watermark"}, lib + "/albums/a/watermark?x=1", true},
      {{Kind::Suffix, "/watermark"}, lib + "/watermark/x", false},
      {{Kind::Suffix, "/watermark"}, "/v1/studio/x-watermark", false},
      {studio("a"), "/v1/studio/a?b?c", true},  // only the first "?" counts
      {studio("a?b"), "/v1/studio/a?b", false},  // the pattern's text is never cut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pattern.matches(c.path), c.match)
        << static_cast<int>(c.pattern.kind) << " " << c.pattern.text << " ~ " << c.path;
    // A set of one pattern has to give the same answer, so the set's own lookup meets each
    // boundary case alone before the random test below mixes patterns.
    PatternSet set;
    set.add(c.pattern);
    EXPECT_EQ(set.matches(c.path), c.match) << "set: " << c.pattern.text << " ~ " << c.path;
  }
}

// Every change gets sequence number 1, as no row of the effect table depends on it. The parent ids
// default to absent, which the rows about a missing library or album need. The values are passed
// on by position and the neighbours share types, so a reordered Change could still compile here
// with its ids swapped.
Change change(std::string entity, std::string id, std::string op = "update",
              std::optional<std::string> lib = std::nullopt, std::optional<std::string> album = std::nullopt,
              std::optional<std::string> gallery = std::nullopt) {
  return {1, std::move(entity), std::move(id), std::move(op), std::move(lib), std::move(album), std::move(gallery)};
}

// These three take their text as it stands, whereas studio() takes only what follows
// "/v1/studio/".
Pattern exact(std::string text) { return {Kind::Exact, std::move(text)}; }
Pattern tree(std::string text) { return {Kind::Tree, std::move(text)}; }
Pattern suffix(std::string text) { return {Kind::Suffix, std::move(text)}; }

// An Effect holds the patterns to mark, the routes to add and the patterns to drop, in that order.
// No effect at all is a different result from an empty one: the first means an unknown entity or a
// missing parent id, the second a known entity that touches no path.
TEST(SyncMapEffect, EachEntityMarksAddsAndDropsWhatItTouches) {
  const std::string L = "/v1/studio/libraries/l1";
  const std::string A = L + "/albums/a1";
  const std::string G = A + "/galleries/g1";
  struct Case {
    Change change;
    std::optional<Effect> want;
  };
  // Creating or updating a library, album or gallery marks its own path and the lists above it and
  // adds its routes. Deleting it marks only what is above and drops its tree. The translation path
  // needs a drop of its own because it lies outside that tree. Ids of settings and content texts
  // are split at their first colon: "watermark:library:l1" reaches the watermark path of every
  // scope, and "album:a:b" means the album "a:b".
  const Case cases[] = {
      {change("card", "x"), Effect{{studio_tree("card")}, {}, {}}},
      {change("plan", "x"), Effect{{studio("usage"), studio("plans"), studio("storage")}, {}, {}}},
      {change("library", "l1"),
       Effect{{studio("libraries"), studio("dashboard"), studio("storage"), exact(L)}, library_paths("l1"), {}}},
      {change("library", "l1", "delete"),
       Effect{{studio("libraries"), studio("dashboard"), studio("storage")},
              {},
              {tree(L), tree("/v1/studio/translations/library/l1")}}},
      {change("album", "a1", "create", "l1"),
       Effect{{exact(L + "/albums"), exact(L), studio("libraries"), exact(A)}, album_paths("l1", "a1"), {}}},
      {change("album", "a1", "delete", "l1"),
       Effect{{exact(L + "/albums"), exact(L), studio("libraries")}, {}, {tree(A), tree("/v1/studio/translations/album/a1")}}},
      {change("album", "a1"), std::nullopt},  // no library
      {change("gallery", "g1", "update", "l1", "a1"),
       Effect{{exact(A + "/galleries"), exact(A), exact(G)}, gallery_paths("l1", "a1", "g1"), {}}},
      {change("gallery", "g1", "delete", "l1", "a1"),
       Effect{{exact(A + "/galleries"), exact(A)}, {}, {tree(G), tree("/v1/studio/translations/gallery/g1")}}},
      {change("gallery", "g1", "update", "l1"), std::nullopt},  // no album
      {change("media", "m1", "delete", "l1", "a1", "g1"),
       Effect{{exact(G + "/media"), exact(G), exact(A + "/galleries"), studio("storage")}, {}, {}}},
      {change("media", "m1", "update", "l1", "a1"), std::nullopt},
      {change("publication", "p"), Effect{{studio_tree("publications"), studio("storage")}, {}, {}}},
      {change("publication", "p", "update", "l1", "a1"), Effect{{studio_tree("publications"), studio("storage")}, {}, {}}},
      {change("publication", "p", "update", "l1", "a1", "g1"),
       Effect{{studio_tree("publications"), studio("storage"), exact(G), exact(A + "/galleries")}, {}, {}}},
      {change("photo", "p"), Effect{{studio_tree("publications")}, {}, {}}},
      {change("lr-catalog", "p"), Effect{{studio("plugin-credentials"), studio_tree("publications")}, {}, {}}},
      {change("plugin-credential", "p"), Effect{{studio("plugin-credentials"), studio_tree("publications")}, {}, {}}},
      {change("access", "x"),
       Effect{{studio("accesses"), contains("/accesses"), contains("/short-links"), studio_tree("recipients"),
               studio("dashboard")},
              {},
              {}}},
      {change("recipient", "x"), Effect{{studio_tree("recipients"), contains("/accesses")}, {}, {}}},
      {change("invitation", "x"), Effect{{contains("/invitations"), contains("/accounts")}, {}, {}}},
      {change("short-link", "x"), Effect{{contains("/short-links"), contains("/accesses")}, {}, {}}},
      {change("member", "x"), Effect{{studio("people"), studio("memberships")}, {}, {}}},
      {change("studio-invitation", "x"), Effect{{studio("people"), studio("memberships")}, {}, {}}},
      {change("comment", "x"), Effect{{contains("/feedback"), studio("dashboard")}, {}, {}}},
      {change("approval", "x"), Effect{{contains("/approvals"), studio("dashboard")}, {}, {}}},
      {change("approval", "x", "update", std::nullopt, std::nullopt, "g1"),
       Effect{{contains("/approvals"), studio("dashboard"), suffix("/galleries/g1")}, {}, {}}},
      {change("archive", "x"), Effect{{suffix("/archive")}, {}, {}}},
      {change("license", "x"), Effect{{studio_tree("licenses"), suffix("/license")}, {}, {}}},
      {change("setting", "watermark:library:l1"), Effect{{suffix("/watermark")}, {}, {}}},
      {change("setting", "tip-jar"), Effect{{suffix("/tip-jar")}, {}, {}}},
      {change("setting", "branding"), Effect{{studio_tree("profile"), studio_tree("card")}, {}, {}}},
      {change("setting", "studio:x"),
       Effect{{studio_tree("profile"), studio("me"), studio("session"), studio("memberships"), studio("onboarding"),
               studio("address"), studio("dashboard")},
              {},
              {}}},
      {change("setting", "integrations"), Effect{{studio("integrations")}, {}, {}}},
      {change("setting", "highlight-rule"), Effect{{studio("highlight-rule")}, {}, {}}},
      {change("setting", "Watermark"), Effect{}},  // accepted, marks nothing
      {change("content-text", "tenant"), Effect{{studio_tree("translations/tenant")}, {}, {}}},
      {change("content-text", "tenant:self"), Effect{{studio_tree("translations/tenant")}, {}, {}}},
      {change("content-text", "gallery:g1"), Effect{{studio("translations/gallery/g1")}, {}, {}}},
      {change("content-text", "album:a:b"), Effect{{studio("translations/album/a:b")}, {}, {}}},
      {change("content-text", "gallery"), Effect{}},
      {change("Library", "l1"), std::nullopt},  // case counts
      {change("libraryx", "l1"), std::nullopt},
      {change("", "l1"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = effect(c.change);
    // Presence is compared first and stops the test on a difference, because the comparison below
    // reads the expected effect and must not do so when there is none.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.change.entity << " " << c.change.id;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.change.entity << " " << c.change.id << " " << c.change.op;
    }
  }
  // The added gallery paths include its first media page, which the media
  // deletion's Exact ".../media" pattern reaches.
  EXPECT_TRUE(exact(G + "/media").matches(media_page("l1", "a1", "g1", "ready")));
}

// The sequence number, entity, id and op are required with their exact types. The parent ids may
// be absent or null, but a parent id of another type makes the whole item unreadable. Members the
// reader doesn't know are passed over.
TEST(SyncMapChange, ReadsOnlyWellTypedFeedItems) {
  struct Case {
    const char* text;
    bool readable;
  };
  // The sequence number must be written as an integer and fit 64 signed bits: 9223372036854775807
  // is the last that reads and one more is refused. 1e2 is a whole number in value, yet JSON text
  // with an exponent parses as floating point, so it is refused as 1.5 is.
  const Case cases[] = {
      {R"({"seq":5,"entity":"library","id":"l","op":"create"})", true},
      {R"({"seq":-9223372036854775808,"entity":"e","id":"i","op":"o","libraryId":null,"albumId":"a","x":1})", true},
      {R"({"seq":9223372036854775807,"entity":"e","id":"i","op":"o"})", true},
      {R"({"seq":9223372036854775808,"entity":"e","id":"i","op":"o"})", false},
      {R"({"entity":"e","id":"i","op":"o"})", false},
      {R"({"seq":1.5,"entity":"e","id":"i","op":"o"})", false},
      {R"({"seq":1e2,"entity":"e","id":"i","op":"o"})", false},
      {R"({"seq":"1","entity":"e","id":"i","op":"o"})", false},
      {R"({"seq":null,"entity":"e","id":"i","op":"o"})", false},
      {R"({"seq":1,"entity":7,"id":"i","op":"o"})", false},
      {R"({"seq":1,"entity":"e","op":"o"})", false},
      {R"({"seq":1,"entity":"e","id":"i","op":null})", false},
      {R"({"seq":1,"entity":"e","id":"i","op":"o","galleryId":3})", false},
      {R"([1])", false},
      {R"("x")", false},
  };
  for (const auto& c : cases) {
    const auto value = qs::json::parse_strict(c.text);
    // Each text is valid JSON, so a false in the table comes from read_change and not from the
    // parser.
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(read_change(*value).has_value(), c.readable) << c.text;
  }
  // A null parent reads as absent and doesn't stop the ones after it: the gallery id is still
  // there although the album id is null.
  const auto full = read_change(*qs::json::parse_strict(
      R"({"seq":7,"entity":"gallery","id":"g","op":"delete","libraryId":"l","albumId":null,"galleryId":"x"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->seq, 7);
  EXPECT_EQ(full->op, "delete");
  EXPECT_EQ(full->library_id, "l");
  EXPECT_EQ(full->album_id, std::nullopt);
  EXPECT_EQ(full->gallery_id, "x");
}

// The hash-lookup matcher must agree with testing every pattern one by one.
TEST(SyncMapPatternSet, AgreesWithThePlainMatchOverManyPaths) {
  // A fixed seed, and the engine's output is laid down by the standard, so every run draws the
  // same patterns and the round number in a failure is enough to find it again. The remainder is
  // used in place of a library distribution, whose results may differ between implementations.
  std::mt19937 random(42);
  // Several ids begin with another one, such as "a" and "ab", so a lookup that ignored segment
  // ends would give a different answer. The empty id yields paths with two slashes in a row.
  const std::vector<std::string> ids = {"a", "ab", "a_b", "x", "xy", ""};
  const auto pick = [&](const auto& list) { return list[random() % list.size()]; };
  std::vector<std::string> paths;
  // All combinations of the six ids make 216 galleries with 17 paths each, 36 albums with 16 and 6
  // libraries with 20. With the studio's 33 paths and the six odd ones below, each round tests
  // 4407 paths.
  for (const auto& l : ids) {
    for (const auto& a : ids) {
      for (const auto& g : ids) {
        for (const auto& r : gallery_paths(l, a, g)) paths.push_back(r.path);
      }
      for (const auto& r : album_paths(l, a)) paths.push_back(r.path);
    }
    for (const auto& r : library_paths(l)) paths.push_back(r.path);
  }
  for (const auto& r : studio_paths()) paths.push_back(r.path);
  // Shapes that no catalogue produces: a slash inside the query, a path that is empty or all
  // query, two question marks, and empty segments at both ends.
  paths.insert(paths.end(), {"/v1/studio/libraries/a?x=/y", "/", "", "?", "/v1/studio/a??b", "//x//"});

  // The texts overlap on purpose, so several patterns of a round can match one path. No expected
  // answer is written for the odd ones such as "/", since only agreement between the two matchers
  // counts.
  const std::vector<std::string> texts = {"/v1/studio/libraries/a",
                                          "/v1/studio/libraries/ab/albums/x",
                                          "/v1/studio/libraries/a/albums/a/galleries/x",
                                          "/v1/studio/libraries/a/albums/a/galleries/x/media",
                                          "/v1/studio/publications",
                                          "/v1/studio/libraries",
                                          "/feedback",
                                          "/accesses",
                                          "/galleries/xy",
                                          "/watermark",
                                          "/v1/studio/translations/gallery/a_b",
                                          "/",
                                          "",
                                          "/v1"};
  for (int round = 0; round < 300; ++round) {
    std::vector<Pattern> patterns;
    const int count = 1 + static_cast<int>(random() % 6);
    // The cast draws the kinds numbered 0 to 3, so a kind added after them isn't drawn until this
    // number grows. Any text can meet any kind, and a pattern may come up twice in one set. Inside
    // braces the values are evaluated left to right, which keeps the kind drawn before the text.
    for (int i = 0; i < count; ++i) patterns.push_back({static_cast<Kind>(random() % 4), pick(texts)});
    PatternSet set;
    for (const auto& p : patterns) set.add(p);
    EXPECT_FALSE(set.empty());
    for (const auto& path : paths) {
      // The reference answer: a path matches when at least one pattern matches it, whatever the
      // order.
      bool plain = false;
      for (const auto& p : patterns) plain = plain || p.matches(path);
      ASSERT_EQ(set.matches(path), plain) << "round " << round << " path " << path;
    }
  }
  // A set with nothing added reports itself empty and matches no path, which the rounds above
  // can't show because they add at least one pattern.
  EXPECT_TRUE(PatternSet{}.empty());
  EXPECT_FALSE(PatternSet{}.matches("/v1/studio/me"));
}

}  // namespace

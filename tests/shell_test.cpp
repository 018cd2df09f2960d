// The "studio" scheme without the network: the split of requests, the replies
// and their headers, the embedded files, and the active studio.
#include "shell.h"

#include <gtest/gtest.h>

#include "account.h"
#include "embedded.h"
#include "settings.h"
#include "support/fake_shell.h"

namespace qs::shell {
namespace {

using test::TestApp;

// Keeps the reply's order and any duplicates, so comparing the result with a whole vector fails on
// a missing, extra or reordered header.
std::vector<std::string> names(const StudioReply& reply) {
  std::vector<std::string> out;
  for (const auto& header : reply.headers) out.push_back(header.name);
  return out;
}

// Returns the first header whose name matches exactly, case included. The "(absent)" marker keeps
// a missing header apart from one with an empty value and shows up in the failure message.
std::string value(const StudioReply& reply, std::string_view name) {
  for (const auto& header : reply.headers) {
    if (header.name == name) return header.value;
  }
  return "(absent)";
}

// Sends a request without headers or body through handle(), the entry that routes and answers it.
// The uri is the full address with scheme and host, unlike the bare path that route() takes. State
// stays in app, so several calls on one TestApp see the same store.
StudioReply get(TestApp& app, std::string_view label, std::string_view method, std::string_view uri) {
  return handle(*app.state, StudioRequest{.label = std::string(label),
                                          .method = std::string(method),
                                          .uri = std::string(uri),
                                          .headers = {},
                                          .body = {}});
}

// The order counts, because tests compare it with names() as a whole. Embedded files carry the
// same three names, but with x-content-type-options before cache-control.
const std::vector<std::string> standard = {"content-type", "cache-control", "x-content-type-options"};

// ---------------------------------------------------------------------------
// Routing and replies

TEST(Routing, SplitsByLabelMethodAndPath) {
  struct Case {
    const char* label;
    const char* method;
    const char* path;
    Route expected;
  };
  // The label is judged first: "settings" is refused even for a path that "main" may use, and
  // "Main" is not "main". The upload route needs the exact method and path, so "post" or a
  // trailing slash drops to Route::own. The prefixes "/__desktop/" and "/v1/" need their closing
  // slash and take any method listed here, while the method decides only for the remaining paths,
  // where PUT and lower-case "get" are not allowed.
  const Case cases[] = {
      {"settings", "GET", "/__desktop/state", Route::forbidden},
      {"", "GET", "/", Route::forbidden},
      {"Main", "GET", "/", Route::forbidden},
      {"main", "POST", "/__desktop/uploads/bytes", Route::paste_upload},
      {"main", "GET", "/__desktop/uploads/bytes", Route::own},
      {"main", "post", "/__desktop/uploads/bytes", Route::own},
      {"main", "POST", "/__desktop/uploads/bytes/", Route::own},
      {"main", "GET", "/__desktop/", Route::own},
      {"main", "DELETE", "/__desktop/x", Route::own},
      {"main", "GET", "/__desktop", Route::studio_file},
      {"main", "GET", "/__DESKTOP/x", Route::studio_file},
      {"main", "GET", "/v1", Route::studio_file},
      {"main", "GET", "/v1/", Route::api},
      {"main", "OPTIONS", "/v1/studio/x", Route::api},
      {"main", "HEAD", "/s/x/", Route::studio_file},
      {"main", "GET", "", Route::studio_file},
      {"main", "PUT", "/index.html", Route::not_allowed},
      {"main", "get", "/index.html", Route::not_allowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(c.label, c.method, c.path), c.expected) << c.label << " " << c.method << " " << c.path;
  }
}

TEST(Routing, RepliesOfEachRouteCarryTheStandardHeaders) {
  TestApp app;
  struct Case {
    const char* label;
    const char* method;
    const char* uri;
    int status;
    const char* content_type;
    const char* body;
  };
  // Queries must be cut off before routing: "/__desktop/uploads/bytes?gallery=g" still reaches the
  // upload route and gives its 401, while "/__desktop/x?y=1" gets the 404 of an unknown own path.
  const Case cases[] = {
      {"settings", "GET", "studio://localhost/__desktop/state", 403, "text/plain", ""},
      {"main", "PUT", "studio://localhost/index.html", 405, "text/plain", ""},
      {"main", "GET", "studio://localhost/__desktop/x?y=1", 404, "text/plain", ""},
      // No account is stored here.
      {"main", "POST", "studio://localhost/__desktop/uploads/bytes?gallery=g", 401, "application/json", "{}"},
      {"main", "GET", "studio://localhost/v1/", 404, "application/json",
       R"({"error":{"code":"NOT_FOUND","message":"Not found"},"meta":{"correlationId":"desktop"}})"},
      // The allow-list comes before the account: none is stored here.
      {"main", "GET", "studio://localhost/v1/plans", 401, "application/json",
       R"({"error":{"code":"UNAUTHENTICATED","message":"Unauthenticated"},"meta":{"correlationId":"desktop"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto reply = get(app, c.label, c.method, c.uri);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(names(reply), standard);
    EXPECT_EQ(value(reply, "content-type"), c.content_type);
    EXPECT_EQ(value(reply, "cache-control"), "no-store");
    EXPECT_EQ(value(reply, "x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(Replies, ProxyAnswersKeepTheirOwnHeadersAfterTheStandardOnes) {
  // The offline answer brings its own x-quillaron-offline header, so the one appended here must
  // come out last.
  auto answer = proxy::offline();
  answer.headers.emplace_back("retry-after", "5");
  const auto reply = from_api(answer);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(names(reply), (std::vector<std::string>{"content-type", "cache-control", "x-content-type-options",
                                                     "x-quillaron-offline", "retry-after"}));
  // Index 3 is the first place after the three standard headers.
  EXPECT_EQ(reply.headers[3].value, "1");
  EXPECT_EQ(reply.body, R"({"error":{"code":"INTERNAL_ERROR","message":"Offline"},"meta":{"correlationId":"desktop"}})");

  struct Broken {
    const char* name;
    proxy::ApiResponse response;
  };
  // Each row spoils one thing and leaves the rest valid. A single bad part must replace the whole
  // answer with an empty 500 that keeps none of the proxy's own headers; otherwise a line break in
  // a value could start a header of its own, as "x: y" would in the first row.
  const Broken broken[] = {
      {"LF in a value", {200, "text/plain", {{"retry-after", "1\nx: y"}}, "b"}},
      {"CR in a value", {200, "text/plain", {{"retry-after", "1\r"}}, "b"}},
      {"LF in the content type", {200, "text/plain\n", {}, "b"}},
      {"a name that is no token", {200, "text/plain", {{"a b", "1"}}, "b"}},
      {"status 0", {0, "text/plain", {}, "b"}},
      {"status 1000", {1000, "text/plain", {}, "b"}},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    const auto failed = from_api(c.response);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(names(failed), standard);
    EXPECT_TRUE(failed.body.empty());
  }
}

TEST(Replies, OnlyStatusesOfHttpReachThePage) {
  struct Case {
    std::uint16_t status;
    int expected;
  };
  // The accepted range is 100 to 599 inclusive, tested on both sides of each edge: 99 and 600 turn
  // into 500. Three digits are not enough, as 999 shows, and 65535 is the largest value the field
  // can hold.
  const Case cases[] = {{0, 500}, {99, 500}, {100, 100}, {200, 200}, {599, 599},
                        {600, 500}, {700, 500}, {999, 500}, {1000, 500}, {65535, 500}};
  for (const auto& c : cases) {
    const auto reply = from_api({c.status, "application/json", {}, "{}"});
    EXPECT_EQ(reply.status, c.expected) << c.status;
    // An expected 500 also marks the refused rows here, whose body must be dropped. A genuine 500
    // from the proxy would need its own check, since it lies inside the range.
    EXPECT_EQ(reply.body, c.expected == 500 ? "" : "{}") << c.status;
  }
}

// ---------------------------------------------------------------------------
// Embedded files

TEST(Assets, TheStudioPageGetsThePreferencesScriptOnlyWhereItIsThePage) {
  TestApp app;
  const auto source = embedded::find("studio/index.html");
  ASSERT_TRUE(source);
  const std::string tag = R"(<script src="/__desktop/preferences.js"></script>)";
  std::string expected(source->bytes);
  // "<head>" is 6 characters long, so the tag lands right behind it. As a plain script without
  // async or defer, it runs before the browser parses anything further down the page.
  expected.insert(expected.find("<head>") + 6, tag);

  // None of these names an embedded file, yet all get the studio page. The dot in "?y=1.2" belongs
  // to the query and must not make the address look like a file.
  for (const char* uri : {"studio://localhost/s/my-studio/", "studio://localhost/", "studio://localhost/a/../b.js",
                          "studio://localhost/gallery/x?y=1.2"}) {
    SCOPED_TRACE(uri);
    const auto page = get(app, "main", "GET", uri);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, expected);
    EXPECT_EQ(names(page), (std::vector<std::string>{"content-type", "x-content-type-options", "cache-control",
                                                      "content-security-policy"}));
    EXPECT_EQ(value(page, "cache-control"), "no-store");
    EXPECT_EQ(value(page, "content-security-policy"), page_policy());
  }
  // The address path is not the embedded key: "/index.html" yields the bytes of studio/index.html,
  // not those of the root index.html.
  const auto named = get(app, "main", "GET", "studio://localhost/index.html");
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.body, source->bytes) << "the page by its own name comes without the script";
  EXPECT_EQ(value(named, "content-security-policy"), page_policy());

  // An HTML file that is not embedded falls back to the empty root page.
  const auto other = get(app, "main", "GET", "studio://localhost/missing.html");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, embedded::find("index.html")->bytes);
  EXPECT_NE(other.body.find("<title>Quillaron Studio</title>"), std::string::npos);
  EXPECT_EQ(value(other, "cache-control"), "no-store");

  // A script that is not embedded: the fallback is HTML, never served as a script.
  const auto script = get(app, "main", "GET", "studio://localhost/assets/missing.js");
  EXPECT_EQ(script.status, 404);
  EXPECT_EQ(script.body, "not found");
  // The standard order shows that this reply is not built like an embedded file, which would put
  // cache-control last.
  EXPECT_EQ(names(script), standard);
  EXPECT_EQ(value(script, "content-type"), "text/plain");
}

TEST(Assets, LookupFallsBackAndServesHtmlOnlyAsAPage) {
  // Keys have no leading slash. The second argument says whether a page is wanted; with false, any
  // lookup that ends at HTML gives no result.
  const auto style = asset("tokens.css", false);
  ASSERT_TRUE(style);
  EXPECT_EQ(names(*style), (std::vector<std::string>{"content-type", "x-content-type-options", "cache-control"}));
  EXPECT_EQ(value(*style, "content-type"), "text/css; charset=utf-8");
  // With no-cache a stored copy may be kept but must be revalidated before use, whereas the pages
  // above are no-store and are not kept at all.
  EXPECT_EQ(value(*style, "cache-control"), "no-cache");
  EXPECT_EQ(style->body, embedded::find("tokens.css")->bytes);

  EXPECT_FALSE(asset("splash.html", false)) << "pages only where a page is asked for";
  EXPECT_FALSE(asset("no-such-file.css", false)) << "falls back to the root page, which is HTML";
  const auto splash = asset("splash", true);  // key + ".html"
  // ASSERT rather than EXPECT, because the next line dereferences the result.
  ASSERT_TRUE(splash);
  EXPECT_EQ(splash->body, embedded::find("splash.html")->bytes);
  const auto studio = asset("studio", true);  // key + "/index.html"
  ASSERT_TRUE(studio);
  EXPECT_EQ(studio->body, embedded::find("studio/index.html")->bytes);
}

TEST(Assets, PagePolicyAllowsTheVideoServiceAndNothingElseOutside) {
  const auto policy = page_policy();
  // Each part is matched verbatim, so the order and spacing of its directives count as well as
  // their sources.
  for (const char* part : {"default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:",
                           "font-src 'self' data:", "object-src 'none'; base-uri 'self'; form-action 'self'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  // This does not match "https:", so a secure outside source passes while a plain one fails. The
  // next check catches a wildcard that closes a directive.
  EXPECT_EQ(policy.find("http:"), std::string::npos);
  EXPECT_EQ(policy.find("*;"), std::string::npos);
}

TEST(Assets, PreferencesScriptCarriesTheChoiceOrNull) {
  TestApp app;
  EXPECT_EQ(preferences_script(*app.state), "window.__QUILLARON_PREFERENCES__ = {\"locale\":null,\"theme\":null};\n");
  // The empty return value means success and lets the change be stored. The script is built from
  // the store on each call, so the new language shows at once, while the untouched theme stays an
  // unquoted null.
  ASSERT_TRUE(settings::update(app.state->store, [](settings::Settings& s) -> std::expected<void, std::string> {
    s.language = settings::UiLanguage::en;
    return {};
  }));
  EXPECT_EQ(preferences_script(*app.state), "window.__QUILLARON_PREFERENCES__ = {\"locale\":\"en\",\"theme\":null};\n");
}

TEST(AppAddress, OwnOriginOnly) {
  EXPECT_EQ(app_url("/s/x/"), "studio://localhost/s/x/");
  // Path, query and fragment are free, and the path may even be missing. Below, another host,
  // scheme or port is enough to refuse an address.
  for (const char* yes : {"studio://localhost/s/x/?a=1", "studio://localhost/", "studio://localhost#f"}) {
    EXPECT_TRUE(is_app_url(yes)) << yes;
  }
  for (const char* no : {"studio://other/", "https://localhost/s/x/?a=1", "studio://localhost:8080/", "studio:/x",
                         "not a url"}) {
    EXPECT_FALSE(is_app_url(no)) << no;
  }
}

// ---------------------------------------------------------------------------
// Active studio

account::Account two_studios() {
  // t1 stands first and is the fallback the tests expect, so an answer of t2 can only come from a
  // stored or requested choice.
  return account::Account{"a@b.c",
                          "A",
                          "d",
                          "2099-12-31T00:00:00.000Z",
                          {{"t1", "One", "owner", std::string("one")}, {"t2", "Two", "assistant", std::nullopt}}};
}

TEST(ActiveStudio, StoredChoiceOnlyWhileTheAccountHasIt) {
  TestApp app;
  auto& store = app.state->store;
  const auto account = two_studios();
  struct Case {
    std::optional<std::string> row;
    std::string expected;
  };
  // The row is raw JSON text and must parse to a string that names a studio of the account. Spaces
  // around it are fine; an unknown id, a number, an array, a trailing comma or plain text falls
  // back to t1 without an error.
  const Case cases[] = {
      {std::nullopt, "t1"},       {R"("t2")", "t2"},   {R"( "t2" )", "t2"}, {R"("t9")", "t1"},
      {"2", "t1"},                {R"("t2",)", "t1"}, {R"(["t2"])", "t1"}, {"not json", "t1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.value_or("(no row)"));
    if (c.row) {
      ASSERT_TRUE(store.kv_set("active_studio", *c.row));
    } else {
      ASSERT_TRUE(store.kv_delete("active_studio"));
    }
    EXPECT_EQ(active_studio(store, account), c.expected);
    // The choice is never written back.
    EXPECT_EQ(*store.kv_get("active_studio"), c.row);
  }
  auto empty = account;
  empty.studios.clear();
  // Without studios there is no fallback either, whatever the row holds.
  EXPECT_EQ(active_studio(store, empty), std::nullopt);

  // Must run before write_account below, since current_studio() reads the account from the store.
  EXPECT_EQ(current_studio(*app.state), std::nullopt) << "no account stored";
  ASSERT_TRUE(account::write_account(store, account));
  remember_studio(store, "t2");
  // The id is saved with its JSON quotes, the form active_studio() can read back.
  EXPECT_EQ(*store.kv_get("active_studio"), R"("t2")");
  EXPECT_EQ(current_studio(*app.state), "t2");
}

TEST(ActiveStudio, SwitchTargetNamesAStudioOfTheAccount) {
  const auto account = two_studios();
  EXPECT_EQ(switch_target(R"({"tenantId":"t2"})", account), "t2");
  EXPECT_EQ(switch_target(R"({"tenantId":"t1","other":1})", account), "t1");
  // A number is not converted, and a repeated key is refused outright even though both of its
  // values name studios of the account. Unknown extra members, as in the accepted body above, do
  // no harm.
  for (const char* body : {R"({"tenantId":"t9"})", R"({"tenantId":2})", R"({"tenant":"t1"})", R"(["t1"])",
                           "not json", "", R"({"tenantId":"t1","tenantId":"t2"})"}) {
    EXPECT_EQ(switch_target(body, account), std::nullopt) << body;
  }
}

}  // namespace
}  // namespace qs::shell

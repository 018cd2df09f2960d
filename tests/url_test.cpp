/*
 * Runs literal tables through a URL parser and through percent and form codecs, comparing exact
 * results. parse_url reports refusal with an empty optional, so one table compares the parts of
 * accepted text and a second expects no value at all. The two encoders differ on purpose: a space
 * becomes %20 in one and a plus in the other. Each has a decoder, and round trips feed encoder
 * output back through it. The tests share no state and can run in any order.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace qs::platform;

namespace {

struct Parsed {
    const char* scheme;
    const char* userinfo;
    const char* host;
    std::optional<int> port;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

TEST(Url, ParsesTheParts) {
    struct Case {
        const char* text;
        Parsed expected;
    };
    const std::nullopt_t none = std::nullopt;
    // Escapes stay undecoded in the path, yet an escaped dot still counts as a dot. In
    // "/a/%2E%2e/b" the middle segment acts as ".." and removes "a", leaving "/b", while "/%7e%zz"
    // comes back unchanged. Extra ".." segments at the root are dropped, and empty segments, as in
    // "//double//slash", are kept.
    const Case cases[] = {
        {"https://example.com", {"https", "", "example.com", none, "/", none, none}},
        {"HTTPS://User:Pw@Example.COM:8443/A/b?X=1&y#Frag",
         {"https", "User:Pw", "example.com", 8443, "/A/b", "X=1&y", "Frag"}},
        {"http://127.0.0.1:18470/v1/studio?", {"http", "", "127.0.0.1", 18470, "/v1/studio", "", none}},
        {"http://[::1]:80/x", {"http", "", "[::1]", 80, "/x", none, none}},
        {"http://[FE80::A:1]/", {"http", "", "[fe80::a:1]", none, "/", none, none}},
        {"http://[::ffff:192.168.0.1]", {"http", "", "[::ffff:192.168.0.1]", none, "/", none, none}},
        {"http://host:/p", {"http", "", "host", none, "/p", none, none}},
        {"ws://h:0", {"ws", "", "h", 0, "/", none, none}},
        {"wss://h:65535/", {"wss", "", "h", 65535, "/", none, none}},
        // Non-special schemes keep the host's case and an empty path.
        {"quillaron-studio://AUTH?x", {"quillaron-studio", "", "AUTH", none, "", "x", none}},
        {"Quillaron-Studio://Open/Gallery/G1?Id=A#T",
         {"quillaron-studio", "", "Open", none, "/Gallery/G1", "Id=A", "T"}},
        {"quillaron-studio:AUTH", {"quillaron-studio", "", "", none, "AUTH", none, none}},
        {"mailto:someone@example.com", {"mailto", "", "", none, "someone@example.com", none, none}},
        {"file:///home/u/a%20b.jpg", {"file", "", "", none, "/home/u/a%20b.jpg", none, none}},
        {"file:/tmp/x", {"file", "", "", none, "/tmp/x", none, none}},
        // The last "@" ends the user information, as in a browser.
        {"http://a@b@c.example/", {"http", "a@b", "c.example", none, "/", none, none}},
        // "?" and "#" end the authority; "#" ends the query.
        {"http://h?q#f?g", {"http", "", "h", none, "/", "q", "f?g"}},
        {"http://h#f", {"http", "", "h", none, "/", none, "f"}},
        {"http://h/a?b#", {"http", "", "h", none, "/a", "b", ""}},
        // Dot segments resolve as a browser resolves them.
        {"http://h/a/b/../c", {"http", "", "h", none, "/a/c", none, none}},
        {"http://h/a/./b/.", {"http", "", "h", none, "/a/b/", none, none}},
        {"http://h/../../x", {"http", "", "h", none, "/x", none, none}},
        {"http://h/a/%2E%2e/b", {"http", "", "h", none, "/b", none, none}},
        {"http://h/a/..", {"http", "", "h", none, "/", none, none}},
        {"http://h//double//slash", {"http", "", "h", none, "//double//slash", none, none}},
        {"http://h/a?x=/../y", {"http", "", "h", none, "/a", "x=/../y", none}},
        {"http://h/%7e%zz", {"http", "", "h", none, "/%7e%zz", none, none}},
    };
    for (const auto& c : cases) {
        // Adds the input text to each failure message in this pass, since the checks below would
        // otherwise not say which row failed.
        SCOPED_TRACE(c.text);
        const auto url = parse_url(c.text);
        // Must be an ASSERT: the checks below dereference the optional, which is undefined when it
        // is empty. A refused row therefore ends the whole test, and later rows do not run.
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme, c.expected.scheme);
        EXPECT_EQ(url->userinfo, c.expected.userinfo);
        EXPECT_EQ(url->host, c.expected.host);
        EXPECT_EQ(url->port, c.expected.port);
        EXPECT_EQ(url->path, c.expected.path);
        EXPECT_EQ(url->query, c.expected.query);
        EXPECT_EQ(url->fragment, c.expected.fragment);
    }
}

TEST(Url, RefusesWhatIsNotAPlainAbsoluteUrl) {
    struct Case {
        const char* text;
        // Never compared, only printed on failure. The parser gives no reason for a refusal, so a
        // row passes whichever rule rejects it.
        const char* why;
    };
    const Case cases[] = {
        {"", "empty"},
        {"/relative/path", "relative"},
        {"example.com/x", "no scheme"},
        {":x", "empty scheme"},
        {"1http://h", "scheme starts with a digit"},
        {"ht_tp://h", "bad scheme character"},
        {"http:h", "special scheme without an authority"},
        {"https://", "special scheme without a host"},
        {"http://:80/", "port without a host"},
        {"http://user@/", "user without a host"},
        {"http://h:65536/", "port out of range"},
        {"http://h:8a/", "port not a number"},
        {"http://h:-1/", "negative port"},
        {"http://h:1:2/", "two ports"},
        {"http://[::1/", "unclosed IPv6 literal"},
        {"http://[::1]x/", "text after an IPv6 literal"},
        {"http://[g::1]/", "bad IPv6 character"},
        {"http://[127.0.0.1]/", "IPv4 in brackets"},
        {"http://evil.example\\@good.example/", "backslash reads as a slash in a browser"},
        {"http://h/a\\..\\b", "backslash in a special path"},
        {"http://exa mple.com/", "space"},
        {"http://h/a b", "space in the path"},
        {"http://h/\ta", "tab"},
        {"http://h/a\nb", "new line"},
        {" http://h/", "leading space"},
        {"http://ex%61mple.com/", "percent in a special host"},
        {"http://a<b/", "forbidden host character"},
        {"http://a^b/", "forbidden host character"},
        {"http://a|b/", "forbidden host character"},
        {"http://h\xc3\xa9st/", "non-ASCII host"},
        {"file://user@host/x", "user on a file URL"},
        {"file://host:1/x", "port on a file URL"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_url(c.text).has_value()) << c.text << ": " << c.why;
    }
}

TEST(Url, PercentEncodingRoundTripsEveryByte) {
    // Reserved characters such as "/", "?" and "&" are escaped too, so this suits a single
    // component. Applied to a whole URL it would escape the separators.
    EXPECT_EQ(percent_encode("a b/c?d=e&f#g%h~i-j.k_l"), "a%20b%2Fc%3Fd%3De%26f%23g%25h~i-j.k_l");
    EXPECT_EQ(percent_encode("\xc3\xa9\x00\xff"), "%C3%A9");  // literal stops at NUL
    // The explicit length carries the NUL and the byte after it into the call, giving four escapes
    // where the line above gives two.
    EXPECT_EQ(percent_encode(std::string_view("\xc3\xa9\x00\xff", 4)), "%C3%A9%00%FF");
    std::string all;
    // The counter is an int because an eight-bit one would wrap before reaching 256 and the loop
    // would not end.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string encoded = percent_encode(all);
    // Finding nothing outside this set shows that every other byte value was escaped, "+" and "*"
    // included.
    EXPECT_EQ(encoded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos);
    EXPECT_EQ(percent_decode(encoded), all);
}

TEST(Url, PercentDecodingLeavesBrokenEscapesAlone) {
    struct Case {
        const char* text;
        // A std::string rather than a char pointer, so the "%00" row can expect a one-byte string
        // holding NUL.
        std::string decoded;
    };
    // A "%" without two hex digits after it is copied alone, and decoding resumes at the very next
    // character. So "%%41" keeps its first "%" and decodes "%41" to "A", giving "%A". A plus stays
    // a plus here; only the form functions read it as a space.
    const Case cases[] = {
        {"a%20b", "a b"},
        {"%e2%82%AC", "\xe2\x82\xac"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz%41", "%zzA"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"a+b", "a+b"},
        {"%00", std::string(1, '\0')},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

TEST(Url, FormEncodingUsesPlusForSpace) {
    // Unlike percent_encode, this escapes "~" as %7E and leaves "*" bare. An empty value still
    // writes its "=", hence the trailing "e=".
    EXPECT_EQ(form_encode({{"grant type", "a b+c"}, {"redirect", "quillaron-studio://auth?x=1&y=~"}, {"e", ""}}),
              "grant+type=a+b%2Bc&redirect=quillaron-studio%3A%2F%2Fauth%3Fx%3D1%26y%3D%7E&e=");
    EXPECT_EQ(form_encode({{"*-._", "\xc3\xa9"}}), "*-._=%C3%A9");
    EXPECT_EQ(form_encode({}), "");
}

TEST(Url, ParseQueryReadsFormPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* query;
        Pairs expected;
    };
    // Pairs keep their order and duplicates. In "&&a&b=&=c&" the empty pieces vanish, "a" and "b="
    // both give an empty value, and "=c" keeps its empty name. Only the first "=" splits, so
    // "k=a=b" yields the value "a=b". A literal plus becomes a space while %2B stays a plus.
    const Case cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"&&a&b=&=c&", {{"a", ""}, {"b", ""}, {"", "c"}}},
        {"k=a=b", {{"k", "a=b"}}},
        {"q=a+b%2Bc%20d", {{"q", "a b+c d"}}},
        {"na%6De=%E2%82%AC", {{"name", "\xe2\x82\xac"}}},
        {"bad=%zz", {{"bad", "%zz"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_query(c.query), c.expected) << c.query;

    // The pair of empty strings encodes to a lone "=", which survives parsing, whereas an empty
    // piece between two "&" would be dropped.
    const Pairs fields = {{"code", "a/b+c d"}, {"state", "=&?#"}, {"", ""}, {"x", "\xff"}};
    EXPECT_EQ(parse_query(form_encode(fields)), Pairs({{"code", "a/b+c d"}, {"state", "=&?#"}, {"", ""}, {"x", "\xff"}}));
}

}  // namespace

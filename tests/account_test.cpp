/*
 * Runs the sign-in code against a local development service, a temporary catalog and a keyring
 * kept in memory, so requests, stored rows and secrets can all be checked. A sign-in starts with
 * `begin`, which leaves a pending state and verifier in the runtime. The return link goes to
 * `complete` or `finish_return`, which check the state, exchange the code and then store
 * credential and account row as a pair. Later tests mint sessions with that credential and sign
 * out. The fixture's clock moves by hand, and the last test repeats the whole path with a scripted
 * browser and the desktop's keyring.
 */
#include "account.h"

#include <filesystem>

#include <curl/curl.h>
#include <strings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devservice.h"
#include "platform/clock.h"
#include "platform/computer_name.h"
#include "platform/crypto.h"
#include "platform/keyring.h"
#include "store.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using qs::account::AccountError;
using qs::dev::Reply;
using Failing = qs::platform::MemoryKeyring::Failing;

// The end-to-end sign-in below uses the real keyring: the whole program runs
// inside a private session bus with its own gnome-keyring.
const bool in_private_session = (qs::test::enter_private_keyring(), true);

// The service name in the keyring. The credential is kept under it as the entry
// "device-credential", which the tests read directly to see what the program left there.
constexpr const char* app = "test.quillaron.app";
constexpr const char* token_path = "/v1/studio/device/token";
constexpr const char* session_path = "/v1/studio/device/session";
constexpr const char* device_path = "/v1/studio/device";
// The same studio as in `sample_account`, so an account stored from an `issued` answer can be
// compared with that sample as a whole.
constexpr const char* studio_json =
    R"({"tenantId":"s1","studioName":"Studio One","role":"owner","slug":"one"})";

// The data of a successful token exchange. The arguments are pasted into JSON text without
// escaping, so they must not contain quotes or backslashes. With the default device the resulting
// account equals `sample_account()`, whatever the credential is.
nlohmann::json issued(const std::string& credential = "cred-1", const std::string& device = "dev-1") {
    return nlohmann::json::parse(R"({"deviceCredential":")" + credential + R"(","deviceId":")" + device +
                                 R"(","expiresAt":"2030-01-01T00:00:00Z","person":{"email":"ann@example.com",)"
                                 R"("displayName":"Ann"},"studios":[)" + studio_json + "]}");
}

// The data of a successful session mint. Its device expiry is a year later than the one in
// `sample_account`, so a refreshed row can be told from an untouched one.
nlohmann::json minted(const nlohmann::json& studios = nlohmann::json::array()) {
    return {{"session", {{"token", "session-token"}, {"expiresAt", "2030-01-01T01:00:00Z"}}},
            {"studios", studios},
            {"deviceExpiresAt", "2031-01-01T00:00:00Z"},
            {"owner", {{"email", "ann@example.com"}}}};
}

// The account that `issued` describes for the same device. Tests that need an earlier or a
// competing sign-in pass another device id, because the device is what decides whether a mint may
// refresh the row.
qs::account::Account sample_account(const std::string& device = "dev-1") {
    return {"ann@example.com", "Ann", device, "2030-01-01T00:00:00Z", {{"s1", "Studio One", "owner", "one"}}};
}

// Gives each test its own catalog, service and runtime. The keyring is shared between the fixture
// and the runtime, so a test can make it fail or look into it while the account code uses it.
class AccountTest : public ::testing::Test {
protected:
    // The order matters: the store needs the folder, and `edges` asks the running service for its
    // address. One test also calls this by hand between cases, so everything is emplaced or
    // assigned afresh rather than built once.
    void SetUp() override {
        dir.emplace();
        base = dir->path();
        auto opened = qs::store::Store::open(base / "catalog.sqlite");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        store.emplace(std::move(*opened));
        auto started = qs::dev::DevService::start(0);
        ASSERT_TRUE(started.has_value()) << started.error();
        dev = std::move(*started);
        runtime.emplace(edges(keyring));
        // The path, query and fragment are there to be dropped: the sign-in address must come out
        // as "/device/authorize" at the root of this host.
        studio_url = *qs::platform::parse_url(dev->base_url() + "/studio?x=1#top");
    }
    // The service stops first, since a scripted handler may reach into the store, and the store
    // closes before its folder is deleted. The runtime is left standing until the next `SetUp`
    // replaces it.
    void TearDown() override {
        dev.reset();
        store.reset();
        dir.reset();
    }

    // Everything the runtime takes from outside. The clock pointer and the two lambdas refer to
    // the fixture, so a runtime built from this must not be used after the fixture is gone. The
    // keyring is a parameter because the last test passes a different one.
    qs::account::Edges edges(std::shared_ptr<qs::platform::Keyring> ring) {
        qs::account::Edges e;
        e.keyring = std::move(ring);
        e.clock = &clock;
        e.service_base = dev->base_url();
        e.keyring_service = app;
        e.system_language = [this] { return system_language; };
        e.computer_name = [this] { return computer; };
        e.random = [](std::size_t n) { return qs::platform::random_bytes(n); };
        e.timeout = std::chrono::seconds(10);
        return e;
    }

    // Makes the catalog refuse an account row whether it is written by an insert or by an update,
    // while other settings can still be stored. The aborted statement leaves the earlier row as it
    // was, and deleting the row is still allowed.
    void refuse_account_writes() {
        auto done = store->with([](qs::store::Connection& conn) {
            return conn.exec(
                "CREATE TRIGGER refuse_insert BEFORE INSERT ON settings WHEN NEW.key = 'account'"
                " BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                "CREATE TRIGGER refuse_update BEFORE UPDATE ON settings WHEN NEW.key = 'account'"
                " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        });
        ASSERT_TRUE(done.has_value());
    }
    // The stored text itself, not the parsed account: comparing it shows that a failure did not
    // even rewrite the row with equal content.
    std::optional<std::string> row() { return store->kv_get("account").value(); }
    // Copies of the recorded requests for one path, in the order the service lists them, so
    // `front` is the earliest and `back` the latest.
    std::vector<qs::dev::Recorded> sent(const std::string& path) {
        std::vector<qs::dev::Recorded> out;
        for (auto& request : dev->requests()) {
            if (request.path == path) out.push_back(request);
        }
        return out;
    }
    // Starts a sign-in and answers the return link with the state it expects.
    std::string begin_and_return_link(const std::string& code = "the-code") {
        // Each call starts a new sign-in, which replaces a pending one and clears the last error.
        // The state can go into the link as it stands, because base64url text needs no escaping in
        // a query; a `code` passed in must be equally plain.
        auto address = qs::account::begin(*runtime, studio_url);
        EXPECT_TRUE(address.has_value());
        std::string state;
        for (auto& [name, value] : qs::platform::parse_query(qs::platform::parse_url(*address)->query.value())) {
            if (name == "state") state = value;
        }
        return "quillaron-studio://auth?code=" + code + "&state=" + state;
    }

    std::optional<qs::test::TempDir> dir;
    fs::path base;
    std::optional<qs::store::Store> store;
    std::unique_ptr<qs::dev::DevService> dev;
    // In milliseconds, and it moves only when a test advances it, so the 600 s limit of a sign-in
    // can be tested to the millisecond without waiting.
    qs::platform::ManualClock clock{1'700'000'000'000};
    std::shared_ptr<qs::platform::MemoryKeyring> keyring = std::make_shared<qs::platform::MemoryKeyring>();
    // Sent to the service as the two-letter word "pl" in the accept-language header.
    std::optional<std::string> system_language = "pl-PL";
    // The apostrophe and spaces test the encoding of the name in the address, and the line break
    // at the end must be removed before that. The result is "name=Ann%27s+Studio+PC".
    std::string computer = "Ann's Studio PC\n";
    std::optional<qs::account::AccountRuntime> runtime;
    qs::platform::Url studio_url;
};

// ---------------------------------------------------------------------------
// Records and small helpers.

TEST_F(AccountTest, AccountRowIsWrittenCompactlyAndReadStrictly) {
    // The second studio has quotes, a letter outside ASCII and no slug. Quotes are escaped, the
    // letter is written as it is, and the missing slug becomes an explicit null.
    auto account = sample_account();
    account.studios.push_back({"s2", "Zwei \"Ü\"", "assistant", std::nullopt});
    ASSERT_TRUE(qs::account::write_account(*store, account).has_value());
    EXPECT_EQ(row(),
              R"({"email":"ann@example.com","displayName":"Ann","deviceId":"dev-1","deviceExpiresAt":"2030-01-01T00:00:00Z",)"
              R"("studios":[{"tenantId":"s1","studioName":"Studio One","role":"owner","slug":"one"},)"
              R"({"tenantId":"s2","studioName":"Zwei \"Ü\"","role":"assistant","slug":null}]})");
    EXPECT_EQ(qs::account::read_account(*store), account);

    // Pieces of a row: `head` is left without its closing brace so that `studios`, or a bare
    // brace, can complete it. These studios have no slug, which the reader accepts just like a
    // null one.
    const std::string studios = R"(,"studios":[{"tenantId":"s","studioName":"n","role":"owner"}]})";
    const std::string head = R"({"email":"e","displayName":"d","deviceId":"i","deviceExpiresAt":"x")";
    // Strict reading allows white space after the object but no other text. A missing member, a
    // member given twice, or a value of the wrong type makes the row unreadable as a whole; no
    // part of it is kept.
    struct Case {
        std::string text;
        bool readable;
    } cases[] = {
        {head + studios, true},  // slug absent
        {head + studios + " \n\t", true},
        {"{}", false},
        {head + "}", false},  // no studios
        {head + studios + "x", false},
        {R"({"email":"e","email":"e2",)" + head.substr(1) + studios, false},
        {head + R"(,"studios":[{"tenantId":"s","studioName":"n","role":1}]})", false},
        {head + R"(,"studios":[{"tenantId":"s","studioName":"n","role":"r","slug":5}]})", false},
        {R"({"email":null,"displayName":"d","deviceId":"i","deviceExpiresAt":"x")" + studios, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(store->kv_set("account", c.text).has_value());
        EXPECT_EQ(qs::account::read_account(*store).has_value(), c.readable) << c.text;
        // Two levels: the outer value says whether the store could be read, the inner one whether
        // an account was found. An unreadable row is therefore an answer of "no account" and not a
        // store error.
        auto checked = qs::account::read_account_checked(*store);
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(checked->has_value(), c.readable);
    }

    // The last case left an unreadable row behind, so this also shows that the state given to the
    // windows reports such a row as signed out, without an error.
    EXPECT_EQ(qs::json::dump(qs::account::to_json(runtime->snapshot(*store))),
              R"({"account":null,"pending":false,"lastError":null})");
}

TEST_F(AccountTest, CheckedReadTellsAStoreErrorFromSignedOut) {
    ASSERT_TRUE(qs::account::write_account(*store, sample_account()).has_value());
    // With the table gone the read itself fails. The checked read passes that on, while
    // `read_account` turns it into "none", so a caller that would act on a sign-out must use the
    // checked one.
    auto dropped = store->with([](qs::store::Connection& conn) { return conn.exec("DROP TABLE settings"); });
    ASSERT_TRUE(dropped.has_value());
    EXPECT_FALSE(qs::account::read_account_checked(*store).has_value());
    EXPECT_FALSE(qs::account::read_account(*store).has_value());
}

TEST(AccountHelpers, DeviceNameLanguageCallbackAndComparison) {
    // Control characters are removed without a space in their place, then the ends are trimmed,
    // Unicode spaces included, and the name is cut to 80 characters. It is trimmed again after the
    // cut: 79 letters, a space and more text are cut after the space, which then goes too, leaving
    // 79. An empty result becomes "Computer".
    struct Name {
        std::string raw, cleaned;
    } names[] = {
        {"Ann's\tMac\nBook\x7f", "Ann'sMacBook"},
        {"  \u00a0 Studio \u2003", "Studio"},
        {"    ", "Computer"},
        {"", "Computer"},
        {"\xc2\x85 x \xc2\x9f", "x"},  // U+0085 and U+009F are control characters
        {std::string(79, 'a') + " b" + std::string(20, 'c'), std::string(79, 'a')},
        {std::string(100, 'z'), std::string(80, 'z')},
        {"\xc5\x81\xc3\xb3" "d\xc5\xba", "\xc5\x81\xc3\xb3" "d\xc5\xba"},  // characters, not bytes
    };
    for (const Name& n : names) EXPECT_EQ(qs::account::device_name(n.raw), n.cleaned) << n.raw;
    // The two-byte letter lies beyond the limit of 80, so the cut leaves plain letters and no part
    // of it.
    EXPECT_EQ(qs::account::device_name(std::string(90, 'x') + "\xc3\xa9").size(), 80u);

    // A tag for Polish gives "pl" in either case of letters and with either separator. The other
    // tags here, one too short to name a language, and no tag at all give "en".
    struct Lang {
        std::optional<std::string> tag;
        std::string_view word;
    } langs[] = {{"pl-PL", "pl"}, {"PL", "pl"}, {"pl_PL.UTF-8", "pl"}, {"en-GB", "en"}, {"de", "en"},
                 {"p", "en"},      {std::nullopt, "en"}};
    for (const Lang& l : langs) EXPECT_EQ(qs::account::language(l.tag), l.word);

    // The scheme is compared without regard to case, but the host must be exactly "auth". A path
    // after it is ignored, and the first of two equal parameters counts. Percent signs and plus
    // signs are decoded: "s%2B1" is "s+1" and "a+b" is "a b". Code and state must both be there
    // and not empty, or the link is no sign-in return.
    struct Link {
        std::string url;
        std::optional<std::string> code, state;
    } links[] = {
        {"quillaron-studio://auth?code=c1&state=s1", "c1", "s1"},
        {"QUILLARON-STUDIO://auth?code=c1&state=s1", "c1", "s1"},
        {"quillaron-studio://auth/some/path?x=1&state=s%2B1&code=first&code=second", "first", "s+1"},
        {"quillaron-studio://auth?code=a+b&state=s", "a b", "s"},
        {"quillaron-studio://AUTH?code=c&state=s", std::nullopt, std::nullopt},
        {"quillaron-studio://auth?state=s", std::nullopt, std::nullopt},
        {"quillaron-studio://auth?code=&state=s", std::nullopt, std::nullopt},
        {"quillaron-studio://auth?code=c&state=", std::nullopt, std::nullopt},
        {"quillaron-studio://auth", std::nullopt, std::nullopt},
        {"quillaron-studio://lightroom/connect?code=c&state=s", std::nullopt, std::nullopt},
        {"https://auth?code=c&state=s", std::nullopt, std::nullopt},
        {"not a url", std::nullopt, std::nullopt},
    };
    for (const Link& l : links) {
        auto parsed = qs::account::parse_callback(l.url);
        // Stops the test on a mismatch, because the lines below read both expected values, which
        // the table sets or leaves out together.
        ASSERT_EQ(parsed.has_value(), l.code.has_value()) << l.url;
        if (parsed) {
            EXPECT_EQ(parsed->code, *l.code);
            EXPECT_EQ(parsed->state, *l.state);
        }
    }

    EXPECT_TRUE(qs::account::same_text("abc", "abc"));
    EXPECT_TRUE(qs::account::same_text("", ""));
    EXPECT_FALSE(qs::account::same_text("abc", "abd"));
    // Lengths count, and a zero byte is a character like another: a comparison that stopped at the
    // zero byte would call these two equal. The next line tries it the other way round.
    EXPECT_FALSE(qs::account::same_text("abc", std::string_view("abc\0", 4)));
    EXPECT_FALSE(qs::account::same_text(std::string("abc\0", 4), "abc"));
    EXPECT_FALSE(qs::account::same_text("", "a"));

    // The system's names: pretty name first, then machine-info, then the host name.
    EXPECT_EQ(qs::platform::pretty_hostname_of("ICON_NAME=x\nPRETTY_HOSTNAME=\"Ann's Laptop\"\nCHASSIS=laptop\n"),
              "Ann's Laptop");
    // A value without quotes is taken too, and a carriage return at the end of the line is not
    // part of the name.
    EXPECT_EQ(qs::platform::pretty_hostname_of("PRETTY_HOSTNAME=Plain\r\n"), "Plain");
    EXPECT_FALSE(qs::platform::pretty_hostname_of("HOSTNAME=x\n"));
    EXPECT_EQ(qs::platform::choose_computer_name("Pretty", "Info", "host"), "Pretty");
    EXPECT_EQ(qs::platform::choose_computer_name("", "Info", "host"), "Info");
    // A lone 0xff byte is not valid UTF-8, so that name is passed over just as an empty or missing
    // one is, and the next source is asked.
    EXPECT_EQ(qs::platform::choose_computer_name("\xff", std::nullopt, "host"), "host");
    EXPECT_EQ(qs::platform::choose_computer_name(std::nullopt, std::nullopt, std::nullopt), "LocalHost");
    EXPECT_FALSE(qs::platform::computer_name().empty());
}

// The cap is per request to the random source, not per text: a longer text is gathered from
// several requests.
TEST(AccountHelpers, RandomTextAsksAtMost256BytesAtATime) {
    std::vector<std::size_t> asked;
    // Bytes with all bits set encode to "_" in base64url, so a different character in the result
    // would reveal a seam between two pieces.
    qs::account::RandomSource source = [&](std::size_t n) -> std::expected<std::string, std::string> {
        asked.push_back(n);
        return std::string(n, '\xff');
    };
    auto text = qs::account::random_base64url(600, source);
    ASSERT_TRUE(text.has_value());
    // 600 bytes are fetched as 256 + 256 + 88 and joined before they are encoded, which gives 600
    // / 3 * 4 = 800 characters. Encoding each piece alone would give 342 + 342 + 118 = 802, since
    // 256 and 88 are not multiples of 3.
    EXPECT_EQ(asked, (std::vector<std::size_t>{256, 256, 88}));
    EXPECT_EQ(text->size(), 800u);
    EXPECT_EQ(text->find_first_not_of('_'), std::string::npos);
    // Without padding, 32 bytes make 43 characters and 24 bytes make 32. These are the lengths of
    // the challenge and the state in a sign-in address.
    EXPECT_EQ(qs::account::random_base64url(32, qs::platform::random_bytes).value().size(), 43u);
    EXPECT_EQ(qs::account::random_base64url(24, qs::platform::random_bytes).value().size(), 32u);

    qs::account::RandomSource broken = [](std::size_t) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("no entropy"));
    };
    EXPECT_EQ(qs::account::random_base64url(32, broken).error(), AccountError::unexpected);
}

// ---------------------------------------------------------------------------
// Sign-in.

TEST_F(AccountTest, BeginBuildsTheAddressAndHoldsTheSignInFor600Seconds) {
    // Set beforehand so that the check further down can show `begin` clearing it.
    runtime->set_error(AccountError::network);
    auto address = qs::account::begin(*runtime, studio_url);
    ASSERT_TRUE(address.has_value());
    auto url = qs::platform::parse_url(*address);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path, "/device/authorize");
    EXPECT_FALSE(url->fragment);
    auto query = qs::platform::parse_query(*url->query);
    // The order is checked along with the names, since the address is compared as text elsewhere.
    ASSERT_EQ(query.size(), 4u);
    EXPECT_EQ(query[0].first, "challenge");
    EXPECT_EQ(query[1].first, "state");
    EXPECT_EQ(query[2].first, "name");
    EXPECT_EQ(query[3].first, "platform");
    // The challenge is a SHA-256 digest, 32 bytes, so 43 characters. The state below is 24 random
    // bytes, so 32 characters.
    EXPECT_EQ(query[0].second.size(), 43u);
    EXPECT_EQ(query[1].second.size(), 32u);
    EXPECT_EQ(query[3].second, "linux");
    EXPECT_NE(address->find("&name=Ann%27s+Studio+PC&"), std::string::npos) << *address;
    // Searching backwards from position 0 can match only at the start, so this tests a prefix:
    // nothing of the path "/studio" may stand between the host and the sign-in page.
    EXPECT_EQ(address->rfind(dev->base_url() + "/device/authorize?challenge=", 0), 0u);

    auto state = runtime->snapshot(*store);
    EXPECT_TRUE(state.pending);
    EXPECT_FALSE(state.lastError);  // a new sign-in clears the last error

    // The limit itself is already too late: at 599,999 ms the sign-in is pending, and one
    // millisecond later, at 600,000, it is not.
    clock.advance(599'999);
    EXPECT_TRUE(runtime->snapshot(*store).pending);
    clock.advance(1);
    EXPECT_FALSE(runtime->snapshot(*store).pending);

    // The challenge is the S256 of the verifier the runtime holds.
    auto again = qs::account::begin(*runtime, studio_url);
    auto pending = runtime->take_pending();
    ASSERT_TRUE(pending);
    // The ampersand after the state makes this compare both values to their full length, so an
    // address holding a longer state would not pass.
    EXPECT_NE(again->find("challenge=" + qs::platform::base64url(qs::platform::sha256(pending->verifier)) + "&state=" +
                          pending->state + "&"),
              std::string::npos);

    // No random bytes: nothing changes.
    runtime->set_error(AccountError::network);
    auto broken = edges(keyring);
    broken.random = [](std::size_t) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("no"));
    };
    // A runtime of its own, since the random source is handed over when a runtime is built. A
    // `begin` that fails must not leave a pending sign-in behind, as no page was opened that could
    // return to it.
    qs::account::AccountRuntime failing(broken);
    EXPECT_EQ(qs::account::begin(failing, studio_url).error(), AccountError::unexpected);
    EXPECT_FALSE(failing.snapshot(*store).pending);
}

TEST_F(AccountTest, TokenExchangeFailuresStoreNothing) {
    // The row of an earlier sign-in from another device. If a failed exchange wrote or deleted
    // anything, the comparison at the end of each case would show it.
    const std::string earlier = qs::json::dump(qs::account::to_json(sample_account("old-device")));
    ASSERT_TRUE(store->kv_set("account", earlier).has_value());
    // Leaves the outer object open, so the tail "}x" first closes it and then adds a character
    // that does not belong: the answer must be refused although it holds a complete object.
    auto issued_text = [](const std::string& tail) {
        std::string text = R"({"data":)" + issued().dump();
        return text + tail;
    };
    auto without = [](const char* member) {
        auto data = issued();
        data.erase(member);
        return Reply::data(data);
    };
    auto person_without_name = issued();
    person_without_name["person"].erase("displayName");
    auto role_number = issued();
    role_number["studios"][0]["role"] = 3;
    // Here the service does answer, but the body ends early. That counts as an unexpected answer,
    // whereas a connection dropped without an answer is a network failure; the two get different
    // words.
    Reply cut = Reply::data(issued());
    cut.cut_after = 10;

    // Statuses with a meaning for the user get their own error, and the remaining ones are
    // "unexpected". So is a 200 whose body is not exactly as agreed: the data must be complete,
    // inside the envelope, with members of the right type and none given twice.
    struct Case {
        std::string name;
        Reply reply;
        AccountError expected;
    } cases[] = {
        {"401", Reply::error(401, "UNAUTHENTICATED", "no"), AccountError::rejected},
        {"403", Reply::error(403, "FORBIDDEN", "no"), AccountError::rejected},
        {"404", Reply::error(404, "NOT_FOUND", "no"), AccountError::not_available},
        {"426", Reply::error(426, "UPGRADE", "no"), AccountError::upgrade_required},
        {"429", Reply::error(429, "SLOW_DOWN", "no"), AccountError::rate_limited},
        {"400", Reply::error(400, "BAD", "no"), AccountError::unexpected},
        {"402", Reply::error(402, "PAY", "no"), AccountError::unexpected},
        {"409", Reply::error(409, "CONFLICT", "no"), AccountError::unexpected},
        {"500", Reply::error(500, "OOPS", "no"), AccountError::unexpected},
        {"503", Reply::error(503, "DOWN", "no"), AccountError::unexpected},
        {"no person", without("person"), AccountError::unexpected},
        {"no display name", Reply::data(person_without_name), AccountError::unexpected},
        {"role not text", Reply::data(role_number), AccountError::unexpected},
        {"trailing text", Reply::text(200, issued_text("}x"), "application/json"), AccountError::unexpected},
        {"member twice", Reply::text(200, R"({"data":1,"data":)" + issued().dump() + "}", "application/json"),
         AccountError::unexpected},
        {"no envelope", Reply::json(200, issued()), AccountError::unexpected},
        {"cut body", cut, AccountError::unexpected},
        {"no answer", Reply::dropped(), AccountError::network},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev->script("POST", token_path, c.reply);
        // A new sign-in for each case, because the one before was used up by its failure.
        auto completion = qs::account::complete(*runtime, *store, begin_and_return_link());
        EXPECT_TRUE(completion.sign_in_return);
        EXPECT_EQ(completion.error, c.expected);
        EXPECT_EQ(runtime->snapshot(*store).lastError, c.expected);
        EXPECT_FALSE(runtime->snapshot(*store).pending);  // used up
        // The keyring is not touched until the answer has been read and accepted in full, so there
        // is nothing to take back after these failures.
        EXPECT_EQ(keyring->calls().writes, 0);
        EXPECT_FALSE(keyring->peek(app, "device-credential"));
        EXPECT_EQ(row(), earlier);
    }

    // The request: no authorization, the system language, members sorted.
    auto requests = sent(token_path);
    ASSERT_FALSE(requests.empty());
    const auto& request = requests.front();
    EXPECT_FALSE(request.header("authorization"));
    EXPECT_EQ(request.header("x-quillaron-client"), "desktop");
    EXPECT_EQ(request.header("accept-language"), "pl");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "QuillaronStudioDesktop/0.3.0");
    // Compared only up to the verifier's opening quote, since the verifier is random. Sorted
    // member names put it last, which lets a prefix check cover everything before it.
    EXPECT_EQ(request.body.rfind(R"({"appVersion":"0.3.0","code":"the-code","verifier":")", 0), 0u) << request.body;
}

TEST_F(AccountTest, ExchangeStoresCredentialAndRowTogetherOrNeither) {
    // Success, with members the program does not read.
    nlohmann::json envelope = {{"data", issued("cred-new")}, {"meta", {{"x", 1}}}};
    dev->script("POST", token_path, Reply::json(200, envelope));
    runtime->set_error(AccountError::network);
    auto link = begin_and_return_link();
    auto done = qs::account::complete(*runtime, *store, link);
    EXPECT_TRUE(done.sign_in_return);
    EXPECT_FALSE(done.error);
    // Both halves of a sign-in are in place: the secret is in the keyring alone, and the account
    // row, equal to the sample, holds no credential.
    EXPECT_EQ(keyring->peek(app, "device-credential"), "cred-new");
    EXPECT_EQ(qs::account::read_account(*store), sample_account());
    EXPECT_FALSE(runtime->snapshot(*store).lastError);

    // The credential is written first and the row second. When the row is refused, the keyring
    // must return to what it held: the old secret is written back, or the new item is deleted if
    // there was none. `credential_after` shows the new secret only where that return fails as
    // well, and then the keyring's error is reported instead of the row's.
    struct Case {
        std::string name;
        Failing failing;
        bool refuse_row;
        std::optional<std::string> credential_before;
        AccountError expected;
        std::optional<std::string> credential_after;
    } cases[] = {
        {"keyring locked", Failing::all, false, "cred-old", AccountError::keychain, "cred-old"},
        {"keyring refuses the write", Failing::writes, false, "cred-old", AccountError::keychain, "cred-old"},
        {"row refused, old secret put back", Failing::none, true, "cred-old", AccountError::unexpected, "cred-old"},
        {"row refused, new item deleted", Failing::none, true, std::nullopt, AccountError::unexpected, std::nullopt},
        // The new secret cannot be taken back: the keyring's failure is reported.
        {"row refused, old secret not put back", Failing::after_one_write, true, "cred-old", AccountError::keychain,
         "cred-new"},
        {"row refused, new item not deleted", Failing::after_one_write, true, std::nullopt, AccountError::keychain,
         "cred-new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before `SetUp`, which hands this pointer to the new runtime; otherwise the
        // runtime would go on using the previous case's keyring. The new catalog also gets rid of
        // the triggers that an earlier case installed.
        keyring = std::make_shared<qs::platform::MemoryKeyring>();
        TearDown();
        SetUp();
        if (c.credential_before) {
            ASSERT_TRUE(keyring->write(app, "device-credential", *c.credential_before));
        }
        const std::string earlier = qs::json::dump(qs::account::to_json(sample_account("old-device")));
        // Stored before the triggers exist, which would refuse this row too.
        ASSERT_TRUE(store->kv_set("account", earlier).has_value());
        if (c.refuse_row) refuse_account_writes();
        // Switched on after the old credential was stored. With `after_one_write` the exchange's
        // own write then succeeds, and the attempt to undo it is the one that fails.
        keyring->set_failing(c.failing);
        dev->script("POST", token_path, Reply::data(issued("cred-new")));
        auto completion = qs::account::complete(*runtime, *store, begin_and_return_link());
        EXPECT_EQ(completion.error, c.expected);
        EXPECT_EQ(keyring->peek(app, "device-credential"), c.credential_after);
        // In every case the earlier account row survives, even in the two where the keyring ends
        // up with the new secret.
        EXPECT_EQ(row(), earlier);
    }
}

TEST_F(AccountTest, StateMismatchUsesTheSignInUp) {
    // The service would accept any exchange, however often it is asked, so a mismatch below can
    // come only from the program's own check of the state.
    dev->script("POST", token_path, Reply::data(issued()), qs::dev::Repeat::always);

    // A wrong state, then the right one: both mismatch.
    std::string link = begin_and_return_link();
    // The wrong state is the right one with a letter added, which a comparison of the beginning
    // alone would let through.
    const std::string right_state = qs::account::parse_callback(link)->state;
    auto wrong = qs::account::complete(*runtime, *store, "quillaron-studio://auth?code=c&state=" + right_state + "x");
    EXPECT_EQ(wrong.error, AccountError::state_mismatch);
    // The right link comes too late: the first attempt took the pending sign-in away, although its
    // state was wrong. A state can therefore be tried once and not guessed at repeatedly.
    EXPECT_EQ(qs::account::complete(*runtime, *store, link).error, AccountError::state_mismatch);
    EXPECT_EQ(runtime->snapshot(*store).lastError, AccountError::state_mismatch);

    // Two sign-ins: the first page's return fails and uses up the second.
    std::string first = begin_and_return_link();
    // This replaces the pending sign-in, so the first link now carries a state that is no longer
    // expected. Its failure also removes the second sign-in, and the second link finds nothing
    // pending.
    std::string second = begin_and_return_link();
    EXPECT_EQ(qs::account::complete(*runtime, *store, first).error, AccountError::state_mismatch);
    EXPECT_EQ(qs::account::complete(*runtime, *store, second).error, AccountError::state_mismatch);

    // Not a sign-in return: nothing happens and the sign-in stays usable.
    std::string kept = begin_and_return_link();
    auto other = qs::account::complete(*runtime, *store, "quillaron-studio://auth?state=only");
    EXPECT_FALSE(other.sign_in_return);
    // `begin` cleared the error of the attempts above, and a link that is no sign-in return must
    // not set one.
    EXPECT_EQ(runtime->snapshot(*store).lastError, std::nullopt);

    // At 600 s the sign-in is over; at 599 s it still goes through.
    clock.advance(600'000);
    // Exactly at the limit the link fails, though its state is right and nothing used the sign-in
    // up before.
    EXPECT_EQ(qs::account::complete(*runtime, *store, kept).error, AccountError::state_mismatch);
    std::string late = begin_and_return_link();
    clock.advance(599'000);
    EXPECT_EQ(qs::account::complete(*runtime, *store, late).error, std::nullopt);
    // Seven links were handed in. The state and the age are checked before the exchange, so a
    // refused link never spends its code at the service.
    EXPECT_EQ(sent(token_path).size(), 1u);  // only the valid return reached the service
}

TEST_F(AccountTest, CompletionTaskOpensTheWindowsItShould) {
    // Records the calls in order, since the order is part of what is tested: the sync is woken
    // first and the main window is shown last.
    struct Host : qs::account::ReturnHost {
        bool open = false;
        std::vector<std::string> calls;
        void wake_sync() override { calls.push_back("wake"); }
        bool settings_open() override { return open; }
        void open_settings() override { calls.push_back("settings"); }
        void state_changed() override { calls.push_back("event"); }
        void show_main() override { calls.push_back("main"); }
    };
    // A success leaves a closed settings window closed, but an open one is brought up and told of
    // the new state. A failure opens it in any case, because that is where the error is shown. Any
    // sign-in return ends with the main window; another link calls nothing.
    struct Case {
        std::string name;
        bool succeed;
        bool settings_open;
        bool is_return;
        std::vector<std::string> calls;
    } cases[] = {
        {"success, settings closed", true, false, true, {"wake", "main"}},
        {"success, settings open", true, true, true, {"wake", "settings", "event", "main"}},
        {"failure, settings closed", false, false, true, {"wake", "settings", "event", "main"}},
        {"not a return", true, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the link that is no return, this answer is never fetched.
        dev->script("POST", token_path, c.succeed ? Reply::data(issued()) : Reply::error(500, "X", "x"));
        Host host;
        host.open = c.settings_open;
        std::string link = c.is_return ? begin_and_return_link() : "quillaron-studio://other";
        qs::account::finish_return(*runtime, *store, link, host);
        EXPECT_EQ(host.calls, c.calls);
    }
}

TEST(AccountReturn, ALinkWithNoSignInPendingOpensSettingsAndShowsMain) {
    // A whole application with a recording shell. This local `app` hides the constant of the same
    // name, so the keyring's service name is not available in this test.
    qs::test::TestApp app;
    qs::app::route_deep_links({"quillaron-studio://auth?code=c&state=s"}, qs::app::deep_link_routes(*app.state),
                              app.shell);
    // The link is handled in the background, so the test polls. The lock is taken anew for each
    // look and released in between, or the other thread could not record its calls. Showing the
    // main window is the last step, so once that is recorded the settings window and the event are
    // recorded too.
    ASSERT_TRUE(qs::test::eventually([&] {
        std::lock_guard lock(app.shell.mutex);
        return !app.shell.opened.empty();
    }));
    std::lock_guard lock(app.shell.mutex);
    EXPECT_EQ(app.shell.settings_opened, 1);
    EXPECT_EQ(app.shell.events, (std::vector<std::pair<std::string, std::string>>{
                                    {"settings", "desktop-state-changed"}}));
    EXPECT_EQ(app.shell.opened, std::vector<bool>{true});
    // Without a pending sign-in there is no state to match, which is reported in the same way as a
    // wrong one.
    EXPECT_EQ(app.state->account.snapshot(app.state->store).lastError, AccountError::state_mismatch);
}

// ---------------------------------------------------------------------------
// Session mint and device delete.

TEST_F(AccountTest, MintFailuresLeaveEverythingAndNeverTouchTheKeyring) {
    ASSERT_TRUE(keyring->write(app, "device-credential", "cred-1"));
    // Counted after the setup's own write, so a difference later can come only from the mints.
    const auto before_calls = keyring->calls();
    ASSERT_TRUE(qs::account::write_account(*store, sample_account()).has_value());
    const auto earlier = row();
    Reply oversized = Reply::data(minted());
    oversized.padding = std::size_t{32} << 20;  // past the largest answer taken
    // The errors are sorted as in the token exchange. The answer that has just a token is refused
    // because the other members are missing, and the oversized one although its data would be
    // valid.
    struct Case {
        Reply reply;
        AccountError expected;
    } cases[] = {
        {oversized, AccountError::unexpected},
        {Reply::error(401, "U", "u"), AccountError::rejected},
        {Reply::error(403, "F", "f"), AccountError::rejected},
        {Reply::error(404, "N", "n"), AccountError::not_available},
        {Reply::error(426, "U", "u"), AccountError::upgrade_required},
        {Reply::error(429, "R", "r"), AccountError::rate_limited},
        {Reply::error(400, "B", "b"), AccountError::unexpected},
        {Reply::error(402, "P", "p"), AccountError::unexpected},
        {Reply::error(409, "C", "c"), AccountError::unexpected},
        {Reply::error(500, "S", "s"), AccountError::unexpected},
        {Reply::data(nlohmann::json{{"session", {{"token", "t"}}}}), AccountError::unexpected},
        {Reply::dropped(), AccountError::network},
    };
    for (const Case& c : cases) {
        dev->script("POST", session_path, c.reply);
        // Even a refused credential signs nobody out here: the mint only reports "rejected", and
        // the row and the secret stay for the caller to decide about.
        auto mint = qs::account::mint_session(*runtime, *store, "s1");
        ASSERT_FALSE(mint.has_value());
        EXPECT_EQ(mint.error(), c.expected);
        EXPECT_EQ(row(), earlier);
    }
    const auto after_calls = keyring->calls();
    // Only writes and removals are compared; reading is expected, as each mint fetches the
    // credential from the keyring.
    EXPECT_EQ(after_calls.writes, before_calls.writes);
    EXPECT_EQ(after_calls.removes, before_calls.removes);
    EXPECT_EQ(keyring->peek(app, "device-credential"), "cred-1");

    // No item: "rejected" without a request; a locked keyring: "keychain".
    dev->clear_requests();
    // Done before the keyring is made to fail, because a locked one would refuse the removal too.
    // The two errors must stay apart: "rejected" means there is no credential, "keychain" that it
    // could not be looked up.
    ASSERT_TRUE(keyring->remove(app, "device-credential"));
    EXPECT_EQ(qs::account::mint_session(*runtime, *store, "s1").error(), AccountError::rejected);
    keyring->set_failing(Failing::all);
    EXPECT_EQ(qs::account::mint_session(*runtime, *store, "s1").error(), AccountError::keychain);
    EXPECT_TRUE(sent(session_path).empty());
}

TEST_F(AccountTest, MintRefreshesOnlyTheRowOfTheSameDevice) {
    ASSERT_TRUE(keyring->write(app, "device-credential", "cred-1"));
    // One studio that differs from the stored one and has no slug, so it is plain afterwards
    // whether the list came from the mint.
    const nlohmann::json fresh = nlohmann::json::array({{{"tenantId", "s9"}, {"studioName", "Nine"}, {"role", "assistant"}}});

    // A plain refresh.
    ASSERT_TRUE(qs::account::write_account(*store, sample_account()).has_value());
    dev->script("POST", session_path, Reply::data(minted(fresh)));
    auto mint = qs::account::mint_session(*runtime, *store, "s1");
    ASSERT_TRUE(mint.has_value());
    EXPECT_EQ(mint->token, "session-token");
    EXPECT_EQ(mint->expiresAt, "2030-01-01T01:00:00Z");
    auto refreshed = qs::account::read_account(*store);
    ASSERT_TRUE(refreshed);
    // The expiry and the studios are replaced by those of the answer, while the email is kept. The
    // list is replaced as a whole: "s1" is gone, not merged with "s9".
    EXPECT_EQ(refreshed->deviceExpiresAt, "2031-01-01T00:00:00Z");
    ASSERT_EQ(refreshed->studios.size(), 1u);
    EXPECT_EQ(refreshed->studios[0].tenantId, "s9");
    EXPECT_FALSE(refreshed->studios[0].slug);
    EXPECT_EQ(refreshed->email, "ann@example.com");
    auto request = sent(session_path).back();
    EXPECT_EQ(request.header("authorization"), "Bearer cred-1");
    EXPECT_EQ(request.header("accept-language"), "pl");
    // The studio asked for goes out as `tenantId`; the credential travels in the header and not in
    // the body.
    EXPECT_EQ(request.body, R"({"appVersion":"0.3.0","tenantId":"s1"})");

    // Empty studios are stored as an empty list.
    dev->script("POST", session_path, Reply::data(minted()));
    ASSERT_TRUE(qs::account::mint_session(*runtime, *store, "s1").has_value());
    // An empty list is a valid answer and must replace the old studios rather than count as
    // missing.
    EXPECT_TRUE(qs::account::read_account(*store)->studios.empty());

    // A sign-out, or another device's sign-in, while the request runs is never undone.
    struct Case {
        // `meanwhile` changes the stored account while the service is handling the request, and
        // `device_after` is the device that must be stored when the mint is done.
        std::string name;
        std::function<void()> meanwhile;
        std::optional<std::string> device_after;
    } cases[] = {
        {"signed out", [&] { ASSERT_TRUE(store->kv_delete("account")); }, std::nullopt},
        {"other device", [&] { ASSERT_TRUE(qs::account::write_account(*store, sample_account("dev-2"))); }, "dev-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qs::account::write_account(*store, sample_account()).has_value());
        // The handler makes the change after the request was sent and before the answer goes out.
        // The mint must therefore look at the row again once it has the answer; a copy read before
        // the request would bring back the account just signed out.
        dev->on("POST", session_path, [&](const qs::dev::Recorded&) {
            c.meanwhile();
            return Reply::data(minted(fresh));
        }, qs::dev::Repeat::once);
        // The mint itself still succeeds: the service granted the token, and leaving the row alone
        // does not make it a failure.
        EXPECT_TRUE(qs::account::mint_session(*runtime, *store, "s1").has_value());
        auto now = qs::account::read_account(*store);
        EXPECT_EQ(now ? std::optional(now->deviceId) : std::nullopt, c.device_after);
        if (now) {
            // The other device's studios are its own and not the "s9" of this answer.
            EXPECT_EQ(now->studios, sample_account().studios);
        }
    }

    // No account stored: the token, and nothing written.
    ASSERT_TRUE(store->kv_delete("account"));
    dev->script("POST", session_path, Reply::data(minted(fresh)));
    EXPECT_TRUE(qs::account::mint_session(*runtime, *store, "s1").has_value());
    // A mint updates an account but never creates one, or it would sign a device in again without
    // a sign-in.
    EXPECT_FALSE(row());

    // A row that cannot be written keeps the granted token; the row stays as
    // it was until a later mint can write it.
    ASSERT_TRUE(qs::account::write_account(*store, sample_account()).has_value());
    const auto before = row();
    // Refused from here on, after the row to be kept was written.
    refuse_account_writes();
    dev->script("POST", session_path, Reply::data(minted(fresh)));
    auto kept = qs::account::mint_session(*runtime, *store, "s1");
    ASSERT_TRUE(kept.has_value()) << qs::account::word(kept.error());
    EXPECT_EQ(kept->token, "session-token");
    EXPECT_EQ(row(), before);
}

TEST_F(AccountTest, DisconnectAlwaysSignsOutLocally) {
    // `expected` is what the user is told, not whether the sign-out took place: the local account
    // goes in each case. A missing credential is no error, as there is nothing to withdraw, and a
    // locked keyring sends no request because the credential cannot be read.
    struct Case {
        std::string name;
        std::optional<Reply> reply;  // none: no item in the keyring
        Failing failing;
        std::optional<AccountError> expected;
        bool request_sent;
    } cases[] = {
        {"204", Reply::text(204, ""), Failing::none, std::nullopt, true},
        {"401 counts as success", Reply::error(401, "U", "u"), Failing::none, std::nullopt, true},
        {"403", Reply::error(403, "F", "f"), Failing::none, AccountError::rejected, true},
        {"404", Reply::error(404, "N", "n"), Failing::none, AccountError::not_available, true},
        {"500", Reply::error(500, "S", "s"), Failing::none, AccountError::unexpected, true},
        {"no answer", Reply::dropped(), Failing::none, AccountError::network, true},
        {"no item", std::nullopt, Failing::none, std::nullopt, false},
        {"keyring locked", Reply::text(204, ""), Failing::all, AccountError::keychain, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev->clear_requests();
        dev->clear_scripts();
        // The keyring must accept writes again before the case stores its credential; the case's
        // own failure is switched on after that.
        keyring->set_failing(Failing::none);
        if (c.reply) {
            ASSERT_TRUE(keyring->write(app, "device-credential", "cred-1"));
            dev->script("DELETE", device_path, *c.reply);
        }
        keyring->set_failing(c.failing);
        ASSERT_TRUE(qs::account::write_account(*store, sample_account()).has_value());
        (void)qs::account::begin(*runtime, studio_url);
        // Set after `begin`, which would clear it. With a pending sign-in and an old error in
        // place, the checks below show that signing out ends the one and replaces or clears the
        // other.
        runtime->set_error(AccountError::rate_limited);

        // The answer of the service does not hold the local sign-out back, so a user without a
        // connection can still leave the account.
        EXPECT_EQ(qs::account::disconnect(*runtime, *store), c.expected);
        auto state = runtime->snapshot(*store);
        EXPECT_FALSE(state.account);
        EXPECT_FALSE(row());
        EXPECT_FALSE(state.pending);
        EXPECT_EQ(state.lastError, c.expected);
        auto requests = sent(device_path);
        ASSERT_EQ(requests.size(), c.request_sent ? 1u : 0u);
        if (c.request_sent) {
            EXPECT_EQ(requests[0].method, "DELETE");
            EXPECT_EQ(requests[0].header("authorization"), "Bearer cred-1");
            EXPECT_EQ(requests[0].header("x-quillaron-client"), "desktop");
            // The other two requests name the user's language; this one does not, and it has no
            // body either.
            EXPECT_FALSE(requests[0].header("accept-language"));
            EXPECT_TRUE(requests[0].body.empty());
        }
        // Allows the removal below again. A locked keyring could not delete the credential, so its
        // absence is checked only for the cases where the keyring worked.
        keyring->set_failing(Failing::none);
        if (c.failing == Failing::none) {
            EXPECT_FALSE(keyring->peek(app, "device-credential"));
        }
        // Leaves no credential for the next case, which may be the one that needs an empty
        // keyring. Removing an item that is already gone counts as success.
        ASSERT_TRUE(keyring->remove(app, "device-credential"));
    }
}

TEST_F(AccountTest, ForgetDeletesWhicheverOfItemAndRowExists) {
    ASSERT_TRUE(qs::account::write_account(*store, sample_account()).has_value());
    // Only the row exists in this first call and only the keyring item in the second: a missing
    // half must not stop the other from being deleted.
    qs::account::forget(*runtime, *store);
    EXPECT_FALSE(row());
    ASSERT_TRUE(keyring->write(app, "device-credential", "c"));
    qs::account::forget(*runtime, *store);
    EXPECT_FALSE(keyring->peek(app, "device-credential"));
    // An empty value means the keyring was read and holds nothing; the error below means it could
    // not be read. A caller must not take the second for a sign-out.
    EXPECT_EQ(qs::account::read_credential(*runtime).value(), std::nullopt);
    keyring->set_failing(Failing::all);
    EXPECT_EQ(qs::account::read_credential(*runtime).error(), AccountError::keychain);
}

// ---------------------------------------------------------------------------
// The whole sign-in: the address opened, the service's page approved in a
// scripted browser, the return link completed into the real keyring.

struct Page {
    // Stays 0 when the request did not complete, which matches none of the statuses the callers
    // expect.
    long status = 0;
    std::string body;
    std::string location;
};

// A browser that stops at redirects: the last one leaves for the program's scheme.
Page browse(const std::string& url, const std::optional<std::string>& form = std::nullopt) {
    Page page;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // Setting the fields also turns the request into a POST. libcurl does not copy this text, so
    // it must live until the transfer is over; as a parameter of this function it does.
    if (form) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
    // The plus sign turns the lambda into a plain function pointer, which the variadic option call
    // needs. The body may arrive in several pieces, so each is appended, and a returned count
    // other than the one received would make libcurl abort the transfer.
    auto body = +[](char* data, size_t size, size_t count, void* out) {
        static_cast<Page*>(out)->body.append(data, size * count);
        return size * count;
    };
    auto header = +[](char* data, size_t size, size_t count, void* out) {
        std::string line(data, size * count);
        // libcurl passes one header line at a time, without a zero byte at its end. The name has 9
        // characters with its colon and may be in either case; the space after it and the line
        // break are then cut away, leaving the bare address.
        if (line.size() > 9 && strncasecmp(line.c_str(), "location:", 9) == 0) {
            line = line.substr(9);
            line.erase(0, line.find_first_not_of(' '));
            line.erase(line.find_last_not_of("\r\n") + 1);
            static_cast<Page*>(out)->location = line;
        }
        return size * count;
    };
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &page);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &page.status);
    curl_easy_cleanup(curl);
    return page;
}

// The value of the form field `name` on a page, or none.
std::optional<std::string> field_value(const std::string& body, const std::string& name) {
    // Finds the field only where the value follows the name directly, as on the service's page.
    // The value is returned as written, without decoding HTML entities, which challenge and state
    // never need because they are base64url text.
    const std::string marker = "name=\"" + name + "\" value=\"";
    auto at = body.find(marker);
    if (at == std::string::npos) return std::nullopt;
    at += marker.size();
    auto end = body.find('"', at);
    if (end == std::string::npos) return std::nullopt;
    return body.substr(at, end - at);
}

// Opens the sign-in page, presses "Allow" and answers where the browser is sent.
std::string approve_in_browser(const std::string& address) {
    Page page = browse(address);
    EXPECT_EQ(page.status, 200);
    auto challenge = field_value(page.body, "challenge");
    auto state = field_value(page.body, "state");
    EXPECT_TRUE(challenge.has_value());
    EXPECT_TRUE(state.has_value());
    // The checks above only record a failure and go on, so this keeps the missing values from
    // being read. The empty link it returns is then no sign-in return for the caller.
    if (!challenge || !state) return {};
    auto url = qs::platform::parse_url(address);
    // The form goes to the same page without the query of the address: challenge and state are
    // taken from the page's fields, as a browser would send them.
    const std::string action = url->scheme + "://" + url->host + ":" + std::to_string(*url->port) + "/device/authorize";
    Page decided = browse(action, qs::platform::form_encode({{"challenge", *challenge},
                                                             {"state", *state},
                                                             {"decision", "approve"}}));
    // The approval answers with a redirect into the program's own scheme, and that address is the
    // return link with the code and the state.
    EXPECT_EQ(decided.status, 303);
    return decided.location;
}

// The settings window counts as closed here, so a success records "wake" and "main" alone, and a
// failure adds "settings" and "event" between them.
struct RecordingHost : qs::account::ReturnHost {
    std::vector<std::string> calls;
    void wake_sync() override { calls.push_back("wake"); }
    bool settings_open() override { return false; }
    void open_settings() override { calls.push_back("settings"); }
    void state_changed() override { calls.push_back("event"); }
    void show_main() override { calls.push_back("main"); }
};

TEST_F(AccountTest, SignsInThroughTheBrowserIntoTheRealKeyring) {
    ASSERT_TRUE(in_private_session);
    auto real = std::make_shared<qs::platform::SecretServiceKeyring>();
    // This keyring does not start afresh with the fixture as the one in memory does, so what an
    // earlier run in the session may have left is removed first.
    ASSERT_TRUE(real->remove(app, "device-credential").has_value());
    // Shares the service, the clock and the catalog with the fixture but uses the desktop's
    // keyring; the fixture's own runtime plays no part in this test.
    qs::account::AccountRuntime live(edges(real));
    std::vector<std::string> opened;  // what the system opener was given
    auto open = [&] {
        auto address = qs::account::begin(live, studio_url);
        EXPECT_TRUE(address.has_value());
        opened.push_back(address.value_or(""));
        return opened.back();
    };

    // The address carries challenge, state, name and platform, in that order.
    const std::string first = open();
    // The port differs from run to run, and the random parts are matched by length and alphabet:
    // 43 characters for the challenge, 32 for the state.
    EXPECT_THAT(first, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/device/authorize\\?challenge=[A-Za-z0-9_-]{43}"
                                               "&state=[A-Za-z0-9_-]{32}&name=Ann%27s\\+Studio\\+PC&platform=linux"));

    // A return with a wrong state fails, and uses the sign-in up: the right one fails too.
    const std::string link = approve_in_browser(first);
    auto callback = qs::account::parse_callback(link);
    ASSERT_TRUE(callback) << link;
    RecordingHost host;
    // The code is one the service really issued, so the state alone is what makes this link fail.
    const std::string forged = "quillaron-studio://auth?code=" + callback->code + "&state=forged";
    EXPECT_EQ(qs::account::finish_return(live, *store, forged, host).error, AccountError::state_mismatch);
    EXPECT_EQ(qs::account::finish_return(live, *store, link, host).error, AccountError::state_mismatch);
    // Both failures go through the full round of calls, the second although its link was the right
    // one.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"wake", "settings", "event", "main", "wake", "settings", "event",
                                                    "main"}));
    // Neither attempt reached the exchange, so both halves of a sign-in are still missing.
    EXPECT_FALSE(real->read(app, "device-credential").value());
    EXPECT_FALSE(row());

    // A fresh sign-in goes through: the credential in the keyring, the account in the catalog.
    host.calls.clear();
    const std::string returned = approve_in_browser(open());
    auto done = qs::account::finish_return(live, *store, returned, host);
    EXPECT_TRUE(done.sign_in_return);
    EXPECT_EQ(done.error, std::nullopt);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"wake", "main"}));
    auto credential = real->read(app, "device-credential");
    ASSERT_TRUE(credential.has_value()) << credential.error();
    ASSERT_TRUE(credential->has_value());
    // The rest of the credential varies, so only its beginning is compared.
    EXPECT_EQ(credential->value().rfind("dev-credential-", 0), 0u);
    auto account = qs::account::read_account(*store);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->email, "photographer@example.test");
    ASSERT_EQ(account->studios.size(), 1u);
    EXPECT_TRUE(live.snapshot(*store).account.has_value());

    // The service checked the verifier against the challenge; a replayed code is refused.
    dev->clear_requests();
    // The finished sign-in was taken out of the runtime, so the same link is refused by the
    // program itself.
    EXPECT_EQ(qs::account::complete(live, *store, returned).error, AccountError::state_mismatch);
    // Goes past the state check straight to the exchange, so that it is the service that judges
    // the used code.
    auto replay = qs::account::exchange_code(live, qs::account::parse_callback(returned)->code, "any-verifier");
    EXPECT_EQ(replay.error(), AccountError::unexpected);

    // The credential mints sessions; the sign-out withdraws it everywhere.
    auto minted_token = qs::account::mint_session(live, *store, account->studios[0].tenantId);
    ASSERT_TRUE(minted_token.has_value()) << qs::account::word(minted_token.error());
    EXPECT_EQ(qs::account::disconnect(live, *store), std::nullopt);
    EXPECT_FALSE(real->read(app, "device-credential").value());
    EXPECT_FALSE(row());
    // Puts the withdrawn credential back. Without this the mint would also say "rejected", but for
    // want of a credential and without asking; now the request goes out and the refusal shows that
    // the service withdrew it.
    ASSERT_TRUE(real->write(app, "device-credential", **credential).has_value());
    EXPECT_EQ(qs::account::mint_session(live, *store, account->studios[0].tenantId).error(),
              AccountError::rejected);
    // Removes what the line above stored, so that the session's keyring is left empty for whatever
    // runs next.
    ASSERT_TRUE(real->remove(app, "device-credential").has_value());
}

}  // namespace

// The test bridge as browser tests use it: the built executable in a home of
// its own, with the private keyring and the development service on the
// compiled-in port, checked over HTTP.
#include <gtest/gtest.h>

#include <regex>

#include "account.h"
#include "build_config.h"
#include "devservice.h"
#include "platform/http.h"
#include "platform/keyring.h"
#include "store.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/private_keyring.h"
#include "support/test_bridge.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

// The comma operator runs enter_private_keyring() while the statics are initialized, ahead of the
// test bodies that touch the keyring.
const bool in_private_session = (enter_private_keyring(), true);
// An upper bound, not a delay: the waits that use it end as soon as their condition holds.
constexpr auto deadline = 60s;
constexpr const char* credential = "bridge-test-credential";

// The order of calls matters: the service takes its port first, sign_in() must come before
// start_bridge() so that the process finds an account, and the bridge ends before the service
// does.
class TestBridge : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = dev::DevService::start(static_cast<std::uint16_t>(qs::build::dev_port));
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);
        // The credential must equal the one sign_in() puts in the keyring, and the device id the
        // one in its account. The studio is copied out here because sign_in() lists it in that
        // account.
        service->with_model([&](dev::Model& model) {
            model.devices.push_back({{"credential", credential}, {"deviceId", "dev-bridge"}, {"revoked", false}});
            studio = model.studio;
        });
    }
    // The process goes before the service it talks to. The keyring entry outlives both and would
    // sign in the next test; where no sign-in took place there is none, so the result is ignored.
    void TearDown() override {
        bridge.reset();
        service->stop();
        (void)platform::SecretServiceKeyring().remove(qs::build::app_id, account::keyring_account);
    }

    std::filesystem::path data_dir() const { return home.data() / qs::build::app_id; }

    // A signed-in state has two halves, the credential in the keyring and the account in the
    // catalog. The store is a local, so it is gone before the bridge starts on the same file.
    void sign_in() {
        ASSERT_TRUE(platform::SecretServiceKeyring().write(qs::build::app_id, account::keyring_account, credential));
        // The left side of the comma runs first, so the folder exists before the catalog is opened
        // in it.
        auto store = store::Store::open((std::filesystem::create_directories(data_dir()), data_dir() / "catalog.sqlite"));
        ASSERT_TRUE(store) << store.error();
        const auto studios = account::account_from_json(json::Json{{"email", "a@b.c"},
                                                                   {"displayName", "A"},
                                                                   {"deviceId", "dev-bridge"},
                                                                   {"deviceExpiresAt", "2099-12-31T00:00:00.000Z"},
                                                                   {"studios", json::Json::array({studio})}});
        ASSERT_TRUE(studios);
        ASSERT_TRUE(account::write_account(*store, *studios));
    }

    // Port 0 lets the system choose a free port, so the real address has to be read from the
    // bridge's output.
    void start_bridge() {
        bridge = std::make_unique<Process>(home, std::vector<std::string>{QS_BINARY_DIR "/quillaron-test-bridge",
                                                                          "--port", "0"});
        std::smatch found;
        const std::regex listening("listening on (http://127\\.0\\.0\\.1:[0-9]+)");
        // The match holds iterators into this string, so it must outlive the match and stay
        // unchanged until the origin is copied out.
        std::string output;
        ASSERT_TRUE(eventually(
            [&] {
                // An exit also ends the wait, so a bridge that dies at start fails at once with
                // its output instead of after 60 seconds.
                output = bridge->output();
                return std::regex_search(output, found, listening) || !bridge->running();
            },
            deadline))
            << output;
        // Two entries are the whole match and the one group; after an exit without the line there
        // are none.
        ASSERT_TRUE(found.size() == 2) << output;
        origin = found[1];
    }

    std::expected<http::Response, http::Error> send(std::string method, std::string target,
                                                    std::vector<http::Header> headers = {}, std::string body = {}) {
        http::Request request;
        request.method = std::move(method);
        request.url = origin + target;
        request.headers = std::move(headers);
        request.body = std::move(body);
        request.timeout = 30s;
        return client.send(request);
    }

    DesktopHome home;
    std::unique_ptr<dev::DevService> service;
    json::Json studio;
    std::unique_ptr<Process> bridge;
    std::string origin;
    http::Client client{"bridge-test"};
};

TEST_F(TestBridge, ServesTheStudioSchemeAsTheMainWindow) {
    start_bridge();
    auto page = send("GET", "/s/my-studio/");
    ASSERT_TRUE(page) << page.error().detail;
    EXPECT_EQ(page->status, 200);
    // The pattern joins the script to the opening head tag, so it fails if anything is put in
    // front of the script.
    EXPECT_NE(page->body.find(R"(<head><script src="/__desktop/preferences.js"></script>)"), std::string::npos);
    EXPECT_TRUE(page->header("content-security-policy"));
    EXPECT_EQ(page->header("cache-control"), "no-store");

    const auto head = send("HEAD", "/s/my-studio/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());

    struct Case {
        const char* name;
        const char* method;
        const char* target;
        std::vector<http::Header> headers;
        int status;
    };
    // Rows change one thing at a time. The same POST gives 400 without the mark and 404 with it,
    // and the PUT carries the mark so that 405 can only be about the method. The bridge's own
    // origin is known only after start_bridge().
    const Case cases[] = {
        {"another origin", "GET", "/", {{"Origin", "https://evil.example"}}, 403},
        {"the bridge's own origin", "GET", "/", {{"Origin", origin}}, 200},
        {"a write without the guard's mark", "POST", "/__desktop/x", {}, 400},
        {"a marked write", "POST", "/__desktop/x", {{"x-quillaron-body", "0"}}, 404},
        {"another method on a file", "PUT", "/index.html", {{"x-quillaron-body", "0"}}, 405},
        {"the proxy without an account", "GET", "/v1/plans", {}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = send(c.method, c.target, c.headers);
        ASSERT_TRUE(answer) << answer.error().detail;
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->header("x-content-type-options"), "nosniff");
    }
}

TEST_F(TestBridge, RunsTheCoreSignedInAgainstTheCompiledInService) {
    sign_in();
    start_bridge();
    // The sync loop runs as in the program: it mints a session and reads the feed.
    ASSERT_TRUE(service->wait_for_request(
        [](const dev::Recorded& request) { return request.path == "/v1/studio/sync/changes"; }, deadline))
        << bridge->output();

    const auto libraries = send("GET", "/v1/studio/libraries", {{"accept-language", "pl"}});
    ASSERT_TRUE(libraries) << libraries.error().detail;
    EXPECT_EQ(libraries->status, 200) << libraries->body;
    const auto body = json::parse_strict(libraries->body);
    ASSERT_TRUE(body && body->contains("data")) << libraries->body;
    // The language sent above tells this request from one the sync loop may make to the same path.
    const auto forwarded = service->wait_for_request(
        [](const dev::Recorded& request) {
            return request.path == "/v1/studio/libraries" && request.header("accept-language") == "pl";
        },
        deadline);
    ASSERT_TRUE(forwarded);
    // The test sent no authorization header, so the bridge added it. A missing header reads as
    // empty text and fails the check.
    EXPECT_TRUE(forwarded->header("authorization").value_or("").starts_with("Bearer dev-session-"));

    // A marked body travels through the gate to the proxy.
    const auto created = send("POST", "/v1/studio/libraries",
                              {{"x-quillaron-body", "1"}, {"content-type", "application/json"}}, R"({"name":"N"})");
    ASSERT_TRUE(created);
    // A refusal by the guard would read 400, as in the table of the test above.
    EXPECT_EQ(created->status, 503);
    EXPECT_EQ(created->header("x-quillaron-local"), "1");
}

}  // namespace
}  // namespace qs::test

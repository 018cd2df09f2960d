/*
 * Exercises the HTTP client against a scripted service on the loopback interface. A test of the
 * HttpTest fixture usually scripts a reply for a method and path, sends a request through the
 * client, then checks both the returned answer and what the service recorded. Failures come back
 * as values with a kind, a status and a detail text, so tests compare these rather than catch
 * exceptions. Service and client are new for each test, but loops inside a test share them and
 * clear the recorded requests where counts matter. The last test replaces the network with a
 * callback and expects the same request checks and body rules.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "devservice.h"
#include "support/eventually.h"

using namespace std::chrono_literals;
using qs::dev::DevService;
using qs::dev::Recorded;
using qs::dev::Repeat;
using qs::dev::Reply;
using qs::http::Client;
using qs::http::ErrorKind;
using qs::http::Header;
using qs::http::Request;
using qs::test::eventually;

namespace {

// Two tests search error details for a fragment of this value, to prove that the authorization
// header does not leak into messages. Change the value and those searches together, or they will
// pass without checking anything.
constexpr const char* secret = "Bearer s3cret-token-7f2a";

// Tests connect straight to the loopback service, whatever proxy the machine has.
Client direct_client() {
    return Client("QuillaronStudioDesktop/test",
                  [](const std::string&) { return std::optional<std::string>(""); });
}

class HttpTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null
    // service.
    void SetUp() override {
        // Port 0 lets the system pick a free port, so addresses have to be built from the
        // service's url() or port() and never written as constants.
        auto started = DevService::start(0);
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);
    }

    // Leaves the method at the default of Request, so tests that need another one set it
    // afterwards. The long time-out keeps a slow machine from failing tests that are not about
    // time; those that are set their own.
    Request get(std::string target) const {
        Request request;
        request.url = service->url(target);
        request.headers = {{"authorization", secret, true}};
        request.timeout = 30s;
        return request;
    }

    // Matches on the path without the query: a request for /v1/things?limit=5 is found under
    // /v1/things. The entries are copies, so they stay valid after clear_requests().
    std::vector<Recorded> recorded(std::string_view path) const {
        std::vector<Recorded> out;
        for (auto& r : service->requests()) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }

    std::unique_ptr<DevService> service;
    // Declared after the service and so destroyed before it: the client is gone by the time the
    // service shuts down.
    Client client = direct_client();
};

TEST_F(HttpTest, FullAnswerWithHeadersAndBody) {
    Reply reply = Reply::text(201, "made it", "text/plain; charset=utf-8");
    // The same name in two spellings: lookup has to ignore case and still settle on the first
    // value.
    reply.headers.emplace_back("X-Custom", "first");
    reply.headers.emplace_back("x-custom", "second");
    service->script("GET", "/v1/things", reply);

    // The escaped space has to arrive as %20, neither decoded nor escaped a second time.
    Request request = get("/v1/things?limit=5&cursor=a%20b");
    // Replaces the headers set by get(), so the order checked below is exactly the one given here.
    request.headers = {{"x-quillaron-client", "desktop"}, {"authorization", secret}, {"x-empty", ""}};
    auto response = client.send(request);
    // GoogleTest evaluates the streamed message only when the assertion fails, so error() is read
    // only when there is an error. The reverse holds for ASSERT_FALSE with response->body or
    // response->status.
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "made it");
    EXPECT_EQ(response->header("CONTENT-TYPE"), "text/plain; charset=utf-8");
    EXPECT_EQ(response->header("x-CUSTOM"), "first") << "the first of repeated headers";
    EXPECT_EQ(response->header("x-missing"), std::nullopt);

    auto sent = recorded("/v1/things");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/v1/things?limit=5&cursor=a%20b");
    EXPECT_EQ(sent[0].header("user-agent"), "QuillaronStudioDesktop/test");
    EXPECT_EQ(sent[0].header("x-empty"), "") << "an empty value is sent, not dropped";
    EXPECT_EQ(sent[0].header("expect"), std::nullopt);
    // The client adds headers of its own, such as user-agent, so only the caller's three are
    // picked out before the order is compared.
    std::vector<std::string> order;
    for (auto& [name, value] : sent[0].headers) {
        if (name.starts_with("x-") || name == "authorization") order.push_back(name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"x-quillaron-client", "authorization", "x-empty"}));
}

TEST_F(HttpTest, MethodsCarryTheirBodiesAsGiven) {
    struct Case {
        std::string method;
        std::string body;
        std::vector<Header> headers;
        std::optional<std::string> content_type;  // as the service should see it
    };
    // Covers bodies with and without a content type, and methods with and without a body. The PUT
    // body gives its length of 7 explicitly, because a plain C string would end at the zero byte
    // after "bin".
    const std::vector<Case> cases = {
        {"GET", "", {}, std::nullopt},
        {"POST", "{\"a\":1}", {{"content-type", "application/json"}}, "application/json"},
        {"POST", "", {}, std::nullopt},
        {"PUT", std::string("bin\0ary", 7), {{"content-type", "image/jpeg"}}, "image/jpeg"},
        {"PATCH", "{\"b\":2}", {}, std::nullopt},
        {"DELETE", "", {}, std::nullopt},
        {"DELETE", "{\"expectedRevision\":3}", {{"content-type", "application/json"}}, "application/json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
        // Without this, requests of earlier rounds would still be listed and the count of one
        // below would fail from the second round on.
        service->clear_requests();
        Request request = get("/v1/echo");
        request.method = c.method;
        request.body = c.body;
        request.headers = c.headers;
        auto response = client.send(request);
        ASSERT_TRUE(response) << response.error().detail;
        auto sent = recorded("/v1/echo");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, c.method);
        EXPECT_EQ(sent[0].body, c.body);
        // Left to itself, libcurl labels POST data as a form. The cases with no content type catch
        // that, since the service must then see no such header.
        EXPECT_EQ(sent[0].header("content-type"), c.content_type) << "no content type of libcurl's own";
    }

    // An answer to HEAD carries no body even when its headers describe one, so the client must
    // finish without waiting for the scripted text.
    service->script("HEAD", "/v1/head", Reply::text(200, "ignored"));
    Request head = get("/v1/head");
    head.method = "HEAD";
    auto response = client.send(head);
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "");
}

TEST_F(HttpTest, FailuresAreToldApart) {
    // Taken from a second service that is destroyed at the end of the block, which leaves a port
    // number with no listener behind it.
    uint16_t closed_port;
    {
        auto other = DevService::start(0);
        ASSERT_TRUE(other);
        closed_port = (*other)->port();
    }
    Reply cut = Reply::text(200, std::string(1000, 'x'));
    cut.cut_after = 10;
    // Differs from the reply above in what follows the first 10 bytes: there the connection ends,
    // here it stays open and silent, so only the time-out can end the transfer.
    Reply cut_then_stall = Reply::text(206, std::string(1000, 'y'));
    cut_then_stall.cut_after = 10;
    cut_then_stall.hold_after_cut = true;
    Reply late = Reply::text(200, "too late");
    late.delay = 5s;

    // The kind turns on how far the answer got. Before a usable status it is no_answer with status
    // 0; once the status is read, a failure in the body is body_failed and keeps that status. The
    // codes 200, 206 and 202 differ so that a fixed value would be noticed.
    struct Case {
        std::string name;
        std::optional<Reply> reply;  // none: nobody listens
        std::function<bool(std::string_view)> sink;
        ErrorKind kind;
        int status;
    };
    const std::vector<Case> cases = {
        {"refused", std::nullopt, nullptr, ErrorKind::no_answer, 0},
        {"stalled", Reply::stalled(), nullptr, ErrorKind::no_answer, 0},
        {"answer after the time-out", late, nullptr, ErrorKind::no_answer, 0},
        {"dropped", Reply::dropped(), nullptr, ErrorKind::no_answer, 0},
        {"body cut", cut, nullptr, ErrorKind::body_failed, 200},
        {"body stalled", cut_then_stall, nullptr, ErrorKind::body_failed, 206},
        {"sink refuses", Reply::text(202, "abc"), [](std::string_view) { return false; },
         ErrorKind::body_failed, 202},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = get("/v1/fail");
        if (c.reply) {
            service->script("GET", "/v1/fail", *c.reply);
        } else {
            request.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/v1/fail";
        }
        // Well below the 5 s delay of the late reply, and short because the stalled cases have to
        // wait it out in full.
        request.timeout = 500ms;
        request.body_sink = c.sink;
        auto response = client.send(request);
        ASSERT_FALSE(response) << "status " << response->status;
        EXPECT_EQ(response.error().kind, c.kind) << response.error().detail;
        EXPECT_EQ(response.error().status, c.status);
        EXPECT_FALSE(response.error().detail.empty());
        // The request carried the authorization header, and the detail text must not repeat it.
        EXPECT_EQ(response.error().detail.find("s3cret"), std::string::npos) << response.error().detail;
    }
}

// The body limit: by content type when files have their own, and a body
// stopped for it says so, unlike one lost on the way.
TEST_F(HttpTest, BodyLimitsFollowTheContentTypeAndSayWhenTheyCut) {
    // file_limit goes into max_file_body. Unset, max_body covers every type; set, it replaces
    // max_body for types other than JSON, and 0 then means no limit.
    struct Case {
        const char* name;
        std::string type;  // empty: no content type
        std::size_t size;
        std::optional<std::size_t> file_limit;
        bool whole;
    };
    // All cases run with max_body at 100, and limits are inclusive: 100 bytes pass and 101 fail. A
    // JPEG of 1000 bytes passes under a file limit of 1000, while 101 bytes of JSON fail even with
    // a file limit of 100,000, because JSON stays under max_body. A missing type gets the stricter
    // JSON treatment.
    const Case cases[] = {
        {"at the limit", "application/json", 100, std::nullopt, true},
        {"past the limit", "application/json", 101, std::nullopt, false},
        {"any type without a file limit", "image/jpeg", 101, std::nullopt, false},
        {"a file within its own limit", "image/jpeg", 1000, 1000, true},
        {"a file past its own limit", "image/jpeg", 1001, 1000, false},
        {"a file with no limit of its own", "application/octet-stream", 100'000, 0, true},
        {"JSON by its suffix", "application/problem+json; charset=utf-8", 101, 100'000, false},
        {"JSON in capitals", "Application/JSON", 101, 100'000, false},
        {"no type counts as JSON", "", 101, 100'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = Reply::text(200, std::string(c.size, 'b'), c.type);
        // Dropping the headers makes the reply carry no content type at all, rather than an empty
        // one.
        if (c.type.empty()) reply.headers.clear();
        service->script("GET", "/v1/limited", reply);
        Request request = get("/v1/limited");
        request.max_body = 100;
        request.max_file_body = c.file_limit;
        auto response = client.send(request);
        if (c.whole) {
            ASSERT_TRUE(response) << response.error().detail;
            EXPECT_EQ(response->body.size(), c.size);
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().kind, ErrorKind::body_failed);
            EXPECT_EQ(response.error().status, 200);
            // Sets a body stopped by the limit apart from one lost in transfer, which has the same
            // kind and may have the same status.
            EXPECT_TRUE(response.error().too_large);
        }
    }
    // A body cut by the service is lost, not too large.
    Reply cut = Reply::text(200, std::string(1000, 'x'));
    cut.cut_after = 10;
    service->script("GET", "/v1/limited", cut);
    Request request = get("/v1/limited");
    // Far above the 1000 bytes of the reply, so the limit cannot be what ends this transfer.
    request.max_body = 100'000;
    auto response = client.send(request);
    ASSERT_FALSE(response);
    EXPECT_FALSE(response.error().too_large);
}

TEST_F(HttpTest, RedirectsKeepAuthorizationOnlyOnTheSameHost) {
    const std::string port = std::to_string(service->port());
    struct Case {
        std::string name;
        std::string location;
        std::string host;  // as the followed request names it
        bool authorized;
    };
    const std::vector<Case> cases = {
        {"relative", "/v1/landing", "127.0.0.1:" + port, true},
        {"same host, absolute", "http://127.0.0.1:" + port + "/v1/landing", "127.0.0.1:" + port, true},
        {"other host", "http://localhost:" + port + "/v1/landing", "localhost:" + port, false},
    };
    // Scripted once ahead of the loop, so it has to go on answering for every case.
    service->script("GET", "/v1/landing", Reply::text(200, "landed"), Repeat::always);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->clear_requests();
        Reply moved = Reply::redirect(302, c.location);
        moved.body = "moved";  // the redirect's own body is no part of the answer
        service->script("GET", "/v1/start", moved);
        auto response = client.send(get("/v1/start"));
        ASSERT_TRUE(response) << response.error().detail;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "landed");
        // The redirect did carry a location header; finding it here would mean that headers of
        // both answers were merged.
        EXPECT_EQ(response->header("location"), std::nullopt) << "headers are the final answer's";
        auto landed = recorded("/v1/landing");
        ASSERT_EQ(landed.size(), 1u);
        EXPECT_EQ(landed[0].header("host"), c.host);
        EXPECT_EQ(landed[0].header("authorization").has_value(), c.authorized);
    }
}

TEST_F(HttpTest, OnlyReadsFollowRedirectsAndAWriteGetsItsRedirectAsTheAnswer) {
    const std::vector<std::string> methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
    // The landing page answers writes too, so a write that was wrongly followed would succeed and
    // show up in the recorded count.
    for (const std::string& method : methods) {
        service->script(method, "/v1/landing", Reply::text(200, method == "HEAD" ? "" : "landed"), Repeat::always);
    }
    for (const int code : {301, 302, 303, 307, 308}) {
        for (const std::string& method : methods) {
            SCOPED_TRACE(method + " " + std::to_string(code));
            service->clear_requests();
            service->script(method, "/v1/start", Reply::redirect(code, "/v1/landing"));
            Request request = get("/v1/start");
            request.method = method;
            if (method != "GET" && method != "HEAD") request.body = R"({"name":"N"})";
            auto response = client.send(request);
            ASSERT_TRUE(response) << response.error().detail;
            const bool read = method == "GET" || method == "HEAD";
            // For a read the client returns the landing page's 200. For a write it returns the
            // redirect itself, for example 307 for a PUT, and leaves the decision to the caller,
            // who finds the target in the location header.
            EXPECT_EQ(response->status, read ? 200 : code);
            if (!read) {
                EXPECT_EQ(response->header("location"), "/v1/landing");
            }
            // Counts by path alone, so a write that was followed after being turned into a GET
            // would be caught as well.
            EXPECT_EQ(recorded("/v1/landing").size(), read ? 1u : 0u) << "a write was sent on to the Location";
            EXPECT_EQ(recorded("/v1/start").size(), 1u);
        }
    }
}

TEST_F(HttpTest, RedirectChainsStopAfterTen) {
    // /v1/hop/N redirects to N+1 until /v1/hop/<end>.
    std::atomic<int> end{0};
    // One handler serves the whole chain by reading N from the path: with end at 10, /v1/hop/3
    // redirects to /v1/hop/4 and /v1/hop/10 answers.
    service->on_prefix("GET", "/v1/hop/", [&](const Recorded& r) {
        int n = std::stoi(r.path.substr(std::string("/v1/hop/").size()));
        if (n >= end) return Reply::text(200, "end");
        return Reply::redirect(307, "/v1/hop/" + std::to_string(n + 1));
    });

    // Hops 0 to 9 redirect, which makes ten redirects, and hop 10 answers: the longest chain that
    // still succeeds.
    end = 10;
    auto ten = client.send(get("/v1/hop/0"));
    ASSERT_TRUE(ten) << ten.error().detail;
    EXPECT_EQ(ten->body, "end");

    // Hops 0 to 10 now redirect. The client requests these 11 and stops at the eleventh redirect,
    // so /v1/hop/11 is never asked for and the result counts as no answer.
    end = 11;
    service->clear_requests();
    auto eleven = client.send(get("/v1/hop/0"));
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind, ErrorKind::no_answer);
    EXPECT_EQ(service->requests().size(), 11u) << "the eleventh redirect is not followed";
}

TEST_F(HttpTest, RedirectToAnotherSchemeFails) {
    // Following the file location would hand a local file to the caller as if it were the
    // service's answer. The ftp one points at the service's own port, so something is listening
    // there.
    const std::vector<std::string> locations = {"file:///etc/passwd",
                                                "ftp://127.0.0.1:" + std::to_string(service->port()) + "/x",
                                                "gopher://127.0.0.1/x"};
    for (const std::string& location : locations) {
        SCOPED_TRACE(location);
        service->script("GET", "/v1/away", Reply::redirect(302, location));
        auto response = client.send(get("/v1/away"));
        ASSERT_FALSE(response) << response->body;
        EXPECT_EQ(response.error().kind, ErrorKind::no_answer);
    }
}

TEST_F(HttpTest, LargePutIsSentWithoutExpectContinue) {
    Request request = get("/v1/upload");
    request.method = "PUT";
    // 8 MiB, large enough that libcurl would by default announce the body with Expect:
    // 100-continue and wait for a go-ahead.
    request.body.assign(8u << 20, '\0');
    // Marks scattered bytes so that lost or shifted blocks show. The odd step keeps the marks out
    // of line with power-of-two buffers, and the value is the low byte of the offset: 4093 gives
    // 0xFD, 8186 gives 0xFA.
    for (size_t i = 0; i < request.body.size(); i += 4093) request.body[i] = static_cast<char>(i);
    request.headers.push_back({"content-type", "application/octet-stream"});
    auto response = client.send(request);
    ASSERT_TRUE(response) << response.error().detail;
    auto sent = recorded("/v1/upload");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("expect"), std::nullopt)
        << "a server that ignores Expect would stall the upload";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB bodies on a failure.
    EXPECT_TRUE(sent[0].body == request.body);
}

// Runs the transfer on a second thread while the test thread waits for it to reach the wanted
// stage and then asks it to stop. The kind follows the same rule as for other failures: no_answer
// before the status, body_failed after it.
TEST_F(HttpTest, CancelAbortsAStalledTransfer) {
    struct Case {
        std::string name;
        Reply reply;
        ErrorKind kind;
    };
    Reply stalled_body = Reply::text(200, std::string(100, 'z'));
    stalled_body.cut_after = 1;
    stalled_body.hold_after_cut = true;
    const std::vector<Case> cases = {
        {"before the status", Reply::stalled(), ErrorKind::no_answer},
        {"in the body", stalled_body, ErrorKind::body_failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->clear_requests();
        service->script("GET", "/v1/slow", c.reply);
        std::atomic<bool> stop{false};
        std::atomic<bool> body_started{false};
        Request request = get("/v1/slow");
        // Ten times the wait for the result below, so a transfer that ends in time was ended by
        // the cancel and not by its time-out.
        request.timeout = 600s;
        request.cancel = [&] { return stop.load(); };
        // The first chunk proves that the status and headers have been read; the flag passes this
        // to the test thread.
        request.body_sink = [&](std::string_view) {
            body_started = true;
            return true;
        };
        auto pending = std::async(std::launch::async, [&] { return client.send(request); });
        // Stopping before the service has seen the request would test a cancel during connecting
        // instead of one during a stalled transfer.
        ASSERT_TRUE(service->wait_for_request([](const Recorded& r) { return r.path == "/v1/slow"; }, 10s));
        // A stop while the body stalls must find the status already read.
        if (c.kind == ErrorKind::body_failed) {
            ASSERT_TRUE(eventually([&] { return body_started.load(); }, 10s));
        }
        stop = true;
        ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << "the cancel was not noticed";
        auto response = pending.get();
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, c.kind);
    }
}

TEST_F(HttpTest, BodySinkReceivesTheWholeBody) {
    std::string body(3u << 20, 'a');
    // Every seventh byte gets a letter that depends on its offset, such as 'h' at 7 and 'o' at 14,
    // so chunks that are missing or out of order do not compare equal.
    for (size_t i = 0; i < body.size(); i += 7) body[i] = static_cast<char>('a' + i % 26);
    service->script("GET", "/v1/file", Reply::text(200, body, "image/jpeg"));
    std::string received;
    int chunks = 0;
    Request request = get("/v1/file");
    request.body_sink = [&](std::string_view chunk) {
        received.append(chunk);
        ++chunks;
        return true;
    };
    auto response = client.send(request);
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body, "") << "the sink takes the body";
    EXPECT_TRUE(received == body);
    // More than one call shows that the body is passed on as it arrives and not collected first.
    EXPECT_GT(chunks, 1);
}

TEST_F(HttpTest, ConnectionsAreReusedAcrossRequestsAndCopies) {
    // Copied before anything is sent, so the third request can reuse the connection only if copies
    // share their connections, not because an open one was copied along.
    Client copy = client;
    ASSERT_TRUE(client.send(get("/v1/health")));
    ASSERT_TRUE(client.send(get("/v1/health")));
    ASSERT_TRUE(copy.send(get("/v1/health")));
    auto sent = recorded("/v1/health");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].connection, sent[0].connection);
    EXPECT_EQ(sent[2].connection, sent[0].connection);
}

TEST_F(HttpTest, ConcurrentRequestsShareOneClient) {
    constexpr int threads = 8;
    constexpr int each = 25;
    // The workers only count successes and the check is made once after the join, so a failure
    // shows as a total below 8 * 25 = 200.
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                Request request = get("/v1/health");
                // Makes the URLs differ between threads while the path, and so the service's
                // answer, stays the same.
                request.url += "?t=" + std::to_string(t);
                auto response = client.send(request);
                if (response && response->status == 200 && response->body == "{\"data\":{\"status\":\"ok\"}}")
                    ++good;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(good.load(), threads * each);
}

TEST_F(HttpTest, ProxyIsLookedUpOncePerOrigin) {
    std::mutex mutex;
    std::map<std::string, int> lookups;
    // The service plays the proxy. Names under .invalid never resolve, so these requests can
    // succeed only by going through it.
    const std::string proxy = service->base_url();
    // Counts lookups per origin under a lock, so the map stays consistent whichever thread the
    // client calls from.
    Client proxied("QuillaronStudioDesktop/test", [&](const std::string& origin) {
        std::lock_guard lock(mutex);
        ++lookups[origin];
        return std::optional<std::string>(proxy);
    });
    for (const char* url : {"http://photos.invalid/v1/a?token=x", "http://photos.invalid/v1/b",
                            "http://other.invalid:8080/c"}) {
        Request request;
        request.url = url;
        request.timeout = 30s;
        auto response = proxied.send(request);
        ASSERT_TRUE(response) << response.error().detail;
        EXPECT_EQ(response->status, 404) << "the service answers for the proxied host";
    }
    std::vector<std::string> targets;
    for (auto& r : service->requests()) targets.push_back(r.target);
    // A request through a plain HTTP proxy names the full URL as its target, which shows that the
    // proxy route was taken.
    EXPECT_EQ(targets,
              (std::vector<std::string>{"http://photos.invalid/v1/a?token=x", "http://photos.invalid/v1/b",
                                        "http://other.invalid:8080/c"}));
    EXPECT_EQ(lookups, (std::map<std::string, int>{{"http://photos.invalid:80/", 1},
                                                   {"http://other.invalid:8080/", 1}}))
        << "only the origin is looked up, once";
}

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string, because the pointer from getenv may no longer be valid once the
        // variable is changed.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // Tells a variable that was unset from one that was set but empty, and restores either state.
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    // Only the pointer is kept, so the name has to outlive the object; the string literals used
    // below do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST_F(HttpTest, DefaultClientUsesTheSystemProxy) {
    // GLib's resolver reads these variables here (libproxy), and without a real
    // resolver libcurl reads them itself: either way the request goes through the proxy.
    const std::string proxy = service->base_url();
    ScopedEnv http_proxy("http_proxy", proxy.c_str());
    // Both spellings are removed for the test, since an exemption set on the machine could send
    // the request past the proxy.
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    // Built after the variables are in place and without a lookup function, which leaves the
    // choice of proxy to the system settings.
    Client system("QuillaronStudioDesktop/test");
    Request request;
    request.url = "http://proxied.invalid/v1/x";
    request.timeout = 30s;
    auto response = system.send(request);
    ASSERT_TRUE(response) << response.error().detail;
    auto sent = service->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "http://proxied.invalid/v1/x");
}

TEST_F(HttpTest, RequestsThatCannotBeSentAreRefusedBeforeConnecting) {
    struct Case {
        std::string name;
        Request request;
    };
    Request bad_scheme = get("/v1/x");
    bad_scheme.url = "ftp://127.0.0.1:" + std::to_string(service->port()) + "/v1/x";
    Request no_url = get("/v1/x");
    no_url.url = "not a url";
    Request injected = get("/v1/x");
    // Sent as given, the line break would end this header and turn the rest into a header of its
    // own.
    injected.headers.push_back({"x-note", "a\r\nx-injected: 1"});
    Request bad_name = get("/v1/x");
    bad_name.headers.push_back({"bad name", "v"});
    Request bad_method = get("/v1/x");
    // Placed unchecked in the request line, this would put /v1/other where the target belongs.
    bad_method.method = "GET /v1/other";
    const std::vector<Case> cases = {{"ftp", bad_scheme},
                                     {"no url", no_url},
                                     {"line break in a value", injected},
                                     {"space in a name", bad_name},
                                     {"method with spaces", bad_method}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = client.send(c.request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, ErrorKind::no_answer);
        EXPECT_EQ(response.error().detail.find("s3cret"), std::string::npos);
    }
    // Checked after the loop, so it covers all five cases: none of them reached the service.
    EXPECT_TRUE(service->requests().empty());
}

// A client carried by a transport of the test: the same checks before
// anything is handed over, and the same body rules on what comes back.
TEST(CarriedClient, ChecksTheRequestAndHoldsTheAnswerToItsBodyRules) {
    std::vector<std::string> carried;
    // The transport notes each request it is handed and gives the same ten-byte answer with status
    // 201, so differences between the results below come from the client's own rules.
    const Client client = Client::carried_by("QuillaronStudioDesktop/test", [&](const Request& request) {
        carried.push_back(request.method + " " + request.url);
        qs::http::Response response;
        response.status = 201;
        response.headers.emplace_back("Content-Type", "text/plain");
        response.body = "0123456789";
        return std::expected<qs::http::Response, qs::http::Error>(std::move(response));
    });
    // With max_body at 0 the whole answer is accepted, so 0 stands for no limit.
    Request plain{.method = "POST", .url = "https://service.test/v1/x", .headers = {{"authorization", secret}},
                  .body = "b", .timeout = 1s, .cancel = {}, .body_sink = {}, .max_body = 0};
    const auto answer = client.send(plain);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->header("content-type"), "text/plain");
    EXPECT_EQ(answer->body, "0123456789");

    Request capped = plain;
    // One below the ten bytes of the answer, so it fails; 10 further down passes, the same
    // inclusive limit as for network transfers.
    capped.max_body = 9;
    const auto too_long = client.send(capped);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, ErrorKind::body_failed);
    EXPECT_EQ(too_long.error().status, 201);
    capped.max_body = 10;
    EXPECT_TRUE(client.send(capped));

    std::string sunk;
    Request sinking = plain;
    sinking.body_sink = [&](std::string_view chunk) {
        sunk += chunk;
        return true;
    };
    const auto streamed = client.send(sinking);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(sunk, "0123456789");
    EXPECT_TRUE(streamed->body.empty());
    // A sink that refuses ends the request as body_failed although the transport had delivered
    // everything.
    sinking.body_sink = [](std::string_view) { return false; };
    EXPECT_EQ(client.send(sinking).error().kind, ErrorKind::body_failed);

    Request injected = plain;
    injected.headers.push_back({"x-note", "a\r\nx-injected: 1"});
    Request ftp = plain;
    ftp.url = "ftp://service.test/v1/x";
    for (const auto& refused : {injected, ftp}) EXPECT_EQ(client.send(refused).error().kind, ErrorKind::no_answer);
    // The five are the plain request, the two capped ones and the two with a sink.
    EXPECT_EQ(carried.size(), 5u) << "the refused requests never reach the transport";
}

}  // namespace

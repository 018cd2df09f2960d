#include "devservice.h"
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <tuple>

#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "routes.h"

using namespace std::chrono_literals;
using qs::dev::DevService;
using qs::dev::Recorded;
using qs::dev::Repeat;
using qs::dev::Reply;
using qs::dev::SocketInfo;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The parts of a response that the tests compare, copied out so that they outlive the connection,
// which ends with fetch.
struct Answer {
    int status = 0;
    http::fields headers;
    std::string body;
};

// One request over a fresh connection, with Beast's own client.
std::optional<Answer> fetch(uint16_t port, http::verb method, std::string target, std::string body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(10s);
    beast::error_code ec;
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    // A refused connection becomes an empty result rather than an exception; the tests that stop
    // the service rely on this to show that nothing listens.
    if (ec) return std::nullopt;
    // 11 is Beast's way of writing HTTP/1.1.
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    // insert keeps fields in the order given and does not replace an earlier one of the same name,
    // as set would. The check on header order in the first test depends on it.
    for (auto& [name, value] : headers) request.insert(name, value);
    request.body() = std::move(body);
    // Works out Content-Length from the body, so it has to come after the body is in place.
    request.prepare_payload();
    http::write(stream, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    // The read is skipped when the write failed, so ec still holds the first error and both
    // failures leave by the same return.
    if (!ec) http::read(stream, buffer, response, ec);
    // Also taken when the peer closes before a whole response has arrived, which is how a request
    // cut off by stop() shows up.
    if (ec) return std::nullopt;
    return Answer{static_cast<int>(response.result_int()), response.base(), response.body()};
}

// Gives each test its own running service with the default model and empty scripts and records, so
// counts such as the number of requests start from zero.
class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 leaves the choice of a free port to the system, so tests can run side by side;
        // service->port() tells which one it became.
        auto started = DevService::start(0);
        // A fatal failure in SetUp keeps the test body from running, so the bodies can use service
        // without a null check.
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);
    }
    std::unique_ptr<DevService> service;
};

TEST_F(DevServiceTest, ScriptedReplyIsServedAndTheRequestRecorded) {
    // Reply::data wraps its argument: {"id":"m1"} goes out as {"data":{"id":"m1"}}, which is what
    // the body is compared with below.
    Reply reply = Reply::data({{"id", "m1"}}, 201);
    reply.headers.emplace_back("x-request-id", "r-1");
    service->script("POST", "/v1/studio/things", reply);

    // The script names only the path, and the query does not keep it from matching. The two extra
    // headers are sent in an order that sorting by name would reverse.
    auto answer = fetch(service->port(), http::verb::post, "/v1/studio/things?x=1&name=a%20b", "{\"n\":1}",
                        {{"x-second", "2"}, {"x-first", "1"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->headers["x-request-id"], "r-1");
    EXPECT_EQ(nlohmann::json::parse(answer->body), (nlohmann::json{{"data", {{"id", "m1"}}}}));

    auto sent = service->requests();
    // Fatal, because the lines below index the first record.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // A record keeps the target as it was sent, query and escapes included, and has the bare path
    // beside it. param decodes: name=a%20b reads as "a b".
    EXPECT_EQ(sent[0].target, "/v1/studio/things?x=1&name=a%20b");
    EXPECT_EQ(sent[0].path, "/v1/studio/things");
    EXPECT_EQ(sent[0].param("name"), "a b");
    EXPECT_EQ(sent[0].body, "{\"n\":1}");
    std::vector<std::string> names;
    for (auto& [name, value] : sent[0].headers) names.push_back(name);
    auto second = std::find(names.begin(), names.end(), "x-second");
    auto first = std::find(names.begin(), names.end(), "x-first");
    ASSERT_NE(second, names.end());
    // x-first has to follow x-second directly, so a record that sorted its headers, or put another
    // between the two, would fail here.
    EXPECT_EQ(std::next(second), first) << "headers keep the order they were sent in";
}

TEST_F(DevServiceTest, ScriptQueuesRunOutThenTheModelAnswers) {
    // Replies scripted for one method and path form a queue: each is served once, in the order
    // added, unless Repeat::always keeps it in place.
    service->script("GET", "/v1/health", Reply::error(503, "DOWN", "first"));
    service->script("GET", "/v1/health", Reply::error(502, "DOWN", "second"));
    service->script("GET", "/v1/studio/flags", Reply::data({{"realtime", true}}), Repeat::always);
    // "*" stands for any method, as the DELETE step shows. The path /v1/studio/flags also begins
    // with this prefix, yet its own script still answers it.
    service->script_prefix("*", "/v1/studio/", Reply::error(418, "PREFIX", "prefix"), Repeat::always);
    // A handler builds its reply from the recorded request. param gives an optional, so a request
    // without "say" gets an empty text.
    service->on("GET", "/v1/echo",
                [](const Recorded& r) { return Reply::text(200, r.param("say").value_or("")); });

    // One request and what must come back; body_part need only occur somewhere in the body.
    struct Step {
        http::verb method;
        std::string target;
        int status;
        std::string body_part;
    };
    // The order matters, since the three health steps use up a queue of two: 503, then 502, then
    // 200 from the model. /v1/nowhere lies outside the scripted prefix, so the model refuses it
    // with 404.
    const std::vector<Step> steps = {
        {http::verb::get, "/v1/health", 503, "first"},
        {http::verb::get, "/v1/health", 502, "second"},
        {http::verb::get, "/v1/health", 200, "\"ok\""},  // the model, once the queue is used up
        {http::verb::get, "/v1/studio/flags", 200, "realtime"},
        {http::verb::get, "/v1/studio/flags", 200, "realtime"},  // repeating
        {http::verb::delete_, "/v1/studio/anything/else", 418, "prefix"},
        {http::verb::get, "/v1/echo?say=hi", 200, "hi"},
        {http::verb::get, "/v1/nowhere", 404, "NOT_FOUND"},
    };
    for (const Step& step : steps) {
        // Names the target in each failure message, as the checks below are the same for all
        // steps.
        SCOPED_TRACE(step.target);
        auto answer = fetch(service->port(), step.method, step.target);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, step.status);
        EXPECT_NE(answer->body.find(step.body_part), std::string::npos) << answer->body;
    }
}

// Goes from libraries to albums, galleries and photos using only ids taken from the answer before,
// as a client that knows none in advance would.
TEST_F(DevServiceTest, DemoStudioCanBeWalkedDownToItsMedia) {
    // Uses EXPECT because a fatal assertion cannot stand in a lambda that returns a value. Without
    // an answer it returns null, in which "items" has size 0, so the size checks that follow stop
    // the test.
    auto list = [&](const std::string& target) {
        auto answer = fetch(service->port(), http::verb::get, target);
        EXPECT_TRUE(answer && answer->status == 200) << target;
        return answer ? nlohmann::json::parse(answer->body)["data"] : nlohmann::json();
    };
    auto libraries = list("/v1/studio/libraries");
    // Each list is checked to hold exactly one entry before its first id is read, which also makes
    // the path below unambiguous.
    ASSERT_EQ(libraries["items"].size(), 1u);
    std::string path = "/v1/studio/libraries/" + libraries["items"][0]["id"].get<std::string>();
    auto albums = list(path + "/albums");
    ASSERT_EQ(albums["items"].size(), 1u);
    path += "/albums/" + albums["items"][0]["id"].get<std::string>();
    auto galleries = list(path + "/galleries");
    ASSERT_EQ(galleries["items"].size(), 1u);
    path += "/galleries/" + galleries["items"][0]["id"].get<std::string>();

    // There are three ready photos, so a limit of 2 gives a page of two with a cursor, and the
    // page after it holds one and has a null cursor.
    auto first = list(path + "/media?limit=2&status=ready");
    ASSERT_EQ(first["items"].size(), 2u);
    ASSERT_TRUE(first["nextCursor"].is_string());
    // The cursor only marks the place to go on from; limit and status are sent again with it.
    auto rest = list(path + "/media?limit=2&status=ready&cursor=" + first["nextCursor"].get<std::string>());
    EXPECT_EQ(rest["items"].size(), 1u);
    EXPECT_TRUE(rest["nextCursor"].is_null());
    EXPECT_EQ(list(path + "/media?status=deleted")["items"].size(), 0u);

    // An unknown parent is answered with 404 and not with an empty list.
    auto missing = fetch(service->port(), http::verb::get, "/v1/studio/libraries/nope/albums");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

// A WebSocket client for one connection. Call open once and go on with ws() only if it returned
// true; after a refusal, use a new Socket, as the handshake test does.
class Socket {
public:
    // Opens the realtime channel; the handshake's answer status lands in `status`.
    bool open(uint16_t port, int& status) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).expires_after(10s);
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        // Leaves status untouched, so after a false result the caller's value has meaning only if
        // the connection itself was made.
        if (ec) return false;
        // Has to be set before the handshake, since it adds the header to the upgrade request. The
        // realtime test reads this token back from the service's record of the handshake.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& r) { r.set(http::field::authorization, "Bearer t-1"); }));
        // Beast's blocking handshake leaves a refusal's answer out; the asynchronous one keeps it.
        websocket::response_type response;
        // The response and ec are used by reference until the handshake ends. That is sound
        // because run() below does not return before the handler has been called.
        ws_.async_handshake(response, "127.0.0.1", std::string(qs::dev::realtime_path),
                            [&](beast::error_code e) { ec = e; });
        // Turns the asynchronous handshake into a blocking step: run() returns when no work is
        // left, and by then ec and response are filled in.
        ioc_.run();
        // A context that has run out of work counts as stopped and would return at once from
        // another run(); restart makes it usable again.
        ioc_.restart();
        // 101 when the channel is open, otherwise the status of the refusal, such as the scripted
        // 401.
        status = static_cast<int>(response.result_int());
        beast::get_lowest_layer(ws_).expires_never();
        return !ec;
    }
    websocket::stream<beast::tcp_stream>& ws() { return ws_; }

private:
    // Declared before ws_ because the stream is built on the context and must be destroyed first;
    // members are destroyed in reverse order.
    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
};

TEST_F(DevServiceTest, RealtimeSocketPushesReceivesAndCloses) {
    Socket client;
    int status = 0;
    ASSERT_TRUE(client.open(service->port(), status));
    EXPECT_EQ(status, 101);
    // Waits instead of reading sockets() at once, because the client's handshake may end before
    // the service has entered the socket in its list.
    auto opened = service->wait_for_socket([](const SocketInfo& s) { return s.open; }, 10s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->handshake.header("authorization"), "Bearer t-1");

    // push takes the service's own id for the socket, which is why the socket had to be found
    // first.
    ASSERT_TRUE(service->push(opened->id, "{\"type\":\"hello\"}"));
    beast::flat_buffer buffer;
    beast::get_lowest_layer(client.ws()).expires_after(10s);
    client.ws().read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "{\"type\":\"hello\"}");

    // The temporary string lives until the end of this statement, and the blocking write is
    // finished with it by then. An asynchronous write would need a buffer that lives longer.
    client.ws().write(asio::buffer(std::string("from the client")));
    auto heard = service->wait_for_socket([](const SocketInfo& s) { return !s.received.empty(); }, 10s);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->received, std::vector<std::string>{"from the client"});

    service->close_socket(opened->id);
    beast::error_code ec;
    // read appends to what the buffer already holds, so the first message is taken out before it
    // is used again.
    buffer.clear();
    // The close arrives through the read: Beast answers the close frame and reports error::closed,
    // which tells an orderly end from a dropped connection.
    client.ws().read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    // The service has to have marked the socket closed before the late push is tried; otherwise
    // the push could still find it open.
    EXPECT_TRUE(service->wait_for_socket([](const SocketInfo& s) { return !s.open; }, 10s));
    EXPECT_FALSE(service->push(opened->id, "late"));
}

// A script for the realtime path is consulted before the upgrade. It is queued without
// Repeat::always, so it refuses one handshake and the next one goes through.
TEST_F(DevServiceTest, ScriptedStatusRefusesTheHandshakeOnce) {
    service->script("GET", std::string(qs::dev::realtime_path), Reply::error(401, "UNAUTHENTICATED", "no"));
    int status = 0;
    Socket refused;
    EXPECT_FALSE(refused.open(service->port(), status));
    EXPECT_EQ(status, 401);
    Socket accepted;
    EXPECT_TRUE(accepted.open(service->port(), status));
    EXPECT_EQ(status, 101);
    // The predicate accepts any socket. The wait only makes sure that the accepted one is listed,
    // so that the count below is not read too early.
    ASSERT_TRUE(service->wait_for_socket([](const SocketInfo&) { return true; }, 10s));
    EXPECT_EQ(service->sockets().size(), 1u) << "a refused handshake opens no socket";
}

// Has two connections open when stop is called, a request that gets no answer and an idle realtime
// socket, and checks that both end.
TEST_F(DevServiceTest, StopEndsHeldConnections) {
    service->script("GET", "/v1/hang", Reply::stalled());
    Socket socket;
    int status = 0;
    ASSERT_TRUE(socket.open(service->port(), status));
    // The request blocks for as long as the service holds it, so it runs on a thread of its own
    // while this one goes on to call stop.
    auto hanging =
        std::async(std::launch::async, [&] { return fetch(service->port(), http::verb::get, "/v1/hang"); });
    // Without this wait stop could come before the request was in. fetch would then fail on
    // connecting and the test would pass without a held connection.
    ASSERT_TRUE(service->wait_for_request([](const Recorded& r) { return r.path == "/v1/hang"; }, 10s));
    service->stop();
    ASSERT_EQ(hanging.wait_for(9s), std::future_status::ready) << "the stalled connection was left open";
    // The stalled request ends without a response, so fetch gives an empty result.
    EXPECT_FALSE(hanging.get());
    beast::flat_buffer buffer;
    beast::error_code ec;
    beast::get_lowest_layer(socket.ws()).expires_after(10s);
    socket.ws().read(buffer, ec);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, beast::error::timeout);
    // port() can still be asked after stop, and a connection to that port is now refused.
    EXPECT_FALSE(fetch(service->port(), http::verb::get, "/v1/health")) << "nothing listens after stop";
}

// Sends one photo replacement in several variants. A stale or future revision gives 409, a digest
// that does not fit the bytes 422, an unknown photo 404, and only the request with everything
// right changes the record.
TEST_F(DevServiceTest, ReplacementsCheckTheRevisionAndTheDigest) {
    // Takes the path of the first gallery and the id and revision of its first ready photo out of
    // the model. They are returned as copies, so nothing refers into the model after the call.
    const auto [gallery, id, revision] = service->with_model([](qs::dev::Model& m) {
        const auto& g = m.galleries.front();
        const std::string path = "/v1/studio/libraries/" + g["libraryId"].get<std::string>() + "/albums/" +
                                 g["albumId"].get<std::string>() + "/galleries/" + g["id"].get<std::string>();
        for (const auto& media : m.media) {
            if (media.value("galleryId", "") == g["id"] && media.value("status", "") == "ready") {
                return std::tuple{path, media["id"].get<std::string>(), media.value("revision", std::int64_t{0})};
            }
        }
        // An empty id says that the gallery has no ready photo; the assertion below turns that
        // into a clear failure.
        return std::tuple{path, std::string(), std::int64_t{0}};
    });
    ASSERT_FALSE(id.empty());
    const std::string bytes = "\xFF\xD8\xFF\xE0 new bytes";
    const std::string sha = qs::platform::sha256_hex(bytes);
    // Sends the same bytes each time and varies only the expected revision, the claimed digest,
    // the key and the photo, so a difference in status comes from one of these.
    const auto replace = [&, id = id](std::int64_t expected, const std::string& digest, const std::string& key,
                                      const std::string& media) {
        return fetch(service->port(), http::verb::put, gallery + "/media/" + media + "/replacement", bytes,
                     {{"content-type", "image/jpeg"},
                      {"x-quillaron-operation-key", key},
                      {"x-quillaron-expected-revision", std::to_string(expected)},
                      {"x-quillaron-sha256", digest},
                      {"x-quillaron-file-name", "New%20name.jpg"}})
            ->status;
    };
    EXPECT_EQ(replace(revision + 1, sha, "k1", id), 409);
    // A digest of the right length that does not belong to the bytes. The refused calls all use
    // key k1, and none of them spoils it for the valid call further down.
    EXPECT_EQ(replace(revision, std::string(64, 'a'), "k1", id), 422);
    EXPECT_EQ(replace(revision, sha, "k1", "nope"), 404);
    EXPECT_EQ(replace(revision, sha, "k1", id), 200);
    // The record is at revision + 1 by now, so the expected revision is out of date; the known key
    // is answered before that is looked at.
    EXPECT_EQ(replace(revision, sha, "k1", id), 200) << "a repeated key gets the first answer";
    // The same request under a new key is a new write and meets the revision check, which it
    // fails.
    EXPECT_EQ(replace(revision, sha, "k2", id), 409);
    const auto media = service->with_model([id = id](qs::dev::Model& m) {
        for (const auto& item : m.media) {
            if (item.value("id", "") == id) return item;
        }
        return nlohmann::json();
    });
    // Two calls answered 200, but the revision rose by one: the repeat under k1 wrote nothing.
    EXPECT_EQ(media["revision"], revision + 1);
    // The file name travels percent-encoded in its header, New%20name.jpg, and is stored decoded.
    EXPECT_EQ(media["fileName"], "New name.jpg");
    EXPECT_EQ(media["sha256"], sha);
    EXPECT_EQ(media["sizeBytes"], bytes.size());
    for (const auto& request : service->requests()) {
        EXPECT_TRUE(request.body.empty()) << "replacement bytes are kept by digest only";
        // The recorded digest is worked out from the bytes received, not copied from the header:
        // it is right even for the call that claimed 64 times "a".
        EXPECT_EQ(request.body_sha256, sha);
    }
}

// Follows one upload in its two steps, a POST that declares the photo and a PUT that brings its
// bytes, and checks what a repeat of the first step answers and what is recorded of each body.
TEST_F(DevServiceTest, UploadsAreIdempotentPerOperationKeyAndKeepOnlyTheBytesDigest) {
    const std::string gallery = service->with_model([](qs::dev::Model& m) {
        const auto& g = m.galleries.front();
        return "/v1/studio/libraries/" + g["libraryId"].get<std::string>() + "/albums/" +
               g["albumId"].get<std::string>() + "/galleries/" + g["id"].get<std::string>();
    });
    const std::string bytes = "\xFF\xD8\xFF\xE0 photo bytes";
    // The operation key is the same in every call and only the digest varies, so these are repeats
    // of one declaration.
    const auto create = [&](const std::string& sha) {
        return fetch(service->port(), http::verb::post, gallery + "/media",
                     nlohmann::json{{"contentType", "image/jpeg"},
                                    {"fileName", "a.jpg"},
                                    {"operationKey", "desktop-upload-00112233445566778899aabbccddeeff"},
                                    {"sha256", sha},
                                    {"sizeBytes", bytes.size()}}
                         .dump());
    };
    const std::string sha = qs::platform::sha256_hex(bytes);
    auto first = create(sha);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 201);
    const auto record = nlohmann::json::parse(first->body)["data"];
    // The id the key derives, computed once outside this code with openssl.
    EXPECT_EQ(record["id"], "2e68a2c0-4ba8-4628-8d2a-a87e6491600d");
    // The record exists from the declaration on, but stays pending until bytes with the declared
    // digest arrive.
    EXPECT_EQ(record["status"], "pending");
    const std::string content = gallery + "/media/" + record["id"].get<std::string>() + "/content";

    // Bytes that do not fit the declared digest are refused and leave the record open for the
    // right ones, which are accepted two lines down.
    EXPECT_EQ(fetch(service->port(), http::verb::put, content, "other bytes")->status, 422);
    EXPECT_EQ(fetch(service->port(), http::verb::put, gallery + "/media/nope/content", bytes)->status, 404);
    EXPECT_EQ(fetch(service->port(), http::verb::put, content, bytes)->status, 200);
    auto again = create(sha);
    // A repeated declaration gets 200 where the first got 201, and shows the record as it is now,
    // "ready", not the "pending" of the first answer.
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(nlohmann::json::parse(again->body)["data"]["status"], "ready");
    // The default model has three photos and this upload added one; the repeated declaration added
    // none.
    EXPECT_EQ(service->with_model([](qs::dev::Model& m) { return m.media.size(); }), 4u) << "one record per key";
    EXPECT_EQ(create("not-a-digest")->status, 400);
    EXPECT_EQ(fetch(service->port(), http::verb::post, "/v1/studio/libraries/x/albums/y/galleries/z/media", "{}")->status,
              404);

    // Photo bytes are recorded by digest and size only; other bodies stay.
    EXPECT_EQ(fetch(service->port(), http::verb::put, std::string(qs::dev::sink_prefix) + "one", bytes)->status, 201);
    // Digest and size of each PUT, in the order the service received them.
    std::vector<std::pair<std::optional<std::string>, std::size_t>> puts;
    for (const auto& request : service->requests()) {
        if (request.method == "PUT") {
            EXPECT_TRUE(request.body.empty()) << request.path;
            puts.emplace_back(request.body_sha256, request.body_size);
        } else if (request.method == "POST") {
            // The JSON declarations are kept as text and have no digest; this covers the refused
            // ones too.
            EXPECT_FALSE(request.body.empty());
            EXPECT_FALSE(request.body_sha256);
        }
    }
    // "other bytes" is 11 characters long.
    const std::pair<std::optional<std::string>, std::size_t> other{qs::platform::sha256_hex("other bytes"), 11};
    const std::pair<std::optional<std::string>, std::size_t> photo{sha, bytes.size()};
    // The four PUTs in order: the wrong bytes, the right bytes for an unknown photo, the upload
    // that succeeded, and the one to the sink. Refused uploads are recorded as well.
    EXPECT_EQ(puts, (std::vector<std::pair<std::optional<std::string>, std::size_t>>{other, photo, photo, photo}));
}

}  // namespace

// The studio of the fixture file, as the web application's tests and a
// development run see it.
class FixtureStudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto model = qs::dev::load_model(std::string(QS_SOURCE_DIR) + "/devservice/fixtures/studio.json");
        // Has to pass before the model is moved out below; on failure the message carries the
        // loader's reason.
        ASSERT_TRUE(model) << model.error();
        auto started = DevService::start(0, std::move(*model));
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);
    }
    // Sends a JSON request and returns the parsed answer, whatever its status. A null body sends
    // none, and an empty answer, as with 204, comes back as null. status is optional and is
    // written only when an answer arrived; without one the test is marked failed and null is
    // returned.
    nlohmann::json call(http::verb method, const std::string& target, const nlohmann::json& body = nullptr,
                        int* status = nullptr) {
        auto answer = fetch(service->port(), method, target, body.is_null() ? std::string() : body.dump(),
                            {{"content-type", "application/json"}});
        EXPECT_TRUE(answer) << target;
        if (!answer) return nullptr;
        if (status) *status = answer->status;
        return answer->body.empty() ? nlohmann::json() : nlohmann::json::parse(answer->body);
    }
    // The number of entries in the change feed. Tests compare it before and after a request to see
    // whether a write was entered.
    std::size_t feed_size() {
        return service->with_model([](qs::dev::Model& m) { return m.changes.size(); });
    }
    std::unique_ptr<DevService> service;
    // The three paths nest: the gallery lies in the album and the album in the library. The ids
    // are those of the loaded studio file, so a change there has to be made here too.
    const std::string lib = "/v1/studio/libraries/1a2b3c4d-0001-4a00-8000-000000000001";
    const std::string album = lib + "/albums/2b3c4d5e-0011-4b00-8000-000000000011";
    const std::string gallery = album + "/galleries/3c4d5e6f-0111-4c00-8000-000000000111";
};

TEST_F(FixtureStudioTest, AnswersCarryACorrelationIdAndArchivedListsNeedAsking) {
    int status = 0;
    auto libraries = call(http::verb::get, "/v1/studio/libraries", nullptr, &status);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(libraries["meta"]["correlationId"].is_string()) << libraries.dump();
    EXPECT_EQ(libraries["data"]["items"].size(), 2u);
    // Refusals carry a correlation id as well, not only successful answers.
    auto missing = call(http::verb::get, lib + "/nothing-here", nullptr, &status);
    EXPECT_EQ(status, 404);
    EXPECT_TRUE(missing["meta"]["correlationId"].is_string()) << missing.dump();

    // Archiving is an ordinary edit of the library, and here it is sent without an expected
    // revision.
    call(http::verb::patch, lib, {{"status", "archived"}, {"operationKey", "archive-1"}}, &status);
    EXPECT_EQ(status, 200);
    // The plain list drops the archived library, going from two to one; archived=include brings it
    // back.
    EXPECT_EQ(call(http::verb::get, "/v1/studio/libraries")["data"]["items"].size(), 1u);
    EXPECT_EQ(call(http::verb::get, "/v1/studio/libraries?archived=include")["data"]["items"].size(), 2u);
}

// Creations take the id derived from the operation key; a repeated key answers
// the first answer again and changes nothing; each write adds one feed entry.
TEST_F(FixtureStudioTest, CreationsAreIdempotentByOperationKeyAndFeedTheChangeFeed) {
    // One kind of record to create. kind also enters the derived id, and id_member is there
    // because an access names its id accessId while the others use id.
    struct Case {
        std::string kind, target;
        nlohmann::json body;
        std::string id_member, list;
    };
    const std::vector<Case> cases = {
        {"library", "/v1/studio/libraries", {{"title", "New"}}, "id", "/v1/studio/libraries"},
        {"album", lib + "/albums", {{"title", "New"}}, "id", lib + "/albums"},
        {"gallery", album + "/galleries", {{"title", "New"}}, "id", album + "/galleries"},
        {"recipient", "/v1/studio/recipients", {{"displayName", "Ewa"}}, "id", "/v1/studio/recipients"},
        {"access", lib + "/accesses", {{"title", "Link"}}, "accessId", lib + "/accesses"},
    };
    for (const auto& c : cases) {
        nlohmann::json body = c.body;
        body["operationKey"] = "key-" + c.kind;
        const auto before = feed_size();
        int status = 0;
        auto first = call(http::verb::post, c.target, body, &status);
        EXPECT_EQ(status, 201) << c.kind << first.dump();
        // The id can be worked out from the kind and the key alone, for example from "library" and
        // "key-library", so a client knows it before the service answers.
        EXPECT_EQ(first["data"][c.id_member], qs::platform::derived_id(c.kind, "key-" + c.kind)) << c.kind;
        auto again = call(http::verb::post, c.target, body, &status);
        // A repeated creation keeps the 201 of the first answer, unlike a repeated photo
        // declaration, which gets 200.
        EXPECT_EQ(status, 201) << c.kind;
        EXPECT_EQ(again["data"], first["data"]) << c.kind;
        EXPECT_EQ(feed_size(), before + 1) << c.kind;
        // The high limit keeps the new record from falling on a later page.
        auto list = call(http::verb::get, c.list + "?limit=200")["data"];
        // Some lists answer with a bare array and others with an object holding items; both are
        // accepted here.
        const auto& items = list.is_array() ? list : list["items"];
        // Exactly one match: the record is there, and the repeat did not add a second.
        EXPECT_EQ(std::count_if(items.begin(), items.end(),
                                [&](const nlohmann::json& item) { return item[c.id_member] == first["data"][c.id_member]; }),
                  1)
            << c.kind;
        // The reads since the creation add nothing to the feed, so its last entry is still the
        // creation's.
        const auto change = service->with_model([](qs::dev::Model& m) { return m.changes.back(); });
        EXPECT_EQ(change["op"], "create");
        EXPECT_EQ(change["id"], first["data"][c.id_member]);
    }
    int status = 0;
    call(http::verb::post, "/v1/studio/libraries", {{"title", "No key"}}, &status);
    // An operation key is required: without one the creation is refused with 400.
    EXPECT_EQ(status, 400);
}

// A write against a revision the caller no longer has is refused with 409 and
// changes nothing; the same write with the current revision goes through.
TEST_F(FixtureStudioTest, StaleRevisionsConflictWithoutChangingAnything) {
    // One write, the place to read the state it works on, and the name of the revision it is
    // checked against.
    struct Case {
        std::string name;
        http::verb method;
        std::string target;
        nlohmann::json body;
        std::string read;     // what must be unchanged after the conflict
        std::string counter;  // the revision member the write checks
    };
    const std::string photo = gallery + "/media/4d5e6f70-0002-4d00-8000-000000000002";
    // Reordering is checked against a counter on the parent: moving a gallery against the album's
    // galleryRevision, moving a photo against the gallery's mediaRevision. All cases share one
    // studio, so the album's deletion comes last; the cases before it need the gallery inside.
    const std::vector<Case> cases = {
        {"library edit", http::verb::patch, lib, {{"title", "T"}}, lib, "revision"},
        {"caption", http::verb::patch, photo, {{"caption", "Hi"}}, gallery + "/media?limit=200", "revision"},
        {"gallery order", http::verb::post, gallery + "/position", {{"afterGalleryId", nullptr}}, album, "galleryRevision"},
        {"photo order", http::verb::post, photo + "/position", {{"afterMediaId", nullptr}}, gallery, "mediaRevision"},
        {"album delete", http::verb::delete_, album, nlohmann::json::object(), album, "revision"},
    };
    for (const auto& c : cases) {
        auto current = call(http::verb::get, c.read)["data"];
        // The photo is read through the gallery's list, where it is the second item; the other
        // reads give the record itself.
        const nlohmann::json record = current.contains("items") ? current["items"][1] : current;
        const auto before = feed_size();
        nlohmann::json body = c.body;
        body["operationKey"] = "stale-" + c.name;
        // One below the current value, as if another client had written in between. The revision
        // is read anew for each case, so what earlier cases changed does not matter.
        body["expectedRevision"] = record[c.counter].get<std::int64_t>() - 1;
        int status = 0;
        auto refused = call(c.method, c.target, body, &status);
        EXPECT_EQ(status, 409) << c.name;
        EXPECT_EQ(refused["error"]["code"], "CONFLICT") << c.name;
        // Compares the whole answer, so a refused write that changed any member of it would be
        // noticed.
        EXPECT_EQ(call(http::verb::get, c.read)["data"], current) << c.name;
        EXPECT_EQ(feed_size(), before) << c.name;
        // A refused key is not remembered: the right revision under the same key works.
        body["expectedRevision"] = record[c.counter];
        call(c.method, c.target, body, &status);
        EXPECT_EQ(status, 200) << c.name;
        EXPECT_EQ(feed_size(), before + 1) << c.name;
    }
}

// The families beyond the library tree: each edit checks the revision the
// caller saw (409 "CONFLICT", nothing changed, no change-feed entry), goes
// through with the right one, adds the change-feed entry the mirror reads, and
// a repeat under the same key answers the same and adds nothing.
TEST_F(FixtureStudioTest, FamilyEditsCheckRevisionsRepeatHarmlesslyAndFeedTheirChange) {
    // One edit, where its record is read, and the feed entry it must leave. pointer is a JSON
    // pointer into the answer: empty for the whole of it, "/1" for the second element of a list,
    // "/password" for one member.
    struct Case {
        std::string name;
        http::verb method;
        std::string target;
        nlohmann::json body;
        std::string read;     // the answer holding the record
        std::string pointer;  // the record within it
        std::string entity, id;  // the change-feed entry
    };
    const std::string studio = "/v1/studio/";
    // The id in the feed is that of the thing edited: choosing a licence for a gallery is entered
    // under the gallery's id, while editing a licence is entered under the licence's own.
    const std::vector<Case> cases = {
        {"studio watermark", http::verb::put, studio + "watermark", {{"enabled", true}}, studio + "watermark", "", "setting", "watermark"},
        {"library watermark", http::verb::put, lib + "/watermark", {{"opacity", 40}}, lib + "/watermark", "", "setting",
         "watermark:library:1a2b3c4d-0001-4a00-8000-000000000001"},
        {"gallery licence", http::verb::put, gallery + "/license", {{"licenseId", "7a8b9c0d-0002-4a00-8000-00000000f002"}},
         gallery + "/license", "", "license", "3c4d5e6f-0111-4c00-8000-000000000111"},
        {"profile", http::verb::put, studio + "profile", {{"phone", "+48 1"}}, studio + "profile", "", "setting", "studio"},
        {"licence", http::verb::patch, studio + "licenses/7a8b9c0d-0002-4a00-8000-00000000f002", {{"title", "Web"}},
         studio + "licenses", "/1", "license", "7a8b9c0d-0002-4a00-8000-00000000f002"},
        {"role", http::verb::put, studio + "people/9a8b7c6d-0002-4a00-8000-00000000a002/role", {{"role", "collaborator"}},
         studio + "people", "/1", "member", "9a8b7c6d-0002-4a00-8000-00000000a002"},
        {"abandon", http::verb::post, studio + "publications/8b9c0d1e-0002-4b00-8000-00000000e002/abandon", nlohmann::json::object(),
         studio + "publications/8b9c0d1e-0002-4b00-8000-00000000e002", "/publication", "publication", "8b9c0d1e-0002-4b00-8000-00000000e002"},
        {"library password", http::verb::put, lib + "/password-policy", {{"password", "secret1"}}, lib, "/password", "library",
         "1a2b3c4d-0001-4a00-8000-000000000001"},
    };
    for (const auto& c : cases) {
        const auto current = call(http::verb::get, c.read)["data"];
        const auto record = current.at(nlohmann::json::json_pointer(c.pointer));
        const auto before = feed_size();
        nlohmann::json body = c.body;
        body["operationKey"] = "family-" + c.name;
        // Ahead of the real revision this time. Together with the test above, which sends one that
        // is too low, it shows that the revision has to match and not merely be recent enough.
        body["expectedRevision"] = record["revision"].get<std::int64_t>() + 5;
        int status = 0;
        auto refused = call(c.method, c.target, body, &status);
        EXPECT_EQ(status, 409) << c.name << refused.dump();
        EXPECT_EQ(refused["error"]["code"], "CONFLICT") << c.name;
        EXPECT_EQ(call(http::verb::get, c.read)["data"], current) << c.name;
        EXPECT_EQ(feed_size(), before) << c.name;

        // The refused request used the same key, so this also shows that a refusal does not use
        // the key up.
        body["expectedRevision"] = record["revision"];
        auto done = call(c.method, c.target, body, &status);
        EXPECT_EQ(status, 200) << c.name << done.dump();
        EXPECT_NE(call(http::verb::get, c.read)["data"], current) << c.name;
        // Fatal, because the entry read next is this edit's only if the feed has just grown by
        // one.
        ASSERT_EQ(feed_size(), before + 1) << c.name;
        const auto change = service->with_model([](qs::dev::Model& m) { return m.changes.back(); });
        EXPECT_EQ(change["entity"], c.entity) << c.name;
        EXPECT_EQ(change["id"], c.id) << c.name;
        // The body still names the revision from before the edit, yet the repeat is answered from
        // its key with the first data and not with 409.
        EXPECT_EQ(call(c.method, c.target, body, &status)["data"], done["data"]) << c.name;
        EXPECT_EQ(feed_size(), before + 1) << c.name;
    }
}

// What the families refuse: members a document does not have or only the
// service sets, a value of the wrong kind, a body that is not an image where
// one is expected, another studio's address, a licence that is not there, and
// the calendar without its add-on. Nothing changes with a refusal.
TEST_F(FixtureStudioTest, FamilyWritesRefuseWhatTheServiceWouldRefuse) {
    const std::string studio = "/v1/studio/";
    // A write that must be refused, with the status and the error code that tell the reason.
    struct Case {
        std::string name;
        http::verb method;
        std::string target;
        nlohmann::json body;
        int status;
        std::string code;
    };
    // None of these sends an expected revision, so no refusal can be a revision conflict; the one
    // 409 is for a slug that is taken. The body of each case has a single fault or none, as with
    // removing the owner, where the target itself is what is refused.
    const std::vector<Case> cases = {
        {"unknown member", http::verb::put, studio + "watermark", {{"colour", "red"}}, 400, "VALIDATION"},
        {"service-set member", http::verb::put, studio + "watermark", {{"hasMark", true}}, 400, "VALIDATION"},
        {"wrong kind", http::verb::put, studio + "watermark", {{"enabled", "yes"}}, 400, "VALIDATION"},
        {"another studio's address", http::verb::put, studio + "address", {{"slug", "second-studio"}}, 409, "SLUG_TAKEN"},
        {"bad address", http::verb::put, studio + "address", {{"slug", "Not A Slug"}}, 400, "VALIDATION"},
        {"missing licence", http::verb::put, lib + "/license", {{"licenseId", "nope"}}, 400, "VALIDATION"},
        {"archive the main licence", http::verb::patch, studio + "licenses/7a8b9c0d-0001-4a00-8000-00000000f001",
         {{"status", "archived"}}, 400, "VALIDATION"},
        {"remove the owner", http::verb::delete_, studio + "people/9a8b7c6d-0001-4a00-8000-00000000a001", nlohmann::json::object(), 400,
         "VALIDATION"},
        {"restore a published publication", http::verb::post, studio + "publications/8b9c0d1e-0001-4b00-8000-00000000e001/restore",
         nlohmann::json::object(), 400, "VALIDATION"},
        {"checkout of the current plan", http::verb::post, studio + "billing/checkout", {{"planId", "free"}}, 400, "VALIDATION"},
    };
    for (const auto& c : cases) {
        const auto before = feed_size();
        nlohmann::json body = c.body;
        body["operationKey"] = "refused-" + c.name;
        int status = 0;
        auto refused = call(c.method, c.target, body, &status);
        EXPECT_EQ(status, c.status) << c.name << refused.dump();
        EXPECT_EQ(refused["error"]["code"], c.code) << c.name;
        EXPECT_EQ(feed_size(), before) << c.name;
    }
    // Three refused writes went to the watermark above, and its revision is still 1.
    EXPECT_EQ(call(http::verb::get, studio + "watermark")["data"]["revision"], 1);

    // Images come as image bytes, with the key in a header.
    auto logo = [&](const std::string& type) {
        // The bytes are the same for both calls, so the content type decides the outcome. The type
        // is part of the key, which makes the second call a new write and not a repeat of the
        // first.
        return fetch(service->port(), http::verb::put, studio + "profile/branding/logo", "\x89PNG....",
                     {{"content-type", type}, {"x-quillaron-operation-key", "logo-" + type}});
    };
    EXPECT_EQ(logo("application/json")->status, 400);
    EXPECT_EQ(logo("image/png")->status, 200);
    EXPECT_EQ(call(http::verb::get, studio + "profile/branding")["data"]["hasLogo"], true);

    // The calendar answers only while its add-on is installed.
    int status = 0;
    call(http::verb::get, studio + "calendar/events", nullptr, &status);
    // Shows that the add-on is installed to begin with, so the 403 further down comes from
    // switching it off.
    EXPECT_EQ(status, 200);
    call(http::verb::put, studio + "integrations/calendar/install", {{"operationKey", "off"}, {"installed", false}}, &status);
    EXPECT_EQ(status, 200);
    auto refused = call(http::verb::get, studio + "calendar/events", nullptr, &status);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(refused["error"]["code"], "ADDON_REQUIRED");
}

// A new address carries the session and the studio's membership with it; the
// payment pages are https addresses.
TEST_F(FixtureStudioTest, AddressChangesMoveTheSessionAndPaymentPagesAreHttps) {
    int status = 0;
    call(http::verb::put, "/v1/studio/address", {{"operationKey", "move"}, {"slug", "new-name"}}, &status);
    EXPECT_EQ(status, 200);
    // The session and the membership list are read again after the move, as each has its own copy
    // of the slug in its answer.
    EXPECT_EQ(call(http::verb::get, "/v1/studio/session")["data"]["slug"], "new-name");
    EXPECT_EQ(call(http::verb::get, "/v1/studio/memberships")["data"][0]["slug"], "new-name");
    // Both payment requests are POSTs that answer with an address to open; the checkout also names
    // a plan.
    for (const auto& [target, body] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"/v1/studio/billing/checkout", {{"operationKey", "buy"}, {"planId", "pro"}}},
             {"/v1/studio/billing/portal", {{"operationKey", "portal"}}}}) {
        const auto url = call(http::verb::post, target, body, &status)["data"]["url"].get<std::string>();
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(url.starts_with("https://")) << url;
    }
}

// A repeat of any write under its key answers what the first answered, also
// when the first removed the very thing the path names, and adds no change.
TEST_F(FixtureStudioTest, RepeatedWritesAnswerTheFirstAnswerAgain) {
    const std::string photo = gallery + "/media/4d5e6f70-0003-4d00-8000-000000000003";
    const std::string link = lib + "/accesses/6f708192-0001-4f00-8000-000000000001";
    // A write to send twice, with the status expected both times.
    struct Case {
        std::string name;
        http::verb method;
        std::string target;
        nlohmann::json body;
        int status;
    };
    // The order counts. Trashing the photo raises its revision from 1 to 2, which the restore then
    // names; the link and the gallery lie in the library, so the library goes last.
    const std::vector<Case> cases = {
        {"photo to the trash", http::verb::delete_, photo, {{"expectedRevision", 1}}, 200},
        {"photo back", http::verb::post, photo + "/restore", {{"expectedRevision", 2}}, 200},
        {"link revoked", http::verb::post, link + "/credentials/6f708192-0c01-4f00-8000-000000000c01/revoke",
         nlohmann::json::object(), 200},
        {"recipient removed", http::verb::delete_, "/v1/studio/recipients/5e6f7081-0002-4e00-8000-000000000002",
         nlohmann::json::object(), 204},
        {"gallery removed", http::verb::delete_, gallery, {{"expectedRevision", 5}}, 200},
        {"library removed", http::verb::delete_, lib, {{"expectedRevision", 3}}, 200},
    };
    for (const auto& c : cases) {
        nlohmann::json body = c.body;
        body["operationKey"] = "repeat-" + c.name;
        int status = 0;
        const auto first = call(c.method, c.target, body, &status);
        EXPECT_EQ(status, c.status) << c.name << first.dump();
        // Taken after the first write, so a single entry added by the repeat would show.
        const auto before = feed_size();
        const auto again = call(c.method, c.target, body, &status);
        EXPECT_EQ(status, c.status) << c.name;
        // Each answer has its own correlation id; the data is the first answer's. No body for 204.
        const auto data = [](const nlohmann::json& answer) { return answer.is_object() ? answer["data"] : answer; };
        // For the 204 case both answers are null and compare equal as they are.
        EXPECT_EQ(data(again), data(first)) << c.name;
        EXPECT_EQ(feed_size(), before) << c.name;
        // Under a new key the same removal finds nothing left to remove.
        if (c.method == http::verb::delete_) {
            // The photo and the gallery still send their old expected revision here and get 404,
            // not 409: whether the thing exists is settled before its revision.
            body["operationKey"] = "again-" + c.name;
            call(c.method, c.target, body, &status);
            EXPECT_EQ(status, 404) << c.name;
        }
    }
}

TEST_F(FixtureStudioTest, PhotosMoveTrashAndComeBackWithTheirGalleryCounts) {
    const std::string media = gallery + "/media";
    // The ids of the gallery's photos with the given status, in the order the service lists them;
    // the order is part of what is checked.
    auto ids = [&](const std::string& status) {
        std::vector<std::string> out;
        const auto page = call(http::verb::get, media + "?limit=200&status=" + status);
        for (const auto& item : page["data"]["items"]) out.push_back(item["id"]);
        return out;
    };
    const auto start = ids("ready");
    ASSERT_EQ(start.size(), 5u);
    int status = 0;
    // The last photo goes between the first two.
    auto moved = call(http::verb::post, media + "/" + start[4] + "/position",
                      {{"afterMediaId", start[0]}, {"operationKey", "move-1"}}, &status);
    EXPECT_EQ(status, 200);
    // The place after start[0] comes out as 1536, and the list below shows it sorting before
    // start[1].
    EXPECT_EQ(moved["data"]["position"], 1536);
    EXPECT_EQ(ids("ready"), (std::vector<std::string>{start[0], start[4], start[1], start[2], start[3]}));

    // Read after the move and before the deletion, so the differences below come from the deletion
    // alone.
    const auto before = call(http::verb::get, gallery)["data"];
    auto trashed = call(http::verb::delete_, media + "/" + start[1], {{"operationKey", "trash-1"}}, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(trashed["data"]["status"], "deleted");
    auto after = call(http::verb::get, gallery)["data"];
    EXPECT_EQ(after["mediaCount"], before["mediaCount"].get<int>() - 1);
    // The gallery's size falls by exactly the size of the photo: with 100 bytes in the gallery and
    // a photo of 30, 70 would be left.
    EXPECT_EQ(after["mediaBytes"], before["mediaBytes"].get<std::int64_t>() - trashed["data"]["sizeBytes"].get<std::int64_t>());
    // One photo was in the trash already, and start[1] joins it.
    EXPECT_EQ(ids("deleted").size(), 2u);
    call(http::verb::post, media + "/" + start[1] + "/restore", {{"operationKey", "back-1"}}, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(call(http::verb::get, gallery)["data"]["mediaBytes"], before["mediaBytes"]);
    // Restoring what is not in the trash finds nothing.
    call(http::verb::post, media + "/" + start[1] + "/restore", {{"operationKey", "back-2"}}, &status);
    // The second restore has a key of its own; under back-1 it would get the first answer, 200,
    // again.
    EXPECT_EQ(status, 404);
}

// A publication's detail names its photos by uid, as the program's media index
// reads them, and the newest published publication of a gallery is its current one.
TEST_F(FixtureStudioTest, PublicationsNameTheirPhotosAndTheCurrentOne) {
    const std::string publications = "/v1/studio/publications/";
    const auto published = call(http::verb::get, publications + "8b9c0d1e-0001-4b00-8000-00000000e001")["data"];
    EXPECT_EQ(published["publication"]["galleryId"], "3c4d5e6f-0111-4c00-8000-000000000111");
    EXPECT_EQ(published["publication"]["isCurrent"], true);
    std::vector<std::string> uids;
    for (const auto& item : published["items"]) uids.push_back(item["photoUid"]);
    std::vector<std::string> ready;
    const auto photos = call(http::verb::get, gallery + "/media?limit=200&status=ready");
    for (const auto& item : photos["data"]["items"]) ready.push_back(item["id"]);
    // The photos must agree in order as well as in content, and a photo that is not ready is not
    // among them.
    EXPECT_EQ(uids, ready);
    int status = 0;
    // The uid from the publication's detail also serves as the address of the published copy. at()
    // throws on an empty list instead of reading past its end.
    auto thumb = fetch(service->port(), http::verb::get, gallery + "/publication-media/" + uids.at(0) + "/content?variant=thumb");
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->status, 200);

    // A stuck publication is not what recipients see.
    EXPECT_EQ(call(http::verb::get, publications + "8b9c0d1e-0002-4b00-8000-00000000e002")["data"]["publication"]["isCurrent"], false);
    // Keyed by id, so the order of the list does not matter, while a missing or additional
    // publication still fails the comparison.
    std::map<std::string, bool> current;
    const auto list = call(http::verb::get, "/v1/studio/publications");
    for (const auto& item : list["data"]["items"]) current[item["id"]] = item["isCurrent"];
    EXPECT_EQ(current, (std::map<std::string, bool>{{"8b9c0d1e-0001-4b00-8000-00000000e001", true},
                                                    {"8b9c0d1e-0002-4b00-8000-00000000e002", false},
                                                    {"8b9c0d1e-0003-4b00-8000-00000000e003", false}}));
    call(http::verb::get, publications + "none", nullptr, &status);
    EXPECT_EQ(status, 404);
}

// Closing the port and listening again keeps everything written before.
TEST_F(FixtureStudioTest, ListeningAgainOnTheSamePortKeepsTheStudio) {
    // Kept from before the stop, to try the closed port and to check that listening again takes
    // the same one.
    const uint16_t port = service->port();
    int status = 0;
    call(http::verb::post, "/v1/studio/libraries", {{"title", "Kept"}, {"operationKey", "kept"}}, &status);
    ASSERT_EQ(status, 201);
    service->stop();
    EXPECT_FALSE(service->listening());
    EXPECT_FALSE(fetch(port, http::verb::get, "/v1/studio/libraries"));
    ASSERT_TRUE(service->listen_again());
    EXPECT_EQ(service->port(), port);
    // The id follows from the kind and the operation key, so the library is found again without
    // keeping anything from the first answer.
    auto lib_answer = call(http::verb::get, "/v1/studio/libraries/" + qs::platform::derived_id("library", "kept"));
    EXPECT_EQ(lib_answer["data"]["title"], "Kept");
    ASSERT_TRUE(service->listen_again());  // already listening: nothing happens
    EXPECT_EQ(service->port(), port);
}

// A device gets sessions for every studio of the person, and the session read
// answers the studio of the token it carries; a studio not the person's is refused.
TEST_F(FixtureStudioTest, SessionsAreMintedPerStudioAndTheSessionReadFollowsItsToken) {
    // Puts a device credential straight into the model, so that sessions can be asked for without
    // first registering a device.
    service->with_model([](qs::dev::Model& m) {
        m.devices.push_back({{"credential", "fixture-credential"}, {"deviceId", "dev-fixture"}, {"revoked", false}});
    });
    // Asks for a session in one studio with the device's credential. It uses fetch because call
    // has no way to send an authorization header.
    auto mint = [&](const std::string& tenant, int* status) -> nlohmann::json {
        auto answer = fetch(service->port(), http::verb::post, "/v1/studio/device/session",
                            nlohmann::json{{"tenantId", tenant}}.dump(),
                            {{"content-type", "application/json"}, {"authorization", "Bearer fixture-credential"}});
        EXPECT_TRUE(answer);
        if (!answer) return nullptr;
        *status = answer->status;
        return nlohmann::json::parse(answer->body);
    };
    // The slug the session read gives for a token, or an empty string if the answer has none.
    auto studio_of = [&](const std::string& token) {
        auto answer = fetch(service->port(), http::verb::get, "/v1/studio/session", {},
                            {{"authorization", "Bearer " + token}});
        EXPECT_TRUE(answer);
        return answer ? nlohmann::json::parse(answer->body)["data"].value("slug", "") : std::string();
    };
    int status = 0;
    // The sessions are made in the opposite order to the one they are read in below. An answer
    // that followed the latest session instead of the token would name the wrong studio.
    const auto second = mint("8b2e4d6f-3c5a-4b7d-9f1e-2a3b4c5d6e7f", &status);
    ASSERT_EQ(status, 200) << second.dump();
    // The answer lists both of the person's studios, not only the one the session is for.
    EXPECT_EQ(second["data"]["studios"].size(), 2u);
    const auto first = mint("7a1d3c5e-2b4f-4a6c-8e0d-1f2a3b4c5d6e", &status);
    ASSERT_EQ(status, 200) << first.dump();
    EXPECT_EQ(studio_of(second["data"]["session"]["token"].get<std::string>()), "second-studio");
    EXPECT_EQ(studio_of(first["data"]["session"]["token"].get<std::string>()), "demo-studio");
    // A token the service does not know is not refused; the answer is the studio the model was
    // loaded with.
    EXPECT_EQ(studio_of("unknown-token"), "demo-studio");
    mint("00000000-0000-4000-8000-000000000000", &status);
    // A tenant that is not among the person's studios gets 403 even with a valid credential.
    EXPECT_EQ(status, 403);
}

TEST(DevServiceFixture, UnreadableFixturesAreRefusedWithAReason) {
    EXPECT_FALSE(qs::dev::load_model("/nonexistent/studio.json"));
    // The process id in the name keeps runs going on at the same time from writing to each other's
    // file.
    const auto dir = std::filesystem::temp_directory_path() / ("qs-fixture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // In turn: a list at the top, a studio without tenantId, a library that is not an object,
    // translations given as a list, and JSON that breaks off.
    for (const std::string text : {"[]", R"({"studio":{}})", R"({"studio":{"tenantId":"t"},"libraries":[1]})",
                                   R"({"studio":{"tenantId":"t"},"translations":[]})", "{"}) {
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before it is loaded. Opening it again empties it, so nothing of the previous
        // text remains.
        std::ofstream(dir / "f.json") << text;
        EXPECT_FALSE(qs::dev::load_model((dir / "f.json").string())) << text;
    }
    std::filesystem::remove_all(dir);
}

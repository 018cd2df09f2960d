#include "devservice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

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
    if (ec) return std::nullopt;
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (auto& [name, value] : headers) request.insert(name, value);
    request.body() = std::move(body);
    request.prepare_payload();
    http::write(stream, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (!ec) http::read(stream, buffer, response, ec);
    if (ec) return std::nullopt;
    return Answer{static_cast<int>(response.result_int()), response.base(), response.body()};
}

class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = DevService::start(0);
        ASSERT_TRUE(started) << started.error();
        service = std::move(*started);
    }
    std::unique_ptr<DevService> service;
};

TEST_F(DevServiceTest, ScriptedReplyIsServedAndTheRequestRecorded) {
    Reply reply = Reply::data({{"id", "m1"}}, 201);
    reply.headers.emplace_back("x-request-id", "r-1");
    service->script("POST", "/v1/studio/things", reply);

    auto answer = fetch(service->port(), http::verb::post, "/v1/studio/things?x=1&name=a%20b", "{\"n\":1}",
                        {{"x-second", "2"}, {"x-first", "1"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->headers["x-request-id"], "r-1");
    EXPECT_EQ(nlohmann::json::parse(answer->body), (nlohmann::json{{"data", {{"id", "m1"}}}}));

    auto sent = service->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/v1/studio/things?x=1&name=a%20b");
    EXPECT_EQ(sent[0].path, "/v1/studio/things");
    EXPECT_EQ(sent[0].param("name"), "a b");
    EXPECT_EQ(sent[0].body, "{\"n\":1}");
    std::vector<std::string> names;
    for (auto& [name, value] : sent[0].headers) names.push_back(name);
    auto second = std::find(names.begin(), names.end(), "x-second");
    auto first = std::find(names.begin(), names.end(), "x-first");
    ASSERT_NE(second, names.end());
    EXPECT_EQ(std::next(second), first) << "headers keep the order they were sent in";
}

TEST_F(DevServiceTest, ScriptQueuesRunOutThenTheModelAnswers) {
    service->script("GET", "/v1/health", Reply::error(503, "DOWN", "first"));
    service->script("GET", "/v1/health", Reply::error(502, "DOWN", "second"));
    service->script("GET", "/v1/studio/flags", Reply::data({{"realtime", true}}), Repeat::always);
    service->script_prefix("*", "/v1/studio/", Reply::error(418, "PREFIX", "prefix"), Repeat::always);
    service->on("GET", "/v1/echo",
                [](const Recorded& r) { return Reply::text(200, r.param("say").value_or("")); });

    struct Step {
        http::verb method;
        std::string target;
        int status;
        std::string body_part;
    };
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
        SCOPED_TRACE(step.target);
        auto answer = fetch(service->port(), step.method, step.target);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, step.status);
        EXPECT_NE(answer->body.find(step.body_part), std::string::npos) << answer->body;
    }
}

TEST_F(DevServiceTest, DemoStudioCanBeWalkedDownToItsMedia) {
    auto list = [&](const std::string& target) {
        auto answer = fetch(service->port(), http::verb::get, target);
        EXPECT_TRUE(answer && answer->status == 200) << target;
        return answer ? nlohmann::json::parse(answer->body)["data"] : nlohmann::json();
    };
    auto libraries = list("/v1/studio/libraries");
    ASSERT_EQ(libraries["items"].size(), 1u);
    std::string path = "/v1/studio/libraries/" + libraries["items"][0]["id"].get<std::string>();
    auto albums = list(path + "/albums");
    ASSERT_EQ(albums["items"].size(), 1u);
    path += "/albums/" + albums["items"][0]["id"].get<std::string>();
    auto galleries = list(path + "/galleries");
    ASSERT_EQ(galleries["items"].size(), 1u);
    path += "/galleries/" + galleries["items"][0]["id"].get<std::string>();

    auto first = list(path + "/media?limit=2&status=ready");
    ASSERT_EQ(first["items"].size(), 2u);
    ASSERT_TRUE(first["nextCursor"].is_string());
    auto rest = list(path + "/media?limit=2&status=ready&cursor=" + first["nextCursor"].get<std::string>());
    EXPECT_EQ(rest["items"].size(), 1u);
    EXPECT_TRUE(rest["nextCursor"].is_null());
    EXPECT_EQ(list(path + "/media?status=deleted")["items"].size(), 0u);

    auto missing = fetch(service->port(), http::verb::get, "/v1/studio/libraries/nope/albums");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

class Socket {
public:
    // Opens the realtime channel; the handshake's answer status lands in `status`.
    bool open(uint16_t port, int& status) {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).expires_after(10s);
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return false;
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& r) { r.set(http::field::authorization, "Bearer t-1"); }));
        // Beast's blocking handshake leaves a refusal's answer out; the asynchronous one keeps it.
        websocket::response_type response;
        ws_.async_handshake(response, "127.0.0.1", std::string(qs::dev::realtime_path),
                            [&](beast::error_code e) { ec = e; });
        ioc_.run();
        ioc_.restart();
        status = static_cast<int>(response.result_int());
        beast::get_lowest_layer(ws_).expires_never();
        return !ec;
    }
    websocket::stream<beast::tcp_stream>& ws() { return ws_; }

private:
    asio::io_context ioc_;
    websocket::stream<beast::tcp_stream> ws_{ioc_};
};

TEST_F(DevServiceTest, RealtimeSocketPushesReceivesAndCloses) {
    Socket client;
    int status = 0;
    ASSERT_TRUE(client.open(service->port(), status));
    EXPECT_EQ(status, 101);
    auto opened = service->wait_for_socket([](const SocketInfo& s) { return s.open; }, 10s);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->handshake.header("authorization"), "Bearer t-1");

    ASSERT_TRUE(service->push(opened->id, "{\"type\":\"hello\"}"));
    beast::flat_buffer buffer;
    beast::get_lowest_layer(client.ws()).expires_after(10s);
    client.ws().read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "{\"type\":\"hello\"}");

    client.ws().write(asio::buffer(std::string("from the client")));
    auto heard = service->wait_for_socket([](const SocketInfo& s) { return !s.received.empty(); }, 10s);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->received, std::vector<std::string>{"from the client"});

    service->close_socket(opened->id);
    beast::error_code ec;
    buffer.clear();
    client.ws().read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_TRUE(service->wait_for_socket([](const SocketInfo& s) { return !s.open; }, 10s));
    EXPECT_FALSE(service->push(opened->id, "late"));
}

TEST_F(DevServiceTest, ScriptedStatusRefusesTheHandshakeOnce) {
    service->script("GET", std::string(qs::dev::realtime_path), Reply::error(401, "UNAUTHENTICATED", "no"));
    int status = 0;
    Socket refused;
    EXPECT_FALSE(refused.open(service->port(), status));
    EXPECT_EQ(status, 401);
    Socket accepted;
    EXPECT_TRUE(accepted.open(service->port(), status));
    EXPECT_EQ(status, 101);
    ASSERT_TRUE(service->wait_for_socket([](const SocketInfo&) { return true; }, 10s));
    EXPECT_EQ(service->sockets().size(), 1u) << "a refused handshake opens no socket";
}

TEST_F(DevServiceTest, StopEndsHeldConnections) {
    service->script("GET", "/v1/hang", Reply::stalled());
    Socket socket;
    int status = 0;
    ASSERT_TRUE(socket.open(service->port(), status));
    auto hanging =
        std::async(std::launch::async, [&] { return fetch(service->port(), http::verb::get, "/v1/hang"); });
    ASSERT_TRUE(service->wait_for_request([](const Recorded& r) { return r.path == "/v1/hang"; }, 10s));
    service->stop();
    ASSERT_EQ(hanging.wait_for(9s), std::future_status::ready) << "the stalled connection was left open";
    EXPECT_FALSE(hanging.get());
    beast::flat_buffer buffer;
    beast::error_code ec;
    beast::get_lowest_layer(socket.ws()).expires_after(10s);
    socket.ws().read(buffer, ec);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, beast::error::timeout);
    EXPECT_FALSE(fetch(service->port(), http::verb::get, "/v1/health")) << "nothing listens after stop";
}

TEST_F(DevServiceTest, UploadsAreIdempotentPerOperationKeyAndKeepOnlyTheBytesDigest) {
    const std::string gallery = service->with_model([](qs::dev::Model& m) {
        const auto& g = m.galleries.front();
        return "/v1/studio/libraries/" + g["libraryId"].get<std::string>() + "/albums/" +
               g["albumId"].get<std::string>() + "/galleries/" + g["id"].get<std::string>();
    });
    const std::string bytes = "\xFF\xD8\xFF\xE0 photo bytes";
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
    EXPECT_EQ(record["status"], "pending");
    const std::string content = gallery + "/media/" + record["id"].get<std::string>() + "/content";

    EXPECT_EQ(fetch(service->port(), http::verb::put, content, "other bytes")->status, 422);
    EXPECT_EQ(fetch(service->port(), http::verb::put, gallery + "/media/nope/content", bytes)->status, 404);
    EXPECT_EQ(fetch(service->port(), http::verb::put, content, bytes)->status, 200);
    auto again = create(sha);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(nlohmann::json::parse(again->body)["data"]["status"], "ready");
    EXPECT_EQ(service->with_model([](qs::dev::Model& m) { return m.media.size(); }), 4u) << "one record per key";
    EXPECT_EQ(create("not-a-digest")->status, 400);
    EXPECT_EQ(fetch(service->port(), http::verb::post, "/v1/studio/libraries/x/albums/y/galleries/z/media", "{}")->status,
              404);

    // Photo bytes are recorded by digest and size only; other bodies stay.
    EXPECT_EQ(fetch(service->port(), http::verb::put, std::string(qs::dev::sink_prefix) + "one", bytes)->status, 201);
    std::vector<std::pair<std::optional<std::string>, std::size_t>> puts;
    for (const auto& request : service->requests()) {
        if (request.method == "PUT") {
            EXPECT_TRUE(request.body.empty()) << request.path;
            puts.emplace_back(request.body_sha256, request.body_size);
        } else if (request.method == "POST") {
            EXPECT_FALSE(request.body.empty());
            EXPECT_FALSE(request.body_sha256);
        }
    }
    const std::pair<std::optional<std::string>, std::size_t> other{qs::platform::sha256_hex("other bytes"), 11};
    const std::pair<std::optional<std::string>, std::size_t> photo{sha, bytes.size()};
    EXPECT_EQ(puts, (std::vector<std::pair<std::optional<std::string>, std::size_t>>{other, photo, photo, photo}));
}

}  // namespace

// HTTP client over libcurl: one request in, a full answer or the kind of failure out.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs::http {

struct Header {
    std::string name;
    std::string value;
    // Never shown in a diagnostic. "authorization" and "proxy-authorization" count as
    // sensitive whether marked or not.
    bool sensitive = false;
};

struct Request {
    std::string method = "GET";
    std::string url;              // http or https
    std::vector<Header> headers;  // sent in this order
    std::string body;
    // For the whole request: connecting, sending, the answer and its body. Zero: none.
    std::chrono::milliseconds timeout{0};
    // Polled while the transfer runs (at least about once a second); true aborts it.
    std::function<bool()> cancel;
    // When set, the body goes here in chunks instead of into Response::body; returning
    // false aborts the transfer (body_failed).
    std::function<bool(std::string_view chunk)> body_sink;
    // The most bytes of Response::body taken; a longer body aborts the transfer as
    // soon as it passes the mark (body_failed, too_large). Zero: no limit.
    std::size_t max_body = 0;
    // When set, the limit of an answer whose content type is not JSON (photo
    // bytes, files) in place of `max_body`; zero: none. An answer without a
    // content type counts as JSON.
    std::optional<std::size_t> max_file_body;
};

struct Response {
    int status = 0;
    // The final answer's headers in the order received (those of followed redirects dropped).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// RFC 9110 token characters, at least one: what a method or a header name may consist of.
bool is_token(std::string_view text);

// Whether a content type names JSON: "application/json" or a type ending in
// "+json", its parameters aside, in any letter case.
bool is_json_type(std::string_view content_type);

enum class ErrorKind {
    no_answer,    // no status arrived: refused, unreachable, TLS, time-out, cancel, bad redirect
    body_failed,  // a status arrived but the body did not arrive whole
};
std::string_view word(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::no_answer;
    int status = 0;      // with body_failed: the status that was received
    std::string detail;  // libcurl's account of the failure, for people; carries no header values
    // With body_failed: the body was stopped for passing the request's limit,
    // not lost on the way.
    bool too_large = false;
};

// What to connect through for a URL: a proxy URI ("http://proxy:3128", "socks5://..."),
// "" for a direct connection, or nullopt to leave it to libcurl's reading of
// http_proxy, https_proxy and no_proxy.
using ProxyLookup = std::function<std::optional<std::string>(const std::string& url)>;

// The system's proxy for a URL through GLib's default resolver; nullopt when GLib has
// only its dummy resolver or gives nothing usable.
std::optional<std::string> glib_proxy_for(const std::string& url);

// Cheap to copy; copies share the connections and the proxy answers. TLS certificates
// are always checked; redirects of GET and HEAD are followed (at most 10, http and
// https only) and "authorization" is not sent on to another host; any other method
// gets its 3xx as the answer. The proxy is looked up once per
// scheme, host and port.
class Client {
public:
    // What carries a request in place of the network: tests and fuzz targets
    // answer from memory. The request has passed the client's own checks
    // (address, method, header values); the answer is held to its body rules
    // (max_body, body_sink) as a network answer is.
    using Transport = std::function<std::expected<Response, Error>(const Request& request)>;

    explicit Client(std::string user_agent);
    Client(std::string user_agent, ProxyLookup proxy_lookup);
    // A client that sends nothing over the network: every request goes to `transport`.
    static Client carried_by(std::string user_agent, Transport transport);

    std::expected<Response, Error> send(const Request& request) const;

    const std::string& user_agent() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace qs::http

#pragma once
// Requests as the development service recorded them, and the answers it gives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qs::dev {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, compared without regard to case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct Recorded {
    std::string method;
    std::string target;  // as sent: path and query (absolute form when sent to a proxy)
    std::string path;    // target without its query
    std::string query;   // without the "?"
    Headers headers;     // in the order received
    std::string body;
    uint64_t connection = 0;  // the same number for requests over one connection
    // Photo bytes are not kept: their SHA-256 (lower-case hex) and size stand
    // for the body, which is then empty among the recorded requests.
    std::optional<std::string> body_sha256;
    std::size_t body_size = 0;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    // A query parameter, percent-decoded ("+" as a space).
    std::optional<std::string> param(std::string_view name) const;
};

struct Reply {
    int status = 200;
    Headers headers;
    std::string body;
    // Wait this long before anything is sent.
    std::chrono::milliseconds delay{0};
    // Close the connection without sending anything.
    bool drop = false;
    // Send nothing and keep the connection open until the client goes or the service stops.
    bool stall = false;
    // Send the status, the headers (with the full content-length) and only this many
    // bytes of the body; then close, or hold the connection when hold_after_cut.
    std::optional<std::size_t> cut_after;
    bool hold_after_cut = false;
    // Send this many spaces after `body` (counted in content-length), a piece at a
    // time as the client takes them: an oversized answer that the service never
    // holds in memory. Spaces after a JSON value keep it valid JSON.
    std::size_t padding = 0;

    static Reply json(int status, const nlohmann::json& value);
    // {"data": value}
    static Reply data(const nlohmann::json& value, int status = 200);
    // {"error": {"code": code, "message": message}}
    static Reply error(int status, std::string_view code, std::string_view message);
    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    static Reply redirect(int status, std::string location);
    static Reply dropped();
    static Reply stalled();
};

}  // namespace qs::dev

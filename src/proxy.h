// The studio API proxy: what the studio page's requests under "/v1/" become on
// their way to the service, the answers made up on this computer (from the
// mirror, for things that exist only here, and the proxy's own errors), and
// the process-wide offline flag.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"

namespace qs::store {
class Store;
}
namespace qs::platform {
class WorkerPool;
}

namespace qs::proxy {

// How long the proxy waits; tests shorten them.
struct Limits {
  std::chrono::milliseconds read{8'000};
  std::chrono::milliseconds write{30'000};
  // Writes whose body is longer than `large_body` bytes, and images.
  std::chrono::milliseconds large_write{600'000};
  std::chrono::milliseconds media{600'000};
  std::size_t large_body = 262'144;
  // A write waits for the studio's queued operations at most this many polls.
  int journal_polls = 40;
  std::chrono::milliseconds journal_poll{250};
  // A live answer waits at most this long to be written into the mirror with
  // the ones that come after it, so that a burst of the page's requests does
  // not wait on the catalog.
  std::chrono::milliseconds keep_within{20};
};

// The live JSON answers given to the page, on their way into the mirror. The
// page is answered first; the answers are written behind it on a worker, in
// the order they were given, all that came within a short time in one
// transaction. Whoever reads the mirror for the page calls `flush` first, so
// that it never finds less than the page was given.
class Keeper {
 public:
  struct Answer {
    std::string studio_id;
    std::string path;
    std::string body;  // the service's envelope as received
    std::string fetched_at;
  };

  Keeper() = default;
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  // Waits for the worker still writing.
  ~Keeper();

  // Queues the answer; a worker of `workers` writes it into `store` (the one
  // catalog of the process) at most `within` later, with those queued by then.
  void keep(store::Store& store, platform::WorkerPool& workers, std::chrono::milliseconds within, Answer answer);
  // Returns once every answer kept before the call is written (or has failed
  // to be: a failed write is dropped, as the answer can be fetched again).
  void flush();

 private:
  // Waits `within` (or until flushed or closing), then writes what is queued,
  // batch after batch, until nothing is left.
  void drain(std::chrono::milliseconds within);
  // Takes and writes one batch; false when there was none.
  bool write_batch();

  std::mutex mutex_;  // guards the fields below
  std::condition_variable idle_;
  std::condition_variable wake_;
  std::deque<Answer> queued_;
  store::Store* store_ = nullptr;
  bool draining_ = false;
  bool closing_ = false;
  // Batches are taken and written under this lock, so they land in order.
  std::mutex writing_;
  std::atomic<std::uint64_t> unwritten_{0};
};

// The offline flag, the time of the last health probe and the waits. The
// flag is set when a forwarded request finds no network, cleared by any
// answer and by a good sync pass; it is read and written without a lock by
// the proxy, the sync loop, the tray, the state document and the uploads.
struct ProxyRuntime {
  std::atomic<bool> offline{false};
  // Set once before any request; read without a lock afterwards.
  Limits limits{};
  Keeper keeper;

  // Whether a health probe starts at `now`: only when none started within
  // `every` before; the start is then recorded. One check-and-set under one
  // hold of the lock, so polls arriving together start one probe.
  bool start_probe(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration every) {
    std::lock_guard lock(probe_mutex_);
    if (last_probe_ && now - *last_probe_ < every) return false;
    last_probe_ = now;
    return true;
  }

 private:
  std::mutex probe_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_probe_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request for the service API as the proxy sends it.
struct ApiRequest {
  std::string method;
  std::string path;  // with its query; appended to the service base, and the key of mirrored answers
  Headers headers;   // further headers to send, in order
  std::string body;  // sent only when not empty
  std::optional<std::string> content_type;
  std::optional<std::string> accept_language;
};

// An answer of the proxy before it becomes a reply of the "studio" scheme.
struct ApiResponse {
  std::uint16_t status = 200;
  std::string content_type;
  Headers headers;  // further headers, in order
  std::string body;

  // "application/json" with the compact text of the value.
  static ApiResponse json(std::uint16_t status, const json::Json& value);
  // Appends the header (name, "1").
  ApiResponse with(std::string_view name) &&;
  // The value of a further header, if present.
  std::optional<std::string> header(std::string_view name) const;
  // Drops every further header of that name.
  void drop_header(std::string_view name);
};

inline constexpr std::string_view mirror_header = "x-quillaron-mirror";
inline constexpr std::string_view local_header = "x-quillaron-local";
inline constexpr std::string_view offline_header = "x-quillaron-offline";

// The service's answer as received.
struct Upstream {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> retry_after;

  // Status and body unchanged; the content type or "application/octet-stream";
  // "retry-after" as the only further header when the service sent one.
  ApiResponse into_response() &&;
};

// A header value made only of visible ASCII, spaces and tabs (empty counts).
bool is_visible_value(std::string_view value);

// The methods and paths the page may send to the service: "/v1/plans" and
// paths below "/v1/studio/" without ".." and "//", every byte visible ASCII;
// below "/v1/studio/" also no "." segment, no backslash, no escape of a byte
// that needs none or of "/", backslash, "%" or NUL (so that a server that
// decodes before it routes sees the same path), and none of the device's own
// credential endpoints. The query is not looked at.
bool is_allowed(std::string_view method, std::string_view path_with_query);

// {"error":{"code","message"},"meta":{"correlationId":"desktop"}}.
ApiResponse envelope_error(std::uint16_t status, std::string_view code, std::string_view message);
// 503 "Offline" with the offline mark.
ApiResponse offline();
// 503 "Local" with the local mark: a write that must stay on this computer.
ApiResponse local_write();
// 502 "Answer too large": the service answered, with more than is taken (see
// `forward`); nothing says the network is gone.
ApiResponse too_large();

// A stored answer of exactly this path, else its stored blob, else (for the
// start of a gallery's media list) the list joined from its stored pages.
std::optional<ApiResponse> from_mirror(store::Store& store, std::string_view studio_id, std::string_view path);

// A read of something that exists only on this computer: stored, else the
// empty answer of the route's shape, else 503 "Local".
ApiResponse local_read(store::Store& store, std::string_view studio_id, std::string_view path);

// An image of a gallery's media item.
struct MediaRequest {
  std::string source;  // "media" or "publication"
  std::string media_id;
  std::string tier;  // "thumbs", "previews" or "originals"
  bool operator==(const MediaRequest&) const = default;
};
std::optional<MediaRequest> media_request(std::string_view path_with_query);

// The largest answer that is not JSON (photo bytes, files) taken for the
// page; JSON answers keep the API's limit (config::api_answer_limit).
inline constexpr std::size_t file_answer_limit = std::size_t{512} << 20;

// Sends the request to `base` + its path as the studio session `token`.
// A failure to connect, to send or to read the whole answer is an error; an
// answer cut for passing its limit says so (`http::Error::too_large`).
std::expected<Upstream, http::Error> forward(const http::Client& client, std::string_view base,
                                             std::string_view token, const ApiRequest& request,
                                             std::chrono::milliseconds timeout);

}  // namespace qs::proxy

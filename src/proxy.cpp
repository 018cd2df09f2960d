/*
 * Judges which requests of the page may go to the service, sends them, and builds answers from the
 * local mirror. is_allowed checks method and path, forward sends a request and hands back status,
 * body and two headers, and from_mirror and local_read work from stored rows. Keeper carries live
 * answers the other way, into the mirror: keep queues one and starts a worker if none is busy,
 * drain writes batch after batch, and flush writes what is left on the caller's thread. Where both
 * its locks are needed, writing_ is taken before mutex_.
 */
#include "proxy.h"

#include <algorithm>
#include <cctype>

#include "mirror.h"
#include "platform/worker_pool.h"
#include "store.h"
#include "sync.h"

namespace qs::proxy {

namespace {

std::string_view bare(std::string_view path) {
  return path.substr(0, path.find('?'));
}

std::string_view query_of(std::string_view path) {
  const auto question = path.find('?');
  return question == std::string_view::npos ? std::string_view() : path.substr(question + 1);
}

// The pieces between every `separator`, as written (empty ones too).
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(separator);
    // Without a further separator this is the whole rest, so even an empty text gives one piece.
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

// The prefix carries its own "=", so "status=" finds "deleted" in "limit=200&status=deleted". An
// empty value comes back as an empty view, not as none, and nothing is percent-decoded.
std::optional<std::string_view> first_parameter(std::string_view query, std::string_view prefix) {
  for (const auto parameter : split(query, '&')) {
    if (parameter.starts_with(prefix)) return parameter.substr(prefix.size());
  }
  return std::nullopt;
}

// The cursor becomes part of a mirror path, so only characters that need no escape in a query
// pass. A null nextCursor is no string and ends the walk through the pages.
bool is_cursor(const json::Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 512) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == ':';
  });
}

json::Json mirrored(json::Json data, std::string_view correlation) {
  return json::Json{{"data", std::move(data)}, {"meta", {{"correlationId", std::string(correlation)}}}};
}

std::optional<mirror::Answer> stored_answer(store::Store& store, std::string_view studio_id, std::string_view path) {
  auto answer = mirror::read_answer(store, studio_id, path);
  // A failed read and a missing row look the same to the caller: nothing stored.
  if (!answer || !*answer) return std::nullopt;
  return std::move(**answer);
}

std::optional<ApiResponse> stored_blob(store::Store& store, std::string_view studio_id, std::string_view path) {
  auto blob = store.read([&](sqlite::Connection& conn) -> sqlite::Result<std::optional<ApiResponse>> {
    auto query = conn.prepare("SELECT content_type, bytes FROM mirror_blobs WHERE studio_id = ?1 AND path = ?2");
    if (!query) return std::unexpected(query.error());
    query->bind(1, studio_id).bind(2, path);
    auto row = query->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<ApiResponse>();
    ApiResponse response;
    response.content_type = query->column_text(0);
    response.body = query->column_text(1);
    return std::optional<ApiResponse>(std::move(response));
  });
  if (!blob) return std::nullopt;
  return std::move(*blob);
}

// The start of a gallery's media list, joined from the pages the mirror holds.
std::optional<ApiResponse> joined_media(store::Store& store, std::string_view studio_id, std::string_view path) {
  // Ends the walk even when stored cursors lead back to an earlier page.
  constexpr int max_pages = 500;
  const auto base = bare(path);
  if (!base.ends_with("/media")) return std::nullopt;
  const auto query = query_of(path);
  if (first_parameter(query, "cursor=")) return std::nullopt;
  const auto status = first_parameter(query, "status=").value_or("ready");
  if (status != "ready" && status != "deleted") return std::nullopt;

  // Rows are found by their exact path, so this must match the form the pages were stored under,
  // parameter order included. The limit of the request is ignored: "?status=deleted&limit=50"
  // looks up "?limit=200&status=deleted".
  const std::string first = std::string(base) + "?limit=200&status=" + std::string(status);
  json::Json items = json::Json::array();
  std::string fetched_at;
  std::string page_path = first;
  for (int page = 0; page < max_pages; ++page) {
    auto answer = stored_answer(store, studio_id, page_path);
    // One missing page gives up the whole list, since a list with a gap would look complete.
    if (!answer) return std::nullopt;
    if (page == 0) fetched_at = answer->fetched_at;
    const auto& data = answer->data;
    if (!data.is_object()) break;
    if (const auto found = data.find("items"); found != data.end() && found->is_array()) {
      for (auto& item : *found) items.push_back(std::move(item));
    }
    const auto next = data.find("nextCursor");
    if (next == data.end() || !is_cursor(*next)) break;
    // The cursor is added to the first path, not the previous page's, so cursors do not pile up.
    page_path = mirror::with_cursor(first, next->get_ref<const std::string&>());
  }
  auto response = ApiResponse::json(200, mirrored({{"items", std::move(items)}, {"nextCursor", nullptr}}, "mirror"));
  response.headers.emplace_back(mirror_header, std::move(fetched_at));
  return response;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a "%XX" escape at the start of `text`; none when it is not one.
std::optional<unsigned char> escaped_byte(std::string_view text) {
  if (text.size() < 3 || text[0] != '%') return std::nullopt;
  const int high = hex_value(text[1]);
  const int low = hex_value(text[2]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<unsigned char>(high * 16 + low);
}

// No "." or ".." segment (also before a ";", which some servers drop before
// routing), no backslash, and a "%" only as the escape of a byte that needs one.
bool is_plain_path(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return false;
  for (std::size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1)) {
    // "%20" passes; "%41" is a plain "A" and fails; "%252e" fails at "%25", so a second decoding
    // cannot turn it into a dot.
    const auto byte = escaped_byte(path.substr(at));
    // A byte that needs no escape is never written as one: the text is then
    // what every server routes, whether it decodes first or not.
    if (!byte || is_unreserved(*byte) || *byte == '/' || *byte == '\\' || *byte == '%' || *byte == '\0') {
      return false;
    }
  }
  for (const auto segment : split(path, '/')) {
    const auto routed = segment.substr(0, segment.find(';'));
    if (routed == "." || routed == "..") return false;
  }
  return true;
}

// "/v1/studio/device" and below, the first segment without regard to case:
// the device's credential endpoints, called only with the device credential.
bool is_device_path(std::string_view path) {
  constexpr std::string_view studio = "/v1/studio/";
  if (!path.starts_with(studio)) return false;
  auto first = path.substr(studio.size());
  // "Device;x/y" gives "Device", which matches, while "devices" is one letter too long.
  first = first.substr(0, first.find_first_of("/;"));
  constexpr std::string_view device = "device";
  return first.size() == device.size() &&
         std::equal(first.begin(), first.end(), device.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool is_tier_word(std::string_view variant, std::string& tier) {
  if (variant == "thumb") tier = "thumbs";
  else if (variant == "preview") tier = "previews";
  else if (variant == "original") tier = "originals";
  else return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keeping live answers

Keeper::~Keeper() {
  // closing_ cuts short the worker's gathering wait; the worker still writes what is queued before
  // it clears draining_. The store must last until then, and the pool must still run a task
  // already spawned, or this wait does not end.
  std::unique_lock lock(mutex_);
  closing_ = true;
  wake_.notify_all();
  idle_.wait(lock, [&] { return !draining_; });
}

void Keeper::keep(store::Store& store, platform::WorkerPool& workers, std::chrono::milliseconds within,
                  Answer answer) {
  // Counted before it is queued, so flush cannot read zero while an answer is already waiting.
  unwritten_.fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    store_ = &store;
    queued_.push_back(std::move(answer));
    // The running worker takes this answer too: it clears draining_ only after finding the queue
    // empty under this same lock, so one worker is enough and no answer is left behind.
    if (draining_) return;
    draining_ = true;
  }
  workers.spawn([this, within] { drain(within); });
}

void Keeper::flush() {
  // The count falls only after a write, so it also covers a batch a worker has taken but not
  // finished; at zero the caller skips both locks.
  if (unwritten_.load() == 0) return;
  // Whatever a worker took before is written by the time this lock is ours.
  {
    std::lock_guard writing(writing_);
    (void)write_batch();
  }
  wake_.notify_all();  // a worker still waiting to write has nothing left
}

void Keeper::drain(std::chrono::milliseconds within) {
  {
    std::unique_lock lock(mutex_);
    // New answers do not wake this, so those arriving during the wait join one batch. A flush that
    // emptied the queue, or the destructor, ends it early.
    wake_.wait_for(lock, within, [&] { return closing_ || queued_.empty(); });
  }
  for (;;) {
    {
      // Taken before mutex_, which write_batch locks inside; the opposite order elsewhere could
      // deadlock.
      std::lock_guard writing(writing_);
      if (write_batch()) continue;
    }
    std::lock_guard lock(mutex_);
    if (!queued_.empty()) continue;
    // The last use of this object: the destructor waits for it.
    draining_ = false;
    // Notified with the lock held, so the destructor cannot finish and destroy idle_ during the
    // call.
    idle_.notify_all();
    return;
  }
}

// The caller must hold writing_. mutex_ is held only for the swap, so keep is not blocked while
// answers are parsed and written.
bool Keeper::write_batch() {
  std::deque<Answer> taken;
  store::Store* store = nullptr;
  {
    std::lock_guard lock(mutex_);
    taken.swap(queued_);
    store = store_;
  }
  if (taken.empty()) return false;
  try {
    // Read and written out again before the store lock is taken.
    std::vector<mirror::Kept> batch;
    batch.reserve(taken.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      // Only neighbours are compared: of A, A, A just the last goes on, with its own fetched_at,
      // while A, B, A stays whole and in order. The next entry has not been moved from yet, so it
      // can still be compared.
      Answer& answer = taken[i];
      // The same answer again right after: writing it once leaves the same rows.
      if (i + 1 < taken.size() && taken[i + 1].path == answer.path && taken[i + 1].studio_id == answer.studio_id &&
          taken[i + 1].body == answer.body) {
        continue;
      }
      auto envelope = json::parse_strict(answer.body);
      // Text that is not a JSON object is dropped here, and one without a data member just below;
      // both are still counted off at the end.
      if (!envelope || !envelope->is_object()) continue;
      const auto data = envelope->find("data");
      if (data == envelope->end()) continue;
      std::string text = json::dump(*data);
      batch.push_back({std::move(answer.studio_id),
                       {std::move(answer.path), 200, std::move(*data), std::move(text), std::move(answer.fetched_at)}});
    }
    (void)mirror::keep_answers(*store, batch);
  } catch (...) {
    // Out of memory: the batch is dropped; its answers are fetched again.
  }
  // Subtracts the whole batch, also the skipped, dropped and failed ones; otherwise the count
  // would not return to zero and flush would lose its short way out.
  unwritten_.fetch_sub(taken.size());
  return true;
}

// ---------------------------------------------------------------------------
// Answers

ApiResponse ApiResponse::json(std::uint16_t status, const json::Json& value) {
  return ApiResponse{.status = status, .content_type = "application/json", .headers = {}, .body = json::dump(value)};
}

ApiResponse ApiResponse::with(std::string_view name) && {
  headers.emplace_back(std::string(name), "1");
  return std::move(*this);
}

std::optional<std::string> ApiResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

void ApiResponse::drop_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& header) { return header.first == name; });
}

ApiResponse Upstream::into_response() && {
  ApiResponse response{.status = status,
                       .content_type = content_type.value_or("application/octet-stream"),
                       .headers = {},
                       .body = std::move(body)};
  if (retry_after) response.headers.emplace_back("retry-after", std::move(*retry_after));
  return response;
}

// Line breaks are outside the range, so a value that passes cannot start another header line.
bool is_visible_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_allowed(std::string_view method, std::string_view path_with_query) {
  static constexpr std::string_view methods[] = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"};
  if (std::find(std::begin(methods), std::end(methods), method) == std::end(methods)) return false;
  // This check takes in the query as well; the ones below see only the path.
  const bool visible = std::all_of(path_with_query.begin(), path_with_query.end(),
                                   [](unsigned char c) { return c >= 0x21 && c <= 0x7E; });
  if (!visible) return false;
  const auto path = bare(path_with_query);
  if (path.find("//") != std::string_view::npos) return false;
  if (path == "/v1/plans") return true;
  if (!path.starts_with("/v1/studio/") || path.find("..") != std::string_view::npos) return false;
  // is_plain_path runs first and refuses escaped letters, so "%64evice" is turned away before
  // is_device_path compares plain ones.
  return is_plain_path(path) && !is_device_path(path);
}

ApiResponse envelope_error(std::uint16_t status, std::string_view code, std::string_view message) {
  return ApiResponse::json(status, json::Json{{"error", {{"code", std::string(code)}, {"message", std::string(message)}}},
                                              {"meta", {{"correlationId", "desktop"}}}});
}

ApiResponse offline() {
  return envelope_error(503, "INTERNAL_ERROR", "Offline").with(offline_header);
}

ApiResponse local_write() {
  return envelope_error(503, "INTERNAL_ERROR", "Local").with(local_header);
}

ApiResponse too_large() {
  return envelope_error(502, "INTERNAL_ERROR", "Answer too large");
}

std::optional<ApiResponse> from_mirror(store::Store& store, std::string_view studio_id, std::string_view path) {
  if (auto answer = mirror::read_answer_text(store, studio_id, path); answer && *answer) {
    // The mirror writes compact JSON with sorted members, so a body that is
    // JSON at all goes into the envelope as it is, without a second writing.
    if (json::Json::accept((*answer)->body)) {
      // The body was checked to be one complete JSON value, so joining the strings gives a valid
      // envelope: {"a":1} becomes {"data":{"a":1},"meta":{"correlationId":"mirror"}}.
      ApiResponse response{.status = 200,
                           .content_type = "application/json",
                           .headers = {{std::string(mirror_header), std::move((*answer)->fetched_at)}},
                           .body = R"({"data":)" + (*answer)->body + R"(,"meta":{"correlationId":"mirror"}})"};
      return response;
    }
  }
  if (auto blob = stored_blob(store, studio_id, path)) return blob;
  return joined_media(store, studio_id, path);
}

ApiResponse local_read(store::Store& store, std::string_view studio_id, std::string_view path) {
  auto found = from_mirror(store, studio_id, path);
  // Then the same path without its query, so a plain stored answer can serve a request with
  // parameters.
  if (!found && path.find('?') != std::string_view::npos) found = from_mirror(store, studio_id, bare(path));
  if (found) {
    found->drop_header(mirror_header);
    return std::move(*found).with(local_header);
  }
  const auto base = bare(path);
  // With nothing stored, the path decides the shape: ".../albums" gets an empty array, ".../media"
  // an object with empty items and a null cursor. Routes not listed leave this unset and end as
  // local_write.
  std::optional<json::Json> empty;
  if (base.ends_with("/media")) {
    empty = json::Json{{"items", json::Json::array()}, {"nextCursor", nullptr}};
  } else if (base.ends_with("/albums") || base.ends_with("/galleries")) {
    empty = json::Json::array();
  } else if (base.find("/translations/") != std::string_view::npos) {
    empty = json::Json{{"translations", json::Json::array()}};
  }
  if (!empty) return local_write();
  return ApiResponse::json(200, mirrored(std::move(*empty), "local")).with(local_header);
}

std::optional<MediaRequest> media_request(std::string_view path_with_query) {
  auto path = bare(path_with_query);
  constexpr std::string_view prefix = "/v1/studio/";
  if (!path.starts_with(prefix)) return std::nullopt;
  while (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  // "libraries/L/albums/A/galleries/G/media/M/content" splits into nine pieces, numbered from 0,
  // so the media id M is piece 7. The ids at 1, 3 and 5 are not checked.
  const auto segments = split(path, '/');
  if (segments.size() != 9 || segments[0] != "libraries" || segments[2] != "albums" || segments[4] != "galleries" ||
      segments[8] != "content") {
    return std::nullopt;
  }
  MediaRequest request;
  if (segments[6] == "media") request.source = "media";
  else if (segments[6] == "publication-media") request.source = "publication";
  else return std::nullopt;
  request.media_id = std::string(segments[7]);
  const auto variant = first_parameter(query_of(path_with_query), "variant=").value_or("original");
  if (!is_tier_word(variant, request.tier)) return std::nullopt;
  return request;
}

std::expected<Upstream, http::Error> forward(const http::Client& client, std::string_view base,
                                             std::string_view token, const ApiRequest& request,
                                             std::chrono::milliseconds timeout) {
  const sync::Api api{std::string(base), std::string(token), client};
  auto prepared = api.request(request.path, timeout);
  if (!prepared) return std::unexpected(http::Error{http::ErrorKind::no_answer, 0, "the path makes no address"});
  prepared->method = request.method;
  // Marks only the headers present so far; those appended below stay unmarked, so the order
  // matters.
  for (auto& header : prepared->headers) header.sensitive = true;  // the client mark and the token
  if (request.content_type) prepared->headers.push_back({"content-type", *request.content_type});
  if (request.accept_language) prepared->headers.push_back({"accept-language", *request.accept_language});
  for (const auto& [name, value] : request.headers) prepared->headers.push_back({name, value});
  prepared->body = request.body;
  prepared->max_file_body = file_answer_limit;
  auto answer = client.send(*prepared);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A status such as 404 or 500 is still a result here; the error side stands for having no
  // complete answer.
  Upstream upstream{.status = static_cast<std::uint16_t>(answer->status),
                    .body = std::move(answer->body),
                    .content_type = answer->header("content-type"),
                    .retry_after = answer->header("retry-after")};
  // An unfit value is dropped, not the answer: into_response then falls back to
  // "application/octet-stream".
  if (upstream.content_type && !is_visible_value(*upstream.content_type)) upstream.content_type.reset();
  if (upstream.retry_after && !is_visible_value(*upstream.retry_after)) upstream.retry_after.reset();
  return upstream;
}

}  // namespace qs::proxy

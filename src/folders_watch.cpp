// Pinned folders: the gallery's media list, the publishing of removals and
// replacements the user asked for, and the watcher that runs it all.
#include <algorithm>
#include <map>
#include <thread>

#include <sys/stat.h>

#include "folders.h"
#include "media_cache.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/url.h"
#include "store_rows.h"
#include "sync.h"
#include "uploads_loop.h"

namespace qs::folders {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the list's GET and the removals' DELETE; replace_one fills in its PUT itself. The token
// is copied into the header, so the view need only live for the call.
http::Request request_to(std::string url, std::string method, std::string_view token,
                         std::chrono::milliseconds timeout, std::stop_token stop) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"x-quillaron-client", "desktop"}, {"authorization", "Bearer " + std::string(token), true}};
  request.timeout = timeout;
  // An answer longer than any the service gives counts as no answer.
  request.max_body = sync::json_body_limit;
  // A default stop token can never fire and gets no cancel hook. The hook holds its own copy of
  // the token, so it stays valid after this function returns.
  if (stop.stop_possible()) request.cancel = [stop] { return stop.stop_requested(); };
  return request;
}

// Only an id and a readable integer size are required; an item without them yields none and is
// left out of the list. A missing name becomes "", a missing hash none and a missing revision 0.
std::optional<Held> held_of(const json::Json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto id = item.find("id");
  const auto size = item.find("sizeBytes");
  if (id == item.end() || !id->is_string() || size == item.end()) return std::nullopt;
  const auto size_bytes = json::int_of(*size);
  if (!size_bytes) return std::nullopt;
  Held held{id->get<std::string>(), {}, std::nullopt, *size_bytes, 0};
  if (const auto name = item.find("fileName"); name != item.end() && name->is_string()) {
    held.file_name = name->get<std::string>();
  }
  if (const auto sha = item.find("sha256"); sha != item.end() && sha->is_string()) held.sha256 = sha->get<std::string>();
  if (const auto revision = item.find("revision"); revision != item.end()) {
    held.revision = json::int_of(*revision).value_or(0);
  }
  return held;
}

// The path of one media item of the folder's gallery. The id, as the service
// listed it, is percent-encoded, so that it names one item whatever it holds.
std::string media_path(const Folder& folder, std::string_view media_id) {
  return uploads::gallery_path(folder.target) + "/media/" + platform::percent_encode(media_id);
}

// How one replacement went, for the run of its folder.
enum class Step { go_on, counted, failed, unauthorized };

// The first reading of the file's metadata, before its bytes are read.
std::optional<struct stat> metadata(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// Sends one changed file in place of its media. The checks go from cheap to costly: age, reading,
// type, hash, then the PUT. A row that is not settled here keeps its publish request, so a later
// cycle tries it again; `failed` and `unauthorized` also end the run of the whole folder.
Step replace_one(const Watch& watch, const Folder& folder, const std::string& rel_path, const std::string& media_id,
                 std::int64_t revision, std::string_view token, std::stop_token stop) {
  const fs::path file = fs::path(folder.path) / rel_path;
  const auto info = metadata(file);
  if (!info) return Step::go_on;
  // A file touched in the last ten seconds may still be being written; one
  // from the future counts as settled.
  const std::int64_t age = watch.clock.now_ms() - platform::mtime_ms(*info);
  // An age of 9,999 ms waits for a later cycle; 10,000 ms goes on, and so does -5,000 ms.
  if (age >= 0 && age < settle_ms) return Step::go_on;
  // Withdraws the request, since the same bytes would fail again in every cycle. The file stays
  // "changed" with its reason, and the run goes on to the next file.
  const auto unsupported = [&] {
    (void)settle_replacement(watch.store, folder.id, rel_path, "changed", "unsupported");
    return Step::go_on;
  };
  auto read = uploads::read_upload(file.string());
  // Only a file that is too large is given up; after another read error the request stands for the
  // next cycle.
  if (!read) return read.error().reason == uploads::Reason::too_large ? unsupported() : Step::go_on;
  // The type comes from the first bytes, not from the file's extension. A file shorter than 16
  // bytes is passed whole.
  const std::string type(media_cache::sniff_content_type(std::string_view(read->bytes).substr(0, 16)));
  if (type != "image/jpeg" && type != "image/png" && type != "image/webp") return unsupported();

  // Hashed from the bytes in memory that are also sent, so the body, the header and the stored
  // hash agree even if the file changes on disk meanwhile.
  const std::string digest = platform::sha256_hex(read->bytes);
  // Taken now because the bytes are moved into the request below.
  const auto size = static_cast<std::int64_t>(read->bytes.size());
  const auto url =
      sync::url_for(watch.base, media_path(folder, media_id) + "/replacement");
  if (!url) return Step::failed;
  http::Request put;
  put.method = "PUT";
  put.url = *url;
  // The operation key joins the media id with the first 16 of the digest's 64 hex digits: sending
  // the same content again repeats the key, while edited content gets a new one. The expected
  // revision is the one from the listing made at the start of this run.
  put.headers = {{"x-quillaron-client", "desktop"},
                 {"content-type", type},
                 {"x-quillaron-operation-key", "desktop-folder-replace-" + media_id + "-" + digest.substr(0, 16)},
                 {"x-quillaron-expected-revision", std::to_string(revision)},
                 {"x-quillaron-sha256", digest},
                 {"x-quillaron-file-name", percent_encoded(uploads::display_name(file))},
                 {"authorization", "Bearer " + std::string(token), true}};
  put.timeout = replacement_timeout;
  put.max_body = sync::json_body_limit;
  if (stop.stop_possible()) put.cancel = [stop] { return stop.stop_requested(); };
  put.body = std::move(read->bytes);
  const auto answer = watch.client.send(put);
  if (!answer) return Step::failed;
  switch (answer->status) {
    // The stored size and time belong to the bytes that were read, not to the earlier metadata. An
    // edit made during the transfer therefore differs from the record, and the next scan notices
    // it.
    case 200: {
      (void)store::update(watch.store,
                          "UPDATE folder_files SET state = 'sent', sha256 = ?3, size_bytes = ?4, mtime_ms = ?5, "
                          "reason = NULL, remove_requested = 0 WHERE folder_id = ?1 AND rel_path = ?2",
                          [&](sqlite::Statement& s) {
                            s.bind(1, folder.id).bind(2, rel_path).bind(3, digest).bind(4, size).bind(5,
                                                                                                   read->mtime_ms);
                          });
      return Step::counted;
    }
    // These answers concern this file alone, so its request is withdrawn and the other files still
    // get their turn.
    case 400:
    case 413:
    case 422: (void)settle_replacement(watch.store, folder.id, rel_path, "changed", "refused"); return Step::go_on;
    case 403: {
      const auto error = sync::read_error(answer->body);
      const bool storage = error && error->code == "STORAGE_LIMIT";
      (void)settle_replacement(watch.store, folder.id, rel_path, "changed", storage ? "storage" : "refused");
      return Step::go_on;
    }
    // Nothing is left to replace. A scan leaves a "skipped" file alone until its size or time
    // changes, then treats it as newly seen and can queue it as a fresh upload.
    case 404: (void)settle_replacement(watch.store, folder.id, rel_path, "skipped", std::nullopt); return Step::go_on;
    // The request stays as it is; the next cycle lists the gallery again and sends the revision
    // found then.
    case 409: return Step::go_on;
    case 401: return Step::unauthorized;
    default: return Step::failed;
  }
}

// How the adoption of one folder ended.
enum class Adoption { adopted, skip, gone };

// Fetches the gallery's media and matches the folder's files against them. `skip` leaves the
// folder not adopted, so the next cycle tries again.
Adoption adopt(const Watch& watch, const Folder& folder, std::stop_token stop) {
  // The second pass asks for a forced session and is reached only when the first token was turned
  // away; the other outcomes return at once.
  for (const bool force : {false, true}) {
    const auto token = watch.host.session(folder.target.studio_id, force, stop);
    if (!token) return Adoption::skip;
    auto held = held_by_gallery(watch.client, watch.base, *token, folder.target, stop);
    if (held) {
      const bool adopted = adopt_known(watch.store, folder, *held);
      if (!adopted && watch.refresh_tray) watch.refresh_tray();  // it may have found the folder missing
      return adopted ? Adoption::adopted : Adoption::skip;
    }
    // The stored problem takes the folder out of the active ones until it is cleared, so adoption
    // is not repeated in each cycle.
    if (held.error() == HeldError::gone) {
      (void)set_problem(watch.store, folder.id, "gallery-gone");
      if (watch.refresh_tray) watch.refresh_tray();
      return Adoption::gone;
    }
    if (held.error() == HeldError::failed) return Adoption::skip;
  }
  return Adoption::skip;
}

}  // namespace

// All or nothing: an error on a later page discards the earlier ones. publish_changes takes a
// media missing from the list as deleted, so a partial list would make it forget files whose media
// still exist.
std::expected<std::vector<Held>, HeldError> held_by_gallery(const http::Client& client, std::string_view base,
                                                            std::string_view token, const Target& target,
                                                            std::stop_token stop) {
  const std::string path = uploads::gallery_path(target) + "/media?";
  std::vector<Held> out;
  std::optional<std::string> cursor;
  // At 200 items asked for per page, 500 pages allow 100,000 media. If a cursor still follows the
  // last allowed page, the result is `failed` and not a shortened list.
  for (int page = 0; page < held_page_limit; ++page) {
    std::vector<std::pair<std::string, std::string>> query{{"limit", "200"}};
    if (cursor) query.emplace_back("cursor", *cursor);
    const auto url = sync::url_for(base, path + platform::form_encode(query));
    if (!url) return std::unexpected(HeldError::failed);
    http::Request request = request_to(*url, "GET", token, held_timeout, stop);
    const auto answer = client.send(request);
    if (!answer) return std::unexpected(HeldError::failed);
    if (answer->status == 404) return std::unexpected(HeldError::gone);
    if (answer->status == 401) return std::unexpected(HeldError::unauthorized);
    if (answer->status != 200) return std::unexpected(HeldError::failed);
    const auto body = json::parse_strict(answer->body);
    if (!body) return std::unexpected(HeldError::failed);
    cursor.reset();
    const auto data = body->is_object() ? body->find("data") : body->end();
    if (data == body->end() || !data->is_object()) return out;
    if (const auto items = data->find("items"); items != data->end() && items->is_array()) {
      for (const auto& item : *items) {
        if (auto held = held_of(item)) out.push_back(std::move(*held));
      }
    }
    const auto next = data->find("nextCursor");
    // A missing or null cursor marks the last page.
    if (next == data->end() || !next->is_string()) return out;
    cursor = next->get<std::string>();
  }
  return std::unexpected(HeldError::failed);
}

// Removals go first, then replacements, both against one fresh listing. An early return still
// carries the count reached so far, so the caller can announce what was already published.
Published publish_changes(const Watch& watch, const Folder& folder, std::string_view token, std::stop_token stop) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs gone = published_of(watch.store, folder.id, "gone").value_or(Pairs{});
  const Pairs changed = published_of(watch.store, folder.id, "changed").value_or(Pairs{});
  // Without requests the gallery is not listed at all.
  if (gone.empty() && changed.empty()) return {};

  const auto held = held_by_gallery(watch.client, watch.base, token, folder.target, stop);
  if (!held) {
    switch (held.error()) {
      // With the gallery gone its media are gone too: removals count as done and their rows are
      // forgotten, while replacements become "skipped" and are not counted.
      case HeldError::gone:
        for (const auto& [rel_path, media_id] : gone) (void)forget_file(watch.store, folder.id, rel_path);
        for (const auto& [rel_path, media_id] : changed) {
          (void)settle_replacement(watch.store, folder.id, rel_path, "skipped", std::nullopt);
        }
        return {static_cast<std::int64_t>(gone.size()), Run::done};
      case HeldError::unauthorized: return {0, Run::unauthorized};
      case HeldError::failed: break;
    }
    return {0, Run::failed};
  }
  std::map<std::string, std::int64_t> revisions;
  for (const Held& media : *held) revisions[media.id] = media.revision;

  Published out;
  for (const auto& [rel_path, media_id] : gone) {
    const auto revision = revisions.find(media_id);
    // The media is already absent, which is what the user asked for, so it counts without a
    // request.
    if (revision == revisions.end()) {
      (void)forget_file(watch.store, folder.id, rel_path);
      ++out.count;
      continue;
    }
    const auto url = sync::url_for(watch.base, media_path(folder, media_id));
    if (!url) return {out.count, Run::failed};
    http::Request removal = request_to(*url, "DELETE", token, removal_timeout, stop);
    json::Ordered body = json::Ordered::object();
    body["expectedRevision"] = revision->second;
    // Media "m1" at revision 3 gives "desktop-folder-remove-m1-3": a repeat at the same revision
    // has the same key, a newer revision another.
    body["operationKey"] = "desktop-folder-remove-" + media_id + "-" + std::to_string(revision->second);
    removal.body = json::dump(body);
    const auto answer = watch.client.send(removal);
    if (!answer) return {out.count, Run::failed};
    switch (answer->status) {
      case 200:
      case 204:
      // A media that vanished after the listing counts as removed too.
      case 404:
        (void)forget_file(watch.store, folder.id, rel_path);
        ++out.count;
        break;
      // The row and its request stay, to be tried with a newly listed revision in the next cycle.
      case 409: break;
      case 401: return {out.count, Run::unauthorized};
      default: return {out.count, Run::failed};
    }
  }
  for (const auto& [rel_path, media_id] : changed) {
    const auto revision = revisions.find(media_id);
    if (revision == revisions.end()) {
      (void)settle_replacement(watch.store, folder.id, rel_path, "skipped", std::nullopt);
      continue;
    }
    switch (replace_one(watch, folder, rel_path, media_id, revision->second, token, stop)) {
      case Step::go_on: break;
      case Step::counted: ++out.count; break;
      case Step::failed: return {out.count, Run::failed};
      case Step::unauthorized: return {out.count, Run::unauthorized};
    }
  }
  return out;
}

// A cycle of 200 ms would give 2 s and is raised to 5 s; 3 s gives 30 s; 20 s would give 200 s and
// is cut to 120 s.
std::chrono::nanoseconds wait_after(std::chrono::nanoseconds cycle) {
  return std::clamp<std::chrono::nanoseconds>(cycle * 10, 5s, 120s);
}

// Publishing comes before scanning because a scan that rewrites a file's record withdraws its
// publish request.
void cycle(const Watch& watch, std::stop_token stop) {
  // Publishing: paused folders and folders with a problem too.
  const auto publishing = folders_where(watch.store, Where::publish, std::nullopt).value_or(std::vector<Folder>{});
  for (const Folder& folder : publishing) {
    if (stop.stop_requested()) return;
    // The forced session is tried only after an `unauthorized` run. The second run reads the
    // requests anew, so files settled by the first are not sent again.
    for (const bool force : {false, true}) {
      const auto token = watch.host.session(folder.target.studio_id, force, stop);
      if (!token) break;
      const Published published = publish_changes(watch, folder, *token, stop);
      if (published.count > 0) {
        if (watch.published) watch.published();
        if (watch.refresh_tray) watch.refresh_tray();
      }
      if (published.run != Run::unauthorized) break;
    }
  }

  // Adoption and scanning.
  auto active = folders_where(watch.store, Where::active, std::nullopt).value_or(std::vector<Folder>{});
  for (Folder& folder : active) {
    if (stop.stop_requested()) return;
    // A folder is not scanned before its adoption: its files would have no records yet, and photos
    // the gallery already holds would be queued again.
    if (!folder.adopted) {
      if (adopt(watch, folder, stop) != Adoption::adopted) continue;
      folder.adopted = true;
    }
    const ScanCounts counts = scan(watch.store, watch.data_dir, folder, watch.clock.now_ms());
    if (counts.queued > 0 && watch.wake_uploads) watch.wake_uploads();
    if ((counts.queued > 0 || counts.changed > 0 || counts.gone > 0 || counts.missing) && watch.refresh_tray) {
      watch.refresh_tray();
    }
    std::this_thread::yield();
  }
}

void watch_forever(const Watch& watch, platform::Signal& wake, std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Measured on the monotonic clock, so setting the wall clock does not distort the rest.
    const auto started = watch.clock.monotonic();
    cycle(watch, stop);
    const auto rest = wait_after(watch.clock.monotonic() - started);
    // Rounded up to whole milliseconds, so the rest is not cut below what `wait_after` gives.
    wake.wait_for(std::chrono::ceil<std::chrono::milliseconds>(rest), stop);
  }
}

}  // namespace qs::folders

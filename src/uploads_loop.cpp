/*
 * Sends queued photos to the service in the background. Each worker claims an item, reads and
 * hashes its file, creates a media record with a POST, sends the bytes with a PUT and settles the
 * row with the outcome. One more thread makes thumbnails and another runs the folder watch, and
 * they all work on the same store and sleep on signals held in the application state. The host
 * side decides which targets may go and supplies the session tokens. The start-up tidying has to
 * finish before these threads exist, since it resets rows they would be using.
 */
#include "uploads_loop.h"

#include <algorithm>
#include <map>

#include <sys/stat.h>

#include "app.h"
#include "app_state.h"
#include "commands.h"
#include "folders.h"
#include "journal.h"
#include "media_cache.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "settings.h"
#include "sync.h"

namespace qs::uploads {
namespace {

http::Request request_to(std::string url, std::string_view method, std::string_view token,
                         std::string_view content_type, std::chrono::milliseconds timeout, std::stop_token stop) {
  http::Request request;
  request.method = std::string(method);
  request.url = std::move(url);
  request.headers = {{"x-quillaron-client", "desktop"},
                     {"authorization", "Bearer " + std::string(token), true},
                     {"content-type", std::string(content_type)}};
  request.timeout = timeout;
  // An answer longer than any the service gives counts as no answer.
  request.max_body = sync::json_body_limit;
  // A default-constructed stop token can never be triggered, so a request made with one gets no
  // cancel check.
  if (stop.stop_possible()) request.cancel = [stop] { return stop.stop_requested(); };
  return request;
}

// The text at body.outer.inner, when it is one.
std::optional<std::string> member_text(const json::Json& body, const char* outer, const char* inner) {
  // Each level is checked for presence and type, so a null or oddly shaped answer gives nullopt.
  // The comparisons with a text in send_one are then simply false.
  if (!body.is_object()) return std::nullopt;
  const auto found = body.find(outer);
  if (found == body.end() || !found->is_object()) return std::nullopt;
  const auto value = found->find(inner);
  if (value == found->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

// The size is judged before anything is read, and the file must not move
// while it is read: what is hashed is what is sent.
std::expected<FileRead, Outcome> read_upload(const std::string& path) {
  auto file = platform::open_regular(path);
  if (!file) return std::unexpected(Outcome::refused(Reason::missing));
  const struct stat& before = file->info();
  // An empty file is turned away under the same reason as one above the limit.
  if (before.st_size < 1 || before.st_size > size_limit) return std::unexpected(Outcome::refused(Reason::too_large));
  // One byte more than the stated size is asked for, so growth shows. For a file of 1000 bytes,
  // 1001 are requested: a file that grew yields 1001, one that shrank fewer than 1000, and both
  // miss the size test below.
  auto bytes = platform::read_up_to(file->fd(), static_cast<std::size_t>(before.st_size) + 1);
  if (!bytes) return std::unexpected(Outcome::refused(Reason::missing));
  // A file caught while changing is a transient case, so the item is read afresh on a later
  // attempt instead of failing for good.
  if (static_cast<off_t>(bytes->size()) != before.st_size || file->moved()) return std::unexpected(Outcome::retry());
  return FileRead{std::move(*bytes), platform::mtime_ms(before)};
}

// Makes one full attempt and reports it without settling the row. The operation key and media id
// come from the job, so a repeated attempt names the same record, and the PUT address is known
// before the POST is answered.
Outcome send_one(const http::Client& client, std::string_view base, std::string_view token, store::Store& store,
                 const Job& job, std::stop_token stop) {
  auto file = read_upload(job.path);
  if (!file) return file.error();
  // The type is judged again from the first bytes just read, not from the job's stored type,
  // because the file may have been replaced since it was queued.
  const std::string content_type(media_cache::sniff_content_type(std::string_view(file->bytes).substr(0, 16)));
  if (content_type != "image/png" && content_type != "image/jpeg" && content_type != "image/webp") {
    return Outcome::refused(Reason::unsupported);
  }
  // Digest and size come from the same buffer that the PUT sends, so the record describes exactly
  // those bytes.
  const std::string digest = platform::sha256_hex(file->bytes);
  const auto size = static_cast<std::int64_t>(file->bytes.size());
  (void)record_file_facts(store, job.id, digest, size, content_type, file->mtime_ms);

  const std::string gallery = gallery_path(job.target);
  const auto record_url = sync::url_for(base, gallery + "/media");
  const auto bytes_url = sync::url_for(base, gallery + "/media/" + job.media_id + "/content");
  if (!record_url || !bytes_url) return Outcome::refused(Reason::refused);

  auto post = request_to(*record_url, "POST", token, "application/json", record_timeout, stop);
  post.body = json::dump(json::Json{{"contentType", content_type},
                                    {"fileName", job.file_name},
                                    {"operationKey", job.operation_key},
                                    {"sha256", digest},
                                    {"sizeBytes", size}});
  const auto created = client.send(post);
  if (!created) return Outcome::retry();
  // An unreadable body becomes null and the status alone decides: a 201 with a broken body still
  // goes on to the PUT.
  const json::Json body = json::parse_strict(created->body).value_or(json::Json(nullptr));
  // Only 200 and 201 carry on. The record is marked as created before the bytes go out, so an item
  // whose PUT fails is still known to have a record on the service. Statuses not listed, such as
  // 500, count as transient.
  switch (created->status) {
    case 200:
    case 201:
      (void)mark_created(store, job.id);
      // The service already holds the photo, so sending the bytes again is skipped.
      if (member_text(body, "data", "status") == "ready") return Outcome::done();
      break;
    case 401: return Outcome::unauthorized();
    case 403:
      return Outcome::refused(member_text(body, "error", "code") == "STORAGE_LIMIT" ? Reason::storage : Reason::refused);
    case 400:
    case 409:
    case 422: return Outcome::refused(Reason::refused);
    case 404: return Outcome::refused(Reason::gone);
    default: return Outcome::retry();
  }

  auto put = request_to(*bytes_url, "PUT", token, content_type, bytes_timeout, stop);
  // The move empties the file buffer, so whatever needs the bytes, such as the digest and the
  // size, must be computed before this.
  put.body = std::move(file->bytes);
  const auto sent = client.send(put);
  if (!sent) return Outcome::retry();
  switch (sent->status) {
    case 200:
    case 201: return Outcome::done();
    case 401: return Outcome::unauthorized();
    case 400:
    case 409:
    case 422: return Outcome::refused(Reason::refused);
    case 404: return Outcome::refused(Reason::gone);
    default: return Outcome::retry();
  }
}

// Tries with the session at hand first and, only after a 401, once more with a forced one. A 401
// on the PUT also restarts the whole of send_one, reading the file and posting the record again
// under the same operation key.
Outcome attempt(const Loop& loop, Host& host, const Job& job, std::stop_token stop) {
  for (const bool force : {false, true}) {
    const auto token = host.session(job.target.studio_id, force, stop);
    // Having no session says nothing about the photo, so the item is retried, not refused.
    if (!token) return Outcome::retry();
    const Outcome outcome = send_one(loop.client, loop.base, *token, loop.store, job, stop);
    if (outcome.kind != Outcome::Kind::unauthorized || force) return outcome;
  }
  return Outcome::unauthorized();
}

void work_forever(const Loop& loop, Host& host, platform::Signal& wake, std::stop_token stop) {
  const auto ready = [&host](const Target& target) { return host.ready(target); };
  while (!stop.stop_requested()) {
    const auto job = claim(loop.store, loop.clock, ready);
    if (!job) {
      // The wait also ends after the idle time, which lets an item whose backoff has run out be
      // claimed although nobody signalled it.
      wake.wait_for(loop.timings.idle, stop);
      continue;
    }
    const Outcome outcome = attempt(loop, host, *job, stop);
    // A request cut short by the stop says nothing of the item: it stays
    // "uploading" and the next start puts it back without a failure counted.
    const bool transient = outcome.kind == Outcome::Kind::retry || outcome.kind == Outcome::Kind::unauthorized;
    // A done or refused outcome that arrives during the stop is still settled below, so a finished
    // upload is not sent again at the next start.
    if (transient && stop.stop_requested()) return;
    settle(loop.store, loop.data_dir, *job, outcome, loop.clock.now_ms());
    if (outcome.kind == Outcome::Kind::done && loop.delivered) loop.delivered();
    if (loop.refresh_tray) loop.refresh_tray();
  }
}

// Works through the waiting photos without pausing and rests only when a pass returns false. A row
// that cannot be read or marked also ends in the wait, so a failing database does not make this
// loop spin.
void thumbnails_forever(const Loop& loop, platform::Signal& wake, std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (thumbnail_pass(loop.store, loop.data_dir)) {
      if (loop.refresh_tray) loop.refresh_tray();
      std::this_thread::yield();
      continue;
    }
    wake.wait_for(loop.timings.idle, stop);
  }
}

// ---------------------------------------------------------------------------
// The application's side

bool UploadHost::known_studio(std::string_view studio_id, std::string* failure) {
  const auto account = account::read_account_checked(state_.store);
  if (!account) {
    if (failure) *failure = account.error();
    return false;
  }
  // The account may be absent even when the read succeeded; no studio is known then.
  const bool known = *account && std::any_of((*account)->studios.begin(), (*account)->studios.end(),
                                             [&](const account::Studio& s) { return s.tenantId == studio_id; });
  if (!known && failure) *failure = std::string(sync::word(sync::SyncError::rejected));
  return known;
}

std::expected<std::string, std::string> UploadHost::session(std::string_view studio_id, bool force,
                                                            std::stop_token stop) {
  std::string failure;
  if (!known_studio(studio_id, &failure)) return std::unexpected(std::move(failure));
  auto token = sync::session_for(state_.sync, state_.account, state_.store, studio_id, force, stop);
  if (!token) return std::unexpected(std::string(sync::word(token.error())));
  return std::move(*token);
}

// The filter that claim applies to each candidate target. A false answer is no failure: the item
// stays queued and is asked about again on a later claim.
bool UploadHost::ready(const Target& target) {
  if (!known_studio(target.studio_id, nullptr)) return false;
  const auto loaded = settings::load(state_.store);
  // Settings that cannot be loaded do not count as paused.
  if (loaded && loaded->uploadsPaused) return false;
  if (state_.proxy.offline.load()) return false;
  // Uploads of a studio are held back while its journal still has pending entries, and below also
  // while the gallery's path counts as local.
  if (journal::pending(state_.store, target.studio_id) > 0) return false;
  return !journal::is_local_path(state_.store, target.studio_id, gallery_path(target));
}

std::pair<std::int64_t, std::int64_t> uploads_waiting(AppState& state) {
  // Each studio's local roots are read once, however many galleries it has.
  std::map<std::string, std::vector<std::string>, std::less<>> roots;
  return waiting_split(state.store, [&](const Target& target) {
    auto found = roots.find(target.studio_id);
    if (found == roots.end()) {
      // A failed read is kept as an empty list for this call, so that studio's galleries are
      // counted as not local.
      auto read = journal::local_roots(state.store, target.studio_id).value_or(std::vector<std::string>{});
      found = roots.emplace(target.studio_id, std::move(read)).first;
    }
    return journal::is_local_path(found->second, gallery_path(target));
  });
}

void uploads_settled(AppState& state) {
  state.uploads.wake();
  state.shell.refresh_tray();
  state.shell.emit(commands::settings_label, app::state_changed_event);
}

// A pause does not interrupt an upload under way, because ready is consulted only when an item is
// claimed. On resuming, the wake inside uploads_settled spares the workers the rest of their idle
// wait.
void set_uploads_paused(AppState& state, bool paused) {
  (void)settings::update(state.store, [paused](settings::Settings& s) -> std::expected<void, std::string> {
    s.uploadsPaused = paused;
    return {};
  });
  uploads_settled(state);
}

// The threads start in the body, once host_, loop_ and watch_ are complete, because they use them
// through this. The object must therefore stay at one address while they run.
Tasks::Tasks(AppState& state, Timings timings)
    : host_(state),
      loop_{.store = state.store,
            .data_dir = state.data_dir,
            .client = state.http,
            .base = state.account.edges().service_base,
            .clock = state.clock,
            .runtime = state.uploads,
            .delivered = [&state] { state.sync.notify.notify(); },
            .refresh_tray = [&state] { state.shell.refresh_tray(); },
            .timings = timings},
      watch_{.store = state.store,
             .data_dir = state.data_dir,
             .client = state.http,
             .base = state.account.edges().service_base,
             .clock = state.clock,
             .host = host_,
             .wake_uploads = [&state] { state.uploads.wake(); },
             .published = [&state] { state.sync.notify.notify(); },
             .refresh_tray = [&state] { state.shell.refresh_tray(); }} {
  watcher_ = std::jthread(
      [this, &wake = state.folder_wake.wake](std::stop_token stop) { folders::watch_forever(watch_, wake, stop); });
  thumbnails_ = std::jthread(
      [this, &state](std::stop_token stop) { thumbnails_forever(loop_, state.uploads.wakes[0], stop); });
  // Signal 0 belongs to the thumbnail thread, so worker 0 waits on signal 1 and worker 2 on signal
  // 3. With four signals there is room for three workers.
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    workers_[i] = std::jthread(
        [this, &wake = state.uploads.wakes[i + 1]](std::stop_token stop) { work_forever(loop_, host_, wake, stop); });
  }
}

// The joining is done by the jthread members' own destructors after this body. The threads use
// host_, loop_ and watch_ until they end, so those members must be declared before the threads and
// thus outlive them.
Tasks::~Tasks() {
  // All are told first, so they wind down side by side.
  for (auto& worker : workers_) worker.request_stop();
  thumbnails_.request_stop();
  watcher_.request_stop();
}

// Rows are put in order before the sweeps, which keep or delete files according to the unfinished
// items they find. Run beside live workers, the reset could put back an item that is just being
// sent.
void tidy_at_start(AppState& state) {
  folders::reconcile(state.store);
  reset_interrupted(state.store);
  sweep_spool(state.store, state.data_dir);
  sweep_thumbnails(state.store, state.data_dir);
}

std::unique_ptr<Tasks> start_uploads(AppState& state, Timings timings) {
  tidy_at_start(state);
  return std::make_unique<Tasks>(state, timings);
}

}  // namespace qs::uploads

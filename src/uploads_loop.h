// The upload side's background work: the two-step upload of one item, the
// three upload workers and the thumbnail task, the application's host for
// them, and the start of it all at set-up.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "folders.h"
#include "platform/http.h"
#include "uploads.h"

namespace qs {
struct AppState;
}
namespace qs::platform {
class Clock;
}

namespace qs::uploads {

// What the workers ask of the application.
class Host {
 public:
  virtual ~Host() = default;
  // A studio session token; `force`: the last one was refused (401). A
  // failure is a short word.
  virtual std::expected<std::string, std::string> session(std::string_view studio_id, bool force,
                                                          std::stop_token stop) = 0;
  // Whether uploads into the gallery may start now.
  virtual bool ready(const Target& target) = 0;
};

// The bytes of a file to send, read once, and its modification time.
struct FileRead {
  std::string bytes;
  std::int64_t mtime_ms = 0;
};
// The size is judged before anything is read ("missing" when the file cannot
// be opened or is not a regular file, "too-large" outside 1 to `size_limit`
// bytes), and the file must not move while it is read (a retry when it did):
// what is hashed is what is sent.
std::expected<FileRead, Outcome> read_upload(const std::string& path);

// Time-outs of the two requests of an upload.
inline constexpr std::chrono::milliseconds record_timeout{30'000};
inline constexpr std::chrono::milliseconds bytes_timeout{600'000};

// One attempt with a token: reads, checks and hashes the file, creates the
// media record (POST) and sends the bytes (PUT) unless the service already
// has them. `stop` cancels the requests.
Outcome send_one(const http::Client& client, std::string_view base, std::string_view token, store::Store& store,
                 const Job& job, std::stop_token stop = {});

struct Timings {
  // The rest of a worker or the thumbnail task when there is nothing to do.
  std::chrono::milliseconds idle{5'000};
};

// What the workers and the thumbnail task work with.
struct Loop {
  store::Store& store;
  std::filesystem::path data_dir;
  http::Client client;
  std::string base;  // the service's base address, without a final "/"
  const platform::Clock& clock;
  UploadRuntime& runtime;
  std::function<void()> delivered;     // after each finished upload
  std::function<void()> refresh_tray;  // after each attempt and each thumbnail
  Timings timings;
};

// Up to two passes: a second with a forced session after a 401.
Outcome attempt(const Loop& loop, Host& host, const Job& job, std::stop_token stop = {});

// Claims and sends items until `stop`; rests for the wake-up or `idle` when
// nothing may go. An attempt cut short by `stop` leaves its item "uploading",
// which the next start puts back.
void work_forever(const Loop& loop, Host& host, platform::Signal& wake, std::stop_token stop);

// Makes thumbnails one at a time, oldest first, until `stop`; rests for the
// wake-up or `idle` when none waits.
void thumbnails_forever(const Loop& loop, platform::Signal& wake, std::stop_token stop);

// The application's host: sessions through the sync side's cache, readiness
// from the pause setting, the offline flag, the studio's queued edits and
// galleries that exist only here. A studio the stored account lacks gets no
// session and is never ready, so leftovers of an earlier account never make
// a mint that could sign the device out.
class UploadHost final : public Host {
 public:
  explicit UploadHost(AppState& state) : state_(state) {}
  std::expected<std::string, std::string> session(std::string_view studio_id, bool force,
                                                  std::stop_token stop) override;
  bool ready(const Target& target) override;

 private:
  bool known_studio(std::string_view studio_id, std::string* failure);
  AppState& state_;
};

// The unfinished items of galleries the service knows, and of galleries that
// exist only on this computer.
std::pair<std::int64_t, std::int64_t> uploads_waiting(AppState& state);

// After files were queued: wakes the workers, refreshes the tray and tells
// the settings window.
void uploads_settled(AppState& state);

// Stores the pause switch, then wakes, refreshes and tells as above. An
// upload under way goes on.
void set_uploads_paused(AppState& state, bool paused);

// The folder watcher, the thumbnail task and the three workers; stopping
// them (when this ends) cuts their requests short.
class Tasks {
 public:
  Tasks(AppState& state, Timings timings);
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();

 private:
  UploadHost host_;
  Loop loop_;
  folders::Watch watch_;
  std::jthread watcher_;
  std::jthread thumbnails_;
  std::array<std::jthread, 3> workers_;
};

// Repairs what the last run left (pinned folders against the queue,
// interrupted and finished items, unused spool folders and thumbnails). Runs
// before anything can queue files: the sweeps would take a file just pasted
// for one left over.
void tidy_at_start(AppState& state);

// `tidy_at_start`, then starts the folder watcher, the thumbnail task and the
// three workers. `state` must outlive the result.
std::unique_ptr<Tasks> start_uploads(AppState& state, Timings timings = {});

}  // namespace qs::uploads

// Self-update from the signed feed: the update task that checks the feed and
// keeps a newer version ready in memory, and the installation that swaps the
// program's folder and restarts into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/signal.h"

namespace qs {
struct AppState;
}

namespace qs::updates {

enum class Phase { idle, checking, downloading, ready, installing };
std::string_view word(Phase phase);

enum class Failure {
    check,          // the updater could not be set up, or the feed could not be read
    download,       // the download or its signature check failed
    install,        // the installation failed
    nothing_ready,  // an installation was asked for with nothing kept (never stored)
};
std::string_view word(Failure failure);

// What the feed offers.
struct Update {
    std::string version;    // as the feed writes it
    std::string url;        // of the archive
    std::string signature;  // base64 of the .minisig text
};

struct UpdateSnapshot {
    Phase phase = Phase::idle;
    std::optional<std::string> version;
    std::optional<std::string> checked_at;
    std::optional<Failure> error;
};

// {"phase", "version", "checkedAt", "error", "automatic": true}.
json::Ordered to_json(const UpdateSnapshot& snapshot);

// The feed is a few hundred bytes: a longer answer is no feed.
inline constexpr std::size_t feed_limit = 1 << 20;
// Far above a release's archive: a longer download is stopped as it arrives.
inline constexpr std::uint64_t default_archive_limit = std::uint64_t{512} << 20;
// Downloaded archives wait in this folder of the application data directory.
inline constexpr std::string_view downloads_folder = "updates";

// The folder of the running program is replaced by an update only when the
// release packaging left this file in it: a development build never is.
inline constexpr std::string_view release_marker = ".quillaron-studio-release";

struct UpdaterConfig {
    std::string feed_url;
    // The base64 of the minisign public-key file.
    std::string public_key;
    std::string running_version;
    // "linux-" and the machine name: the feed's key under "platforms".
    std::string platform_key;
    // The running binary; its folder is the program's folder.
    std::filesystem::path program;
    std::chrono::milliseconds timeout{std::chrono::minutes(5)};
    std::uint64_t archive_limit = default_archive_limit;
};

// The compiled-in feed, key and version; this machine; /proc/self/exe.
UpdaterConfig default_config();

// "linux-x86_64", "linux-aarch64", … from uname.
std::string platform_key();

// Feed, download with its signature check, and the swap of the program's folder.
class Updater {
public:
    // Fails when the key or the feed address cannot be read.
    static std::expected<Updater, std::string> create(UpdaterConfig config, http::Client client);

    // The update the feed offers when its version is above the running one;
    // our own entry under "platforms" when the feed has that map.
    std::expected<std::optional<Update>, std::string> check(std::stop_token stop = {}) const;
    // Streams the archive into a file of `folder` while hashing it, at most
    // `archive_limit` bytes; the file's path once its signature and signed
    // version hold. Nothing is left behind on a failure.
    std::expected<std::filesystem::path, std::string> download(const Update& update,
                                                               const std::filesystem::path& folder,
                                                               std::stop_token stop = {}) const;
    // Unpacks the archive beside the program's folder and swaps it in,
    // putting the old folder back on any failure.
    std::expected<void, std::string> install(const std::filesystem::path& archive) const;

private:
    Updater(UpdaterConfig config, http::Client client);
    UpdaterConfig config_;
    http::Client client_;
};

// Unpacks `archive` beside the folder of `program` and swaps it in, putting
// the old folder back on any failure. Only a folder with the release marker
// whose parent can be written is replaced.
std::expected<void, std::string> install_archive(const std::filesystem::path& program,
                                                const std::filesystem::path& archive);

// Starts the new program in place of this one; the shell leaves its main
// loop and gives up what a second instance would need first.
class Restarter {
public:
    virtual ~Restarter() = default;
    virtual void restart(const std::filesystem::path& program) = 0;
};

struct Timings {
    std::chrono::milliseconds first{30'000};
    std::chrono::milliseconds every{21'600'000};
    std::chrono::milliseconds restart_after{400};
};

// The update state shown to the user, and the update kept ready.
class UpdateRuntime {
public:
    // Unless ready: idle, no version, no error.
    void up_to_date();
    // Unless ready: downloading `version` (the error stays).
    void downloading(std::string version);
    std::optional<std::string> ready_version();
    // Always: ready with this update and its downloaded archive, which
    // replace any kept one (whose file is deleted).
    void ready(Update update, std::filesystem::path archive);
    // Unless ready: idle, no version, the error.
    void failed(Failure failure);
    // The feed answered at `now_ms`.
    void answered(std::int64_t now_ms);
    // A check starts: unless ready, checking with no error.
    void checking();
    UpdateSnapshot snapshot();

    // The blocking installation of the kept update into the folder of
    // `program`; a failure puts the update back.
    std::optional<Failure> install(const std::filesystem::path& program);

    // Set by start_updates: what the installation and the restart need.
    void configure(UpdaterConfig config, http::Client client, Restarter* restarter, Timings timings);

    // The update task's wake-up (the command "update_check").
    platform::Signal wake;

private:
    friend std::optional<Failure> install_update(AppState& state);
    struct Kept {
        Update update;
        std::filesystem::path archive;
    };
    struct Setup {
        UpdaterConfig config;
        http::Client client;
        Restarter* restarter;
        Timings timings;
    };
    std::shared_ptr<const Setup> setup();

    std::mutex mutex_;
    std::optional<Kept> kept_;
    std::optional<std::string> version_;
    std::optional<std::string> checked_at_;
    std::optional<Failure> error_;
    Phase phase_ = Phase::idle;
    std::shared_ptr<const Setup> setup_;
};

// One check of the feed, and the download of a newer version.
void pass(AppState& state, const UpdaterConfig& config, std::stop_token stop = {});

// Installs the kept update on the worker pool and waits for it; on success
// the restart follows `restart_after` later on the main thread.
std::optional<Failure> install_update(AppState& state);

// The update task: a pass after `first`, then after every `every` or wake-up.
class Tasks {
public:
    Tasks(AppState& state, UpdaterConfig config, Timings timings);
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;

private:
    UpdaterConfig config_;
    Timings timings_;
    std::jthread loop_;
};

// Starts the update task, after deleting the archives an earlier run left;
// `restarter` must outlive the program's state.
std::unique_ptr<Tasks> start_updates(AppState& state, Restarter& restarter, UpdaterConfig config = default_config(),
                                     Timings timings = {});

}  // namespace qs::updates

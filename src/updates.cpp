/*
 * Finds a newer release in a feed, downloads its signed archive and swaps it in for the folder the
 * program runs from. Tasks repeats pass on its own thread; pass lets Updater check and download,
 * and reports each step to UpdateRuntime. The runtime's mutex guards the phase, version, error and
 * kept archive, which the task shares with snapshot readers and with install_update.
 * install_update runs the swap on a worker and schedules the restart after a success. configure
 * has to come before an installation, which takes the program's path and the restarter from it.
 */
#include "updates.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>

#include "app.h"
#include "app_state.h"
#include "commands.h"
#include "config.h"
#include "platform/archive.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/minisign.h"
#include "platform/semver.h"
#include "platform/url.h"
#include "sync.h"
#include "sync_loop.h"

namespace qs::updates {

namespace fs = std::filesystem;

namespace {

// Feeds and tags may write "v1.4.0" where the parser wants "1.4.0". Repeated letters go too; a
// capital V stays.
std::string_view without_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

std::optional<platform::SemVer> version_of(std::string_view text) {
    return platform::parse_semver(without_v(text));
}

// A missing key, a null and a value of another type all give nothing, so callers need one test for
// a usable text.
std::optional<std::string> text_field(const json::Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// One of the trusted comment's tab-separated fields is "version:" and the
// version the feed names.
bool names_version(std::string_view comment, const platform::SemVer& wanted) {
    // For "timestamp:1\tversion:v1.4.0" and 1.4.0 wanted, the first field is passed over and the
    // second matches once its "v" is gone. The comparison is by version, not by text, and a field
    // that does not parse is skipped.
    constexpr std::string_view key = "version:";
    while (true) {
        // In the last field `end` is npos, and substr then takes all that remains, so a comment
        // without tabs is tested as one field.
        const auto end = comment.find('\t');
        const auto field = comment.substr(0, end);
        if (field.starts_with(key)) {
            const auto named = version_of(field.substr(key.size()));
            if (named && platform::compare(*named, wanted) == 0) return true;
        }
        if (end == std::string_view::npos) return false;
        comment.remove_prefix(end + 1);
    }
}

// Takes a single archive as well as a whole folder. A missing path counts as removed, and a
// failure is dropped because callers use this for clearing up, where it must not replace their own
// result.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void tell_settings(AppState& state) {
    state.shell.emit(commands::settings_label, app::state_changed_event);
}

}  // namespace

std::string_view word(Phase phase) {
    switch (phase) {
        case Phase::idle: return "idle";
        case Phase::checking: return "checking";
        case Phase::downloading: return "downloading";
        case Phase::ready: return "ready";
        case Phase::installing: return "installing";
    }
    // Reached only by a value outside the enumeration. With no default case above, the compiler
    // can warn when a new phase has no word.
    return "idle";
}

std::string_view word(Failure failure) {
    switch (failure) {
        case Failure::check: return "check";
        case Failure::download: return "download";
        case Failure::install: return "install";
        case Failure::nothing_ready: return "nothing-ready";
    }
    return "install";
}

// Absent values are written as null rather than left out, so a reader finds the same keys in every
// phase.
json::Ordered to_json(const UpdateSnapshot& snapshot) {
    json::Ordered out = json::Ordered::object();
    out["phase"] = std::string(word(snapshot.phase));
    out["version"] = snapshot.version ? json::Ordered(*snapshot.version) : json::Ordered(nullptr);
    out["checkedAt"] = snapshot.checked_at ? json::Ordered(*snapshot.checked_at) : json::Ordered(nullptr);
    out["error"] = snapshot.error ? json::Ordered(std::string(word(*snapshot.error))) : json::Ordered(nullptr);
    out["automatic"] = true;
    return out;
}

std::string platform_key() {
    struct utsname name {};
    // Without a machine name the key is still well formed; a feed whose "platforms" map lacks it
    // then yields the error that it has no archive.
    if (uname(&name) != 0) return "linux-unknown";
    return std::string("linux-") + name.machine;
}

UpdaterConfig default_config() {
    UpdaterConfig config;
    config.feed_url = config::update_endpoint();
    config.public_key = std::string(config::update_public_key());
    config.running_version = std::string(config::version);
    config.platform_key = platform_key();
    std::error_code error;
    // If the link cannot be read the path stays empty, and install_archive refuses an empty path,
    // so checks and downloads still work without it.
    config.program = fs::read_symlink("/proc/self/exe", error);
    return config;
}

// ---------------------------------------------------------------------------
// The updater

Updater::Updater(UpdaterConfig config, http::Client client) : config_(std::move(config)), client_(std::move(client)) {}

// The constructor is private, so every Updater has passed these tests. check relies on that when
// it dereferences the parsed running version. The parsed key is thrown away here; the download
// parses it again from the configuration.
std::expected<Updater, std::string> Updater::create(UpdaterConfig config, http::Client client) {
    if (auto key = platform::minisign::parse_public_key(config.public_key); !key) return std::unexpected(key.error());
    const auto feed = platform::parse_url(config.feed_url);
    if (!feed || (feed->scheme != "http" && feed->scheme != "https")) {
        return std::unexpected("the update feed address is not an http(s) address: " + config.feed_url);
    }
    if (!version_of(config.running_version)) {
        return std::unexpected("the running version is not a semantic version: " + config.running_version);
    }
    return Updater(std::move(config), std::move(client));
}

// Three outcomes: an error when the feed is unusable, an empty optional when it names nothing
// newer, and otherwise the update.
std::expected<std::optional<Update>, std::string> Updater::check(std::stop_token stop) const {
    http::Request request;
    request.url = config_.feed_url;
    request.headers.push_back({"accept", "application/json"});
    request.timeout = config_.timeout;
    request.max_body = feed_limit;
    request.cancel = [stop] { return stop.stop_requested(); };
    const auto answer = client_.send(request);
    if (!answer) return std::unexpected("the feed did not answer: " + answer.error().detail);
    if (answer->status != 200) return std::unexpected("the feed answered " + std::to_string(answer->status));
    const auto feed = json::parse_strict(answer->body);
    if (!feed || !feed->is_object()) return std::unexpected(std::string("the feed is not a JSON object"));
    const auto version = text_field(*feed, "version");
    const auto offered = version ? version_of(*version) : std::nullopt;
    if (!offered) return std::unexpected(std::string("the feed names no valid version"));
    // Equal versions offer nothing: running 1.4.0 against "v1.4.0" compares as 0 and ends here,
    // while "1.4.1" goes on. Since this comes before the archive lookup, a feed without our
    // platform is an error only when its version is newer.
    if (platform::compare(*offered, *version_of(config_.running_version)) <= 0) return std::optional<Update>();
    // Our own entry under "platforms"; the top-level one only for a feed
    // without that map: a map that lacks us offers nothing for this machine.
    const json::Json* entry = &*feed;
    // A null "platforms" counts as no map and leaves the top-level entry in use; a value that is
    // neither null nor an object is an error. `entry` points into `feed`, which lives until the
    // return.
    if (const auto platforms = feed->find("platforms"); platforms != feed->end() && !platforms->is_null()) {
        const auto ours = platforms->is_object() ? platforms->find(config_.platform_key) : platforms->end();
        if (!platforms->is_object() || ours == platforms->end()) {
            return std::unexpected("the feed has no archive for " + config_.platform_key);
        }
        entry = &*ours;
    }
    const auto url = text_field(*entry, "url");
    const auto signature = text_field(*entry, "signature");
    if (!url || !signature) return std::unexpected("the feed has no archive for " + config_.platform_key);
    // The version keeps the feed's own spelling, including a leading "v".
    return std::optional<Update>(Update{*version, *url, *signature});
}

namespace {

// The signature and its signed version over the downloaded file, whose
// BLAKE2b-512 `digest` was taken while it arrived.
std::expected<void, std::string> verify_download(const UpdaterConfig& config, const Update& update,
                                                 const fs::path& archive, std::string_view digest) {
    const auto key = platform::minisign::parse_public_key(config.public_key);
    if (!key) return std::unexpected(key.error());
    const auto text = platform::base64_decode(update.signature);
    if (!text) return std::unexpected("the signature is not base64: " + text.error());
    const auto signature = platform::minisign::parse_signature(*text);
    if (!signature) return std::unexpected(signature.error());
    // A prehashed signature covers the digest, so the file need not be read a second time.
    if (signature->prehashed) {
        if (auto good = platform::minisign::verify_prehashed(*key, *signature, digest); !good) return good;
    } else {
        // The legacy form covers the file itself: read through a mapping, not held.
        auto mapped = platform::MappedFile::open(archive);
        if (!mapped) return std::unexpected(mapped.error());
        if (auto good = platform::minisign::verify(*key, *signature, mapped->bytes()); !good) return good;
    }
    // Ties the archive to the number the feed gives it. Without this, a properly signed archive of
    // 1.4.0 could be installed under the name 1.5.0; here its comment names 1.4.0 and the download
    // fails.
    const auto wanted = version_of(update.version);
    if (!wanted || !names_version(signature->trusted_comment, *wanted)) {
        return std::unexpected("the signature was not made for version " + update.version);
    }
    return {};
}

// A fresh name for a downloaded archive.
std::string archive_name() {
    // Eight random bytes give 16 hex digits. If none can be had, the process id and a counter
    // serve, such as "4242-0" and then "4242-1", which stay distinct within the process. A
    // repeated name could overwrite the archive still kept ready.
    static std::atomic<unsigned> count{0};
    const auto random = platform::random_bytes(8);
    const std::string tag = random ? platform::to_hex(*random)
                                   : std::to_string(::getpid()) + "-" + std::to_string(count.fetch_add(1));
    return "archive-" + tag;
}

}  // namespace

// The data goes to a ".part" file that is renamed to ".tar.gz" only after the signature and
// version have held, so a file with the final name is a complete, verified one.
std::expected<fs::path, std::string> Updater::download(const Update& update, const fs::path& folder,
                                                       std::stop_token stop) const {
    const auto address = platform::parse_url(update.url);
    if (!address || (address->scheme != "http" && address->scheme != "https")) {
        return std::unexpected("the archive address is not an http(s) address: " + update.url);
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected("cannot keep the archive in " + folder.string() + ": " + error.message());
    const std::string name = archive_name();
    const fs::path part = folder / (name + ".part");
    const fs::path kept = folder / (name + ".tar.gz");
    // Readable and writable by the owner alone, and closed in any program this one executes
    // meanwhile.
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("cannot write " + part.string() + ": " + std::strerror(errno));
    // Each failure after the file was opened has to leave through here, or the partial file would
    // stay in the folder.
    const auto fail = [&](std::string why) -> std::expected<fs::path, std::string> {
        fs::remove(part, error);
        return std::unexpected(std::move(why));
    };

    platform::minisign::Prehash hash;
    std::uint64_t received = 0;
    bool too_large = false;
    std::optional<std::string> write_error;
    http::Request request;
    request.url = update.url;
    request.timeout = config_.timeout;
    request.cancel = [stop] { return stop.stop_requested(); };
    request.body_sink = [&](std::string_view chunk) {
        // `received` never exceeds the limit, so the subtraction cannot wrap, while a sum with the
        // chunk's size might. With a limit of 100 and 90 received, a chunk of 10 is taken and one
        // of 11 is refused. Nothing of a refused chunk is hashed or written.
        if (chunk.size() > config_.archive_limit - received) {
            too_large = true;
            return false;
        }
        received += chunk.size();
        // Hashed once per chunk, outside the loop below: write may take only part of the chunk,
        // and the loop then goes on with the rest.
        hash.update(chunk);
        for (std::string_view rest = chunk; !rest.empty();) {
            const ssize_t written = ::write(fd, rest.data(), rest.size());
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) {
                write_error = std::strerror(errno);
                return false;
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    };
    const auto answer = client_.send(request);
    // Closed before anything reads the file again. Some file systems report a failed write only at
    // close, so that counts as a write error too, unless an earlier one is already recorded.
    if (::close(fd) != 0 && !write_error) write_error = std::strerror(errno);
    // The sink's own reasons come before the answer, so a chunk it refused is reported as too
    // large or unwritable and not as a failed transfer.
    if (too_large) return fail("the archive is larger than " + std::to_string(config_.archive_limit) + " bytes");
    if (write_error) return fail("cannot write " + part.string() + ": " + *write_error);
    if (!answer) return fail("the archive did not arrive: " + answer.error().detail);
    // The sink does not look at the status, so the body of an error page may already be in the
    // file; fail removes it.
    if (answer->status != 200) return fail("the archive's address answered " + std::to_string(answer->status));
    auto digest = hash.finish();
    if (!digest) return fail(digest.error());
    if (auto good = verify_download(config_, update, part, *digest); !good) return fail(good.error());
    // Both names are in the same folder, so the rename moves no data and the final name appears in
    // one step.
    fs::rename(part, kept, error);
    // The message is made before fail runs, which matters because fail reuses `error` for its
    // removal.
    if (error) return fail(error.message());
    return kept;
}

std::expected<void, std::string> Updater::install(const fs::path& archive) const {
    return install_archive(config_.program, archive);
}

// The new tree is built beside the old one and the two change places by renaming, so the program's
// folder stays untouched until the archive has been unpacked and checked. For /opt/app/prog and
// process 4242, staging is /opt/.app.new-4242 and the backup /opt/.app.old-4242.
std::expected<void, std::string> install_archive(const fs::path& program, const fs::path& archive) {
    const auto tree = program.parent_path();
    std::error_code error;
    // The empty path is tested first: its parent is empty too, and the marker would then be looked
    // for in the working directory.
    if (program.empty() || !fs::is_regular_file(tree / release_marker, error)) {
        return std::unexpected(std::string("the program's folder is not a released installation"));
    }
    const auto parent = tree.parent_path();
    // Renaming a folder needs write access to its parent, which is also where staging and backup
    // go. Testing it now saves unpacking an archive that could not be swapped in.
    if (::access(parent.c_str(), W_OK) != 0) {
        return std::unexpected("the folder " + parent.string() + " cannot be written");
    }
    const auto name = tree.filename().string();
    const auto pid = std::to_string(::getpid());
    // As siblings of the program's folder, both can be reached by a plain rename; a temporary
    // folder on another file system could not.
    const auto staging = parent / ("." + name + ".new-" + pid);
    const auto backup = parent / ("." + name + ".old-" + pid);
    remove_quietly(staging);
    fs::create_directory(staging, error);
    if (error) return std::unexpected(error.message());
    auto fail = [&](std::string why) -> std::expected<void, std::string> {
        remove_quietly(staging);
        return std::unexpected(std::move(why));
    };
    if (auto unpacked = platform::unpack_tar_gz(archive, staging); !unpacked) return fail(unpacked.error());
    // The program must come out directly in the staging folder, under the running binary's file
    // name and executable, or the restart would find nothing to start at the old path.
    const auto binary = staging / program.filename();
    if (!fs::is_regular_file(binary, error) || ::access(binary.c_str(), X_OK) != 0) {
        return fail("the archive holds no program " + program.filename().string());
    }
    // A non-empty folder in the way would make the rename below fail.
    remove_quietly(backup);
    // Between the two renames no folder has the program's name. The running process is not
    // disturbed, since its open and mapped files follow the rename.
    fs::rename(tree, backup, error);
    if (error) return fail(error.message());
    fs::rename(staging, tree, error);
    if (error) {
        // A separate error code, so `error` still holds the reason the new folder could not be
        // moved in when the message is made.
        std::error_code ignored;
        fs::rename(backup, tree, ignored);
        return fail(error.message());
    }
    // The old binary may still be running from here; Linux keeps its data until the process ends,
    // although the name is gone.
    remove_quietly(backup);
    return {};
}

// ---------------------------------------------------------------------------
// The runtime

void UpdateRuntime::up_to_date() {
    std::lock_guard lock(mutex_);
    // A kept update outlives later checks: while it is ready, a feed that offers nothing new does
    // not withdraw it.
    if (phase_ == Phase::ready) return;
    phase_ = Phase::idle;
    version_.reset();
    error_.reset();
}

void UpdateRuntime::downloading(std::string version) {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::ready) return;
    phase_ = Phase::downloading;
    version_ = std::move(version);
}

std::optional<std::string> UpdateRuntime::ready_version() {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::ready) return std::nullopt;
    return version_;
}

void UpdateRuntime::ready(Update update, fs::path archive) {
    // Copied before `archive` is moved from, because the comparison at the end still needs the
    // path.
    const fs::path fresh = archive;
    std::optional<Kept> replaced;
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::ready;
        version_ = update.version;
        error_.reset();
        // The old entry is only taken out under the lock; its file is deleted after the lock is
        // released, so snapshot does not wait for the disk.
        replaced.swap(kept_);
        kept_ = Kept{std::move(update), std::move(archive)};
    }
    // If the same path was handed in again, deleting it would remove the archive just stored.
    if (replaced && replaced->archive != fresh) remove_quietly(replaced->archive);
}

void UpdateRuntime::failed(Failure failure) {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::ready) return;
    phase_ = Phase::idle;
    version_.reset();
    error_ = failure;
}

void UpdateRuntime::answered(std::int64_t now_ms) {
    // Times before 1970 are raised to 0. pass calls this only after a usable feed, so a failed
    // check leaves the last good time in place.
    const auto text = sync::iso_from_ms(std::max<std::int64_t>(now_ms, 0));
    std::lock_guard lock(mutex_);
    checked_at_ = text;
}

void UpdateRuntime::checking() {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::ready) return;
    phase_ = Phase::checking;
    error_.reset();
}

UpdateSnapshot UpdateRuntime::snapshot() {
    std::lock_guard lock(mutex_);
    return UpdateSnapshot{phase_, version_, checked_at_, error_};
}

// Taking the kept update out under the lock makes a second call during the installation answer
// nothing_ready. The unpacking runs unlocked, so snapshot can report "installing" meanwhile. After
// a success the phase stays there, as the restart is to follow.
std::optional<Failure> UpdateRuntime::install(const fs::path& program) {
    std::optional<Kept> taken;
    {
        std::lock_guard lock(mutex_);
        if (!kept_) return Failure::nothing_ready;
        taken.swap(kept_);
        phase_ = Phase::installing;
    }
    // The detailed message ends here; callers learn only Failure::install.
    if (install_archive(program, taken->archive)) {
        remove_quietly(taken->archive);
        return std::nullopt;
    }
    // The update becomes ready again together with the error, so the user sees the failure and can
    // retry without another download. The version is set anew because a pass during the
    // installation may have changed it.
    std::lock_guard lock(mutex_);
    phase_ = Phase::ready;
    error_ = Failure::install;
    version_ = taken->update.version;
    kept_ = std::move(taken);
    return Failure::install;
}

void UpdateRuntime::configure(UpdaterConfig config, http::Client client, Restarter* restarter, Timings timings) {
    // Setup is constant once built and replaced as a whole, so a caller holding the earlier
    // pointer keeps a consistent set without the lock.
    auto setup = std::make_shared<const Setup>(Setup{std::move(config), std::move(client), restarter, timings});
    std::lock_guard lock(mutex_);
    setup_ = std::move(setup);
}

std::shared_ptr<const UpdateRuntime::Setup> UpdateRuntime::setup() {
    std::lock_guard lock(mutex_);
    return setup_;
}

// ---------------------------------------------------------------------------
// The task and the installation

void pass(AppState& state, const UpdaterConfig& config, std::stop_token stop) {
    auto& updates = state.updates;
    // Read before the check starts, to compare with what the feed offers. While a version is kept,
    // the state changes below leave the phase at ready.
    const auto kept = updates.ready_version();
    updates.checking();
    tell_settings(state);
    const auto updater = Updater::create(config, state.http);
    if (!updater) {
        updates.failed(Failure::check);
        tell_settings(state);
        return;
    }
    const auto offered = updater->check(stop);
    if (!offered) {
        updates.failed(Failure::check);
        tell_settings(state);
        return;
    }
    // Recorded for a feed that offers nothing newer as well, since that check succeeded too.
    updates.answered(state.clock.now_ms());
    if (!*offered) {
        updates.up_to_date();
        tell_settings(state);
        return;
    }
    const Update& update = **offered;
    // The version kept ready is not fetched again.
    if (kept && *kept == update.version) return;
    // With 1.5.0 kept and 1.6.0 offered this changes nothing: 1.5.0 stays ready during the
    // download, and after a failed one. Only ready() below replaces it.
    updates.downloading(update.version);
    tell_settings(state);
    auto archive = updater->download(update, state.data_dir / downloads_folder, stop);
    if (archive) {
        updates.ready(update, std::move(*archive));
    } else {
        updates.failed(Failure::download);
    }
    tell_settings(state);
}

std::optional<Failure> install_update(AppState& state) {
    const auto setup = state.updates.setup();
    // Without the update task nothing was configured, so nothing can be kept;
    // the runtime answers that.
    const fs::path program = setup ? setup->config.program : fs::path();
    // Shared by this function and the job, so the promise outlives whichever finishes first.
    auto done = std::make_shared<std::promise<std::optional<Failure>>>();
    auto answer = done->get_future();
    state.workers.spawn([&state, done, program] {
        try {
            done->set_value(state.updates.install(program));
        } catch (...) {
            // Each path through the job has to fill the promise. This function holds it too, so
            // one left unset would keep get() waiting forever.
            done->set_value(Failure::install);
        }
    });
    // Blocks the calling thread for the whole unpacking and swap.
    const auto failure = answer.get();
    if (failure) return failure;
    if (setup && setup->restarter != nullptr) {
        auto* restarter = setup->restarter;
        // The delay, 400 ms by default, leaves time for the caller to pass on the result before
        // the program goes away. `program` is the path from before the swap, which now names the
        // new binary. Both values are captured by copy because `setup` ends with this function.
        state.shell.call_after(setup->timings.restart_after, [restarter, program] { restarter->restart(program); });
    }
    return std::nullopt;
}

Tasks::Tasks(AppState& state, UpdaterConfig config, Timings timings)
    : config_(std::move(config)), timings_(timings) {
    // The thread uses config_ and timings_ through `this`. loop_ is declared after them, so they
    // exist before it starts, and on destruction it is stopped and joined before they go.
    loop_ = std::jthread([this, &state](std::stop_token stop) {
        auto& wake = state.updates.wake;
        // A stop during the first wait ends the thread without any pass.
        if (!sync::pause(timings_.first, stop)) return;
        while (!stop.stop_requested()) {
            // By default the first pass comes after 30 seconds and the next 21,600,000 ms, or six
            // hours, after the previous one ended, unless a wake-up comes sooner.
            pass(state, config_, stop);
            (void)wake.wait_for(timings_.every, stop);
        }
    });
}

std::unique_ptr<Tasks> start_updates(AppState& state, Restarter& restarter, UpdaterConfig config, Timings timings) {
    // Nothing downloaded by an earlier run is kept: its archives only take room.
    remove_quietly(state.data_dir / downloads_folder);
    // Configured before the thread exists, so an update can never be ready without a setup. The
    // configuration is copied here because the task takes the original. The caller must hold on to
    // the returned object: destroying it stops the task.
    state.updates.configure(config, state.http, &restarter, timings);
    return std::make_unique<Tasks>(state, std::move(config), timings);
}

}  // namespace qs::updates

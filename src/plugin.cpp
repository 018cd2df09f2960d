/*
 * Puts the embedded plug-in into Lightroom's Modules folder, replaces or removes it there, and
 * reports its state. A marker file inside the folder decides who owns a copy: install and remove
 * refuse one without it, and status calls it foreign. Versions are parsed from the text of
 * Info.lua, embedded and on disk, and compared to see whether an update waits. Upkeep does this on
 * its own thread, in rounds that check the status, then the process list, and install when
 * Lightroom is not running. After a successful round it emits an event through the shell.
 */
#include "plugin.h"

#include <unistd.h>

#include <charconv>
#include <system_error>
#include <vector>

#include "app.h"
#include "app_state.h"
#include "commands.h"
#include "embedded.h"
#include "platform/files.h"
#include "platform/utf8.h"
#include "sync_loop.h"

namespace qs::plugin {

namespace fs = std::filesystem;

namespace {

// Far above any plug-in's Info.lua: a larger one is not ours to read.
constexpr std::size_t info_lua_limit = 1 << 20;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Looks at the entry itself, so a symbolic link counts as present even when its destination is
// gone.
bool exists_unfollowed(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return !error && status.type() != fs::file_type::not_found;
}

bool regular_file_at(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::status(path, error));
}

bool has_marker(const fs::path& plugin) {
    return regular_file_at(plugin / marker_name);
}

// For clean-up whose failure must not hide the real result; a link is removed without touching
// what it points to.
void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The process id keeps two running copies of the program from building in the same folder.
std::string with_pid(std::string_view prefix) {
    return std::string(prefix) + std::to_string(::getpid());
}

std::optional<Version> installed_version(const fs::path& plugin) {
    const auto text = platform::read_regular(plugin / "Info.lua", info_lua_limit);
    // Bytes that are not UTF-8 are not text.
    if (!text || !platform::is_utf8(*text)) return std::nullopt;
    return version_in(*text);
}

// Writes every file and the marker into the staging folder.
std::expected<void, std::string> fill(const fs::path& staging) {
    std::error_code error;
    fs::create_directories(staging, error);
    if (error) return std::unexpected(error.message());
    for (const auto& file : files()) {
        auto written = platform::write_file(staging / file.name, file.bytes);
        if (!written) return written;
    }
    // The marker goes last, so a folder that has it got every file before it.
    return platform::write_file(staging / marker_name, marker_text());
}

}  // namespace

std::span<const File> files() {
    // Built on the first call and kept until the program ends, so the returned span stays valid.
    static const std::vector<File> all = [] {
        std::vector<File> out;
        for (std::size_t i = 0; i < embedded::detail::plugin_file_count; ++i) {
            const auto& raw = embedded::detail::plugin_files[i];
            if (raw.key == nullptr) continue;
            out.push_back({raw.key, std::string_view(raw.begin, static_cast<std::size_t>(raw.end - raw.begin))});
        }
        return out;
    }();
    return all;
}

std::string Version::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision);
}

std::optional<std::uint32_t> number_after(std::string_view body, std::string_view key) {
    // Only the first occurrence of the key is tried. With key "minor" and body "major = 0, minor =
    // 12, revision = 1", the rest shrinks to "12, revision = 1", and its two leading digits give
    // 12.
    const auto at = body.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = body.substr(at + key.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, value);
    // A value above 4294967295 does not fit and gives none instead of a wrapped number.
    if (error != std::errc() || end != rest.data() + digits) return std::nullopt;
    return value;
}

std::optional<Version> version_in(std::string_view text) {
    // Takes the text between the first "{" after the last VERSION and the next "}", so a nested
    // table would end the block early.
    const auto at = text.rfind("VERSION");
    if (at == std::string_view::npos) return std::nullopt;
    const auto open = text.find('{', at);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = text.find('}', open);
    if (close == std::string_view::npos) return std::nullopt;
    const auto body = text.substr(open + 1, close - open - 1);
    const auto major = number_after(body, "major");
    const auto minor = number_after(body, "minor");
    const auto revision = number_after(body, "revision");
    if (!major || !minor || !revision) return std::nullopt;
    return Version{*major, *minor, *revision};
}

std::optional<Version> bundled_version() {
    for (const auto& file : files()) {
        if (file.name == "Info.lua") return version_in(file.bytes);
    }
    return std::nullopt;
}

// has_marker checks only that the file exists, so this wording can change without disowning older
// copies.
std::string marker_text() {
    const auto version = bundled_version();
    return "Installed and kept up to date by Quillaron Studio. Version " + (version ? version->text() : "") + ".\n";
}

json::Ordered to_json(const PluginStatus& status) {
    json::Ordered out = json::Ordered::object();
    out["bundled"] = status.bundled;
    out["installed"] = status.installed ? json::Ordered(*status.installed) : json::Ordered(nullptr);
    out["copy"] = status.copy;
    out["updateWaiting"] = status.update_waiting;
    out["lightroomRunning"] = status.lightroom_running;
    out["modulesDir"] = status.modules_dir ? json::Ordered(*status.modules_dir) : json::Ordered(nullptr);
    return out;
}

// Builds the whole copy in a staging folder and swaps it in by renaming, so a failed write leaves
// the existing copy as it was.
std::expected<void, std::string> install(const fs::path& modules) {
    const auto target = modules / folder_name;
    if (exists_unfollowed(target) && !has_marker(target)) {
        return std::unexpected(std::string("a plug-in installed by hand is already there"));
    }
    std::error_code error;
    fs::create_directories(modules, error);
    if (error) return std::unexpected(error.message());
    // Inside modules, so the renames below stay within one folder and need no copying across file
    // systems.
    const auto staging = modules / with_pid(".quillaron.lrplugin.new-");
    // A leftover of an earlier attempt by this process.
    remove_quietly(staging);
    if (auto filled = fill(staging); !filled) {
        remove_quietly(staging);
        return filled;
    }
    if (!exists_unfollowed(target)) {
        fs::rename(staging, target, error);
        if (error) return std::unexpected(error.message());
        return {};
    }
    // A folder cannot be renamed onto one that has files in it, so the old copy steps aside first
    // and is kept until the new one is in place.
    const auto backup = modules / with_pid(".quillaron.lrplugin.old-");
    remove_quietly(backup);
    fs::rename(target, backup, error);
    if (error) return std::unexpected(error.message());
    fs::rename(staging, target, error);
    if (error) {
        // A separate code, because a successful rename back would clear the error that is to be
        // returned.
        std::error_code ignored;
        fs::rename(backup, target, ignored);
        remove_quietly(staging);
        return std::unexpected(error.message());
    }
    remove_quietly(backup);
    return {};
}

std::expected<void, std::string> remove(const fs::path& modules) {
    const auto target = modules / folder_name;
    if (!exists_unfollowed(target)) return {};
    if (!has_marker(target)) return std::unexpected(std::string("this plug-in was not installed by the application"));
    std::error_code error;
    fs::remove_all(target, error);
    if (error) return std::unexpected(error.message());
    return {};
}

PluginStatus status(const std::optional<fs::path>& modules, bool lightroom_running) {
    PluginStatus out;
    const auto bundled = bundled_version();
    out.bundled = bundled ? bundled->text() : "";
    out.copy = "none";
    out.lightroom_running = lightroom_running;
    if (modules) out.modules_dir = platform::utf8_lossy(modules->native());
    std::error_code error;
    if (!modules || !fs::is_directory(*modules / folder_name, error)) return out;
    const auto target = *modules / folder_name;
    const auto installed = installed_version(target);
    if (installed) out.installed = installed->text();
    out.copy = has_marker(target) ? "ours" : "foreign";
    // A copy of ours whose version cannot be read counts as outdated. Otherwise the numbers
    // decide: 0.9.5 is older than 0.12.1 because 9 < 12, where comparing the texts would say the
    // opposite.
    out.update_waiting = out.copy == "ours" && (!installed || (bundled && *installed < *bundled));
    return out;
}

bool lists_lightroom(std::string_view process_list) {
    const std::string text = platform::utf8_lossy(process_list);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        line = trim(line);
        // Keeps the last path part: "/Applications/X/Adobe Lightroom Classic" becomes "Adobe
        // Lightroom Classic". The comparison is exact, so a line with arguments after the name
        // does not match.
        if (const auto slash = line.find_last_of("/\\"); slash != std::string_view::npos) line = line.substr(slash + 1);
        if (line == "Adobe Lightroom Classic" || line == "Adobe Lightroom Classic CC" || line == "Lightroom.exe") {
            return true;
        }
    }
    return false;
}

bool lightroom_running(platform::ProcessList& processes) {
    const auto list = processes.read();
    // Holds an update back rather than risk replacing files that Lightroom has open.
    if (!list) return true;
    return lists_lightroom(*list);
}

bool update_if_due(const std::optional<fs::path>& modules, bool lightroom_running) {
    if (!modules) return false;
    if (lightroom_running || !status(modules, lightroom_running).update_waiting) return false;
    return install(*modules).has_value();
}

bool upkeep_round(const std::optional<fs::path>& modules, platform::ProcessList& processes) {
    // The false only fills a field of the result and has no bearing on update_waiting.
    if (!status(modules, false).update_waiting) return false;
    return update_if_due(modules, lightroom_running(processes));
}

// The thread uses edges_ and the caller's state, so state must outlive the Upkeep. loop_ is
// declared after edges_ and is therefore destroyed first, which requests the stop and joins the
// thread while edges_ still exists. modules_dir must be callable and processes not null by the
// first round.
Upkeep::Upkeep(AppState& state, UpkeepEdges edges) : edges_(std::move(edges)) {
    loop_ = std::jthread([this, &state](std::stop_token stop) {
        if (!sync::pause(edges_.timings.first, stop)) return;
        while (!stop.stop_requested()) {
            if (upkeep_round(edges_.modules_dir(), *edges_.processes)) {
                state.shell.emit(commands::settings_label, app::state_changed_event);
            }
            if (!sync::pause(edges_.timings.every, stop)) return;
        }
    });
}

std::unique_ptr<Upkeep> start_plugin_upkeep(AppState& state, UpkeepEdges edges) {
    return std::make_unique<Upkeep>(state, std::move(edges));
}

}  // namespace qs::plugin

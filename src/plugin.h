// The Lightroom Classic plug-in the program carries: writing it into
// Lightroom's Modules folder, removing a copy the program put there, what copy
// is there, and the background upkeep that brings an older copy of ours up to
// date while Lightroom is not running.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/json.h"
#include "platform/process_list.h"

namespace qs {
struct AppState;
}

namespace qs::plugin {

struct File {
    std::string_view name;
    std::string_view bytes;
};

// The embedded plug-in files, in the order they are written.
std::span<const File> files();

inline constexpr std::string_view folder_name = "quillaron.lrplugin";
// Its presence as a regular file marks a copy the program installed.
inline constexpr std::string_view marker_name = ".installed-by-quillaron-studio";

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t revision = 0;
    auto operator<=>(const Version&) const = default;
    std::string text() const;  // "0.12.1"
};

// The unsigned 32-bit number after `key`, white space and "=".
std::optional<std::uint32_t> number_after(std::string_view body, std::string_view key);
// The version block after the last "VERSION" of an Info.lua.
std::optional<Version> version_in(std::string_view text);
// The embedded plug-in's version.
std::optional<Version> bundled_version();
// What the marker file says, for people.
std::string marker_text();

struct PluginStatus {
    std::string bundled;                   // empty when the embedded Info.lua has no version
    std::optional<std::string> installed;  // none: no copy, unreadable or versionless
    std::string copy;                      // "none", "ours" or "foreign"
    bool update_waiting = false;
    bool lightroom_running = false;
    std::optional<std::string> modules_dir;
};

// {"bundled", "installed", "copy", "updateWaiting", "lightroomRunning", "modulesDir"}.
json::Ordered to_json(const PluginStatus& status);

// Writes the plug-in into `modules`, replacing a copy of ours; never touches
// one installed by hand. The error is a message text.
std::expected<void, std::string> install(const std::filesystem::path& modules);
// Removes a copy of ours; nothing there is success.
std::expected<void, std::string> remove(const std::filesystem::path& modules);
PluginStatus status(const std::optional<std::filesystem::path>& modules, bool lightroom_running);

// Whether one of the process list's command names is Lightroom Classic.
bool lists_lightroom(std::string_view process_list);
// A process list that cannot be read counts as Lightroom running.
bool lightroom_running(platform::ProcessList& processes);

// Installs when a copy of ours waits for an update and Lightroom does not run;
// true when it was updated.
bool update_if_due(const std::optional<std::filesystem::path>& modules, bool lightroom_running);

// One round of the upkeep: true when the plug-in was updated. The process
// list is read only when a copy waits for an update.
bool upkeep_round(const std::optional<std::filesystem::path>& modules, platform::ProcessList& processes);

struct UpkeepTimings {
    std::chrono::milliseconds first{5'000};
    std::chrono::milliseconds every{300'000};
};

struct UpkeepEdges {
    // Where Lightroom's Modules folder is, asked afresh every round.
    std::function<std::optional<std::filesystem::path>()> modules_dir;
    platform::ProcessList* processes = nullptr;
    UpkeepTimings timings;
};

// The upkeep loop; stops when this ends.
class Upkeep {
public:
    Upkeep(AppState& state, UpkeepEdges edges);
    Upkeep(const Upkeep&) = delete;
    Upkeep& operator=(const Upkeep&) = delete;

private:
    UpkeepEdges edges_;
    std::jthread loop_;
};

// Starts the upkeep loop; an updated plug-in tells the settings window.
std::unique_ptr<Upkeep> start_plugin_upkeep(AppState& state, UpkeepEdges edges);

}  // namespace qs::plugin

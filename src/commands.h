// The commands the settings page calls: the access rule, the dispatcher and
// the frame every command shares.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.h"
#include "lightroom.h"
#include "platform/json.h"

namespace qs::commands {

using qs::AppState;

// Deletes the local copy (mirror, journal, media cache files and their index)
// when a successful read finds no account stored; does nothing else, also when
// that read fails. Every error is ignored.
void forget_local_copy_if_disconnected(AppState& state);

// Where Lightroom is looked for: the application's usual place, the user's
// Pictures folder and Lightroom's Modules folder below the home folder.
lightroom::Roots lightroom_roots(AppState& state);

// The plug-in's Modules folder: the setting `pluginDir` when set, else the
// default of `roots` when the Lightroom folder above it exists.
std::optional<std::filesystem::path> plugin_modules_dir(AppState& state, const lightroom::Roots& roots);
std::optional<std::filesystem::path> plugin_modules_dir(AppState& state);

// The commands of the settings page, in the order of their permissions.
inline constexpr std::array<std::string_view, 19> names = {
    "account_check",   "account_connect",     "account_disconnect", "cache_clear",     "desktop_state",
    "journal_dismiss", "lightroom_detect",    "plugin_install",     "plugin_remove",   "reveal",
    "settings_clear_path", "settings_pick_path", "settings_update", "sync_now",        "sync_rebuild",
    "update_check",    "update_install",      "uploads_remove",     "uploads_retry",
};

inline constexpr std::string_view settings_label = "settings";
inline constexpr std::string_view wrong_window_text = "not available in this window";

// The access rule: only the window labelled "settings", showing a page of the
// shell's own origin, may call, and only the commands above. Answers the
// refusal "Command {} not allowed by ACL", or none when the call is admitted.
std::optional<std::string> refuse_call(std::string_view label, std::string_view page_uri, std::string_view name);

// The dispatcher's match: by length, then byte for byte. None for any other name.
std::optional<std::size_t> find_command(std::string_view name);

// "Command {} not found".
std::string not_found_text(std::string_view name);

// The frame of one command: reads its arguments, checks the calling window's
// label, then does the command's work.
std::expected<json::Json, std::string> run_command(AppState& state, std::size_t command, std::string_view label,
                                                   const json::Json& args);

struct Call {
    std::string label;     // of the calling window
    std::string page_uri;  // the calling view's current address
    std::string name;
    json::Json args;
};

using Answer = std::function<void(std::expected<json::Json, std::string>)>;

// One call from a page: refused by the access rule or unknown names are
// answered at once; an admitted one runs as a task on the worker pool and is
// answered from there. Never blocks.
void call(AppState& state, Call request, Answer answer);

}  // namespace qs::commands

// The commands the settings page calls: the access rule, the dispatcher, the
// frame every command shares, each command's work and the desktop-state
// document they answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account.h"
#include "app_state.h"
#include "lightroom.h"
#include "settings.h"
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

// What a command answers: the document (keys in their declared order), the
// detection result, null, or the refusal text.
using Result = std::expected<json::Ordered, std::string>;

// A path as text for the page: its bytes read as UTF-8, every invalid
// sequence replaced by U+FFFD.
std::string as_string(const std::filesystem::path& path);

// The process list the Lightroom checks read: the state's, else the system's.
platform::ProcessList& process_list(AppState& state);

// The account error's word, as the document writes it.
std::string_view error_word(account::AccountError error);

// The media cache root: the setting `cacheDir`, else "cache" in the data folder.
std::filesystem::path cache_root(const AppState& state, const settings::Settings& loaded);

// What the catalog at this path takes on disk: the file with its write-ahead
// log and its shared-memory file; a file that cannot be examined counts 0.
std::uintmax_t catalog_bytes(const std::filesystem::path& catalog);

// Everything the settings page shows, built afresh from the catalog, the
// runtimes and the disk. Fails only when the settings, the synchronisation
// state or the schema version cannot be read; every other part degrades.
Result snapshot(AppState& state);

// The settings that take a path, as the page names them.
enum class PathKind { cacheDir, exportDir, pluginDir, lightroomApp, lightroomCatalog };
std::optional<PathKind> path_kind_from(std::string_view word);

// A chosen cache folder becomes the root as it is when its own name is this,
// else a folder of this name inside it.
inline constexpr std::string_view cache_folder_name = "Quillaron Cache";

enum class RevealTarget { cache, data };

// The commands. Each one's window check is the frame's (run_command); these
// do the work and answer the document, unless said otherwise.
Result desktop_state(AppState& state);
Result sync_now(AppState& state);
// Clears the change-feed position of every studio of the account, in order;
// the first failure ends it before the sync loop is woken.
Result sync_rebuild(AppState& state);
Result journal_dismiss(AppState& state);
// The failed upload `id`, or every failed one, back in the queue; the upload
// workers are woken and the tray refreshed whatever was found.
Result uploads_retry(AppState& state, std::optional<std::int64_t> id);
// The failed upload `id`, or every failed one, out of the queue.
Result uploads_remove(AppState& state, std::optional<std::int64_t> id);
Result settings_update(AppState& state, const settings::SettingsPatch& patch);
// Asks for a folder or file with the picker over the settings window.
Result settings_pick_path(AppState& state, PathKind kind);
// Stores a path chosen with the picker (none: cancelled, nothing changes).
Result store_picked_path(AppState& state, PathKind kind, const std::optional<std::filesystem::path>& chosen);
Result settings_clear_path(AppState& state, PathKind kind, const std::optional<std::string>& value);
// Answers {"state", "foundApp", "foundCatalogs", "foundPluginDir"}.
Result lightroom_detect(AppState& state);
Result cache_clear(AppState& state, bool include_thumbs);
// Shows the folder in the file browser; answers null.
Result reveal(AppState& state, RevealTarget target);
Result account_connect(AppState& state);
Result account_check(AppState& state);
Result account_disconnect(AppState& state);
Result plugin_install(AppState& state);
Result plugin_remove(AppState& state);
Result update_check(AppState& state);
Result update_install(AppState& state);

// The frame of one command: reads its arguments, checks the calling window's
// label, then does the command's work.
Result run_command(AppState& state, std::size_t command, std::string_view label, const json::Json& args);

struct Call {
    std::string label;     // of the calling window
    std::string page_uri;  // the calling view's current address
    std::string name;
    json::Json args;
};

using Answer = std::function<void(Result)>;

// One call from a page: refused by the access rule or unknown names are
// answered at once; an admitted one runs as a task on the worker pool and is
// answered from there. Never blocks.
void call(AppState& state, Call request, Answer answer);

}  // namespace qs::commands

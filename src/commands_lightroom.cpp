// Where Lightroom and its plug-in folder are, for the commands and the
// plug-in upkeep.
#include <glib.h>

#include "commands.h"
#include "settings.h"

namespace qs::commands {

// Each place is filled only when the system names it; a place that is missing or empty stays unset
// for roots_for.
lightroom::Roots lightroom_roots(AppState&) {
    lightroom::Places places;
    if (const char* dir = g_get_home_dir(); dir != nullptr && *dir != '\0') places.home = dir;
    // None without user-dirs.dirs: the home folder's "Pictures" then.
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES); dir != nullptr && *dir != '\0') {
        places.pictures = dir;
    }
    // An empty WINEPREFIX counts as unset and gives way to ".wine" in the home folder; without a
    // home folder either, no prefix is set.
    if (const char* prefix = g_getenv("WINEPREFIX"); prefix != nullptr && *prefix != '\0') {
        places.wine_prefix = prefix;
    } else if (places.home) {
        places.wine_prefix = *places.home / ".wine";
    }
    if (const char* user = g_get_user_name(); user != nullptr) places.user = user;
    return lightroom::roots_for(places);
}

std::optional<std::filesystem::path> plugin_modules_dir(AppState& state, const lightroom::Roots& roots) {
    // Settings that cannot be loaded are treated like an unset pluginDir. A set one is returned
    // without looking at the disk.
    if (const auto loaded = settings::load(state.store); loaded && loaded->pluginDir) {
        return std::filesystem::path(*loaded->pluginDir);
    }
    if (!roots.modules) return std::nullopt;
    std::error_code error;
    // Only the parent has to exist: the Modules folder itself may still be missing when its path
    // is answered.
    if (!std::filesystem::is_directory(roots.modules->parent_path(), error)) return std::nullopt;
    return roots.modules;
}

std::optional<std::filesystem::path> plugin_modules_dir(AppState& state) {
    return plugin_modules_dir(state, lightroom_roots(state));
}

}  // namespace qs::commands

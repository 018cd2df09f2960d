// Where Lightroom and its plug-in folder are, for the commands and the
// plug-in upkeep.
#include <glib.h>

#include "commands.h"
#include "settings.h"

namespace qs::commands {

lightroom::Roots lightroom_roots(AppState&) {
    std::optional<std::filesystem::path> home;
    if (const char* dir = g_get_home_dir(); dir != nullptr && *dir != '\0') home = dir;
    std::optional<std::filesystem::path> pictures;
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES); dir != nullptr && *dir != '\0') {
        pictures = dir;
    }
    return lightroom::roots_for(home, pictures);
}

std::optional<std::filesystem::path> plugin_modules_dir(AppState& state, const lightroom::Roots& roots) {
    if (const auto loaded = settings::load(state.store); loaded && loaded->pluginDir) {
        return std::filesystem::path(*loaded->pluginDir);
    }
    if (!roots.modules) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_directory(roots.modules->parent_path(), error)) return std::nullopt;
    return roots.modules;
}

std::optional<std::filesystem::path> plugin_modules_dir(AppState& state) {
    return plugin_modules_dir(state, lightroom_roots(state));
}

}  // namespace qs::commands

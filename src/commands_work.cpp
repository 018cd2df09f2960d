// What each command of the settings page does; each answers the fresh
// document (or its own answer) once its work is done.
#include <filesystem>
#include <system_error>

#include "cache.h"
#include "commands.h"
#include "journal.h"
#include "media_cache.h"
#include "mirror.h"
#include "plugin.h"
#include "shell.h"
#include "uploads.h"

namespace qs::commands {

namespace {

// The document after work that succeeded, or the work's refusal.
Result then_snapshot(AppState& state, const std::expected<void, std::string>& work) {
    // The work has already run when this is entered, since it is evaluated as the argument; a
    // failure returns its text without reading a document.
    if (!work) return std::unexpected(work.error());
    return snapshot(state);
}

}  // namespace

std::string_view error_word(account::AccountError error) {
    return account::word(error);
}

// The words must match exactly, upper and lower case included: "cachedir" names no kind.
std::optional<PathKind> path_kind_from(std::string_view word) {
    if (word == "cacheDir") return PathKind::cacheDir;
    if (word == "exportDir") return PathKind::exportDir;
    if (word == "pluginDir") return PathKind::pluginDir;
    if (word == "lightroomApp") return PathKind::lightroomApp;
    if (word == "lightroomCatalog") return PathKind::lightroomCatalog;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Synchronisation, journal and uploads

Result desktop_state(AppState& state) {
    return snapshot(state);
}

Result sync_now(AppState& state) {
    // The document is read right after the loop is notified, without waiting for a run to finish,
    // so it may still show the state from before.
    state.sync.notify.notify();
    return snapshot(state);
}

Result sync_rebuild(AppState& state) {
    // Without an account there is nothing to mark, yet the sync loop is still woken and the
    // document answered.
    if (const auto account = account::read_account(state.store)) {
        for (const auto& studio : account->studios) {
            if (auto marked = mirror::request_full(state.store, studio.tenantId); !marked) {
                // Marks already made are not taken back here: if the second of three studios
                // fails, the first stays marked and the third is not touched.
                return std::unexpected(marked.error());
            }
        }
    }
    state.sync.notify.notify();
    return snapshot(state);
}

Result journal_dismiss(AppState& state) {
    return then_snapshot(state, journal::dismiss_failed(state.store));
}

Result uploads_retry(AppState& state, std::optional<std::int64_t> id) {
    if (id) {
        // The failed list supplies the studio that retry needs along with the id. An id that is
        // not in it, or a list that cannot be read, retries nothing and is not reported as an
        // error.
        const auto pairs = uploads::failed_ids(state.store).value_or(std::vector<std::pair<std::int64_t, std::string>>{});
        for (const auto& [failed, studio] : pairs) {
            if (failed != *id) continue;
            (void)uploads::retry(state.store, studio, failed);
            break;
        }
    } else {
        (void)uploads::retry_all(state.store);
    }
    state.uploads.wake();
    state.shell.refresh_tray();
    return snapshot(state);
}

Result uploads_remove(AppState& state, std::optional<std::int64_t> id) {
    // Only failed uploads: an id of any other item matches nothing.
    const auto pairs = uploads::failed_ids(state.store).value_or(std::vector<std::pair<std::int64_t, std::string>>{});
    // The pairs are a copy taken beforehand, so taking items out of the queue does not disturb the
    // loop.
    for (const auto& [failed, studio] : pairs) {
        // Without an id no pair is skipped. With id 7 and failed uploads 5, 7 and 9, only 7 goes
        // on to the next step.
        if (id && failed != *id) continue;
        (void)shell::take_out_of_queue(state, studio, failed);
    }
    state.shell.refresh_tray();
    return snapshot(state);
}

// ---------------------------------------------------------------------------
// Settings and paths

Result settings_update(AppState& state, const settings::SettingsPatch& patch) {
    const auto saved = settings::update(
        state.store, [&](settings::Settings& loaded) { return loaded.apply(patch); });
    // A failed update ends here, before the workers are woken or the tray is refreshed.
    if (!saved) return std::unexpected(saved.error());
    state.uploads.wake();
    state.shell.refresh_tray();
    return snapshot(state);
}

Result store_picked_path(AppState& state, PathKind kind, const std::optional<std::filesystem::path>& chosen) {
    if (!chosen) return snapshot(state);
    std::optional<std::string> cache_dir;
    if (kind == PathKind::cacheDir) {
        // The new root is made before anything is saved, outside the settings
        // lock: a root that cannot be made is the refusal and changes nothing.
        const auto root = as_string(chosen->filename()) == cache_folder_name
                              ? *chosen
                              : *chosen / std::string(cache_folder_name);
        if (auto made = cache::ensure(root); !made) return std::unexpected(made.error());
        cache_dir = as_string(root);
    }
    const auto saved = settings::update(state.store, [&](settings::Settings& loaded) -> std::expected<void, std::string> {
        // There is no default case, so a compiler that checks switches over enums can point here
        // when a PathKind is added.
        switch (kind) {
            // Always holds a value here, because the block above fills it for this kind or
            // returns.
            case PathKind::cacheDir: loaded.cacheDir = cache_dir; break;
            case PathKind::exportDir: loaded.exportDir = as_string(*chosen); break;
            case PathKind::pluginDir: loaded.pluginDir = as_string(*chosen); break;
            case PathKind::lightroomApp: loaded.lightroomApp = as_string(*chosen); break;
            // Catalogs form a list, so a picked one is added rather than replacing a single
            // setting; add_catalog's own result becomes the result of the whole change.
            case PathKind::lightroomCatalog: return loaded.add_catalog(*chosen);
        }
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    return snapshot(state);
}

Result settings_pick_path(AppState& state, PathKind kind) {
    // The folder chooser suits cacheDir, exportDir and pluginDir; the two Lightroom kinds below
    // switch to a file chooser with a filter.
    app::PickRequest request{.kind = app::PickRequest::Kind::folder, .parent = std::string(settings_label), .filters = {}};
    if (kind == PathKind::lightroomApp) {
        request.kind = app::PickRequest::Kind::file;
        request.filters = {{.name = "Lightroom Classic", .mime_types = {}, .extensions = {"app", "exe"}}};
    } else if (kind == PathKind::lightroomCatalog) {
        request.kind = app::PickRequest::Kind::file;
        request.filters = {{.name = "Lightroom Catalog", .mime_types = {}, .extensions = {"lrcat"}}};
    }
    // This task waits for the chooser, holding no lock; closing the settings
    // window cancels it.
    const auto chosen = app::pick_and_wait(state.pickers, std::move(request));
    // An empty answer means nothing was picked and is passed on as none. Of several paths only the
    // first would be used.
    return store_picked_path(state, kind, chosen.empty() ? std::nullopt : std::optional(chosen.front()));
}

Result settings_clear_path(AppState& state, PathKind kind, const std::optional<std::string>& value) {
    if (kind == PathKind::cacheDir) {
        // The default root must be usable before it is chosen again.
        if (auto made = cache::ensure(state.data_dir / "cache"); !made) return std::unexpected(made.error());
    }
    // Only the setting is changed here: the files below the former cache folder are not moved or
    // deleted by this command.
    const auto saved = settings::update(state.store, [&](settings::Settings& loaded) -> std::expected<void, std::string> {
        switch (kind) {
            case PathKind::cacheDir: loaded.cacheDir.reset(); break;
            case PathKind::exportDir: loaded.exportDir.reset(); break;
            case PathKind::pluginDir: loaded.pluginDir.reset(); break;
            case PathKind::lightroomApp: loaded.lightroomApp.reset(); break;
            case PathKind::lightroomCatalog:
                // The value says which catalog to drop and must equal the stored text exactly;
                // without one the list stays as it is. The other kinds ignore it.
                if (value) std::erase(loaded.lightroomCatalogs, *value);
                break;
        }
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    return snapshot(state);
}

Result lightroom_detect(AppState& state) {
    // The search runs before the settings lock is taken.
    const auto found = lightroom::detect(lightroom_roots(state));
    const auto saved = settings::update(state.store, [&](settings::Settings& loaded) -> std::expected<void, std::string> {
        // Found paths fill only settings that are still empty, so a path the user chose survives a
        // new detection.
        if (!loaded.lightroomApp && found.application) loaded.lightroomApp = as_string(*found.application);
        if (!loaded.pluginDir && found.modules) loaded.pluginDir = as_string(*found.modules);
        for (const auto& catalog : found.catalogs) {
            // The first catalog that cannot be added ends the loop, and its error becomes the
            // refusal of the command.
            if (auto added = loaded.add_catalog(catalog); !added) return added;
        }
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    auto document = snapshot(state);
    // The settings are already saved at this point, so a refusal here concerns only reading the
    // document.
    if (!document) return document;
    json::Ordered out;
    out["state"] = std::move(*document);
    // These report what the search found, not what was stored: foundApp is true even when an
    // application was already set and the find was left unused.
    out["foundApp"] = found.application.has_value();
    out["foundCatalogs"] = found.catalogs.size();
    out["foundPluginDir"] = found.modules.has_value();
    return out;
}

// ---------------------------------------------------------------------------
// Cache and folders

Result cache_clear(AppState& state, bool include_thumbs) {
    const auto loaded = settings::load(state.store);
    if (!loaded) return std::unexpected(loaded.error());
    // The files go first and their index entries second. If clearing the files fails, the command
    // returns with the index untouched. Both steps get the same include_thumbs, so they cover the
    // same choice.
    if (auto cleared = cache::clear(cache_root(state, *loaded), include_thumbs); !cleared) {
        return std::unexpected(cleared.error());
    }
    if (auto forgotten = media_cache::forget_entries(state.store, include_thumbs); !forgotten) {
        return std::unexpected(forgotten.error());
    }
    state.sync.notify.notify();
    return snapshot(state);
}

Result reveal(AppState& state, RevealTarget target) {
    // The data folder needs no settings, so it can be shown even when they fail to load; only the
    // cache target reads them.
    std::filesystem::path folder = state.data_dir;
    if (target == RevealTarget::cache) {
        const auto loaded = settings::load(state.store);
        if (!loaded) return std::unexpected(loaded.error());
        folder = cache_root(state, *loaded);
    }
    if (auto shown = state.shell.reveal(as_string(folder)); !shown) return std::unexpected(shown.error());
    // A JSON null inside a successful result, which the caller can tell apart from a refusal.
    return json::Ordered(nullptr);
}

// ---------------------------------------------------------------------------
// Account

Result account_connect(AppState& state) {
    // This has to come first because it yields the address to open. The command answers once that
    // address has been handed to the shell and does not wait for the user to finish there.
    const auto address = account::begin(state.account, state.studio_url);
    if (!address) return std::unexpected(std::string(error_word(address.error())));
    if (auto opened = state.shell.open_external(*address); !opened) return std::unexpected(opened.error());
    return snapshot(state);
}

Result account_check(AppState& state) {
    const auto account = account::read_account(state.store);
    // Only the first studio is asked. An account without studios skips the check, but the clean-up
    // below still runs.
    if (account && !account->studios.empty()) {
        // The verdict is recorded as the account's last error and shown
        // through the document; a refused device is signed out on the way.
        (void)sync::session_for(state.sync, state.account, state.store, account->studios.front().tenantId, true);
    }
    // Must follow the check, which may have signed the device out; only then is there no account
    // left and the local copy goes in the same call.
    forget_local_copy_if_disconnected(state);
    return snapshot(state);
}

Result account_disconnect(AppState& state) {
    (void)account::disconnect(state.account, state.store);
    // This reads the stored account again, so the local copy is deleted only if the account is
    // really gone.
    forget_local_copy_if_disconnected(state);
    app::show_start(state);
    return snapshot(state);
}

// ---------------------------------------------------------------------------
// Plug-in and update

Result plugin_install(AppState& state) {
    const auto modules = plugin_modules_dir(state);
    // No folder means that pluginDir is unset and no existing Lightroom folder was found for the
    // default. The refusal is a fixed word, not a sentence.
    if (!modules) return std::unexpected(std::string("lightroom-not-found"));
    // Lightroom holds only a copy that is there; a first install needs no asking.
    if (plugin::status(modules, false).copy != "none" && plugin::lightroom_running(process_list(state))) {
        return std::unexpected(std::string("lightroom-running"));
    }
    return then_snapshot(state, plugin::install(*modules));
}

Result plugin_remove(AppState& state) {
    const auto modules = plugin_modules_dir(state);
    if (!modules) return std::unexpected(std::string("lightroom-not-found"));
    // Unlike the install, this does not look for a copy first, so a running Lightroom refuses the
    // removal even when no copy is there.
    if (plugin::lightroom_running(process_list(state))) return std::unexpected(std::string("lightroom-running"));
    return then_snapshot(state, plugin::remove(*modules));
}

Result update_check(AppState& state) {
    // Only wakes the update check; its outcome may show up in a later document rather than in this
    // one.
    state.updates.wake.notify();
    return snapshot(state);
}

Result update_install(AppState& state) {
    // The test reads the other way round from the expected results above: a value here is the
    // failure, and none means success.
    if (const auto failure = updates::install_update(state)) {
        return std::unexpected(std::string(updates::word(*failure)));
    }
    return snapshot(state);
}

}  // namespace qs::commands

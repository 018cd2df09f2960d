// The desktop-state document: everything the settings page shows, read afresh
// for every answer and never kept.
#include <filesystem>
#include <system_error>

#include "cache.h"
#include "commands.h"
#include "config.h"
#include "folders.h"
#include "journal.h"
#include "platform/utf8.h"
#include "plugin.h"
#include "sync_loop.h"
#include "uploads.h"

namespace qs::commands {

namespace {

// At most this many failed uploads are listed; `failedCount` tells them all.
constexpr std::size_t failed_listed = 200;

// Lightroom is asked about only when a copy is there to protect.
json::Ordered plugin_state(AppState& state) {
    const auto modules = plugin_modules_dir(state);
    // This first status passes false for Lightroom running, just to learn whether a copy exists.
    // Only then is the process list read and the status taken again with the real answer.
    auto status = plugin::status(modules, false);
    if (status.copy != "none") status = plugin::status(modules, plugin::lightroom_running(process_list(state)));
    return plugin::to_json(status);
}

json::Ordered upload_state(AppState& state, const settings::Settings& loaded) {
    // A failed read of the counts or of the list shows as zeros or an empty list, so the rest of
    // the document still reaches the page.
    const auto counts = uploads::counts(state.store).value_or(uploads::Counts{});
    auto failed = uploads::failed_list(state.store).value_or(std::vector<uploads::FailedItem>{});
    // The cut comes before the loop, so at most 200 places are looked up. With 250 failed uploads
    // the page gets 200 items, while failedCount comes from the separate counts.
    if (failed.size() > failed_listed) failed.resize(failed_listed);
    json::Ordered list = json::Ordered::array();
    for (auto& item : failed) {
        item.place = folders::place_title(state.store, item.studioId, item.libraryId, item.albumId, item.galleryId);
        list.push_back(uploads::to_json(item));
    }
    json::Ordered out;
    out["waiting"] = counts.waiting;
    out["paused"] = loaded.uploadsPaused;
    out["failed"] = std::move(list);
    out["failedCount"] = counts.failed;
    return out;
}

json::Ordered journal_state(AppState& state) {
    json::Ordered failed = json::Ordered::array();
    for (const auto& operation : journal::failed(state.store).value_or(std::vector<journal::FailedOperation>{})) {
        failed.push_back(journal::to_json(operation));
    }
    json::Ordered out;
    out["pending"] = journal::pending_everywhere(state.store).value_or(0);
    out["failed"] = std::move(failed);
    return out;
}

json::Ordered cache_state(const std::filesystem::path& root, bool is_default) {
    const auto tiers = cache::stats(root);
    std::uint64_t total = 0;
    for (const auto& tier : tiers) total += tier.bytes;
    std::error_code error;
    json::Ordered out;
    out["dir"] = as_string(root);
    out["isDefault"] = is_default;
    // With an error code the check answers false instead of throwing, so a cache folder on a drive
    // that is not mounted reads as unavailable.
    out["available"] = std::filesystem::is_directory(root, error);
    out["tiers"] = cache::to_json(tiers);
    out["totalBytes"] = total;
    return out;
}

}  // namespace

platform::ProcessList& process_list(AppState& state) {
    // Built on the first call that reaches it and shared by all later callers. The returned
    // reference stays valid for them, while a list set in the state has to outlive its use.
    static platform::SystemProcessList system;
    return state.processes != nullptr ? *state.processes : system;
}

std::string as_string(const std::filesystem::path& path) {
    return platform::utf8_lossy(path.native());
}

std::filesystem::path cache_root(const AppState& state, const settings::Settings& loaded) {
    return loaded.cacheDir ? std::filesystem::path(*loaded.cacheDir) : state.data_dir / "cache";
}

std::uintmax_t catalog_bytes(const std::filesystem::path& catalog) {
    std::uintmax_t bytes = 0;
    // The suffix is added to the whole file name, not put in place of the extension:
    // "catalog.sqlite" gives "catalog.sqlite-wal" and "catalog.sqlite-shm".
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code error;
        const auto size = std::filesystem::file_size(catalog.string() + suffix, error);
        // On an error file_size returns the largest value of its type, which would wrap the sum if
        // it were added.
        if (!error) bytes += size;
    }
    return bytes;
}

Result snapshot(AppState& state) {
    const auto loaded = settings::load(state.store);
    if (!loaded) return std::unexpected(loaded.error());
    const auto root = cache_root(state, *loaded);
    auto uploads = upload_state(state, *loaded);
    // The local shares its name with the namespace. That works because a name before "::" is
    // looked up among namespaces and types only, never variables; the same holds for sync and the
    // others below.
    auto account = account::to_json(state.account.snapshot(state.store));
    const auto sync = sync::snapshot(state.sync, state.store);
    if (!sync) return std::unexpected(sync.error());
    auto journal = journal_state(state);
    // Default means that no cacheDir is set, not that the paths match: a setting that spells out
    // the default folder still reads as not default.
    auto cache = cache_state(root, !loaded->cacheDir);
    auto plugin = plugin_state(state);
    const auto catalog_path = state.data_dir / "catalog.sqlite";
    const auto schema = state.store.schema_version();
    // The last part that can refuse. The document is put together only after it, so a refusal
    // never carries half a document.
    if (!schema) return std::unexpected(schema.error());

    json::Ordered catalog;
    catalog["path"] = as_string(catalog_path);
    catalog["schemaVersion"] = *schema;
    catalog["bytes"] = catalog_bytes(catalog_path);
    json::Ordered app;
    app["version"] = config::version;
    app["platform"] = "linux";

    // The keys come out in the order they are assigned here, so moving a line changes the
    // document's text.
    json::Ordered document;
    document["account"] = std::move(account);
    document["sync"] = sync::to_json(*sync);
    document["journal"] = std::move(journal);
    document["uploads"] = std::move(uploads);
    document["settings"] = settings::to_json(*loaded);
    document["cache"] = std::move(cache);
    document["catalog"] = std::move(catalog);
    document["plugin"] = std::move(plugin);
    document["update"] = updates::to_json(state.updates.snapshot());
    document["app"] = std::move(app);
    return document;
}

}  // namespace qs::commands

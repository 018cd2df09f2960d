/*
 * Turns a deep link into a checked connect request, holds the latest one for the user's answer,
 * and searches the disk for Lightroom. A parsed request goes to `ask`, is read through `pending`
 * and cleared by `done`; the three share one slot under a mutex. Separately, `roots_for` only
 * composes candidate paths, and `detect` tests them on disk, walking the picture folders with
 * `catalogs_in`.
 */
#include "lightroom.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "config.h"
#include "platform/files.h"

namespace qs::lightroom {

namespace {

bool is_challenge(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Cuts one part off the front per round, the last being what follows the final dot. "1.2.3"
// passes; "1..3" and "1.2.3." fail on an empty part, "1.2" on the count.
bool is_plugin_version(std::string_view text) {
    int parts = 0;
    while (true) {
        const auto end = text.find('.');
        const auto part = text.substr(0, end);
        if (part.empty() || part.size() > 4 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        ++parts;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return parts == 3;
}

}  // namespace

std::optional<ConnectRequest> parse_connect(const platform::Url& url) {
    if (url.scheme != config::deep_link_scheme || url.host != "lightroom" || url.path != "/connect") {
        return std::nullopt;
    }
    std::optional<std::string> challenge;
    std::optional<std::string> plugin;
    for (auto& [name, value] : platform::parse_query(url.query.value_or(""))) {
        // The first value of a repeated name counts, even when it is malformed and a later one is
        // not.
        if (name == "challenge" && !challenge) challenge = std::move(value);
        if (name == "plugin" && !plugin) plugin = std::move(value);
    }
    if (!challenge || !is_challenge(*challenge)) return std::nullopt;
    ConnectRequest request{.challenge = std::move(*challenge), .plugin_version = {}};
    // A malformed version does not refuse the request; it only leaves the field empty.
    if (plugin && is_plugin_version(*plugin)) request.plugin_version = std::move(*plugin);
    return request;
}

void ConnectRuntime::ask(ConnectRequest request, Instant now) {
    std::lock_guard lock(mutex_);
    kept_.emplace(std::move(request), now);
}

std::optional<ConnectRequest> ConnectRuntime::pending(Instant now) {
    std::lock_guard lock(mutex_);
    if (!kept_) return std::nullopt;
    // The cast drops fractions: at 119.9 s the age is 119 and the request still stands, at 120 s
    // it goes.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - kept_->second);
    if (age < connect_lifetime) return kept_->first;
    kept_.reset();
    return std::nullopt;
}

void ConnectRuntime::done(const std::string& challenge) {
    std::lock_guard lock(mutex_);
    // The comparison keeps a newer request that replaced the answered one in the meantime.
    if (kept_ && kept_->first.challenge == challenge) kept_.reset();
}

Roots roots_for(const Places& places) {
    Roots roots;
#if defined(__APPLE__)
    roots.applications.emplace_back(mac_application);
    if (places.pictures) roots.catalogs.push_back(*places.pictures);
    if (places.home) roots.modules = *places.home / mac_support / "Modules";
#else
    if (places.pictures) {
        roots.catalogs.push_back(*places.pictures);
    } else if (places.home) {
        roots.catalogs.push_back(*places.home / "Pictures");
    }
    // A user's name with a "/" (or one of the dot names) names no folder of the prefix.
    const bool plain_user = !places.user.empty() && places.user.find('/') == std::string::npos &&
                            places.user != "." && places.user != "..";
    if (places.wine_prefix) {
        roots.applications.push_back(*places.wine_prefix / wine_application);
        if (plain_user) {
            const auto user = *places.wine_prefix / "drive_c" / "users" / places.user;
            roots.catalogs.push_back(user / "Pictures");
            roots.modules = user / wine_support / "Modules";
        }
    }
#endif
    return roots;
}

void catalogs_in(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& found) {
    // An entry that cannot be read is left out; the ones after it still count.
    const auto entries = platform::names_in(folder);
    if (!entries) return;
    for (const auto& name : entries->names) {
        const auto path = folder / name;
        struct stat info {};
        // `lstat` describes a link itself, so a link matches neither branch below, and a link back
        // to a parent cannot cause a loop.
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            // Folders with an extension (Lightroom's previews and such) are never entered.
            if (depth > 0 && !path.filename().has_extension()) catalogs_in(path, depth - 1, found);
        } else if (S_ISREG(info.st_mode) && path.extension() == ".lrcat") {
            found.push_back(path);
        }
    }
}

Detected detect(const Roots& roots) {
    Detected detected;
    std::vector<std::filesystem::path> searched;
    for (const auto& root : roots.catalogs) {
        std::error_code error;
        auto real = std::filesystem::canonical(root, error);
        // A root that does not exist fails to resolve and is skipped. Resolved paths serve only to
        // spot repeats; results keep the root's own spelling.
        if (error || std::find(searched.begin(), searched.end(), real) != searched.end()) continue;
        searched.push_back(std::move(real));
        // With depth 2, "Pictures/a/b/x.lrcat" is found but "Pictures/a/b/c/x.lrcat" is not.
        catalogs_in(root, 2, detected.catalogs);
    }
    std::stable_sort(detected.catalogs.begin(), detected.catalogs.end());
    for (const auto& candidate : roots.applications) {
        std::error_code error;
        // The first existing candidate wins, so their order matters; the `error` overload reports
        // failures without throwing.
        if (std::filesystem::exists(candidate, error)) {
            detected.application = candidate;
            break;
        }
    }
    std::error_code error;
    if (roots.modules && std::filesystem::is_directory(*roots.modules, error)) detected.modules = roots.modules;
    return detected;
}

}  // namespace qs::lightroom

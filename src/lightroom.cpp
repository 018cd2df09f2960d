#include "lightroom.h"

#include <algorithm>
#include <system_error>

#include "config.h"

namespace qs::lightroom {

namespace {

bool is_challenge(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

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
        if (name == "challenge" && !challenge) challenge = std::move(value);
        if (name == "plugin" && !plugin) plugin = std::move(value);
    }
    if (!challenge || !is_challenge(*challenge)) return std::nullopt;
    ConnectRequest request{.challenge = std::move(*challenge), .plugin_version = {}};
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
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - kept_->second);
    if (age < connect_lifetime) return kept_->first;
    kept_.reset();
    return std::nullopt;
}

void ConnectRuntime::done(const std::string& challenge) {
    std::lock_guard lock(mutex_);
    if (kept_ && kept_->first.challenge == challenge) kept_.reset();
}

Roots roots_for(const std::optional<std::filesystem::path>& home, const std::optional<std::filesystem::path>& pictures) {
    Roots roots;
    roots.applications.emplace_back(application_path);
    roots.catalogs = pictures;
    if (home) roots.modules = *home / lightroom_support / "Modules";
    return roots;
}

void catalogs_in(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& found) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return;
        const auto status = it->symlink_status(error);
        if (error) {
            error.clear();
            continue;
        }
        const auto& path = it->path();
        if (std::filesystem::is_directory(status)) {
            // Folders with an extension (Lightroom's previews and such) are never entered.
            if (depth > 0 && !path.filename().has_extension()) catalogs_in(path, depth - 1, found);
        } else if (std::filesystem::is_regular_file(status) && path.extension() == ".lrcat") {
            found.push_back(path);
        }
    }
}

Detected detect(const Roots& roots) {
    Detected detected;
    if (roots.catalogs) {
        catalogs_in(*roots.catalogs, 2, detected.catalogs);
        std::stable_sort(detected.catalogs.begin(), detected.catalogs.end());
    }
    for (const auto& candidate : roots.applications) {
        std::error_code error;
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

#include "cache.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace qs::cache {
namespace fs = std::filesystem;

std::expected<void, std::string> ensure(const fs::path& root) {
    for (std::string_view tier : tiers) {
        std::error_code error;
        const fs::path folder = root / tier;
        fs::create_directories(folder, error);
        if (!error && !fs::is_directory(folder, error) && !error) {
            error = std::make_error_code(std::errc::not_a_directory);
        }
        if (error) return std::unexpected(error.message());
    }
    return {};
}

void measure(const fs::path& folder, std::uint64_t& bytes, std::uint64_t& files) {
    // An explicit stack of paths rather than recursion over open handles, so a
    // deep tree needs neither a deep call stack nor one descriptor per level.
    std::vector<std::string> pending{folder.string()};
    while (!pending.empty()) {
        const std::string dir_path = std::move(pending.back());
        pending.pop_back();
        DIR* dir = opendir(dir_path.c_str());
        if (dir == nullptr) continue;
        const int dir_fd = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            struct stat info {};
            if (fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                pending.push_back(dir_path + "/" + name);
            } else {
                bytes += static_cast<std::uint64_t>(info.st_size);
                files += 1;
            }
        }
        closedir(dir);
    }
}

std::vector<TierStats> stats(const fs::path& root) {
    std::vector<TierStats> out;
    for (std::string_view tier : tiers) {
        TierStats entry{std::string(tier), 0, 0};
        measure(root / tier, entry.bytes, entry.files);
        out.push_back(std::move(entry));
    }
    return out;
}

std::optional<Listing> list_folder(const fs::path& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    Listing listing;
    // A read that fails is tried again from where it stopped, so one bad
    // stretch of the folder does not hide the entries after it; a failure
    // that repeats ends the listing.
    constexpr int max_failures_in_a_row = 3;
    int failures_in_a_row = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno == 0) break;
            if (!listing.failure) listing.failure = std::error_code(errno, std::system_category());
            if (++failures_in_a_row == max_failures_in_a_row) break;
            continue;
        }
        failures_in_a_row = 0;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        listing.names.emplace_back(name);
    }
    closedir(dir);
    return listing;
}

std::expected<void, std::string> clear(const fs::path& root, bool include_thumbs, const Lister& list) {
    std::error_code unread;
    for (std::string_view tier : tiers) {
        if (tier == "thumbs" && !include_thumbs) continue;
        // Listed first, removed after: removing while the listing is read
        // may skip entries.
        const std::optional<Listing> listing = list(root / tier);
        if (!listing) continue;
        if (listing->failure && !unread) unread = listing->failure;
        for (const std::string& name : listing->names) {
            const fs::path entry = root / tier / name;
            std::error_code error;
            std::error_code status_error;
            const fs::file_status status = fs::symlink_status(entry, status_error);
            // remove_all never follows a link inside the folder; a link itself is removed as a file.
            if (!status_error && fs::is_directory(status)) {
                fs::remove_all(entry, error);
            } else {
                fs::remove(entry, error);
            }
            if (error) return std::unexpected(error.message());
        }
    }
    // Whatever could not be read was passed over; the clear still failed.
    if (unread) return std::unexpected(unread.message());
    return {};
}

nlohmann::ordered_json to_json(const TierStats& stats) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["tier"] = stats.tier;
    out["bytes"] = stats.bytes;
    out["files"] = stats.files;
    return out;
}

nlohmann::ordered_json to_json(const std::vector<TierStats>& stats) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const TierStats& entry : stats) out.push_back(to_json(entry));
    return out;
}

}  // namespace qs::cache

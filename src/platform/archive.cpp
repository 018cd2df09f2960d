#include "platform/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/files.h"

namespace qs::platform {

namespace {

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

std::string archive_error(struct archive* a, std::string_view what) {
    const char* text = archive_error_string(a);
    return std::string(what) + ": " + (text ? text : "unknown error");
}

// A relative path without "..", "." aside: the lexical form of staying inside.
bool stays_inside(const std::filesystem::path& relative) {
    if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
    for (const auto& step : relative) {
        if (step == "..") return false;
    }
    return true;
}

// Where a link's target points, lexically, from the folder the link is in.
bool link_stays_inside(const std::filesystem::path& entry, std::string_view target) {
    const std::filesystem::path to(target);
    if (target.empty() || to.is_absolute()) return false;
    const auto resolved = (entry.parent_path() / to).lexically_normal();
    if (resolved.empty() || resolved == ".") return true;
    return stays_inside(resolved);
}

// The mode an entry is given: under the umask 022, and always usable by its owner.
mode_t unpacked_mode(mode_t perm, bool folder) {
    return (perm & 0755) | (folder ? 0700 : 0600);
}

std::expected<void, std::string> unpack_here(int fd, const UnpackLimits& limits) {
    Reader reader(archive_read_new(), archive_read_free);
    Writer writer(archive_write_disk_new(), archive_write_free);
    if (!reader || !writer) return std::unexpected(std::string("cannot start the unpacking"));
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_TIME);
    if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) {
        return std::unexpected(archive_error(reader.get(), "the archive cannot be read"));
    }
    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    const auto too_large = [&] {
        return std::unexpected("the archive unpacks to more than " + std::to_string(limits.total_bytes) + " bytes");
    };
    while (true) {
        struct archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK) return std::unexpected(archive_error(reader.get(), "the archive is damaged"));
        if (++entries > limits.entries) {
            return std::unexpected("the archive holds more than " + std::to_string(limits.entries) + " entries");
        }
        // A sparse entry declares its whole size, however few bytes it carries.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
            if (size > limits.total_bytes - total) return too_large();
            total += size;
        }
        const char* name = archive_entry_pathname(entry);
        const std::filesystem::path path(name ? name : "");
        const auto normal = path.lexically_normal();
        // "./" and "." name the folder itself, as archives made with "tar -C dir ." do.
        const bool itself = !path.empty() && (normal.empty() || normal == ".");
        if (!itself && !stays_inside(normal)) {
            return std::unexpected("the archive names a path outside its folder: " + path.string());
        }
        const char* hardlink = archive_entry_hardlink(entry);
        const auto type = archive_entry_filetype(entry);
        if (hardlink != nullptr) {
            if (!stays_inside(std::filesystem::path(hardlink).lexically_normal())) {
                return std::unexpected("the archive links outside its folder: " + path.string());
            }
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!link_stays_inside(path, target ? target : "")) {
                return std::unexpected("the archive links outside its folder: " + path.string());
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return std::unexpected("the archive holds an entry that is neither file, folder nor link: " + path.string());
        }
        // Owners, and the set-id and sticky bits, are never taken from an archive.
        archive_entry_set_uid(entry, getuid());
        archive_entry_set_gid(entry, getgid());
        archive_entry_set_perm(entry, unpacked_mode(archive_entry_perm(entry), type == AE_IFDIR));
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return std::unexpected(archive_error(writer.get(), "cannot unpack " + path.string()));
        }
        if (archive_entry_size(entry) > 0 && hardlink == nullptr) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const bool declared = archive_entry_size_is_set(entry);
            while (true) {
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read != ARCHIVE_OK) return std::unexpected(archive_error(reader.get(), "the archive is damaged"));
                // Within the declared size, or counted as it comes when none was declared.
                if (offset < 0 || (declared && static_cast<std::uint64_t>(offset) + size >
                                                   static_cast<std::uint64_t>(archive_entry_size(entry)))) {
                    return std::unexpected("the archive is damaged: " + path.string());
                }
                if (!declared) {
                    if (size > limits.total_bytes - total) return too_large();
                    total += size;
                }
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return std::unexpected(archive_error(writer.get(), "cannot write " + path.string()));
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return std::unexpected(archive_error(writer.get(), "cannot finish " + path.string()));
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return std::unexpected(archive_error(writer.get(), "cannot finish the unpacking"));
    }
    return {};
}

// Every link below `folder` must end inside it once the links it passes
// through are followed too; the entry checks above see one link at a time.
std::expected<void, std::string> links_stay_inside(const std::filesystem::path& folder) {
    std::error_code error;
    const auto root = std::filesystem::canonical(folder, error);
    if (error) return std::unexpected(error.message());
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_symlink(error)) continue;
        const auto target = std::filesystem::weakly_canonical(it->path(), error);
        if (error) return std::unexpected(error.message());
        const auto relative = target.lexically_relative(root);
        if (relative != "." && !stays_inside(relative)) {
            return std::unexpected("the archive links outside its folder: " + it->path().lexically_relative(folder).string());
        }
    }
    if (error) return std::unexpected(error.message());
    return {};
}

}  // namespace

std::expected<void, std::string> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                               UnpackLimits limits) {
    // Opened here: the unpacking runs in the target folder.
    const auto file = open_regular(archive);
    if (!file) return std::unexpected("cannot read the archive " + archive.string());
    // The secure flags refuse absolute paths, so entries are written relative
    // to the working folder. A thread of our own with a working folder of its
    // own (unshare of the file-system attributes) keeps the rest of the
    // process where it was.
    std::expected<void, std::string> result;
    std::thread worker([&] {
        if (unshare(CLONE_FS) != 0) {
            result = std::unexpected(std::string("cannot set a working folder: ") + std::strerror(errno));
            return;
        }
        if (chdir(folder.c_str()) != 0) {
            result = std::unexpected("cannot enter " + folder.string() + ": " + std::strerror(errno));
            return;
        }
        result = unpack_here(file->fd(), limits);
    });
    worker.join();
    if (!result) return result;
    return links_stay_inside(folder);
}

}  // namespace qs::platform

// Whole-file reads and writes with the system's own error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace qs::platform {

// Creates or truncates `path` and writes `bytes`; the error is the system's message.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Reads from an open file until its end or `most` bytes; none on a read error.
std::optional<std::string> read_up_to(int fd, std::size_t most);

// A regular file open for reading, with the metadata it had when opened.
class RegularFile {
public:
    RegularFile(int fd, const struct stat& info) : fd_(fd), info_(info) {}
    RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), info_(other.info_) { other.fd_ = -1; }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    RegularFile& operator=(RegularFile&&) = delete;
    ~RegularFile();

    int fd() const { return fd_; }
    const struct stat& info() const { return info_; }
    // Whether the file's size or modification time differ from when it was
    // opened (or its metadata cannot be read now).
    bool moved() const;

private:
    int fd_;
    struct stat info_;
};

enum class NotOpened {
    missing,      // nothing there, or it cannot be opened
    not_regular,  // a folder, a named pipe, a device, a socket
};

// Opens the file (links followed) so that opening never blocks, whatever is
// there, and keeps it only when it is a regular file: nothing else is read.
std::expected<RegularFile, NotOpened> open_regular(const std::filesystem::path& path);

// The whole of a regular file of at most `limit` bytes; none when it cannot
// be opened, is not a regular file, is longer, or moved while it was read.
std::optional<std::string> read_regular(const std::filesystem::path& path, std::size_t limit);

// A file mapped for reading: its bytes without holding them in memory.
class MappedFile {
public:
    static std::expected<MappedFile, std::string> open(const std::filesystem::path& path);
    MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile();
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
    void* data_;
    std::size_t size_;
};

// The names in an open folder, "." and ".." left out, in the order read. A
// read that fails is tried again a few times, so that one entry that cannot
// be read does not end the listing; `whole` is false when any read failed.
struct Names {
    std::vector<std::string> names;
    bool whole = true;
};
Names read_names(DIR* dir);
// The names in the folder at `path`; none when it cannot be opened.
std::optional<Names> names_in(const std::filesystem::path& path);

// The modification time in milliseconds since 1970; 0 before 1970.
std::int64_t mtime_ms(const struct stat& info);

}  // namespace qs::platform

/*
 * Reads, writes, maps and lists files through direct POSIX calls, handing system failures back as
 * values. open_regular is the way in for both read_regular and MappedFile::open: it checks the
 * file's type and returns a RegularFile that owns the descriptor and keeps the metadata from
 * opening. read_regular reads through read_up_to and compares the result with that metadata.
 * names_in opens a folder and leaves the loop to read_names.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qs::platform {

namespace {

std::string system_message(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(system_message(errno));
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(system_message(error));
        }
        // write may take only part of the bytes: of 10 with 4 written, the next call starts at
        // byte 4 with 6 left.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) return std::unexpected(system_message(errno));
    return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_message(errno));
    std::string out;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(system_message(error));
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_up_to(int fd, std::size_t most) {
    std::string bytes(most, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        // A read may return fewer bytes than asked, so the next one continues at offset `got`. A
        // `most` of 0 gives an empty string without reading.
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool RegularFile::moved() const {
    struct stat now {};
    return ::fstat(fd_, &now) != 0 || now.st_size != info_.st_size || now.st_mtim.tv_sec != info_.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != info_.st_mtim.tv_nsec;
}

std::expected<RegularFile, NotOpened> open_regular(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a named pipe waits for a writer for good.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(NotOpened::missing);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return std::unexpected(NotOpened::missing);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(NotOpened::not_regular);
    }
    return RegularFile(fd, info);
}

std::optional<std::string> read_regular(const std::filesystem::path& path, std::size_t limit) {
    auto file = open_regular(path);
    if (!file || file->info().st_size < 0 || static_cast<std::uint64_t>(file->info().st_size) > limit) {
        return std::nullopt;
    }
    // One byte more than it holds, to see a file that grew meanwhile.
    const auto size = static_cast<std::size_t>(file->info().st_size);
    // For a file of 10 bytes this asks for 11: getting 11 means it grew, 7 that it was cut short.
    // moved() then catches a rewrite of the same length through its modification time.
    auto bytes = read_up_to(file->fd(), size + 1);
    if (!bytes || bytes->size() != size || file->moved()) return std::nullopt;
    return bytes;
}

std::expected<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path) {
    auto file = open_regular(path);
    if (!file) return std::unexpected("cannot read " + path.string());
    const auto size = static_cast<std::size_t>(std::max<off_t>(file->info().st_size, 0));
    // mmap refuses a length of 0, so an empty file becomes a null mapping, which bytes() shows as
    // an empty view.
    if (size == 0) return MappedFile(nullptr, 0);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file->fd(), 0);
    if (data == MAP_FAILED) return std::unexpected(system_message(errno));
    // The mapping outlives the descriptor, which `file` closes on return.
    return MappedFile(data, size);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

Names read_names(DIR* dir) {
    // A folder whose reads keep failing ends after this many in a row.
    constexpr int most_failures = 4;
    Names out;
    int failures = 0;
    while (true) {
        // readdir returns null both at the end and on failure. Only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno == 0) break;
            out.whole = false;
            if (++failures >= most_failures) break;
            continue;
        }
        failures = 0;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") out.names.emplace_back(name);
    }
    return out;
}

std::optional<Names> names_in(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // On success the stream owns `fd` and closedir closes it; on failure it is still ours to
    // close.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    Names names = read_names(dir);
    ::closedir(dir);
    return names;
}

std::int64_t mtime_ms(const struct stat& info) {
    // 1 s and 234567890 ns give 1000 + 234 = 1234.
    const std::int64_t ms = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    return ms < 0 ? 0 : ms;
}

}  // namespace qs::platform

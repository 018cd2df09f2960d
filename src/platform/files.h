// Whole-file reads and writes with the system's own error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace qs::platform {

// Creates or truncates `path` and writes `bytes`; the error is the system's message.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Reads from an open file until its end or `most` bytes; none on a read error.
std::optional<std::string> read_up_to(int fd, std::size_t most);

// The modification time in milliseconds since 1970; 0 before 1970.
std::int64_t mtime_ms(const struct stat& info);

}  // namespace qs::platform

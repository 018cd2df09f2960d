// Whole-file writes in place, for files that need no atomic replacement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace qs::platform {

// Creates or truncates the file and writes every byte; false on any failure
// (the file may then hold part of the bytes).
bool write_in_place(const std::filesystem::path& path, std::string_view bytes);

// Reads from an open file until its end or `most` bytes; none on a read error.
std::optional<std::string> read_up_to(int fd, std::size_t most);

// The modification time in milliseconds since 1970; 0 before 1970.
std::int64_t mtime_ms(const struct stat& info);

}  // namespace qs::platform

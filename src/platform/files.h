// Whole-file writes in place, for files that need no atomic replacement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <sys/stat.h>

namespace qs::platform {

// Creates or truncates the file and writes every byte; false on any failure
// (the file may then hold part of the bytes).
bool write_in_place(const std::filesystem::path& path, std::string_view bytes);

// The modification time in milliseconds since 1970; 0 before 1970.
std::int64_t mtime_ms(const struct stat& info);

}  // namespace qs::platform

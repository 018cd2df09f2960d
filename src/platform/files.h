// Whole-file reads and writes with the system's own error text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qs::platform {

// Creates or truncates `path` and writes `bytes`; the error is the system's message.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace qs::platform

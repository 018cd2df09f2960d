// The files of ui/, compiled into the program at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace qs::embedded {

struct File {
    std::string_view key;    // path below ui/, without a leading "/"
    std::string_view bytes;
};

// Every embedded file, ordered by key.
std::span<const File> files();

// The file with exactly this key.
std::optional<File> find(std::string_view key);

// Content type by the key's extension; "application/octet-stream" when unknown.
std::string_view content_type(std::string_view key);

namespace detail {
// Filled by the generated source: the bytes lie between begin and end.
struct RawFile {
    const char* key;
    const char* begin;
    const char* end;
};
extern const RawFile raw_files[];
extern const std::size_t raw_file_count;
// The Lightroom plug-in's files, in file-name order (module plugin).
extern const RawFile plugin_files[];
extern const std::size_t plugin_file_count;
}  // namespace detail

}  // namespace qs::embedded

// The files of ui/ and the built studio web application (keys "studio/..."),
// compiled into the program.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace qs::embedded {

struct File {
    std::string_view key;    // path below ui/ (or "studio/" + path below the built application), no leading "/"
    std::string_view bytes;
};

// Every embedded file, ordered by key. A built file wins over a file of ui/ with
// the same key.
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
extern const RawFile raw_files[];  // ui/, listed at configure time
extern const std::size_t raw_files_count;
extern const RawFile built_files[];  // made by the build, listed at build time
extern const std::size_t built_files_count;
}  // namespace detail

}  // namespace qs::embedded

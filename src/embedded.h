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
extern const std::size_t raw_file_count;
// Made by the build (the studio web application under "studio/"), listed at build time.
extern const RawFile built_files[];
extern const std::size_t built_file_count;
// The Lightroom plug-in's files, in file-name order (module plugin).
extern const RawFile plugin_files[];
extern const std::size_t plugin_file_count;
}  // namespace detail

}  // namespace qs::embedded

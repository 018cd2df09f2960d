// Copies of gallery photos on disk in three tiers (thumbnails, previews,
// originals), indexed by `cache_entries`; previews and originals are held to
// the size limit by least-recently-used eviction. No network: callers fetch.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs::store {
class Store;
}
namespace qs::settings {
struct Settings;
}

namespace qs::media_cache {

// One file the cache lacks.
struct Wanted {
    std::string source;     // "media" or "publication"
    std::string media_id;
    std::string cache_key;
    std::string path;       // the API path of the variant; empty when the caller fetched it itself
    std::string tier;       // "thumbs", "previews" or "originals"
    bool operator==(const Wanted&) const = default;
};

// root/tier/<first two characters of the key>/key. None for a key that is
// empty or holds anything but ASCII letters, digits, "-" and "_", and for a
// tier that is not one of the three: such a name must never reach the disk.
std::optional<std::filesystem::path> file_path(const std::filesystem::path& root, std::string_view tier,
                                               std::string_view key);

// "/v1/studio/libraries/{library}/albums/{album}/galleries/{gallery}/{kind}/{media}/content?variant=…",
// ids as they are (the caller encodes for the wire).
std::string request_path(std::string_view source, std::string_view library_id, std::string_view album_id,
                         std::string_view gallery_id, std::string_view media_id, std::string_view tier);

// Up to `limit` missing files of the studio, tier by tier as the cache level
// orders them, each key once per tier, in gallery id then media id order.
std::expected<std::vector<Wanted>, std::string> wanted(store::Store& store, std::string_view studio_id,
                                                       const settings::Settings& settings, std::int64_t limit);

// How many keys of the tier the studio still lacks.
std::expected<std::int64_t, std::string> pending(store::Store& store, std::string_view studio_id,
                                                 std::string_view tier);

// Bytes held in previews and originals, by the index.
std::expected<std::uint64_t, std::string> limited_bytes(store::Store& store);

// Evicts least-recently-used previews and originals until a file of
// `incoming` bytes fits under the limit; answers whether it may be stored.
// A file that cannot be deleted keeps its row and ends the eviction with no.
std::expected<bool, std::string> make_room(store::Store& store, const std::filesystem::path& root,
                                           const settings::Settings& settings, std::uint64_t incoming);

// Writes the file through a temporary file of its own and one rename, then
// its index row. Neither checks nor makes room.
std::expected<void, std::string> store_file(store::Store& store, const std::filesystem::path& root,
                                            const Wanted& file, std::string_view bytes, std::string_view stamp);

// The file's bytes and a fresher `last_used_at`; none on any failure (a miss).
std::optional<std::string> read_file(store::Store& store, const std::filesystem::path& root, std::string_view tier,
                                     std::string_view key, std::string_view stamp);

// The service has no such variant: not wanted again until the photo changes.
std::expected<void, std::string> mark_missing(store::Store& store, std::string_view studio_id, const Wanted& file);

// Forgets the index rows (thumbnails only when asked); touches no file.
std::expected<void, std::string> forget_entries(store::Store& store, bool include_thumbs);

// The image type by its first bytes; "application/octet-stream" when unknown.
std::string_view sniff_content_type(std::string_view bytes);

}  // namespace qs::media_cache

#include "media_cache.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <algorithm>
#include <iterator>
#include <tuple>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings.h"
#include "store.h"

namespace qs::media_cache {
namespace fs = std::filesystem;

namespace {

int tier_bit(std::string_view tier) {
    if (tier == "thumbs") return 1;
    if (tier == "previews") return 2;
    return 4;
}

std::string_view variant(std::string_view tier) {
    if (tier == "thumbs") return "thumb";
    if (tier == "previews") return "preview";
    return "original";
}

std::vector<std::string_view> level_tiers(settings::CacheLevel level) {
    switch (level) {
        case settings::CacheLevel::thumbs: return {"thumbs"};
        case settings::CacheLevel::previews: return {"thumbs", "previews"};
        case settings::CacheLevel::originals: return {"thumbs", "originals"};
    }
    return {"thumbs"};
}

bool valid_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string os_error(int code) { return std::system_category().message(code); }

// The WHERE lines that `wanted` and `pending` share; the status list goes in as text.
constexpr std::string_view thumbs_statuses = "('ready', 'deleted')";
constexpr std::string_view other_statuses = "('ready')";

std::string missing_filter(std::string_view statuses) {
    std::string sql = "WHERE m.studio_id = ?1 AND m.kind = 'photo' AND m.status IN ";
    sql += statuses;
    sql +=
        " AND (m.misses & ?2) = 0"
        " AND NOT EXISTS (SELECT 1 FROM cache_entries c"
        " WHERE c.tier = ?3 AND c.key = m.cache_key)";
    return sql;
}

// One source's missing rows of one gallery in media id order, straight from
// the gallery index (it holds the source and media id after the gallery id),
// so that reading stops as soon as enough keys are found: no sort, and no
// pass over every missing row of the studio. The source is part of the text,
// so that the two sources of a gallery are read side by side.
std::string gallery_rows_sql(std::string_view statuses, std::string_view source) {
    return "SELECT m.media_id, m.cache_key, m.library_id, m.album_id"
           " FROM mirror_media m INDEXED BY mirror_media_gallery " +
           missing_filter(statuses) + " AND m.gallery_id = ?4 AND m.source = '" + std::string(source) +
           "' ORDER BY m.media_id";
}

const std::string& gallery_rows_statement(std::string_view tier, std::string_view source) {
    static const std::string thumbs_media = gallery_rows_sql(thumbs_statuses, "media");
    static const std::string thumbs_publication = gallery_rows_sql(thumbs_statuses, "publication");
    static const std::string others_media = gallery_rows_sql(other_statuses, "media");
    static const std::string others_publication = gallery_rows_sql(other_statuses, "publication");
    if (tier == "thumbs") return source == "media" ? thumbs_media : thumbs_publication;
    return source == "media" ? others_media : others_publication;
}

// The studio's galleries in id order, one seek each: the first, then the one
// after a given id.
constexpr std::string_view first_gallery_sql =
    "SELECT gallery_id FROM mirror_media WHERE studio_id = ?1 AND gallery_id >= ?2 ORDER BY gallery_id LIMIT 1";
constexpr std::string_view next_gallery_sql =
    "SELECT gallery_id FROM mirror_media WHERE studio_id = ?1 AND gallery_id > ?2 ORDER BY gallery_id LIMIT 1";

sqlite::Error not_text() { return sqlite::Error{1, "mirror_media holds a value that is not text"}; }

// One source's rows of the current gallery, read one ahead.
struct SourceRows {
    std::string_view source;
    sqlite::Statement statement;
    bool has_row = false;

    sqlite::Result<void> advance() {
        auto row = statement.step();
        if (!row) return std::unexpected(row.error());
        has_row = *row;
        if (!has_row) return {};
        for (int column = 0; column < 4; ++column) {
            if (statement.column_type(column) != 3) return std::unexpected(not_text());
        }
        return {};
    }
};

// Reads the gallery after `gallery` (the first when none) and appends its
// missing keys not yet in `keys` until `records` holds `limit`. False when the
// studio has no further gallery.
sqlite::Result<bool> read_gallery(store::Connection& conn, std::string_view studio_id, std::string_view tier,
                                  std::optional<std::string>& gallery, std::int64_t limit,
                                  std::unordered_set<std::string>& keys, std::vector<Wanted>& records) {
    auto seek = conn.cached(gallery ? next_gallery_sql : first_gallery_sql);
    if (!seek) return std::unexpected(seek.error());
    seek->bind(1, studio_id).bind(2, gallery.value_or(std::string()));
    auto found = seek->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return false;
    if (seek->column_type(0) != 3) return std::unexpected(not_text());
    gallery = seek->column_text(0);

    std::array<SourceRows, 2> sources{SourceRows{"media", {}, false}, SourceRows{"publication", {}, false}};
    for (auto& rows : sources) {
        auto statement = conn.cached(gallery_rows_statement(tier, rows.source));
        if (!statement) return std::unexpected(statement.error());
        rows.statement = std::move(*statement);
        rows.statement.bind(1, studio_id).bind(2, tier_bit(tier)).bind(3, tier).bind(4, *gallery);
        if (auto read = rows.advance(); !read) return std::unexpected(read.error());
    }
    auto& [media, publication] = sources;
    while (static_cast<std::int64_t>(records.size()) < limit && (media.has_row || publication.has_row)) {
        // The lower media id first; "media" before "publication" on a tie.
        SourceRows& next = !publication.has_row ? media
                           : !media.has_row     ? publication
                           : publication.statement.column_view(0) < media.statement.column_view(0) ? publication
                                                                                                    : media;
        const sqlite::Statement& row = next.statement;
        if (keys.emplace(row.column_view(1)).second) {
            std::string path =
                request_path(next.source, row.column_view(2), row.column_view(3), *gallery, row.column_view(0), tier);
            records.push_back(Wanted{std::string(next.source), row.column_text(0), row.column_text(1), std::move(path),
                                     std::string(tier)});
        }
        if (auto read = next.advance(); !read) return std::unexpected(read.error());
    }
    return true;
}

// Appends the tier's missing keys to `records` until it holds `limit`, in
// gallery id, media id and source order; the first row of a key represents it.
// Read on a reading connection, one read per gallery: a studio whose photos
// are nearly all cached is walked to its end without holding the store lock,
// and no read stays open for the whole walk.
std::expected<void, std::string> read_wanted(store::Store& store, std::string_view studio_id, std::string_view tier,
                                             std::int64_t limit, std::vector<Wanted>& records) {
    std::unordered_set<std::string> keys;
    std::optional<std::string> gallery;
    while (static_cast<std::int64_t>(records.size()) < limit) {
        auto more = store.read([&](store::Connection& conn) {
            return read_gallery(conn, studio_id, tier, gallery, limit, keys, records);
        });
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    return {};
}

struct Entry {
    std::string tier;
    std::string key;
    std::int64_t size = 0;
    std::string last_used_at;
};

// The least recently used row of one tier, through the (tier, last_used_at) index.
std::expected<std::optional<Entry>, std::string> oldest(store::Store& store, std::string_view tier) {
    return store.with([&](store::Connection& conn) -> sqlite::Result<std::optional<Entry>> {
        auto select = conn.cached(
            "SELECT key, size_bytes, last_used_at FROM cache_entries"
            " WHERE tier = ?1 ORDER BY last_used_at LIMIT 1");
        if (!select) return std::unexpected(select.error());
        select->bind(1, tier);
        auto row = select->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<Entry>{};
        return std::optional<Entry>(
            Entry{std::string(tier), select->column_text(0), select->column_int64(1), select->column_text(2)});
    });
}

std::expected<void, std::string> delete_row(store::Store& store, const Entry& entry) {
    return store::write(store, store::Durability::refetchable, [&](store::Connection& tx) -> sqlite::Result<void> {
        auto statement = tx.cached("DELETE FROM cache_entries WHERE tier = ?1 AND key = ?2");
        if (!statement) return std::unexpected(statement.error());
        return statement->bind(1, entry.tier).bind(2, entry.key).run();
    });
}

// The name of one write's temporary file, unique in the process; O_EXCL
// catches a leftover of an earlier process.
std::string temporary_name(std::string_view key) {
    static std::atomic<std::uint64_t> counter{0};
    return std::string(key) + "." + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".part";
}

// Writes the bytes to a fresh temporary file beside `target`; answers its path.
std::expected<fs::path, std::string> write_temporary(const fs::path& target, std::string_view key,
                                                     std::string_view bytes) {
    int fd = -1;
    fs::path temporary;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = target.parent_path() / temporary_name(key);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    }
    if (fd < 0) return std::unexpected(os_error(EEXIST));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            close(fd);
            unlink(temporary.c_str());
            return std::unexpected(os_error(code));
        }
        written += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) {
        const int code = errno;
        unlink(temporary.c_str());
        return std::unexpected(os_error(code));
    }
    return temporary;
}

}  // namespace

std::optional<fs::path> file_path(const fs::path& root, std::string_view tier, std::string_view key) {
    if (!valid_key(key)) return std::nullopt;
    if (tier != "thumbs" && tier != "previews" && tier != "originals") return std::nullopt;
    return root / tier / key.substr(0, 2) / key;
}

std::string request_path(std::string_view source, std::string_view library_id, std::string_view album_id,
                         std::string_view gallery_id, std::string_view media_id, std::string_view tier) {
    std::string path = "/v1/studio/libraries/";
    path += library_id;
    path += "/albums/";
    path += album_id;
    path += "/galleries/";
    path += gallery_id;
    path += source == "publication" ? "/publication-media/" : "/media/";
    path += media_id;
    path += "/content?variant=";
    path += variant(tier);
    return path;
}

std::expected<std::vector<Wanted>, std::string> wanted(store::Store& store, std::string_view studio_id,
                                                       const settings::Settings& settings, std::int64_t limit) {
    std::vector<Wanted> records;
    for (std::string_view tier : level_tiers(settings.cacheLevel)) {
        if (static_cast<std::int64_t>(records.size()) >= limit) break;
        auto read = read_wanted(store, studio_id, tier, limit, records);
        if (!read) return std::unexpected(read.error());
    }
    return records;
}

namespace {

// What each status read of `pending` would otherwise count afresh: the keys
// each studio's tier lacks, kept per catalog connection and brought up to date
// from the keys the catalog's writes touched since the last read. A key is
// kept as a hash of its text; two keys of one studio that hash alike (about
// one chance in 10^7 at a million keys) would count once.
constexpr std::size_t touched_limit = 4096;      // past this many keys a read counts afresh
constexpr int media_key_column = 8;              // mirror_media.cache_key
constexpr int entry_key_column = 1;              // cache_entries.key
constexpr std::size_t catalogs_kept = 8;

std::uint64_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

// The keys one studio's tier lacks, sorted.
using Lacking = std::vector<std::uint64_t>;

struct CatalogCounts {
    std::uint64_t serial = 0;
    std::map<std::pair<std::string, std::string>, Lacking> lacking;
};

struct PendingCounts {
    std::mutex mutex;
    std::vector<CatalogCounts> catalogs;  // the most recently used last

    CatalogCounts& of(std::uint64_t serial) {
        auto found = std::find_if(catalogs.begin(), catalogs.end(),
                                  [&](const CatalogCounts& c) { return c.serial == serial; });
        if (found == catalogs.end()) {
            if (catalogs.size() >= catalogs_kept) catalogs.erase(catalogs.begin());
            catalogs.push_back({serial, {}});
        } else {
            std::rotate(found, found + 1, catalogs.end());
        }
        return catalogs.back();
    }
};

PendingCounts& pending_counts() {
    static PendingCounts shared;
    return shared;
}

const std::string& missing_keys_statement(std::string_view tier) {
    static const std::string thumbs = "SELECT DISTINCT m.cache_key FROM mirror_media m " + missing_filter(thumbs_statuses);
    static const std::string others = "SELECT DISTINCT m.cache_key FROM mirror_media m " + missing_filter(other_statuses);
    return tier == "thumbs" ? thumbs : others;
}

// Whether the studio's tier lacks this one key, through the key index.
const std::string& lacks_key_statement(std::string_view tier) {
    static const auto make = [](std::string_view statuses) {
        return "SELECT EXISTS (SELECT 1 FROM mirror_media m INDEXED BY mirror_media_key " + missing_filter(statuses) +
               " AND m.cache_key = ?4)";
    };
    static const std::string thumbs = make(thumbs_statuses);
    static const std::string others = make(other_statuses);
    return tier == "thumbs" ? thumbs : others;
}

sqlite::Result<Lacking> count_lacking(store::Connection& conn, std::string_view studio_id, std::string_view tier) {
    auto select = conn.cached(missing_keys_statement(tier));
    if (!select) return std::unexpected(select.error());
    select->bind(1, studio_id).bind(2, tier_bit(tier)).bind(3, tier);
    Lacking keys;
    for (;;) {
        auto row = select->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        keys.push_back(key_hash(select->column_view(0)));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Looks at each touched key again and keeps the list in step.
sqlite::Result<void> recheck(store::Connection& conn, std::string_view studio_id, std::string_view tier,
                             const std::vector<std::string>& touched, Lacking& keys) {
    auto select = conn.cached(lacks_key_statement(tier));
    if (!select) return std::unexpected(select.error());
    std::vector<std::uint64_t> gone, come;
    for (const std::string& key : touched) {
        select->bind(1, studio_id).bind(2, tier_bit(tier)).bind(3, tier).bind(4, key);
        auto row = select->step();
        if (!row) return std::unexpected(row.error());
        const bool lacks = *row && select->column_int64(0) != 0;
        select->reset();
        const std::uint64_t hash = key_hash(key);
        const bool listed = std::binary_search(keys.begin(), keys.end(), hash);
        if (listed && !lacks) gone.push_back(hash);
        if (!listed && lacks) come.push_back(hash);
    }
    if (gone.empty() && come.empty()) return {};
    std::sort(gone.begin(), gone.end());
    std::sort(come.begin(), come.end());
    come.erase(std::unique(come.begin(), come.end()), come.end());
    Lacking kept;
    kept.reserve(keys.size() + come.size());
    std::set_difference(keys.begin(), keys.end(), gone.begin(), gone.end(), std::back_inserter(kept));
    keys.clear();
    std::merge(kept.begin(), kept.end(), come.begin(), come.end(), std::back_inserter(keys));
    return {};
}

}  // namespace

std::expected<std::int64_t, std::string> pending(store::Store& store, std::string_view studio_id,
                                                 std::string_view tier) {
    return store.with([&](store::Connection& conn) -> sqlite::Result<std::int64_t> {
        conn.watch_values("mirror_media", media_key_column, touched_limit);
        conn.watch_values("cache_entries", entry_key_column, touched_limit);
        PendingCounts& known = pending_counts();
        std::lock_guard lock(known.mutex);
        CatalogCounts& catalog = known.of(conn.serial());
        auto media = conn.take_touched("mirror_media");
        auto entries = conn.take_touched("cache_entries");
        if (media.overflowed || entries.overflowed) {
            catalog.lacking.clear();
        } else if (!media.values.empty() || !entries.values.empty()) {
            std::vector<std::string>& touched = media.values;
            touched.insert(touched.end(), std::make_move_iterator(entries.values.begin()),
                           std::make_move_iterator(entries.values.end()));
            std::sort(touched.begin(), touched.end());
            touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
            for (auto& [which, keys] : catalog.lacking) {
                if (auto done = recheck(conn, which.first, which.second, touched, keys); !done) {
                    catalog.lacking.clear();
                    return std::unexpected(done.error());
                }
            }
        }
        auto which = std::pair<std::string, std::string>(studio_id, tier);
        auto found = catalog.lacking.find(which);
        if (found == catalog.lacking.end()) {
            auto counted = count_lacking(conn, studio_id, tier);
            if (!counted) return std::unexpected(counted.error());
            found = catalog.lacking.emplace(std::move(which), std::move(*counted)).first;
        }
        return static_cast<std::int64_t>(found->second.size());
    });
}

std::expected<std::uint64_t, std::string> limited_bytes(store::Store& store) {
    return store.read([&](store::Connection& conn) -> sqlite::Result<std::uint64_t> {
        auto select = conn.prepare("SELECT COALESCE(SUM(size_bytes), 0) FROM cache_entries WHERE tier != 'thumbs'");
        if (!select) return std::unexpected(select.error());
        auto row = select->step();
        if (!row) return std::unexpected(row.error());
        const std::int64_t sum = *row ? select->column_int64(0) : 0;
        return sum < 0 ? 0 : static_cast<std::uint64_t>(sum);
    });
}

std::expected<bool, std::string> make_room(store::Store& store, const fs::path& root,
                                           const settings::Settings& settings, std::uint64_t incoming) {
    const std::uint64_t limit = static_cast<std::uint64_t>(settings.cacheLimitGb) << 30;
    if (incoming > limit) return false;
    auto used = limited_bytes(store);
    if (!used) return std::unexpected(used.error());
    std::uint64_t held = *used;
    while (held > limit - incoming) {
        // Previews and originals share one LRU order: the older of the two
        // tiers' oldest rows goes first (each found through the index).
        auto preview = oldest(store, "previews");
        if (!preview) return std::unexpected(preview.error());
        auto original = oldest(store, "originals");
        if (!original) return std::unexpected(original.error());
        const std::optional<Entry>* chosen = &*preview;
        if (!*preview || (*original && (*original)->last_used_at < (*preview)->last_used_at)) chosen = &*original;
        if (!*chosen) return false;
        const Entry& entry = **chosen;

        if (auto path = file_path(root, entry.tier, entry.key)) {
            std::error_code error;
            fs::remove(*path, error);  // a file already gone is no error
            // The row stays with its file: dropping it would leave bytes on
            // disk that nothing counts or evicts again.
            if (error) return false;
        }
        if (auto deleted = delete_row(store, entry); !deleted) return std::unexpected(deleted.error());
        const std::uint64_t size = entry.size < 0 ? 0 : static_cast<std::uint64_t>(entry.size);
        held = size > held ? 0 : held - size;
    }
    return true;
}

std::expected<void, std::string> store_file(store::Store& store, const fs::path& root, const Wanted& file,
                                            std::string_view bytes, std::string_view stamp) {
    auto path = file_path(root, file.tier, file.cache_key);
    if (!path) return std::unexpected(std::string("not a cache key: ") + file.tier + "/" + file.cache_key);
    if (!path->has_parent_path()) return std::unexpected(std::string("cache path has no parent"));
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return std::unexpected(error.message());

    // Each write has its own temporary file, so two stores of one key never
    // mix their bytes: each rename publishes one whole file.
    auto temporary = write_temporary(*path, file.cache_key, bytes);
    if (!temporary) return std::unexpected(temporary.error());
    if (rename(temporary->c_str(), path->c_str()) != 0) {
        const int code = errno;
        unlink(temporary->c_str());
        return std::unexpected(os_error(code));
    }

    // Another writer of the same key may rename its file over this one at any
    // time. The row takes the size of the file in place, measured under the
    // store lock: the last rename is followed by its writer's row, so the
    // last row written always describes the file that stays.
    std::optional<std::string> measure_error;
    auto written = store::write(store, store::Durability::refetchable, [&](store::Connection& tx) -> sqlite::Result<void> {
        struct stat info {};
        if (stat(path->c_str(), &info) != 0) {
            measure_error = os_error(errno);
            return {};
        }
        auto statement = tx.cached(
            "INSERT INTO cache_entries (tier, key, size_bytes, last_used_at) VALUES (?1, ?2, ?3, ?4)"
            " ON CONFLICT (tier, key) DO UPDATE"
            " SET size_bytes = excluded.size_bytes, last_used_at = excluded.last_used_at");
        if (!statement) return std::unexpected(statement.error());
        return statement->bind(1, file.tier)
            .bind(2, file.cache_key)
            .bind(3, static_cast<std::int64_t>(info.st_size))
            .bind(4, stamp)
            .run();
    });
    if (!written) return written;
    if (measure_error) return std::unexpected(*measure_error);
    return {};
}

std::optional<std::string> read_file(store::Store& store, const fs::path& root, std::string_view tier,
                                     std::string_view key, std::string_view stamp) {
    auto path = file_path(root, tier, key);
    if (!path) return std::nullopt;
    const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);

    (void)store::write(store, store::Durability::refetchable, [&](store::Connection& tx) -> sqlite::Result<void> {
        auto statement = tx.cached("UPDATE cache_entries SET last_used_at = ?3 WHERE tier = ?1 AND key = ?2");
        if (!statement) return std::unexpected(statement.error());
        return statement->bind(1, tier).bind(2, key).bind(3, stamp).run();
    });
    return bytes;
}

std::expected<void, std::string> mark_missing(store::Store& store, std::string_view studio_id, const Wanted& file) {
    return store::write(store, store::Durability::refetchable, [&](store::Connection& tx) -> sqlite::Result<void> {
        auto statement = tx.cached("UPDATE mirror_media SET misses = misses | ?3 WHERE studio_id = ?1 AND cache_key = ?2");
        if (!statement) return std::unexpected(statement.error());
        return statement->bind(1, studio_id).bind(2, file.cache_key).bind(3, tier_bit(file.tier)).run();
    });
}

std::expected<void, std::string> forget_entries(store::Store& store, bool include_thumbs) {
    return store.with([&](store::Connection& conn) -> sqlite::Result<void> {
        return conn.exec(include_thumbs ? "DELETE FROM cache_entries"
                                        : "DELETE FROM cache_entries WHERE tier != 'thumbs'");
    });
}

std::string_view sniff_content_type(std::string_view bytes) {
    auto spells = [&](std::size_t at, std::string_view text) { return bytes.substr(at, text.size()) == text; };
    if (bytes.size() >= 12 && spells(0, "RIFF") && spells(8, "WEBP")) return "image/webp";
    if (bytes.size() < 3) return "application/octet-stream";
    if (spells(0, "\xFF\xD8\xFF")) return "image/jpeg";
    if (bytes.size() < 4) return "application/octet-stream";
    if (spells(0, "\x89PNG")) return "image/png";
    if (spells(0, "GIF8")) return "image/gif";
    if (bytes.size() < 12) return "application/octet-stream";
    if (spells(4, "ftyp")) {
        const std::string_view brand = bytes.substr(8, 4);
        if (brand == "heic" || brand == "heix" || brand == "mif1") return "image/heic";
        if (brand == "avis" || brand == "avif") return "image/avif";
    }
    return "application/octet-stream";
}

}  // namespace qs::media_cache

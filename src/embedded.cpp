/*
 * Merges tables of files linked into the program into one list, sorted by key and free of
 * duplicates, and looks files up in it. files() builds the list on first use and hands out a view
 * of it, and find() depends on its order for a binary search. The bytes stay where the linker put
 * them; the list holds only views of them. content_type judges by the key alone and does not ask
 * whether such a file exists.
 */
#include "embedded.h"

#include <algorithm>
#include <vector>

namespace qs::embedded {

std::span<const File> files() {
    // The table's byte ranges are link-time addresses; their sizes are only
    // known at run time, so the views are made once on first use.
    static const std::vector<File> all = [] {
        std::vector<File> out;
        out.reserve(detail::built_file_count + detail::raw_file_count);
        struct Table {
            const detail::RawFile* rows;
            std::size_t count;
        };
        for (const auto& [table, count] : {Table{detail::built_files, detail::built_file_count},
                                           Table{detail::raw_files, detail::raw_file_count}}) {
            for (std::size_t i = 0; i < count; ++i) {
                const auto& raw = table[i];
                out.push_back({raw.key, std::string_view(raw.begin, static_cast<std::size_t>(raw.end - raw.begin))});
            }
        }
        // Stable: of two files with one key, the built one (listed first) stays.
        std::stable_sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.key < b.key; });
        // std::unique keeps the first of each run of equal keys, and only the sort above makes
        // equal keys neighbours.
        out.erase(std::unique(out.begin(), out.end(), [](const File& a, const File& b) { return a.key == b.key; }),
                  out.end());
        return out;
    }();
    return all;
}

std::optional<File> find(std::string_view key) {
    const auto all = files();
    const auto it = std::lower_bound(all.begin(), all.end(), key,
                                     [](const File& file, std::string_view k) { return file.key < k; });
    // lower_bound stops at the first key not below the wanted one, which may be a different key,
    // so equality is still to be tested.
    if (it == all.end() || it->key != key) return std::nullopt;
    return *it;
}

std::string_view content_type(std::string_view key) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Type types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
        {".wasm", "application/wasm"},
    };
    // Only the last component is searched for a dot, so "a.b/readme" has no extension. The last
    // dot decides: "app.js.map" counts as ".map". The comparison is case-sensitive.
    const auto slash = key.rfind('/');
    const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const auto extension = name.substr(dot);
        for (const auto& type : types) {
            if (type.extension == extension) return type.type;
        }
    }
    return "application/octet-stream";
}

}  // namespace qs::embedded

// The three tier folders of the media cache under one cache root: made,
// measured and emptied as folders. What goes into them is media_cache's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace qs::cache {

// Fixed order; each word names the tier's folder and the tier everywhere else.
inline constexpr std::array<std::string_view, 3> tiers = {"thumbs", "previews", "originals"};

struct TierStats {
    std::string tier;
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
};

// Creates root/<tier> for each tier in order, with every missing parent. The
// first failure is returned (the system error's text) and the tiers after it
// are not made.
std::expected<void, std::string> ensure(const std::filesystem::path& root);

// Adds the size (its length, not its disk use) and count of every non-folder
// entry below `folder`, at any depth, to the counters. Symbolic links are
// counted, never followed. Whatever cannot be listed or read counts as absent.
void measure(const std::filesystem::path& folder, std::uint64_t& bytes, std::uint64_t& files);

// Always three entries, in tier order, measured from the disk every time.
std::vector<TierStats> stats(const std::filesystem::path& root);

// The entry names of one folder and the first error met while reading them.
struct Listing {
    std::vector<std::string> names;
    std::error_code failure;
};
using Lister = std::function<std::optional<Listing>(const std::filesystem::path& folder)>;

// Reads the folder's names ("." and ".." left out), going on past a failed
// read as far as the system lets it; none when the folder cannot be opened.
std::optional<Listing> list_folder(const std::filesystem::path& folder);

// Empties the previews and originals folders, and the thumbs folder when
// `include_thumbs`; the folders themselves stay. A tier folder that cannot be
// listed is passed over. The first removal that fails ends it with its text;
// an entry that cannot be read is passed over, everything else removed, and
// the read's error returned.
std::expected<void, std::string> clear(const std::filesystem::path& root, bool include_thumbs,
                                       const Lister& list = list_folder);

// {"tier":…,"bytes":…,"files":…}, and the list as an array in tier order.
nlohmann::ordered_json to_json(const TierStats& stats);
nlohmann::ordered_json to_json(const std::vector<TierStats>& stats);

}  // namespace qs::cache

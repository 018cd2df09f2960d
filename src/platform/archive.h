// Unpacking a gzip-compressed tar archive from a file, refusing anything that
// could write outside the target folder or fill the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qs::platform {

// What one archive may unpack to.
struct UnpackLimits {
    std::uint64_t total_bytes = std::uint64_t{4} << 30;  // the sizes of all its files together
    std::uint64_t entries = 100'000;
};

// Unpacks the archive in the file `archive` into `folder`, which must exist.
// Only regular files, folders and links are taken; an entry with an absolute
// path or a ".." step, one that would be written through a symbolic link, a
// link whose target lies outside `folder`, and an archive beyond `limits`
// fail the whole unpacking (what was written stays: the caller unpacks into a
// folder of its own and removes it on failure). Modes are taken as if under
// the umask 022, and their owner may always read (and enter) what is unpacked.
std::expected<void, std::string> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                               UnpackLimits limits = {});

}  // namespace qs::platform

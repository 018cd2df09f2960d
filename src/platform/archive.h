// Unpacking a gzip-compressed tar archive held in memory, refusing anything
// that could write outside the target folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qs::platform {

// Unpacks into `folder`, which must exist. Only regular files, folders and
// links are taken; an entry with an absolute path or a ".." step, one that
// would be written through a symbolic link, and a link whose target lies
// outside `folder` fail the whole unpacking (what was written stays: the
// caller unpacks into a folder of its own and removes it on failure).
std::expected<void, std::string> unpack_tar_gz(std::string_view archive, const std::filesystem::path& folder);

}  // namespace qs::platform

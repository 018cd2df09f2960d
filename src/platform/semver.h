// Semantic versions 2.0: reading and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs::platform {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
    // Build metadata after "+" is read and dropped: it has no precedence.
};

// Strict "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros in numbers.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a pre-release sorts below its release, and
// identifiers compare one by one (numeric ones as numbers and below the others).
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace qs::platform

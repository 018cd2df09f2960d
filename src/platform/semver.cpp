/*
 * Reads semantic versions into numbers and pre-release identifiers, and orders two of them.
 * Parsing cuts the text from the right: build metadata first, then the pre-release, then the three
 * numbers, and any bad part makes the whole result empty. `compare` relies on what parsing has
 * checked, above all that numeric identifiers carry no leading zeros.
 */
#include "platform/semver.h"

#include <algorithm>
#include <charconv>

namespace qs::platform {

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view text) {
    // "0" passes, "01" and "" do not. A number above 18446744073709551615 fails in from_chars and
    // is refused, not wrapped.
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool identifier_chars(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Gives at least one part, and keeps empty ones: "a..b" becomes "a", "" and "b". That is how a
// doubled or trailing dot gets refused by the callers' checks. The parts point into `text`.
std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto end = text.find(at);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    // The "+" goes first because metadata may hold a "-": in "1.0.0+a-b" the dash starts no
    // pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (const auto part : split(text.substr(plus + 1), '.')) {
            if (!identifier_chars(part)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    SemVer version;
    // The first dash splits, so "1.0.0-x-y.1" has the identifiers "x-y" and "1".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (const auto part : split(text.substr(dash + 1), '.')) {
            if (!identifier_chars(part)) return std::nullopt;
            // "01" is refused but "0a" is allowed, since only identifiers made of digits alone
            // count as numbers. Build metadata has no such limit.
            if (all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto numbers = split(text, '.');
    if (numbers.size() != 3) return std::nullopt;
    const auto major = number(numbers[0]);
    const auto minor = number(numbers[1]);
    const auto patch = number(numbers[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    if (auto order = a.major <=> b.major; order != 0) return order;
    if (auto order = a.minor <=> b.minor; order != 0) return order;
    if (auto order = a.patch <=> b.patch; order != 0) return order;
    // False orders below true: 1.0.0 against 1.0.0-rc compares true with false and is greater, and
    // two releases are equal.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // A release sorts above any of its pre-releases.
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    const auto shared = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < shared; ++i) {
        const auto& x = a.pre_release[i];
        const auto& y = b.pre_release[i];
        const bool x_number = all_digits(x);
        const bool y_number = all_digits(y);
        if (x_number && y_number) {
            // Compared as numbers of any length: the longer one is larger.
            if (auto order = x.size() <=> y.size(); order != 0) return order;
            // With equal lengths and no leading zeros, text order is number order: "12" is below
            // "15", while "9" against "10" was settled by length.
            if (auto order = x <=> y; order != 0) return order;
        } else if (x_number != y_number) {
            return x_number ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto order = x <=> y; order != 0) {
            return order;
        }
    }
    // All shared identifiers are equal, so the longer list wins: 1.0.0-alpha is below
    // 1.0.0-alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace qs::platform

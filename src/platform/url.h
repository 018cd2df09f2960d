#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qs::platform {

// An absolute URL split into its parts. Parts stay percent-encoded as written.
struct Url {
    std::string scheme;    // lower-case
    std::string userinfo;  // before the last "@" of the authority; empty when none
    // Special schemes (http, https, ws, wss, file) have their host lower-cased;
    // other schemes keep its case ("quillaron-studio://AUTH" has host "AUTH").
    // An IPv6 literal keeps its brackets: "[::1]".
    std::string host;
    std::optional<int> port;  // as written; none when absent or empty
    // With "." and ".." segments resolved, as a browser would; a special URL
    // with an authority has at least "/".
    std::string path;
    std::optional<std::string> query;     // without the "?"; "" for a bare "?"
    std::optional<std::string> fragment;  // without the "#"
};

// None for a relative reference or anything a browser would read differently
// from a plain split: control characters or spaces, a backslash before the
// query of a special URL, a special URL (but file) without a host, a bad port
// or IPv6 literal, or a host with characters no host may hold.
std::optional<Url> parse_url(std::string_view text);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as
// %XX, so the result is safe in any part of a URL.
std::string percent_encode(std::string_view text);
// %XX with two hex digits becomes the byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: "name=value" pairs joined by "&", space as
// "+", every byte but letters, digits and "*-._" as %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// Reads a query or form body: pairs split at "&" (empty pieces skipped), the
// name at the first "=", "+" as space, then percent-decoded. Order and repeats
// are kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace qs::platform

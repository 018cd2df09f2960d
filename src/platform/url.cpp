/*
 * Splits an absolute URL into its parts, and converts text to and from percent and form encoding.
 * Parsing takes the scheme first, then cuts off the fragment, the query and the authority in that
 * order, and what is left becomes the path. Each cut relies on the delimiters of the earlier ones
 * being gone already, and a part that does not read makes the whole result none. Both encoders
 * share one byte loop, while the query reader splits before it decodes. No state is kept between
 * calls.
 */
#include "platform/url.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace qs::platform {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character that passed is_hex. Setting bit 0x20 folds upper case onto lower, so "F"
// becomes "f" and gives 15.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Compares exactly, so the scheme must be lower-cased first, as parse_url does.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "file";
}

// Characters a browser refuses in a host (plus, for special schemes, "%":
// a browser would decode it and then see another host than we did).
bool is_host_char(char c, bool special) {
    // Bytes from 0x7F up are refused too, so a non-ASCII host must already be in an ASCII form.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos) return false;
    return !(special && c == '%');
}

// Takes the text between the brackets and checks its characters only: at least one colon,
// otherwise hex digits, colons and dots (for an IPv4 tail). A zone suffix such as "%eth0" is
// refused. "::FFFF" comes back as "[::ffff]".
std::optional<std::string> read_ipv6(std::string_view inside) {
    if (inside.find(':') == std::string_view::npos) return std::nullopt;
    for (const char c : inside) {
        if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    }
    return "[" + lowered(inside) + "]";
}

// False for a port that does not read; an empty one is absent.
bool read_port(std::string_view text, std::optional<int>& port) {
    if (text.empty()) return true;
    // Five digits at most keep the value within 99999, so the conversion cannot overflow and its
    // result needs no check. Leading zeros pass: "00080" is 80.
    if (text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) return false;
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > 65535) return false;
    port = value;
    return true;
}

bool is_dot(std::string_view segment) { return segment == "." || lowered(segment) == "%2e"; }

bool is_dot_dot(std::string_view segment) {
    const std::string s = lowered(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Resolves "." and ".." the way a browser does before it requests the path,
// so that checks on our side see the path the request will carry.
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::string_view rest = path.substr(1);
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (is_dot_dot(segment)) {
            // A ".." at the root has nothing to pop and is dropped: "/../a" gives "/a".
            if (!out.empty()) out.pop_back();
            // A dot segment at the end still names a directory, so an empty segment keeps the
            // trailing slash: "/a/b/.." gives "/a/", not "/a".
            if (last) out.push_back({});
        } else if (is_dot(segment)) {
            if (last) out.push_back({});
        } else {
            out.push_back(segment);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string result;
    for (const auto segment : out) {
        result += '/';
        result += segment;
    }
    return result.empty() ? "/" : result;
}

// With `form` set, a space becomes "+" and "*" is kept; without it, "~" is kept instead and a
// space becomes "%20".
std::string encode(std::string_view text, bool form) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const bool kept = is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' ||
                          (form ? c == '*' : c == '~');
        if (kept) {
            out += c;
        } else if (form && c == ' ') {
            out += '+';
        } else {
            // A plain char may be negative, which would make the digit index negative as well; as
            // unsigned, byte 0xE9 gives "%E9".
            const auto u = static_cast<unsigned char>(c);
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
    return out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return std::nullopt;
    }
    const std::size_t colon = text.find(':');
    // An empty text has no colon and returns here before text[0] is read.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
    for (const char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    Url url;
    url.scheme = lowered(text.substr(0, colon));
    const bool special = is_special(url.scheme);
    std::string_view rest = text.substr(colon + 1);

    // The fragment goes before the query because a "?" after the "#" belongs to the fragment: in
    // "x:p#a?b" the fragment is "a?b" and there is no query.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    // Browsers read "\" as "/" in special URLs; refusing it keeps us from
    // seeing another host or path than they would.
    if (special && rest.find('\\') != std::string_view::npos) return std::nullopt;

    const bool has_authority = rest.starts_with("//");
    if (has_authority) {
        rest.remove_prefix(2);
        // Only "/" can end the authority here, as "?" and "#" have been cut off with what followed
        // them.
        const std::size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

        // The userinfo must go before the port is looked for, or the colon in "user:pw@host" would
        // be taken for the port's. With several "@" the last one counts: "a@b@host" has host
        // "host".
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            url.userinfo = std::string(authority.substr(0, at));
            authority.remove_prefix(at + 1);
        }
        std::string_view port_text;
        if (authority.starts_with('[')) {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            auto host = read_ipv6(authority.substr(1, close - 1));
            if (!host) return std::nullopt;
            url.host = std::move(*host);
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                port_text = after.substr(1);
            }
        } else {
            std::string_view host = authority;
            // The last colon starts the port. An earlier one stays in the host and is refused
            // there, so "a:b:80" does not parse.
            if (const std::size_t port_colon = authority.rfind(':'); port_colon != std::string_view::npos) {
                host = authority.substr(0, port_colon);
                port_text = authority.substr(port_colon + 1);
            }
            for (const char c : host) {
                if (!is_host_char(c, special)) return std::nullopt;
            }
            url.host = special ? lowered(host) : std::string(host);
        }
        if (!read_port(port_text, url.port)) return std::nullopt;
        if (special && url.scheme != "file" && url.host.empty()) return std::nullopt;
        if (url.scheme == "file" && (!url.userinfo.empty() || url.port)) return std::nullopt;
    } else if (special && url.scheme != "file") {
        return std::nullopt;
    }

    url.path = std::string(rest);
    if (url.path.starts_with('/')) {
        url.path = remove_dot_segments(url.path);
    } else if (special && (has_authority || url.path.empty())) {
        url.path = "/" + url.path;
    }
    return url;
}

std::string percent_encode(std::string_view text) { return encode(text, false); }

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decoding is a single pass and its output is not read again: "%2541" becomes "%41", not
        // "A". A "%" too near the end for two digits is copied as it is.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // The first pair has written at least its "=", so even an empty name and value get a
        // separator after them.
        if (!out.empty()) out += '&';
        out += encode(name, true);
        out += '=';
        out += encode(value, true);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view part) {
        std::string text(part);
        // Must come before percent-decoding, so that a "%2B" still ends up as a real plus sign.
        std::replace(text.begin(), text.end(), '+', ' ');
        return percent_decode(text);
    };
    while (!query.empty()) {
        // Splitting the raw text first keeps an encoded "%26" or "%3D" inside its name or value.
        // "a=b=c" gives name "a" and value "b=c"; a piece without "=" gets an empty value.
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(decode(piece), std::string());
        } else {
            out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
        }
    }
    return out;
}

}  // namespace qs::platform

// The URL parser: what it takes is split the way its header promises, and
// the query reader and percent coding never lose a byte.
#include <algorithm>

#include "platform/url.h"
#include "support/input.h"

using namespace qs;

namespace {

// The first character must be a letter, so "h2+x" passes and "2h" does not. The test for empty
// comes first because scheme[0] is read right after it.
bool lower_scheme(std::string_view scheme) {
  return !scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z' &&
         std::all_of(scheme.begin(), scheme.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
         });
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "file";
}

// The bytes are taken as unsigned: as signed char, those from 0x80 up would be negative and count
// as control characters.
bool plain_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto url = platform::parse_url(text)) {
    fuzz::check(lower_scheme(url->scheme), "scheme not lower-case letters", url->scheme);
    // Looks at the whole input, not at the parsed fields, so a parser that silently trimmed a
    // leading space would fail here.
    fuzz::check(plain_text(text), "a URL with spaces or control characters was taken");
    if (special(url->scheme)) {
      fuzz::check(!std::any_of(url->host.begin(), url->host.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
                  "a special URL kept upper case in its host", url->host);
      // A file URL may leave its host empty; the other special schemes need one.
      if (url->scheme != "file") fuzz::check(!url->host.empty(), "a special URL without host");
    }
    if (url->port) fuzz::check(*url->port >= 0 && *url->port <= 65535, "port out of range");
    // Dot segments of a hierarchical path are resolved.
    if (url->path.starts_with('/')) {
      for (const std::string_view step : {"/./", "/../"}) {
        fuzz::check(url->path.find(step) == std::string::npos, "a dot segment is left in the path", url->path);
      }
      // The search above needs a slash after the dots, so a path ending in "/a/.." would slip past
      // it.
      fuzz::check(!url->path.ends_with("/.") && !url->path.ends_with("/.."), "a final dot segment is left",
                  url->path);
    }
    fuzz::check(!url->query || url->query->find('#') == std::string::npos, "the query holds the fragment");
  }
  // Percent coding is lossless both ways.
  const std::string encoded = platform::percent_encode(text);
  // The text is any bytes at all, whether or not it parsed as a URL.
  fuzz::check(platform::percent_decode(encoded) == text, "percent coding loses bytes");
  // The round trip alone would accept an encoder that leaves "&" as it is; this check makes it
  // escape everything outside the unreserved set.
  fuzz::check(std::all_of(encoded.begin(), encoded.end(),
                          [](unsigned char c) {
                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
                          }),
              "percent encoding left a reserved byte");
  // A form written from the pairs the reader found reads as the same pairs.
  const auto pairs = platform::parse_query(text);
  // Pairs are compared instead of text, because the same pairs can be written in several ways.
  fuzz::check(platform::parse_query(platform::form_encode(pairs)) == pairs, "the form coding loses a pair");
  return 0;
}

// The embedded files on the "studio" scheme: the studio application's files
// and page, the desktop pages' style sheets and scripts, and the script that
// hands the user's language and theme to the pages.
#include "build_config.h"
#include "embedded.h"
#include "platform/utf8.h"
#include "shell.h"

namespace qs::shell {

namespace {

// studio_file puts this tag directly after "<head>", ahead of every script the page itself names
// there. It points at a file instead of holding the code inline because page_policy allows scripts
// from 'self' only.
constexpr std::string_view preferences_tag = R"(<script src="/__desktop/preferences.js"></script>)";

struct Found {
  embedded::File file;
  std::string_view type;
};

// Tries the key as given, then with ".html", then as a folder's index, and last the top-level
// "index.html"; the first hit wins. The content type comes from the key of the file found, so
// "studio/a" answered by "studio/a.html" gets the type of that key.
std::optional<Found> lookup(std::string_view key) {
  const std::string name(key);
  for (const auto& candidate : {name, name + ".html", name + "/index.html", std::string("index.html")}) {
    if (const auto file = embedded::find(candidate)) return Found{*file, embedded::content_type(file->key)};
  }
  return std::nullopt;
}

StudioReply file_reply(std::string_view type, std::string body, bool page) {
  StudioReply reply{.status = 200,
                    .headers = {{"content-type", std::string(type)}, {"x-content-type-options", "nosniff"}},
                    .body = std::move(body)};
  // Only pages carry the policy and must not be stored. Other files may be stored, but "no-cache"
  // makes the web view ask again before it reuses them.
  if (page) {
    reply.headers.push_back({"cache-control", "no-store"});
    reply.headers.push_back({"content-security-policy", page_policy()});
  } else {
    reply.headers.push_back({"cache-control", "no-cache"});
  }
  return reply;
}

// The video service's hosts (a build setting, space separated): "https://*.x"
// patterns are where its pictures and streams come from; every host may be
// framed and called.
struct VideoHosts {
  // Each entry in both strings has a space before it, so a string can be appended straight after a
  // CSP source, and an empty one adds nothing.
  std::string patterns;
  std::string all;
};

VideoHosts video_hosts() {
  VideoHosts hosts;
  std::string_view list = qs::build::video_hosts;
  while (!list.empty()) {
    const auto space = list.find(' ');
    const auto entry = list.substr(0, space);
    list = space == std::string_view::npos ? std::string_view() : list.substr(space + 1);
    if (!entry.starts_with("https://")) continue;
    if (entry.starts_with("https://*.")) (hosts.patterns += ' ') += entry;
    (hosts.all += ' ') += entry;
  }
  return hosts;
}

}  // namespace

std::string page_policy() {
  // Built once, on the first call, since the hosts are fixed at build time. With no hosts
  // frame-src becomes 'none', while the other directives keep their own sources.
  static const std::string policy = [] {
    const auto hosts = video_hosts();
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:" +
           hosts.patterns + "; media-src 'self' blob:" + hosts.patterns + "; font-src 'self' data:; connect-src 'self'" +
           hosts.all + "; frame-src" + (hosts.all.empty() ? std::string(" 'none'") : hosts.all) +
           "; object-src 'none'; base-uri 'self'; form-action 'self'";
  }();
  return policy;
}

std::optional<StudioReply> asset(std::string_view key, bool page) {
  const auto found = lookup(key);
  if (!found) return std::nullopt;
  const bool html = found->type.starts_with("text/html");
  // Because lookup falls back to "index.html", a missing script or style sheet could come back as
  // a page. A caller that did not ask for a page gets nothing instead.
  if (!page && html) return std::nullopt;
  return file_reply(found->type, std::string(found->file.bytes), page);
}

StudioReply studio_file(AppState& /*state*/, std::string_view path) {
  // A last segment without a dot is taken as a route inside the application and gets its page:
  // "/a/12" does, while "/a/b.js" is looked up as "studio/a/b.js". A path holding ".." never
  // becomes a lookup key.
  const auto last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (last.find('.') == std::string_view::npos || path.find("..") != std::string_view::npos) {
    if (const auto found = lookup("studio/index.html")) {
      std::string text = platform::utf8_lossy(found->file.bytes);
      if (const auto head = text.find("<head>"); head != std::string::npos) {
        text.insert(head + 6, preferences_tag);
      } else {
        // Nothing was inserted, so the original bytes go out instead of the copy that passed
        // through utf8_lossy.
        text = std::string(found->file.bytes);
      }
      return file_reply(found->type, std::move(text), true);
    }
  } else {
    std::string key = "studio";
    key += path;
    if (auto reply = asset(key, last.ends_with(".html"))) return std::move(*reply);
  }
  return plain(404, "text/plain", "not found");
}

std::string preferences_script(AppState& state) {
  return app::page_globals_script(state, false) + "\n";
}

}  // namespace qs::shell

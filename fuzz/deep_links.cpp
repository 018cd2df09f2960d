// Deep links, one address per line, as a launch hands them over: the event is
// routed whole or not at all, a connect request is only ever a well-formed
// one, and a sign-in return names its code and state.
#include <algorithm>
#include <vector>

#include "account.h"
#include "app.h"
#include "config.h"
#include "lightroom.h"
#include "platform/utf8.h"
#include "support/fake_shell.h"
#include "support/input.h"

using namespace qs;

namespace {

// The input is split into lines, and each line first goes alone through the connect and sign-in
// parsers, whose results are checked field by field. Then the same list goes as one event to
// route_deep_links, with callbacks that record what they receive. The record is compared with an
// expectation worked out here from the links themselves, and the fake shell shows how often a
// window was opened.
bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One to four digits, three times, joined by ".".
bool plugin_version(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (part.empty() || part.size() > 4 || !std::all_of(part.begin(), part.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::vector<std::string> links;
  // The second condition makes an empty input yield one empty link, so the event never has zero
  // links. "a\nb" gives two links, "a\n" just one, and "a\n\nb" keeps the empty line in the
  // middle.
  for (auto rest = input.rest(); !rest.empty() || links.empty();) {
    const auto end = rest.find('\n');
    links.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  for (const auto& link : links) {
    const auto url = platform::parse_url(link);
    if (const auto request = url ? lightroom::parse_connect(*url) : std::nullopt) {
      fuzz::check(url->scheme == config::deep_link_scheme && url->host == "lightroom" && url->path == "/connect",
                  "a connect request from another address", link);
      // The length is checked as well because lower_hex is true for an empty text.
      fuzz::check(request->challenge.size() == 64 && lower_hex(request->challenge), "a malformed challenge", link);
      fuzz::check(request->plugin_version.empty() || plugin_version(request->plugin_version),
                  "a malformed plug-in version", request->plugin_version);
    }
    if (const auto callback = account::parse_callback(link)) {
      // parse_callback reads the raw text, not the parsed address, so the address may be absent
      // here and is tested first.
      fuzz::check(url && url->scheme == config::deep_link_scheme && url->host == "auth",
                  "a sign-in return from another address", link);
      fuzz::check(!callback->code.empty() && !callback->state.empty(), "a sign-in return without code or state");
    }
  }

  // The whole event: routed only when every link is a UTF-8 absolute address,
  // each to exactly one route, in order.
  test::FakeShell shell;
  std::vector<std::string> routed;
  const app::DeepLinkRoutes routes{
      .lightroom_connect =
          [&](const std::string& link) {
            const auto url = platform::parse_url(link);
            const bool taken = url && lightroom::parse_connect(*url);
            // A refused link is not recorded here. It has to arrive through sign_in_return
            // instead, or the count below comes out short.
            if (taken) routed.push_back("connect " + link);
            return taken;
          },
      .sign_in_return = [&](const std::string& link) { routed.push_back("return " + link); },
  };
  // One unreadable link spoils the event: with three links of which one is no address, nothing may
  // be routed.
  const bool readable = std::all_of(links.begin(), links.end(), [](const std::string& link) {
    return platform::utf8_lossy(link) == link && platform::parse_url(link).has_value();
  });
  app::route_deep_links(links, routes, shell);
  fuzz::check(routed.size() == (readable ? links.size() : 0), "links routed from an event that is not whole");
  std::size_t connects = 0;
  // The count check above keeps i within links. The recorded prefix stands before the link, so
  // comparing the ending is enough to prove the order.
  for (std::size_t i = 0; i < routed.size(); ++i) {
    fuzz::check(routed[i].ends_with(links[i]), "links routed out of order");
    connects += routed[i].starts_with("connect ") ? 1 : 0;
  }
  fuzz::check(shell.opened.size() == connects, "the main window shown other than once per connect request");
  // This holds in one direction: if any link lacks the scheme, every classification is accepted.
  fuzz::check(app::classify_open(links) == app::OpenKind::deep_links ||
                  std::any_of(links.begin(), links.end(),
                              [](const std::string& link) {
                                return !link.starts_with(std::string(config::deep_link_scheme) + ":");
                              }),
              "a launch of deep links taken for a plain second launch");
  return 0;
}

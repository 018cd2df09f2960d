// The active studio: the one studio every local endpoint and every forwarded
// request acts for, and the address the main window starts at.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "account.h"
#include "app_state.h"
#include "platform/url.h"
#include "platform/worker_pool.h"
#include "shell.h"
#include "sync.h"

namespace qs::shell {

namespace {

// Settles on a studio by matching the id saved in the settings against the account's own list, so
// a saved id counts only while the account still lists it. A switch takes two steps: switch_target
// checks the requested id against the account, and remember_studio stores it as a JSON string, the
// form active_studio parses back. start_url follows the same choice to build the opening address.
constexpr std::string_view active_key = "active_studio";

// The pointer leads into account.studios, so it is good only while that account lives and its list
// is unchanged.
const account::Studio* studio_named(const account::Account& account, std::string_view id) {
  const auto found = std::find_if(account.studios.begin(), account.studios.end(),
                                  [&](const account::Studio& studio) { return studio.tenantId == id; });
  return found == account.studios.end() ? nullptr : &*found;
}

// The slug goes into the address path unescaped, hence the narrow alphabet: "north-2" passes,
// "North 2" does not.
bool plain_slug(const std::string& slug) {
  return !slug.empty() && slug.size() <= 40 && std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::optional<std::string> active_studio(store::Store& store, const account::Account& account) {
  // Also keeps the front() at the end valid.
  if (account.studios.empty()) return std::nullopt;
  // Two layers to check: the read can fail, or succeed with no saved row. Both fall through to the
  // first studio, as does a value that is not a JSON string.
  if (const auto row = store.read([](sqlite::Connection& conn) { return store::kept_setting(conn, active_key); });
      row && *row) {
    if (const auto id = json::parse_strict(**row); id && id->is_string()) {
      if (const auto* studio = studio_named(account, id->get_ref<const std::string&>())) return studio->tenantId;
    }
  }
  return account.studios.front().tenantId;
}

std::optional<std::string> current_studio(AppState& state) {
  const auto account = account::read_account(state.store);
  if (!account) return std::nullopt;
  return active_studio(state.store, *account);
}

void prepare_session(AppState& state) {
  state.workers.spawn([&state] {
    if (const auto studio = current_studio(state)) {
      (void)sync::session_for(state.sync, state.account, state.store, *studio, false);
    }
  });
}

void remember_studio(store::Store& store, std::string_view studio_id) {
  (void)store.kv_set(active_key, json::dump(json::Json(std::string(studio_id))));
}

std::optional<std::string> switch_target(std::string_view body, const account::Account& account) {
  const auto value = json::parse_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto id = value->find("tenantId");
  if (id == value->end() || !id->is_string()) return std::nullopt;
  const auto* studio = studio_named(account, id->get_ref<const std::string&>());
  if (studio == nullptr) return std::nullopt;
  return studio->tenantId;
}

std::string start_url(AppState& state) {
  const auto account = account::read_account(state.store);
  if (!account) return app_url("/__desktop/welcome");
  const auto active = active_studio(state.store, *account);
  const auto* studio = active ? studio_named(*account, *active) : nullptr;
  // A studio without a usable slug still opens, at the root address.
  if (studio != nullptr && studio->slug && plain_slug(*studio->slug)) return app_url("/s/" + *studio->slug + "/");
  return app_url("/");
}

std::string app_url(std::string_view path) {
  std::string address(app::studio_origin);
  address += path;
  if (!platform::parse_url(address)) {
    std::fputs("the application's own address is valid\n", stderr);
    std::abort();
  }
  return address;
}

bool is_app_url(std::string_view address) {
  const auto url = platform::parse_url(address);
  // The host must match whole, and an explicit port disqualifies the address.
  return url && url->scheme == app::studio_scheme && url->host == "localhost" && !url->port;
}

}  // namespace qs::shell

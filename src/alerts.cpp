/*
 * Polls the service for new studio alerts and hands them to the host to show. run_forever goes
 * through the stored account's studios; check_studio gets a session token, sends the request
 * through ask and acts on the outcome, while read_page and readable_alerts turn the answer into
 * alerts. The cursor kept per studio in the store links one poll to the next. Only a refusal is
 * reported back to the loop, which then leaves that studio alone for a while.
 */
#include "alerts.h"

#include <unordered_map>

#include "account.h"
#include "app_state.h"
#include "config.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/url.h"
#include "store.h"
#include "sync.h"
#include "sync_loop.h"

namespace qs::alerts {

std::optional<Page> read_page(std::string_view body) {
  const auto value = json::parse_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto data = value->find("data");
  if (data == value->end() || !data->is_object()) return std::nullopt;
  Page page;
  if (const auto alerts = data->find("alerts"); alerts != data->end()) {
    if (!alerts->is_array()) return std::nullopt;
    page.alerts.assign(alerts->begin(), alerts->end());
  }
  // Null and absent differ here: null gives an empty cursor, which makes check_studio delete the
  // stored one, while an absent cursor fails the whole page and so leaves the stored one as it is.
  const auto cursor = data->find("cursor");
  if (cursor == data->end()) return std::nullopt;
  if (cursor->is_string()) {
    page.cursor = cursor->get<std::string>();
  } else if (!cursor->is_null()) {
    return std::nullopt;
  }
  return page;
}

std::vector<alert_words::Alert> readable_alerts(const Page& page) {
  std::vector<alert_words::Alert> alerts;
  for (const auto& item : page.alerts) {
    if (auto alert = alert_words::read_alert(item)) alerts.push_back(std::move(*alert));
  }
  return alerts;
}

std::string cursor_key(std::string_view studio_id) { return "alerts.cursor." + std::string(studio_id); }

Outcome ask(const http::Client& client, std::string_view base, std::string_view token,
            const std::optional<std::string>& cursor, std::stop_token stop) {
  http::Request request;
  request.url = std::string(base) + "/v1/studio/alerts";
  // The cursor is the service's own text; a character such as "&" or "+" in it would change the
  // query if it were not encoded.
  if (cursor) request.url += "?after=" + platform::percent_encode(*cursor);
  request.timeout = request_timeout;
  request.max_body = sync::json_body_limit;
  request.headers = {{"x-quillaron-client", "desktop", true}, {"authorization", "Bearer " + std::string(token), true}};
  // A default stop token can never be stopped, so no cancel check is installed for it.
  if (stop.stop_possible()) request.cancel = [stop] { return stop.stop_requested(); };
  const auto answer = client.send(request);
  if (!answer) {
    // Only a 200 needs its body; any other status stands on its own.
    if (answer.error().kind == http::ErrorKind::no_answer || answer.error().status == 200) return {};
  }
  // A failed send can still carry a status. A failure with status 200 has already returned above,
  // so the 200 case below can rely on `answer` holding a value.
  const int status = answer ? answer->status : answer.error().status;
  switch (status) {
    case 200: {
      const auto page = read_page(answer->body);
      if (!page) return {};
      return {Outcome::Kind::page, readable_alerts(*page), page->cursor};
    }
    case 400:
      return {Outcome::Kind::page, {}, ""};
    case 401:
      return {Outcome::Kind::not_authorised, {}, ""};
    case 403:
    case 404:
      return {Outcome::Kind::no_access, {}, ""};
    // Other statuses, such as 429 or 500, end as a plain failure: the stored cursor stays and a
    // later cycle asks again from the same place.
    default:
      return {};
  }
}

bool check_studio(const http::Client& client, AppState& state, sync::Host& host,
                  std::string_view studio_id, const std::optional<std::string>& studio_name, std::stop_token stop) {
  const std::string key = cursor_key(studio_id);
  std::optional<std::string> cursor;
  // A failed read, a missing row and an empty text all lead to a request without a cursor.
  if (auto stored = state.store.kv_get(key); stored && *stored && !(*stored)->empty()) cursor = std::move(**stored);

  Outcome outcome;
  // The first pass asks for a session without force; only a 401 leads to the second, forced pass.
  // A second 401 ends like a failure, with no cool-down, and so does a session that cannot be had.
  for (const bool force : {false, true}) {
    const auto token = sync::session_for(state.sync, state.account, state.store, studio_id, force, stop);
    if (!token) return false;
    outcome = ask(client, state.account.edges().service_base, *token, cursor, stop);
    if (outcome.kind != Outcome::Kind::not_authorised) break;
  }
  switch (outcome.kind) {
    case Outcome::Kind::page:
      // A cursor that cannot be kept does not hold the alerts back.
      if (outcome.cursor.empty()) {
        (void)state.store.kv_delete(key);
      } else {
        (void)state.store.kv_set(key, outcome.cursor);
      }
      // A page without alerts still updates the cursor above but raises nothing.
      if (!outcome.alerts.empty()) host.show_alerts(outcome.alerts, studio_name);
      return false;
    case Outcome::Kind::no_access:
      return true;
    case Outcome::Kind::not_authorised:
    case Outcome::Kind::failure:
      return false;
  }
  return false;
}

// The client and the cool-down table live as long as the loop, so cool-downs outlast a cycle but
// not a restart. The account is read again in each cycle, so a changed list of studios counts from
// the next one.
void run_forever(AppState& state, sync::Host& host, const Timings& timings, std::stop_token stop) {
  const http::Client client(config::user_agent());
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> cooling;
  while (!stop.stop_requested()) {
    const auto account = account::read_account(state.store);
    const std::vector<account::Studio> studios = account ? account->studios : std::vector<account::Studio>{};
    // With a single studio its name would add nothing to the titles. Assistants' studios count
    // towards the two, although they are not polled.
    const bool named = studios.size() >= 2;
    for (const auto& studio : studios) {
      if (stop.stop_requested()) return;
      if (studio.role == "assistant") continue;
      if (const auto until = cooling.find(studio.tenantId);
          until != cooling.end() && state.clock.monotonic() < until->second) {
        continue;
      }
      const bool cool = check_studio(client, state, host, studio.tenantId,
                                     named ? std::optional<std::string>(studio.studioName) : std::nullopt, stop);
      if (cool) {
        // The time runs from the end of the check. With the default timings a refused studio is
        // asked again after about 30 minutes, or some 15 cycles that no wake-up cut short.
        cooling[studio.tenantId] = state.clock.monotonic() + timings.cool_down;
      } else {
        cooling.erase(studio.tenantId);
      }
    }
    if (state.alerts.wake.wait_for(timings.cycle, stop)) sync::pause(timings.after_wake, stop);
  }
}

}  // namespace qs::alerts

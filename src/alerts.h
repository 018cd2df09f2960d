// Studio alerts: the wake-up signal a background loop waits on, the alerts
// page the service answers, and the alerts poll that asks every studio for
// its new alerts and has them shown as notifications.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "alert_words.h"
#include "platform/json.h"
#include "platform/signal.h"

namespace qs::http {
class Client;
}
namespace qs::store {
class Store;
}
namespace qs::account {
class AccountRuntime;
}
namespace qs {
struct AppState;
}
namespace qs::sync {
class SyncRuntime;
class Host;
}  // namespace qs::sync

namespace qs::alerts {

// The alerts poll's wake-up signal.
using AlertRuntime = platform::Wakeup;

// The `data` of an alerts answer: the items as they came and the cursor to
// ask after next time ("" when the page's cursor is null).
struct Page {
  std::vector<json::Json> alerts;
  std::string cursor;
};

// The body of a 200 answer: {"data": {"alerts": [...], "cursor": text or
// null}}; `alerts` may be missing (no alerts), `cursor` must be there.
std::optional<Page> read_page(std::string_view body);

// The items of the page that read as alerts, in order; the others are skipped.
std::vector<alert_words::Alert> readable_alerts(const Page& page);

// The `settings` row holding a studio's cursor, stored as the service sent it.
std::string cursor_key(std::string_view studio_id);

// What one request of a studio's alerts came to.
struct Outcome {
  enum class Kind { page, not_authorised, no_access, failure };
  Kind kind = Kind::failure;
  std::vector<alert_words::Alert> alerts;  // with `page`
  std::string cursor;                      // with `page`; "" deletes the stored one
};

inline constexpr std::chrono::milliseconds request_timeout{30'000};

// GET "/v1/studio/alerts" (with `after` when there is a cursor) on `base`.
// A 400 is a page without alerts whose empty cursor makes the next request
// start again without one.
Outcome ask(const http::Client& client, std::string_view base, std::string_view token,
            const std::optional<std::string>& cursor, std::stop_token stop = {});

// Asks for one studio's alerts (once more with a forced session after a 401),
// stores the page's cursor and shows its alerts. True only when the service
// refused the studio (403, 404): the studio then cools down.
bool check_studio(const http::Client& client, AppState& state, sync::Host& host,
                  std::string_view studio_id, const std::optional<std::string>& studio_name,
                  std::stop_token stop = {});

struct Timings {
  std::chrono::milliseconds cycle{120'000};      // longest wait between cycles
  std::chrono::milliseconds after_wake{6'000};   // a wake-up waits this much more
  std::chrono::milliseconds cool_down{1'800'000};  // a refused studio is left alone
};

// The alerts poll: one cycle over every studio of the stored account but
// assistants' and cooling ones, then a wait for the wake-up signal in
// `state.alerts` or the cycle time. Runs until `stop`.
void run_forever(AppState& state, sync::Host& host, const Timings& timings, std::stop_token stop);

}  // namespace qs::alerts

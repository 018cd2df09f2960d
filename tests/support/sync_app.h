// An application state signed in to the development service, and a host that
// records what the sync side asks of the desktop shell.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "account.h"
#include "app_state.h"
#include "devservice.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/keyring.h"
#include "platform/main_thread.h"
#include "platform/worker_pool.h"
#include "support/fake_shell.h"
#include "support/temp_dir.h"
#include "sync.h"
#include "sync_loop.h"

namespace qs::test {

class RecordingHost final : public sync::Host {
 public:
  struct Shown {
    std::vector<alert_words::Alert> alerts;
    std::optional<std::string> studio_name;
  };

  void refresh_tray() override {
    std::lock_guard lock(mutex_);
    ++trays_;
  }
  void state_changed() override {
    std::lock_guard lock(mutex_);
    ++changes_;
  }
  void show_alerts(const std::vector<alert_words::Alert>& alerts,
                   const std::optional<std::string>& studio_name) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({alerts, studio_name});
  }

  int trays() const {
    std::lock_guard lock(mutex_);
    return trays_;
  }
  int changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  int trays_ = 0;
  int changes_ = 0;
  std::vector<Shown> shown_;
};

// The development service's demo studio, signed in: the device credential in
// an in-memory keyring, known to the service, and the account row stored.
struct SyncApp {
  static constexpr const char* credential = "sync-test-credential";
  static constexpr const char* keyring_service = "test.sync";

  SyncApp() : SyncApp(start_service()) {}
  explicit SyncApp(std::unique_ptr<dev::DevService> dev) : service(std::move(dev)) {
    service->with_model([this](dev::Model& model) {
      model.devices.push_back({{"credential", credential}, {"deviceId", "dev-sync"}, {"revoked", false}});
      studio_id = model.studio["tenantId"].get<std::string>();
    });
    (void)keyring->write(keyring_service, account::keyring_account, credential);
    account::Edges edges;
    edges.keyring = keyring;
    edges.clock = &clock;
    edges.service_base = service->base_url();
    edges.keyring_service = keyring_service;
    edges.system_language = [] { return std::optional<std::string>(); };
    edges.computer_name = [] { return std::string("test"); };
    edges.random = [](std::size_t n) { return platform::random_bytes(n); };
    edges.timeout = std::chrono::seconds(10);
    auto store = store::Store::open(dir / "catalog.sqlite");
    if (!store) throw std::runtime_error(store.error());
    state.reset(new AppState{
        .store = std::move(*store),
        .data_dir = dir.path(),
        .account = account::AccountRuntime(std::move(edges)),
        .sync = sync::SyncRuntime(clock),
        .alerts = {},
        .proxy = {},
        .uploads = {},
        .folder_wake = {},
        .connect = {},
        .updates = {},
        .http = http::Client("QuillaronStudioDesktop/test"),
        .studio_url = *platform::parse_url(service->base_url()),
        .shell = shell,
        .main_thread = main_thread,
        .workers = workers,
        .clock = clock,
        .pickers = pickers,
        .drag = drag,
    });
    sign_in({{studio_id, "Demo Studio", "owner", std::string("demo-studio")}});
  }

  ~SyncApp() {
    // Requests and mints still in flight end before the state goes.
    service->stop();
  }

  static std::unique_ptr<dev::DevService> start_service() {
    auto started = dev::DevService::start(0);
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }

  void sign_in(std::vector<account::Studio> studios) {
    {
      std::lock_guard lock(studios_mutex);
      signed_in = studios;
    }
    const account::Account stored{"a@b.c", "A", "dev-sync", "2099-12-31T00:00:00.000Z", std::move(studios)};
    if (!account::write_account(state->store, stored)) throw std::runtime_error("cannot store the account");
  }
  void sign_out() { (void)state->store.kv_delete("account"); }

  // Session mints for any studio: the token is "tok-" + the studio id + "-" +
  // a count, so that the service's handlers can tell studios apart.
  void mint_for_any_studio() {
    service->on("POST", "/v1/studio/device/session", [this](const dev::Recorded& request) {
      const auto body = json::parse_strict(request.body);
      const std::string tenant = body && body->is_object() ? body->value("tenantId", "") : "";
      const std::string token = "tok-" + tenant + "-" + std::to_string(++mints);
      // A mint refreshes the stored studios: the service answers the ones signed in.
      json::Json studios = json::Json::array();
      {
        std::lock_guard lock(studios_mutex);
        for (const auto& studio : signed_in) studios.push_back(json::Json::parse(json::dump(account::to_json(studio))));
      }
      return dev::Reply::data(json::Json{
          {"session", {{"token", token}, {"expiresAt", sync::iso_from_ms(clock.now_ms() + 3'600'000)}}},
          {"studios", studios},
          {"deviceExpiresAt", "2099-12-31T00:00:00.000Z"}});
    });
  }
  // The studio a request's token was minted for, by the tokens above.
  static std::string studio_of(const dev::Recorded& request) {
    const std::string bearer = request.header("authorization").value_or("");
    const auto start = bearer.find("tok-");
    const auto end = bearer.rfind('-');
    if (start == std::string::npos || end <= start + 4) return "";
    return bearer.substr(start + 4, end - start - 4);
  }

  // Requests that reached the service at `path` (query cut).
  std::vector<dev::Recorded> sent(std::string_view path) const {
    std::vector<dev::Recorded> out;
    for (auto& request : service->requests()) {
      if (request.path == path) out.push_back(std::move(request));
    }
    return out;
  }

  std::string studio_id;
  std::unique_ptr<dev::DevService> service;
  TempDir dir;
  FakeShell shell;
  FakePickers pickers;
  FakeDragRecord drag;
  platform::LoopMainThread main_thread;
  // Wall time as the service sees it, so that its session expiries hold.
  platform::ManualClock clock{platform::unix_ms(std::chrono::system_clock::now())};
  std::shared_ptr<platform::MemoryKeyring> keyring = std::make_shared<platform::MemoryKeyring>();
  std::unique_ptr<AppState> state;
  std::atomic<int> mints = 0;
  std::mutex studios_mutex;
  std::vector<account::Studio> signed_in;
  // Last, so it goes first: the tasks it still holds run to their end while
  // the state and everything they use are still there.
  platform::WorkerPool workers;
};

}  // namespace qs::test

// A desktop shell that records what the core asks of it, and an application
// state built on it in a temporary data folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "build_config.h"
#include "app_state.h"
#include "platform/clock.h"
#include "platform/main_thread.h"
#include "platform/worker_pool.h"
#include "support/temp_dir.h"

namespace qs::test {

class FakeShell final : public app::Shell {
public:
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> task;
    };

    bool has_window(std::string_view label) override {
        std::lock_guard lock(mutex);
        return windows.count(std::string(label)) > 0;
    }
    void reveal_main() override {
        std::lock_guard lock(mutex);
        ++reveals;
        windows.erase("splash");
    }
    void open_main_window(bool visible) override {
        std::lock_guard lock(mutex);
        opened.push_back(visible);
    }
    void open_settings_window() override {
        std::lock_guard lock(mutex);
        ++settings_opened;
        windows.insert("settings");
    }
    void relabel(bool polish) override {
        if (on_relabel) on_relabel();
        std::lock_guard lock(mutex);
        relabels.push_back(polish);
    }
    void set_title(std::string_view label, std::string_view title) override {
        std::lock_guard lock(mutex);
        titles.emplace_back(label, title);
    }
    void navigate(std::string_view label, std::string_view address) override {
        std::lock_guard lock(mutex);
        navigations.emplace_back(label, address);
    }
    void refresh_tray() override {
        std::lock_guard lock(mutex);
        ++tray_refreshes;
    }
    void emit(std::string_view label, std::string_view event) override {
        std::lock_guard lock(mutex);
        events.emplace_back(label, event);
    }
    void call_after(std::chrono::milliseconds delay, std::function<void()> task) override {
        std::lock_guard lock(mutex);
        timers.push_back({delay, std::move(task)});
    }
    std::optional<std::chrono::steady_clock::time_point> splash_since() const override {
        std::lock_guard lock(mutex);
        return since;
    }
    void open_document(std::string_view name, bool polish) override {
        std::lock_guard lock(mutex);
        documents.emplace_back(name, polish);
    }
    void open_external(std::string_view address) override {
        std::lock_guard lock(mutex);
        externals.emplace_back(address);
    }
    std::expected<void, std::string> reveal(std::string_view folder) override {
        std::lock_guard lock(mutex);
        revealed.emplace_back(folder);
        if (reveal_refusal) return std::unexpected(*reveal_refusal);
        return {};
    }
    void notify(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex);
        notifications.emplace_back(title, body);
    }

    // Runs the timers set so far, in order.
    void fire_timers() {
        std::vector<Timer> due;
        {
            std::lock_guard lock(mutex);
            due.swap(timers);
        }
        for (auto& timer : due) timer.task();
    }

    mutable std::mutex mutex;
    std::set<std::string> windows;
    std::optional<std::chrono::steady_clock::time_point> since;
    int reveals = 0;
    int settings_opened = 0;
    std::vector<bool> opened;
    std::vector<bool> relabels;
    std::vector<std::pair<std::string, std::string>> titles;
    std::vector<std::pair<std::string, std::string>> navigations;
    int tray_refreshes = 0;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<Timer> timers;
    std::function<void()> on_relabel;
    std::vector<std::pair<std::string, bool>> documents;  // name, Polish
    std::vector<std::string> externals;
    std::vector<std::string> revealed;
    std::optional<std::string> reveal_refusal;
    std::vector<std::pair<std::string, std::string>> notifications;  // title, body
};

// The application state over a fresh data folder, with recording edges.
struct TestApp {
    TestApp() {
        auto opened = app::open_local_state(dir / "data", qs::build::studio_url,
                                            app::Edges{&shell, &main_thread, &workers, &clock});
        if (!opened) throw std::runtime_error(opened.error());
        state = std::move(*opened);
    }

    TempDir dir;
    FakeShell shell;
    platform::LoopMainThread main_thread;
    platform::WorkerPool workers;
    platform::ManualClock clock;
    std::unique_ptr<AppState> state;
};

}  // namespace qs::test

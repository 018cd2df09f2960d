// A desktop shell that records what the core asks of it, and an application
// state built on it in a temporary data folder.
#pragma once

#include <chrono>
#include <filesystem>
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
    void when_splash_shown(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex);
            if (!since) {
                splash_shown_tasks.push_back(std::move(task));
                return;
            }
        }
        task();
    }
    // The splash comes on screen now: what waited for it runs.
    void show_splash(std::chrono::steady_clock::time_point at) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex);
            since = at;
            due.swap(splash_shown_tasks);
        }
        for (auto& task : due) task();
    }
    void open_document(std::string_view name, bool polish) override {
        std::lock_guard lock(mutex);
        documents.emplace_back(name, polish);
    }
    std::expected<void, std::string> open_external(std::string_view address) override {
        std::lock_guard lock(mutex);
        externals.emplace_back(address);
        if (open_refusal) return std::unexpected(*open_refusal);
        return {};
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
    std::optional<std::string> open_refusal;  // what the system says when it cannot open an address
    std::vector<std::function<void()>> splash_shown_tasks;
    std::vector<std::pair<std::string, std::string>> notifications;  // title, body
};

// Choosers that record what was asked and answer what the test gives: an
// answer queued beforehand is given at once, else the chooser stays open
// until `answer` (or `cancel`).
class FakePickers final : public app::Pickers {
public:
    void pick(app::PickRequest request, app::Picked done) override {
        std::unique_lock lock(mutex);
        requests.push_back(std::move(request));
        if (!answers.empty()) {
            auto paths = std::move(answers.front());
            answers.erase(answers.begin());
            lock.unlock();
            done(std::move(paths));
            return;
        }
        open.push_back(std::move(done));
    }
    // Answers the oldest open chooser; false when none is open.
    bool answer(std::vector<std::filesystem::path> paths) {
        app::Picked done;
        {
            std::lock_guard lock(mutex);
            if (open.empty()) return false;
            done = std::move(open.front());
            open.erase(open.begin());
        }
        done(std::move(paths));
        return true;
    }
    bool cancel() { return answer({}); }
    std::size_t open_count() const {
        std::lock_guard lock(mutex);
        return open.size();
    }

    mutable std::mutex mutex;
    std::vector<app::PickRequest> requests;
    std::vector<std::vector<std::filesystem::path>> answers;  // given in order to the next choosers
    std::vector<app::Picked> open;
};

// A drop record the test sets.
class FakeDragRecord final : public app::DragRecord {
public:
    app::Dragged read() override {
        std::lock_guard lock(mutex);
        ++reads;
        return dragged;
    }
    void drop(std::vector<std::string> paths) {
        std::lock_guard lock(mutex);
        ++dragged.count;
        dragged.paths = std::move(paths);
    }

    std::mutex mutex;
    app::Dragged dragged;
    int reads = 0;
};

// The application state over a fresh data folder, with recording edges.
struct TestApp {
    TestApp() {
        auto opened = app::open_local_state(dir / "data", qs::build::studio_url,
                                            app::Edges{&shell, &main_thread, &workers, &clock, &pickers, &drag});
        if (!opened) throw std::runtime_error(opened.error());
        state = std::move(*opened);
    }

    TempDir dir;
    FakeShell shell;
    FakePickers pickers;
    FakeDragRecord drag;
    platform::LoopMainThread main_thread;
    platform::ManualClock clock;
    std::unique_ptr<AppState> state;
    // Last, so it goes first: the tasks it still holds run to their end while
    // the state and everything they use are still there.
    platform::WorkerPool workers;
};

}  // namespace qs::test

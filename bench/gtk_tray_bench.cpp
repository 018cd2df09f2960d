// The tray refresh as the background loops call it, on the real desktop shell
// under a private X server: 1,000 queued photos in 50 galleries (five of them
// created on this computer only) and a mirrored studio of 100,000 media.
// Reported: the cost of one call to the caller, and the main thread's CPU time
// per call (what the windows lose while the texts are set).
//
// Run by hand: ./gtk_tray_bench (it starts Xvfb and a session bus itself).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "account.h"
#include "app_state.h"
#include "build_config.h"
#include "gtk/desktop.h"
#include "journal.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"
#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace {

constexpr int media = 100'000;
constexpr int galleries = 50;
constexpr int queued = 1'000;
constexpr int local_galleries = 5;
constexpr const char* studio = "s1";

void fill(qs::store::Store& store) {
    auto filled = store.with([](qs::store::Connection& conn) {
        return qs::sqlite::transaction(conn, [](qs::store::Connection& c) -> qs::sqlite::Result<void> {
            auto row = c.prepare(
                "INSERT INTO mirror_media (studio_id, source, media_id, library_id, album_id, gallery_id, kind,"
                " status, cache_key, misses) VALUES ('s1', 'media', ?1, 'L1', 'A1', ?2, 'photo', 'ready', ?3, 0)");
            if (!row) return std::unexpected(row.error());
            for (int i = 0; i < media; ++i) {
                row->bind(1, "m" + std::to_string(i)).bind(2, "g" + std::to_string(i / 100)).bind(3, "k" + std::to_string(i));
                if (auto done = row->run(); !done) return done;
                row->reset();
            }
            auto state = c.prepare("INSERT INTO sync_state (studio_id, cursor, last_ok_at) VALUES ('s1', 1, 'now')");
            if (!state) return std::unexpected(state.error());
            if (auto done = state->run(); !done) return done;
            auto upload = c.prepare(
                "INSERT INTO upload_queue (studio_id, library_id, album_id, gallery_id, path, operation_key, "
                "size_bytes, state, created_at) VALUES ('s1', 'L1', 'A1', ?1, ?2, ?3, 1000000, 'queued', 'now')");
            if (!upload) return std::unexpected(upload.error());
            for (int i = 0; i < queued; ++i) {
                upload->bind(1, "g" + std::to_string(i % galleries))
                    .bind(2, "/photos/" + std::to_string(i) + ".jpg")
                    .bind(3, "desktop-upload-" + std::to_string(i));
                if (auto done = upload->run(); !done) return done;
                upload->reset();
            }
            return {};
        });
    });
    if (!filled) {
        std::fprintf(stderr, "cannot fill the catalog: %s\n", filled.error().c_str());
        std::exit(1);
    }
    for (int i = 0; i < local_galleries; ++i) {
        const qs::journal::NewOperation creation{"POST", "/v1/studio/libraries/L1/albums/A1/galleries",
                                                 "create-" + std::to_string(i), "{}",
                                                 {{"entityId", "g" + std::to_string(i)}}};
        if (!qs::journal::enqueue(store, studio, creation, {}, "2026-01-01T00:00:00.000Z")) std::exit(1);
    }
    const qs::account::Account account{"a@b.c", "A", "d1", "2099-01-01T00:00:00.000Z",
                                       {{studio, "Studio", "owner", std::string("studio")}}};
    if (!qs::account::write_account(store, account)) std::exit(1);
}

// The shell on a thread of its own that runs the main loop, as in the program.
struct Shell {
    Shell() {
        std::promise<void> ready;
        loop = std::thread([&] {
            gtk_init(nullptr, nullptr);
            main_thread = std::make_unique<qs::gtk::GlibMainThread>();
            desktop = std::make_unique<qs::gtk::Desktop>(nullptr, *main_thread);
            auto state = qs::app::open_local_state(dir / "data", qs::build::studio_url,
                                                   qs::app::Edges{desktop.get(), main_thread.get(), &workers, &clock});
            if (!state) std::exit(1);
            desktop->attach(std::move(*state));
            fill(desktop->state()->store);
            if (!desktop->install_tray()) std::exit(1);
            pthread_getcpuclockid(pthread_self(), &cpu);
            ready.set_value();
            while (!stop) g_main_context_iteration(nullptr, TRUE);
        });
        ready.get_future().wait();
    }
    ~Shell() {
        stop = true;
        main_thread->post([] {});  // wakes the loop
        loop.join();
    }
    double main_cpu_seconds() const {
        timespec at{};
        clock_gettime(cpu, &at);
        return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
    }

    qs::test::TempDir dir;
    qs::platform::WorkerPool workers;
    qs::platform::SystemClock clock;
    std::unique_ptr<qs::gtk::GlibMainThread> main_thread;
    std::unique_ptr<qs::gtk::Desktop> desktop;
    std::atomic<bool> stop = false;
    clockid_t cpu{};
    std::thread loop;
};

void BM_RefreshTrayFromATask(benchmark::State& state) {
    static Shell shell;
    const double main_before = shell.main_cpu_seconds();
    for (auto _ : state) shell.desktop->refresh_tray();
    const double main_spent = shell.main_cpu_seconds() - main_before;
    state.counters["main_thread_ms_per_call"] =
        benchmark::Counter(main_spent * 1e3 / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_RefreshTrayFromATask)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    qs::test::enter_desktop_session();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The shell's loop and the web process end with the process.
    std::_Exit(0);
}

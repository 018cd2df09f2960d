// The state document that the main window polls (every 3 s from the studio
// application, every 1.5 s from the welcome page), over a catalog with 10,000
// queued journal operations and 10,000 upload-queue rows. Its journal lists
// and its two upload reads are measured alone too, so that the part each adds
// can be read off. Goal: the document within 20 ms.
#include <cstdio>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "account.h"
#include "journal.h"
#include "shell.h"
#include "support/fake_shell.h"
#include "uploads.h"
#include "uploads_loop.h"

namespace {

constexpr const char* studio = "s1";
constexpr const char* edited = "2026-01-01T00:00:00.000Z";
constexpr int operations = 10'000;
constexpr int galleries = 100;
constexpr int created = 60;       // galleries created on this computer...
constexpr int released = 40;      // ...of which this many are on their way to the service
constexpr int other_studio = 500;  // operations of a second studio among the 10,000
constexpr int upload_rows = 10'000;

const std::string album = "/v1/studio/libraries/L0/albums/A0";

std::string gallery_id(int i) {
    return "G" + std::to_string(i);
}

void queue(qs::store::Store& store, std::string_view studio_id, qs::journal::NewOperation operation) {
    const auto written = qs::journal::enqueue(store, studio_id, operation, {}, edited);
    if (!written) throw std::runtime_error(written.error());
}

struct Fixture {
    qs::test::TestApp app;

    Fixture() {
        auto& store = app.state->store;
        if (!qs::account::write_account(store, {"a@b.c", "A", "d", "2099-01-01T00:00:00.000Z",
                                                {{"s1", "Studio", "owner", std::nullopt},
                                                 {"s2", "Other", "owner", std::nullopt}}})) {
            throw std::runtime_error("cannot write the account");
        }
        int key = 0;
        const auto next_key = [&] { return "op-" + std::to_string(++key); };
        // Galleries created here; the first ones have been released and are on their way.
        for (int i = 0; i < created; ++i) {
            queue(store, studio, {"POST", album + "/galleries", next_key(), "{}", {{"entityId", gallery_id(i)}}});
        }
        for (int i = 0; i < released; ++i) {
            if (!qs::journal::release(store, studio, album + "/galleries/" + gallery_id(i))) {
                throw std::runtime_error("cannot release a gallery");
            }
        }
        // Edits of media across every gallery, half of them marked, the marks repeating.
        for (int i = 0; key < operations - other_studio; ++i) {
            const std::string target = album + "/galleries/" + gallery_id(i % galleries) + "/media/m" + std::to_string(i);
            qs::json::Json meta = qs::json::Json::object();
            if (i % 2 == 0) meta["mark"] = "access:R" + std::to_string(i % 500) + ":edit";
            queue(store, studio, {"PATCH", target, next_key(), R"({"caption":"x"})", meta});
        }
        for (int i = 0; i < other_studio; ++i) {
            queue(store, "s2", {"PATCH", "/v1/studio/libraries/X/albums/Y/galleries/Z/media/n" + std::to_string(i),
                                next_key(), R"({"caption":"y"})", {{"mark", "other"}}});
        }
        // The upload queue: mostly waiting, some sending, failed and done, in every gallery.
        auto filled = store.with([](qs::store::Connection& conn) {
            return qs::sqlite::transaction(conn, [](qs::store::Connection& c) -> qs::sqlite::Result<void> {
                auto row = c.prepare(
                    "INSERT INTO upload_queue (studio_id, library_id, album_id, gallery_id, path, operation_key, "
                    "file_name, size_bytes, state, created_at) VALUES ('s1', 'L0', 'A0', ?1, ?2, ?3, ?4, 1000, ?5, "
                    "'2026-01-01T00:00:00.000Z')");
                if (!row) return std::unexpected(row.error());
                for (int i = 0; i < upload_rows; ++i) {
                    const char* state = i % 20 == 0 ? "failed" : i % 20 == 1 ? "done" : i % 20 == 2 ? "uploading" : "queued";
                    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
                    row->bind(1, gallery_id(i % galleries))
                        .bind(2, "/photos/" + name)
                        .bind(3, "up-" + std::to_string(i))
                        .bind(4, name)
                        .bind(5, state);
                    if (auto done = row->run(); !done) return done;
                    row->reset();
                }
                return {};
            });
        });
        if (!filled) throw std::runtime_error(filled.error());
    }
};

Fixture& fixture() {
    static Fixture built;
    return built;
}

void BM_StateDocument(benchmark::State& bench) {
    auto& state = *fixture().app.state;
    for (auto _ : bench) benchmark::DoNotOptimize(qs::shell::state_json(state));
}
BENCHMARK(BM_StateDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueuedListsAlone(benchmark::State& bench) {
    auto& state = *fixture().app.state;
    for (auto _ : bench) benchmark::DoNotOptimize(qs::journal::queued_lists(state.store, studio));
}
BENCHMARK(BM_QueuedListsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadsWaitingAlone(benchmark::State& bench) {
    auto& state = *fixture().app.state;
    for (auto _ : bench) benchmark::DoNotOptimize(qs::uploads::uploads_waiting(state));
}
BENCHMARK(BM_UploadsWaitingAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UploadCountsAlone(benchmark::State& bench) {
    auto& state = *fixture().app.state;
    for (auto _ : bench) benchmark::DoNotOptimize(qs::uploads::counts(state.store));
}
BENCHMARK(BM_UploadCountsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

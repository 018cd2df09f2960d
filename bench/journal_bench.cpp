// Overlay of one answer under a long queue, and queuing into a large mirror.
#include "journal.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using qs::journal::Json;
using qs::sqlite::Connection;

constexpr const char* kStudio = "s1";
constexpr const char* kEdited = "2024-05-01T10:00:00.000Z";
// Strings at namespace scope are built from top to bottom, so kGallery has to stay above kMedia,
// which is made from it.
const std::string kGallery = "/v1/studio/libraries/L/albums/A/galleries/G";
const std::string kGalleries = "/v1/studio/libraries/L/albums/A/galleries";
const std::string kMedia = kGallery + "/media";

// Owns a temporary folder and the store inside it. The store sits in an optional because it can
// only be opened once the folder exists and has to be destroyed before the folder goes.
class Catalog {
 public:
  Catalog() {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to the literal.
    char name[] = "/tmp/journal_bench_XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("no temporary folder");
    dir_ = name;
    auto opened = qs::store::Store::open(dir_ / "catalog.sqlite");
    if (!opened) throw std::runtime_error(opened.error());
    store_.emplace(std::move(*opened));
  }
  ~Catalog() {
    // Members are destroyed only after this body has run, so without the reset the folder would be
    // removed under a store still open.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  qs::store::Store& store() { return *store_; }

  // Failures throw, so that a benchmark cannot go on with a shorter queue than it claims. In
  // BM_EnqueueInto100000Answers the parsing of the patches is part of the measured time.
  void queue(const std::string& key, const std::string& method, const std::string& target, const std::string& patches) {
    auto list = qs::journal::read_patches(patches);
    if (!list) throw std::runtime_error(list.error());
    qs::journal::NewOperation op{method, target, key, "{}", Json::object()};
    auto written = qs::journal::enqueue(*store_, kStudio, op, *list, kEdited);
    if (!written) throw std::runtime_error(written.error());
  }

 private:
  std::filesystem::path dir_;
  std::optional<qs::store::Store> store_;
};

// Ids run from m0 to m(items-1), the names the patch builders below refer to. Positions lie 1,024
// apart: 1024 for m0, 204800 for m199.
Json media_page(int items) {
  Json list = Json::array();
  for (int i = 0; i < items; ++i) {
    list.push_back({{"id", "m" + std::to_string(i)},
                    {"kind", "photo"},
                    {"status", "ready"},
                    {"position", 1024 * (i + 1)},
                    {"caption", nullptr},
                    {"revision", 1},
                    {"fileName", "IMG_" + std::to_string(i) + ".jpg"}});
  }
  return {{"items", list}, {"nextCursor", nullptr}};
}

// The five patches the page queues for deleting a photo: out of the ready list,
// into the deleted list, and three counters.
std::string media_deletion(int i) {
  // Only m0 to m199 are on the measured page, so of 1,000 deletions the first 200 name an item
  // there and the other 800 an id the page lacks.
  const std::string id = "m" + std::to_string(i);
  return R"([{"kind":"remove","path":")" + kMedia + R"(","id":")" + id + R"(","status":"ready"},)" +
         R"({"kind":"upsert","path":")" + kMedia + R"(","value":{"id":")" + id +
         R"(","kind":"photo","status":"deleted"},"status":"deleted","prepend":true},)" +
         R"({"kind":"bump","path":")" + kGallery + R"(","field":"mediaCount","by":-1},)" +
         R"({"kind":"bump","path":")" + kGallery + R"(","field":"mediaBytes","by":-2048},)" +
         R"({"kind":"bump","path":")" + kGalleries + R"(","id":"G","field":"mediaCount","by":-1}])";
}

// A heavier mix: every operation edits and moves an item of the same page, so
// two of its five patches walk the page's 200 items.
std::string edit_and_move(int i) {
  const std::string id = "m" + std::to_string(i % 200);
  // Both ids run through all 200 items, since 7 and 200 share no factor. They never meet: their
  // difference, 6i + 3, is odd and so no multiple of 200. An item is thus never moved after
  // itself; i = 1 moves m10 behind m1.
  const std::string other = "m" + std::to_string((i * 7 + 3) % 200);
  return R"([{"kind":"merge","path":")" + kMedia + R"(","id":")" + id +
         R"(","fields":{"caption":"edit )" + std::to_string(i) + R"(","revision":2},"status":"ready"},)" +
         R"({"kind":"move","path":")" + kMedia + R"(","value":{"id":")" + other + R"(","kind":"photo","position":)" +
         std::to_string(i) + R"(},"after":")" + id + R"(","status":"ready"},)" + R"({"kind":"bump","path":")" +
         kGallery + R"(","field":"mediaRevision","by":1},)" + R"({"kind":"bump","path":")" + kGalleries +
         R"(","id":"G","field":"mediaRevision","by":1},)" + R"({"kind":"upsert","path":")" + kMedia +
         R"(","value":{"id":"n)" + std::to_string(i) + R"(","kind":"photo"},"status":"deleted","prepend":true}])";
}

// Overlay of the first page of a gallery's ready media (200 photos) under
// 1,000 queued operations of five patches each.
void overlay_under(benchmark::State& state, std::string (*patches)(int)) {
  // The library may call this function several times while it settles on an iteration count. Each
  // call fills a new catalog, outside the timed loop.
  Catalog catalog;
  for (int i = 0; i < 1000; ++i) {
    catalog.queue("op-" + std::to_string(i), "PATCH", kMedia + "/m" + std::to_string(i), patches(i));
  }
  const Json page = media_page(200);
  const std::string path = kMedia + "?limit=200&status=ready";
  for (auto _ : state) {
    // overlay edits the answer in place, so each round starts from a copy; otherwise the patches
    // would pile up on one page. The copy is part of the measured time.
    Json answer = page;
    auto applied = catalog.store().with(
        [&](Connection& conn) { return qs::journal::overlay(conn, kStudio, path, answer); });
    // The first test catches a failed call, the second an overlay that ran but applied nothing,
    // which would otherwise pass for a very fast result.
    if (!applied || !*applied) state.SkipWithError("overlay applied nothing");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_OverlayUnder1000MediaDeletions(benchmark::State& state) { overlay_under(state, media_deletion); }
BENCHMARK(BM_OverlayUnder1000MediaDeletions)->Unit(benchmark::kMillisecond);

void BM_OverlayUnder1000EditsAndMoves(benchmark::State& state) { overlay_under(state, edit_and_move); }
BENCHMARK(BM_OverlayUnder1000EditsAndMoves)->Unit(benchmark::kMillisecond);

void BM_EnqueueInto100000Answers(benchmark::State& state) {
  Catalog catalog;
  auto filled = catalog.store().with([](Connection& conn) {
    return qs::sqlite::transaction(conn, [](Connection& c) -> qs::sqlite::Result<void> {
      auto stmt = c.prepare(
          "INSERT INTO mirror_responses (studio_id, path, tier, status, body, fetched_at, stale) "
          "VALUES (?1, ?2, 1, 200, ?3, ?4, 0)");
      if (!stmt) return std::unexpected(stmt.error());
      const std::string body = R"({"items":[{"id":"x","revision":1}],"nextCursor":null})";
      for (int i = 0; i < 100000; ++i) {
        // 100 libraries of 10 albums of 10 galleries, each gallery with ten
        // answers: its own, its media list (first pages of both statuses and
        // two later pages) and other detail answers below it.
        const std::string gallery = "/v1/studio/libraries/L" + std::to_string(i / 1000) + "/albums/A" +
                                    std::to_string(i / 100 % 10) + "/galleries/G" + std::to_string(i / 10 % 10);
        static const char* const suffixes[] = {"",
                                               "/media?limit=200&status=ready",
                                               "/media?limit=200&status=deleted",
                                               "/media?limit=200&status=ready&cursor=c1",
                                               "/media?limit=200&status=ready&cursor=c2"};
        // The digits of i pick the place: 12345 becomes library L12, album A3, gallery G4 and,
        // with k = 5, the path ending in /activity?page=5. No two rows share a path.
        const int k = i % 10;
        const std::string path = k < 5 ? gallery + suffixes[k] : gallery + "/activity?page=" + std::to_string(k);
        stmt->reset();
        auto ran = stmt->bind(1, kStudio).bind(2, path).bind(3, body).bind(4, kEdited).run();
        if (!ran) return ran;
      }
      return {};
    });
  });
  if (!filled) {
    state.SkipWithError(filled.error().c_str());
    return;
  }
  // Rows 5550 to 5559 of the fill belong to this gallery, so it has ten stored answers among the
  // 100,000.
  const std::string gallery = "/v1/studio/libraries/L5/albums/A5/galleries/G5";
  const std::string album = "/v1/studio/libraries/L5/albums/A5";
  // The gallery and its media lists have stored answers, while the album's gallery list and the
  // single item x have none, so the patches cover both cases.
  const std::string patches =
      R"([{"kind":"remove","path":")" + gallery + R"(/media","id":"x","status":"ready"},)" +
      R"({"kind":"upsert","path":")" + gallery + R"(/media","value":{"id":"x","status":"deleted"},"status":"deleted","prepend":true},)" +
      R"({"kind":"bump","path":")" + gallery + R"(","field":"mediaCount","by":-1},)" +
      R"({"kind":"bump","path":")" + album + R"(/galleries","id":"G5","field":"mediaCount","by":-1},)" +
      R"({"kind":"set","path":")" + gallery + R"(/media/x","value":{"id":"x","status":"deleted"}}])";
  int n = 0;
  for (auto _ : state) {
    // The counter gives every operation a key of its own. Nothing takes operations out again, so
    // the queue grows with each round.
    catalog.queue("enqueue-" + std::to_string(n++), "DELETE", gallery + "/media/x", patches);
  }
}
BENCHMARK(BM_EnqueueInto100000Answers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The catalog after the program is killed (SIGKILL) at an arbitrary moment: a
// mirror cut off mid-pass resumes to the rows a clean run stores, and a queued
// write the page was told about is still there. The program under test is
// this test executable itself, started again in the role given by
// QS_KILLED_ROLE; the test in that role never returns, it is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "devservice.h"
#include "generated.h"
#include "journal.h"
#include "mirror.h"
#include "platform/worker_pool.h"
#include "proxy.h"
#include "store.h"
#include "support/eventually.h"
#include "support/own_invocation.h"
#include "support/store_rows.h"
#include "support/temp_dir.h"
#include "sync_pass.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* role_variable = "QS_KILLED_ROLE";
constexpr const char* catalog_variable = "QS_KILLED_CATALOG";
constexpr const char* service_variable = "QS_KILLED_SERVICE";
const std::string studio = "killed-studio";
// 160 galleries of 200 photos: long enough a mirror to be cut off midway.
constexpr qs::dev::Shape shape{.libraries = 4, .albums = 5, .galleries = 8, .media = 200};
constexpr int all_media = 4 * 5 * 8 * 200;

const char* role() { return std::getenv(role_variable); }

qs::sync::Api api_of(const std::string& base) {
  return {base, "killed-token", qs::http::Client("QuillaronStudioDesktop/test")};
}

// Passes until the mirror is complete (a few at most).
void mirror_fully(qs::store::Store& store, const std::string& base, const fs::path& dir) {
  qs::platform::WorkerPool workers;
  qs::proxy::Keeper page_answers;  // no page: nothing is ever kept
  for (int pass = 0; pass < 5 && !qs::mirror::read_state(store, studio)->full_synced_at; ++pass) {
    auto outcome = qs::sync::sync_studio(api_of(base), store, studio, dir, workers, page_answers);
    if (!outcome) throw std::runtime_error(std::string("pass failed: ") + std::string(qs::sync::word(outcome.error())));
    (void)qs::mirror::finish_run(store, studio, qs::sync::now_iso(), *outcome, std::nullopt);
  }
}

qs::store::Store open_store(const fs::path& file) {
  auto store = qs::store::Store::open(file);
  if (!store) throw std::runtime_error(store.error());
  return std::move(*store);
}

// This executable again, running only the current test in `role`, its
// standard output into `out` when given. Answers the process id.
pid_t start_killed(const std::string& which, const fs::path& catalog, const std::string& service, int out = -1) {
  const auto own = qs::test::own_invocation();
  if (!own) throw std::runtime_error("cannot tell how this test was started");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args = {own->executable,
                                   std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  std::vector<std::string> env;
  for (char** at = environ; *at != nullptr; ++at) env.emplace_back(*at);
  env.push_back(std::string(role_variable) + "=" + which);
  env.push_back(std::string(catalog_variable) + "=" + catalog.string());
  env.push_back(std::string(service_variable) + "=" + service);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 3);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(error));
  return pid;
}

// SIGKILL, and how the process ended.
int kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string integrity(qs::store::Store& store) {
  const auto rows = qs::test::column_texts(store, "PRAGMA integrity_check");
  return rows.empty() ? std::string("no answer") : rows.front();
}

std::vector<std::string> mirror_rows(qs::store::Store& store) {
  // Every stored column but the fetch time.
  auto rows = qs::test::column_texts(
      store, "SELECT 'answer ' || quote(path) || ' ' || tier || ' ' || quote(status) || ' ' || quote(body) || ' ' || "
             "stale FROM mirror_responses WHERE studio_id = '" + studio + "' ORDER BY path");
  const auto media = qs::test::column_texts(
      store, "SELECT 'media ' || source || ' ' || media_id || ' ' || library_id || ' ' || album_id || ' ' || "
             "gallery_id || ' ' || kind || ' ' || status || ' ' || cache_key || ' ' || quote(size_bytes) || ' ' || "
             "misses FROM mirror_media WHERE studio_id = '" + studio + "' ORDER BY source, media_id");
  rows.insert(rows.end(), media.begin(), media.end());
  return rows;
}

std::int64_t count_in(const fs::path& catalog, const char* sql) {
  auto conn = qs::sqlite::Connection::open(catalog.string(), SQLITE_OPEN_READONLY);
  if (!conn) return 0;
  conn->set_busy_timeout(1000);
  auto query = conn->prepare(sql);
  if (!query) return 0;
  auto row = query->step();
  return row && *row ? query->column_int64(0) : 0;
}

TEST(Killed, MirrorCutOffMidPassResumesToTheRowsOfACleanRun) {
  if (role() != nullptr) {
    // The killed program: mirrors until it is killed.
    const fs::path catalog = std::getenv(catalog_variable);
    auto store = open_store(catalog);
    mirror_fully(store, std::getenv(service_variable), catalog.parent_path());
    std::_Exit(0);  // finished before the kill came: the test sees exit status 0
  }

  auto service = qs::dev::DevService::start(0);
  ASSERT_TRUE(service) << service.error();
  qs::dev::serve_generated(**service, shape);
  const std::string base = (*service)->base_url();

  qs::test::TempDir clean_dir;
  auto clean = open_store(clean_dir / "catalog.sqlite");
  mirror_fully(clean, base, clean_dir.path());
  ASSERT_TRUE(qs::mirror::read_state(clean, studio)->full_synced_at);
  ASSERT_EQ(qs::mirror::counts(clean, studio)->media, all_media);

  qs::test::TempDir dir;
  const fs::path catalog = dir / "catalog.sqlite";
  { auto made = open_store(catalog); }  // migrated before the child starts
  const pid_t child = start_killed("mirror", catalog, base);
  // Killed once a quarter of the photos are in, while it keeps writing.
  const bool midway = qs::test::eventually(
      [&] { return count_in(catalog, "SELECT COUNT(*) FROM mirror_media") >= all_media / 4; }, 60s);
  const int status = kill_and_reap(child);
  ASSERT_TRUE(midway) << "the mirror never got a quarter of the way";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the mirror ended before it was killed";

  auto store = open_store(catalog);
  EXPECT_EQ(integrity(store), "ok");
  const auto cut = qs::mirror::counts(store, studio);
  ASSERT_TRUE(cut);
  EXPECT_LT(cut->media, all_media);
  EXPECT_FALSE(qs::mirror::read_state(store, studio)->full_synced_at);

  mirror_fully(store, base, dir.path());
  ASSERT_TRUE(qs::mirror::read_state(store, studio)->full_synced_at);
  EXPECT_EQ(integrity(store), "ok");
  EXPECT_EQ(mirror_rows(store), mirror_rows(clean));
}

TEST(Killed, AQueuedWriteTheProgramAcknowledgedSurvives) {
  const qs::journal::NewOperation op{"PATCH", "/v1/studio/libraries/L/albums/A/galleries/G/media/m1", "op-killed",
                                     R"({"caption":"kept"})", qs::journal::Json::object()};
  const std::string patches =
      R"([{"kind":"merge","path":"/v1/studio/libraries/L/albums/A/galleries/G/media","id":"m1",)"
      R"("fields":{"caption":"kept"}}])";
  if (role() != nullptr) {
    // The killed program: queues the write, says so, and waits to be killed.
    auto store = open_store(std::getenv(catalog_variable));
    auto list = qs::journal::read_patches(patches);
    if (!list || !qs::journal::enqueue(store, studio, op, *list, "2026-01-01T00:00:00.000Z")) std::_Exit(2);
    const char acknowledged = 'y';
    if (write(3, &acknowledged, 1) != 1) std::_Exit(3);
    for (;;) pause();
  }

  qs::test::TempDir dir;
  const fs::path catalog = dir / "catalog.sqlite";
  { auto made = open_store(catalog); }
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = start_killed("journal", catalog, "", pipe_ends[1]);
  close(pipe_ends[1]);
  char said = 0;
  const bool acknowledged = read(pipe_ends[0], &said, 1) == 1 && said == 'y';
  const int status = kill_and_reap(child);  // right after the acknowledgement
  close(pipe_ends[0]);
  ASSERT_TRUE(acknowledged) << "the write was never acknowledged";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto store = open_store(catalog);
  EXPECT_EQ(integrity(store), "ok");
  EXPECT_EQ(qs::test::column_texts(store, "SELECT operation_key || ' ' || method || ' ' || path || ' ' || body || ' ' "
                                          "|| state FROM operations"),
            std::vector<std::string>{"op-killed PATCH " + op.target + " " + op.body + " pending"});
  EXPECT_EQ(qs::journal::pending(store, studio), 1);
}

}  // namespace

// The upload side killed in the middle of its uploads, again and again: every
// photo ends in the gallery exactly once and the catalog stays whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>

#include "devservice.h"
#include "platform/crypto.h"
#include "support/eventually.h"
#include "support/store_rows.h"
#include "support/temp_dir.h"
#include "support/upload_files.h"
#include "uploads.h"

namespace qs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int photos = 40;
constexpr int kills = 25;

pid_t start_child(const fs::path& data_dir, const std::string& base) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(QS_UPLOAD_CHILD, QS_UPLOAD_CHILD, data_dir.c_str(), base.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// The child's exit status once it has ended; none while it runs.
std::optional<int> ended(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(UploadCrash, KilledWorkersLoseNothingAndSendNothingTwice) {
  auto started = dev::DevService::start(0);
  ASSERT_TRUE(started) << started.error();
  auto& service = **started;
  const uploads::Target target = test::demo_target(service);

  test::TempDir dir;
  const fs::path data_dir = dir / "data";
  std::map<std::string, std::string> digest_of_key;
  {
    fs::create_directories(dir / "files");
    fs::create_directories(data_dir);
    auto store = store::Store::open(data_dir / "catalog.sqlite");
    ASSERT_TRUE(store) << store.error();
    std::vector<fs::path> paths;
    for (int i = 0; i < photos; ++i) {
      paths.push_back(dir / "files" / ("p" + std::to_string(i) + ".jpg"));
      test::write_bytes(paths.back(), test::jpeg_head, 200'000 + i * 1000, i);
    }
    ASSERT_TRUE(uploads::enqueue_each(*store, target, paths));
    for (const auto& row : test::column_texts(*store, "SELECT operation_key || ' ' || path FROM upload_queue")) {
      const auto space = row.find(' ');
      std::ifstream in(row.substr(space + 1), std::ios::binary);
      digest_of_key[row.substr(0, space)] = platform::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }

  const auto bytes_sent = [&] {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.method == "PUT" ? 1 : 0;
    return n;
  };
  std::mt19937 random(20261217);
  int killed = 0;
  for (int round = 0; round < kills; ++round) {
    const std::size_t before = bytes_sent();
    const pid_t child = start_child(data_dir, service.base_url());
    ASSERT_GT(child, 0);
    // Kill it after one to three more photos reached the service, while others are on the way.
    const std::size_t more = 1 + random() % 3;
    std::optional<int> status;
    ASSERT_TRUE(test::eventually([&] { return (status = ended(child)) || bytes_sent() >= before + more; }, 60s));
    if (status) {
      ASSERT_EQ(*status, 0);
      break;  // everything was sent before it could be killed
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ++killed;
  }
  EXPECT_GT(killed, 5);

  const pid_t last = start_child(data_dir, service.base_url());
  std::optional<int> status;
  ASSERT_TRUE(test::eventually([&] { return (status = ended(last)).has_value(); }, 120s));
  ASSERT_EQ(*status, 0) << "every item finished";

  // One media per operation key, holding the file's bytes.
  std::map<std::string, int> media_per_key;
  service.with_model([&](dev::Model& m) {
    for (const auto& media : m.media) {
      if (!media.contains("operationKey")) continue;
      const std::string key = media["operationKey"];
      ++media_per_key[key];
      EXPECT_EQ(media["status"], "ready") << key;
      EXPECT_EQ(media.value("receivedSha256", ""), digest_of_key[key]) << key;
    }
  });
  EXPECT_EQ(media_per_key.size(), static_cast<std::size_t>(photos));
  for (const auto& [key, count] : media_per_key) {
    EXPECT_EQ(count, 1) << key;
    EXPECT_TRUE(digest_of_key.contains(key)) << key;
  }

  auto store = store::Store::open(data_dir / "catalog.sqlite");
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(test::column_texts(*store, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Each start forgets the items finished before it; nothing else is left.
  EXPECT_EQ(test::column_texts(*store, "SELECT COUNT(*) FROM upload_queue WHERE state <> 'done'"),
            std::vector<std::string>{"0"});
  service.stop();
}

}  // namespace
}  // namespace qs

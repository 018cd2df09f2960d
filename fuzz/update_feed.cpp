// The update feed and the signature of the archive it names, read by the
// updater through a transport of this target: the feed up to "\n--\n", then
// the archive that any other address answers. An update is offered only above
// the running version, and an archive is taken only when the test key signed
// exactly those bytes for exactly the version offered: the fuzzer has no
// secret key, so no archive but the genuine ones below may ever pass.
#include <array>

#include "platform/files.h"
#include "platform/semver.h"
#include "support/input.h"
#include "support/temp_dir.h"
#include "support/update_kit.h"
#include "updates.h"

using namespace qs;

namespace {

constexpr std::string_view feed_url = "https://download.test/desktop/latest.json";
constexpr std::string_view running = "0.3.0";

// The archives the corpus carries signed with the test key, each for its version.
struct Genuine {
  std::string_view archive;
  std::string_view version;
};
constexpr std::array<Genuine, 2> genuine = {{
    {"genuine archive of 0.4.0", "0.4.0"},
    {"genuine archive of 1.0.0-rc.1", "1.0.0-rc.1"},
}};

std::string feed;
std::string archive;

updates::Updater& updater() {
  static updates::Updater* made = [] {
    updates::UpdaterConfig config;
    config.feed_url = std::string(feed_url);
    config.public_key = test::MinisignKey::test_pair().public_key_base64();
    config.running_version = std::string(running);
    config.platform_key = "linux-x86_64";
    auto client = http::Client::carried_by("fuzz", [](const http::Request& request) {
      http::Response response;
      response.status = 200;
      response.body = request.url == feed_url ? feed : archive;
      return std::expected<http::Response, http::Error>(std::move(response));
    });
    auto created = updates::Updater::create(std::move(config), std::move(client));
    if (!created) fuzz::fail("cannot make the updater", created.error());
    return new updates::Updater(std::move(*created));
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  feed = std::string(input.part());
  archive = std::string(input.rest());

  const auto offered = updater().check();
  if (!offered || !*offered) return 0;
  const auto& update = **offered;
  std::string_view written = update.version;
  while (written.starts_with('v')) written.remove_prefix(1);
  const auto version = platform::parse_semver(written);
  fuzz::check(version && platform::compare(*version, *platform::parse_semver(running)) > 0,
              "an update offered that is not above the running version", update.version);

  static test::TempDir* folder = new test::TempDir();
  const auto file = updater().download(update, folder->path());
  if (!file) {
    fuzz::check(std::filesystem::is_empty(folder->path()), "a refused download left a file behind");
    return 0;
  }
  const auto downloaded = platform::read_file(*file);
  std::filesystem::remove(*file);
  if (!downloaded) fuzz::fail("the archive taken cannot be read", downloaded.error());
  fuzz::check(*downloaded == archive, "the archive taken is not the one downloaded");
  bool known = false;
  for (const auto& pair : genuine) {
    const auto signed_for = platform::parse_semver(pair.version);
    if (pair.archive == *downloaded && platform::compare(*signed_for, *version) == 0) known = true;
  }
  fuzz::check(known, "an archive taken that the key did not sign for this version", update.version);
  return 0;
}

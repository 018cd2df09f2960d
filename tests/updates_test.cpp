/*
 * Checks the updater from its building blocks up to its background task: version order,
 * signatures, the feed and download pass, installation, and the timing of passes. A local service
 * plays the feed and archive server, and a fake shell and a manual clock make events, timers and
 * times exact. A pass reads the feed, fetches a newer archive, verifies it and keeps it as ready;
 * only then can an install unpack it, swap the program folder and schedule the restart. The
 * updates state in the app links the two, so tests that install run a pass first.
 */
#include "updates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "devservice.h"
#include "platform/archive.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/minisign.h"
#include "platform/process_list.h"
#include "platform/semver.h"
#include "support/eventually.h"
#include "support/fake_shell.h"
#include "support/update_kit.h"
#include "support/upload_files.h"

namespace qs::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::MinisignKey;
using test::TarEntry;
using test::TempDir;

// ---------------------------------------------------------------------------
// Versions

TEST(SemVer, PrecedenceFollowsSemanticVersioning) {
    // Each is below the next.
    const std::vector<std::string> ascending = {
        "0.3.0",         "0.9.9",        "0.10.0",          "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta",    "1.0.0-beta.2", "1.0.0-beta.11",   "1.0.0-rc.1",    "1.0.0",         "1.0.1",
        "1.1.0",         "2.0.0",        "18446744073709551615.0.0",
    };
    // Each neighbouring pair is compared both ways. The list covers numbers compared as numbers
    // (beta.2 below beta.11, 0.9.9 below 0.10.0), a number below a word (alpha.1 below
    // alpha.beta), a pre-release below its release, and the largest unsigned 64-bit value.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        const auto lower = platform::parse_semver(ascending[i]);
        const auto higher = platform::parse_semver(ascending[i + 1]);
        ASSERT_TRUE(lower && higher) << ascending[i] << " / " << ascending[i + 1];
        EXPECT_TRUE(platform::compare(*lower, *higher) < 0) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_TRUE(platform::compare(*higher, *lower) > 0) << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata after the plus sign takes no part in precedence, so the two are equal though
    // their texts differ.
    EXPECT_TRUE(platform::compare(*platform::parse_semver("1.2.3+build.7"), *platform::parse_semver("1.2.3")) == 0);
    // The parser is strict: exactly three numbers, no leading zeros, no empty identifiers, no
    // leading v. A feed may still write "v1.2.0", as a test further down shows.
    for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "v1.0.0", "1.0.0-a..b", ""}) {
        EXPECT_FALSE(platform::parse_semver(bad)) << bad;
    }
}

// ---------------------------------------------------------------------------
// Signatures

struct Signed {
    const char* name;
    std::string signature;  // .minisig text
};

// A signature must fail when the data, the key or the trusted comment changes, in the prehashed
// form, which signs a hash of the data, as in the legacy one, which signs the data itself.
TEST(Minisign, SignaturesOfBothFormsFromTheToolAndInProcessVerify) {
    TempDir scratch;
    const std::string data = "archive bytes\n\x01\x02";
    const auto pair = MinisignKey::test_pair();
    const auto key = platform::minisign::parse_public_key(pair.public_key_base64());
    ASSERT_TRUE(key) << key.error();
    // Mind the flags: the third argument of sign_with_tool asks for the legacy form, while the
    // third argument of sign asks for the prehashed one. The two legacy rows therefore pass true
    // and false.
    const std::vector<Signed> cases = {
        {"tool, prehashed", test::sign_with_tool(data, "version:1.2.0", false, scratch.path())},
        {"tool, legacy", test::sign_with_tool(data, "version:1.2.0", true, scratch.path())},
        {"in-process, prehashed", pair.sign(data, "version:1.2.0", true)},
        {"in-process, legacy", pair.sign(data, "version:1.2.0", false)},
    };
    const MinisignKey stranger;
    // A key that carries the right id but other key bytes. It shows that the id only selects a key
    // and proves nothing by itself.
    auto same_id_other_key = MinisignKey();
    same_id_other_key.key_id = pair.key_id;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto signature = platform::minisign::parse_signature(c.signature);
        ASSERT_TRUE(signature) << signature.error();
        EXPECT_TRUE(platform::minisign::verify(*key, *signature, data));
        EXPECT_FALSE(platform::minisign::verify(*key, *signature, data + "x"));
        EXPECT_FALSE(
            platform::minisign::verify(*platform::minisign::parse_public_key(stranger.public_key_base64()), *signature, data));
        EXPECT_FALSE(platform::minisign::verify(
            *platform::minisign::parse_public_key(same_id_other_key.public_key_base64()), *signature, data));
        // The trusted comment is covered by a signature of its own, so changing it must fail even
        // though the data is untouched. The updater relies on this, because the signed version is
        // read from that comment.
        auto forged = *signature;
        forged.trusted_comment = "version:9.9.9";
        EXPECT_FALSE(platform::minisign::verify(*key, forged, data));
    }
}

// The built-in setting has to match the pair used for signing here, in key and in id, as
// verification needs both.
TEST(Minisign, TheBuildSettingIsTheTestPairsPublicKeyFile) {
    const auto pair = MinisignKey::test_pair();
    const auto setting = platform::minisign::parse_public_key(default_config().public_key);
    ASSERT_TRUE(setting) << setting.error();
    const auto ours = platform::minisign::parse_public_key(pair.public_key_base64());
    EXPECT_EQ(setting->key, ours->key);
    EXPECT_EQ(setting->key_id, ours->key_id);
    // A bare key is far shorter than this; the length shows that the setting holds the encoded
    // text of the whole key file.
    EXPECT_EQ(default_config().public_key.size(), 152u);
    // The file as it is also reads.
    const auto file = platform::read_file(fs::path(QS_SOURCE_DIR) / "tests/keys/update-test.pub");
    ASSERT_TRUE(file);
    EXPECT_TRUE(platform::minisign::parse_public_key(*file));
    for (const char* bad : {"", "AAAA", "untrusted comment: x\nAAAA\n", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
        EXPECT_FALSE(platform::minisign::parse_public_key(bad)) << bad;
    }
}

// ---------------------------------------------------------------------------
// Feed, download and install against the development service

class Recorder final : public Restarter {
public:
    // Notes the program instead of restarting it, so a test can see whether, when and with which
    // path a restart was asked for. The lock allows calls from another thread.
    void restart(const fs::path& program) override {
        std::lock_guard lock(mutex);
        restarted.push_back(program);
    }
    std::mutex mutex;
    std::vector<fs::path> restarted;
};

constexpr const char* feed_path = "/desktop/latest.json";
constexpr const char* archive_path = "/downloads/quillaron-studio.tar.gz";
// The same name is used for the configured program, the installed file and the archive entry. An
// archive without it at the top is refused.
constexpr const char* binary_name = "quillaron-studio";

// Builds a release that touches the cases an install must keep: nested folders, a link beside its
// target, and a link that climbs two levels yet stays inside the tree. The helper carries set-id
// bits, which must be gone after the install. The marker is included because a folder without it
// cannot be updated.
std::string program_archive(std::string_view binary_text) {
    return test::tar_gz({
        {std::string(binary_name), TarEntry::file, std::string(binary_text), 0755},
        {std::string(release_marker), TarEntry::file, "release\n"},
        {"lib", TarEntry::folder, "", 0755},
        {"lib/libquillaron.so.1", TarEntry::file, "library"},
        {"lib/helper", TarEntry::file, "helper", 06755},
        {"lib/libquillaron.so", TarEntry::symlink, "libquillaron.so.1"},
        {"share/doc/readme", TarEntry::file, "readme"},
        {"share/doc/library", TarEntry::symlink, "../../lib/libquillaron.so.1"},
    });
}

// A test app with an update server and an installed program of version 0.3.0. Each object has its
// own folder, service and key pair, so cases in a loop do not affect one another.
struct UpdateApp : test::TestApp {
    UpdateApp() {
        auto started = dev::DevService::start(0);
        // Thrown, because GoogleTest's fatal assertions cannot be used in a constructor.
        if (!started) throw std::runtime_error(started.error());
        service = std::move(*started);
        // This count is 2023-11-14T22:13:20.000Z, the check time that the snapshots below expect.
        clock.advance(1'700'000'000'000);
        // The installed program: a marked release folder.
        fs::create_directories(tree());
        (void)platform::write_file(tree() / binary_name, "old binary");
        fs::permissions(tree() / binary_name, fs::perms::owner_all);
        (void)platform::write_file(tree() / release_marker, "release\n");
        (void)platform::write_file(tree() / "old-only.txt", "old");
    }
    // Ends the service before the members are destroyed. A test that has stopped it already makes
    // this the second call.
    ~UpdateApp() { service->stop(); }

    // The program folder is the only entry of its parent. Tests count that parent's entries to
    // find staging folders, backups or escaped files left behind.
    fs::path tree() const { return dir / "opt" / "quillaron"; }

    // The address is taken from the running service, and the platform key is fixed, so the result
    // does not depend on the machine that runs the tests.
    UpdaterConfig config() const {
        return UpdaterConfig{.feed_url = service->url(feed_path),
                             .public_key = key.public_key_base64(),
                             .running_version = "0.3.0",
                             .platform_key = "linux-x86_64",
                             .program = tree() / binary_name,
                             .timeout = 10s};
    }

    // The feed offers `version` with an archive signed by `signer` for `signed_version`.
    void offer(const std::string& version, const std::string& archive, const MinisignKey& signer,
               const std::string& signed_version, bool per_platform = true, int archive_status = 200) {
        // The version stands in the trusted comment, after a tab, and is thereby signed along with
        // the archive. Passing a different signed_version gives a genuine signature that belongs
        // to another release.
        const auto signature = platform::base64(signer.sign(archive, "timestamp:1700000000\tversion:" + signed_version));
        const nlohmann::json entry = {{"url", service->url(archive_path)}, {"signature", signature}};
        nlohmann::json feed = {{"version", version}, {"notes", "n"}, {"pub_date", "2026-01-01T00:00:00Z"}};
        if (per_platform) {
            // The second platform has an unusable entry, so a pass that picked the wrong one would
            // fail.
            feed["platforms"] = {{"linux-x86_64", entry}, {"linux-aarch64", {{"url", "x"}, {"signature", "y"}}}};
        } else {
            feed["url"] = entry["url"];
            feed["signature"] = entry["signature"];
        }
        // Earlier answers are dropped first, so a second offer replaces the first one.
        service->clear_scripts();
        // The handlers hold copies, as they are called by the service after this function has
        // returned.
        service->on("GET", feed_path, [feed](const dev::Recorded&) { return dev::Reply::json(200, feed); });
        service->on("GET", archive_path, [archive, archive_status](const dev::Recorded&) {
            return dev::Reply::text(archive_status, archive, "application/gzip");
        });
    }

    // Counts requests by exact path, which shows whether something was fetched again or not at
    // all.
    std::size_t fetched(std::string_view path) const {
        std::size_t count = 0;
        for (const auto& request : service->requests()) count += request.path == path ? 1 : 0;
        return count;
    }

    // The ordered form keeps the keys in the order they were written, so tests can compare the
    // dumped text as a whole.
    nlohmann::ordered_json snapshot() { return to_json(state->updates.snapshot()); }

    std::unique_ptr<dev::DevService> service;
    // Made anew for each app, and its public half goes into the config. Archives signed with
    // another key are therefore refused.
    MinisignKey key;
};

TEST(UpdatePass, UnreachableFeedIsACheckErrorWithoutACheckTime) {
    UpdateApp app;
    // Taken before the service stops, so the config still holds an address, one at which nothing
    // answers.
    auto config = app.config();
    app.service->stop();
    pass(*app.state, config);
    // The check time stays null because no feed was read. A failed download, by contrast, leaves
    // the time set, as its check succeeded.
    EXPECT_EQ(app.snapshot().dump(),
              R"({"phase":"idle","version":null,"checkedAt":null,"error":"check","automatic":true})");
    // Start of the check and its failure.
    EXPECT_EQ(app.shell.events.size(), 2u);
    for (const auto& [label, event] : app.shell.events) {
        EXPECT_EQ(label, "settings");
        EXPECT_EQ(event, "desktop-state-changed");
    }
}

TEST(UpdatePass, TheDevelopmentServiceOffersNothingNewer) {
    UpdateApp app;
    // The service's own feed is used here, without any script. Finding nothing newer is a success:
    // the time is set and there is no error.
    pass(*app.state, app.config());
    EXPECT_EQ(app.snapshot().dump(),
              R"({"phase":"idle","version":null,"checkedAt":"2023-11-14T22:13:20.000Z","error":null,"automatic":true})");
}

TEST(UpdatePass, FeedsThatAreNotUsable) {
    struct Case {
        const char* name;
        nlohmann::json feed;
        const char* error;  // null: no error
    };
    // The first three rows have a version and nothing else, and that is enough: a version that is
    // not newer ends the pass before an entry is looked for. Note 0.3.0-rc.1, which ranks below
    // 0.3.0. The other rows cannot be used and give a check error.
    const std::vector<Case> cases = {
        {"the running version", {{"version", "0.3.0"}}, nullptr},
        {"an older version", {{"version", "0.2.9"}}, nullptr},
        {"a pre-release of the running version", {{"version", "0.3.0-rc.1"}}, nullptr},
        {"no entry for this machine", {{"version", "0.4.0"}, {"platforms", {{"linux-aarch64", {{"url", "u"}, {"signature", "s"}}}}}}, "check"},
        {"no version", {{"url", "u"}, {"signature", "s"}}, "check"},
        {"a version that is no semantic version", {{"version", "0.4"}, {"url", "u"}, {"signature", "s"}}, "check"},
        {"not JSON", nullptr, "check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateApp app;
        const auto feed = c.feed;
        app.service->on("GET", feed_path, [feed](const dev::Recorded&) {
            // A null in the table stands for a body that is no JSON at all, which a JSON value
            // could not express.
            return feed.is_null() ? dev::Reply::text(200, "{oops") : dev::Reply::json(200, feed);
        });
        pass(*app.state, app.config());
        const auto snapshot = app.snapshot();
        EXPECT_EQ(snapshot["phase"], "idle");
        EXPECT_EQ(snapshot["version"], nullptr);
        if (c.error) {
            EXPECT_EQ(snapshot["error"], c.error);
            EXPECT_EQ(snapshot["checkedAt"], nullptr);
        } else {
            EXPECT_EQ(snapshot["error"], nullptr);
            EXPECT_EQ(snapshot["checkedAt"], "2023-11-14T22:13:20.000Z");
        }
        // In none of the cases may the archive be asked for.
        EXPECT_EQ(app.fetched(archive_path), 0u);
    }
}

TEST(UpdatePass, ANewerSignedVersionIsKeptReadyAndNotFetchedTwice) {
    // A feed may list its archive per platform or directly at the top; both shapes must lead to
    // the same result.
    for (const bool per_platform : {true, false}) {
        SCOPED_TRACE(per_platform ? "platforms entry" : "top-level entry");
        UpdateApp app;
        // The feed writes a leading v and the signature does not. The two still match, and the
        // version is shown just as the feed wrote it.
        app.offer("v1.2.0", program_archive("new"), app.key, "1.2.0", per_platform);
        pass(*app.state, app.config());
        EXPECT_EQ(app.snapshot().dump(),
                  R"({"phase":"ready","version":"v1.2.0","checkedAt":"2023-11-14T22:13:20.000Z","error":null,"automatic":true})");
        EXPECT_EQ(app.state->updates.ready_version(), "v1.2.0");
        EXPECT_EQ(app.shell.events.size(), 3u);  // check, download, ready

        app.clock.advance(60'000);
        pass(*app.state, app.config());
        // The second pass reads the feed again, finds the version it already keeps, and skips the
        // download. Only the check time moves on, by the 60 seconds added above.
        EXPECT_EQ(app.fetched(archive_path), 1u);
        EXPECT_EQ(app.fetched(feed_path), 2u);
        const auto snapshot = app.snapshot();
        EXPECT_EQ(snapshot["phase"], "ready");
        EXPECT_EQ(snapshot["checkedAt"], "2023-11-14T22:14:20.000Z");
        EXPECT_EQ(app.shell.events.size(), 4u);  // only the check's start
    }
}

TEST(UpdatePass, DownloadsThatFailTheirChecks) {
    struct Case {
        const char* name;
        bool other_key;
        const char* signed_version;
        int archive_status;
    };
    const std::vector<Case> cases = {
        {"signed with another key", true, "1.2.0", 200},
        {"signed for another version", false, "1.2.1", 200},
        {"signed for a version whose prefix matches", false, "1.2.0.1", 200},
        {"the archive is missing", false, "1.2.0", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateApp app;
        const MinisignKey other;
        app.offer("1.2.0", program_archive("new"), c.other_key ? other : app.key, c.signed_version, true,
                  c.archive_status);
        pass(*app.state, app.config());
        // The check itself worked, so its time is set, and only the download is reported as
        // failed.
        EXPECT_EQ(app.snapshot().dump(),
                  R"({"phase":"idle","version":null,"checkedAt":"2023-11-14T22:13:20.000Z","error":"download","automatic":true})");

        // With an older update kept, a failing newer one changes nothing.
        app.offer("1.1.0", program_archive("kept"), app.key, "1.1.0");
        pass(*app.state, app.config());
        ASSERT_EQ(app.state->updates.ready_version(), "1.1.0");
        app.offer("1.2.0", program_archive("new"), c.other_key ? other : app.key, c.signed_version, true,
                  c.archive_status);
        pass(*app.state, app.config());
        const auto snapshot = app.snapshot();
        // The state falls back to the update kept before, and the failure is not shown: an install
        // of 1.1.0 is still possible.
        EXPECT_EQ(snapshot["phase"], "ready");
        EXPECT_EQ(snapshot["version"], "1.1.0");
        EXPECT_EQ(snapshot["error"], nullptr);
    }
}

TEST(UpdatePass, ABadKeySettingIsACheckError) {
    UpdateApp app;
    auto config = app.config();
    config.public_key = "ry2O7cFSyJZNAqX0fFX8KPuv2Ls2KeJ4lSXJO/eZuZw=";  // a bare key, not a key file
    pass(*app.state, config);
    EXPECT_EQ(app.snapshot()["error"], "check");
    // The key is read before any request, so a setting that can verify nothing causes no traffic.
    EXPECT_EQ(app.fetched(feed_path), 0u);
}

// ---------------------------------------------------------------------------
// Installation

using test::folder_contents;

TEST(UpdateInstall, NothingKeptAnswersNothingReadyAndChangesNothing) {
    UpdateApp app;
    Recorder restarter;
    // An install gets only the app state, so the program path and the restarter have to be stored
    // there beforehand. A pass takes its config as an argument instead.
    app.state->updates.configure(app.config(), app.state->http, &restarter, {});
    // Puts an error in place, so the lines below can show that an install with nothing ready
    // leaves it alone.
    app.state->updates.failed(Failure::download);
    EXPECT_EQ(install_update(*app.state), Failure::nothing_ready);
    EXPECT_EQ(app.snapshot()["error"], "download");
    EXPECT_EQ(app.snapshot()["phase"], "idle");
    EXPECT_TRUE(app.shell.timers.empty());
}

// Follows one update from the feed to the restart. The swap happens at once, while the restart
// waits on a timer that the test fires by hand.
TEST(UpdateInstall, ASuccessfulInstallSwapsTheFolderAndRestartsLater) {
    UpdateApp app;
    Recorder restarter;
    app.state->updates.configure(app.config(), app.state->http, &restarter, {});
    app.offer("1.2.0", program_archive("new binary"), app.key, "1.2.0");
    pass(*app.state, app.config());
    ASSERT_EQ(app.state->updates.ready_version(), "1.2.0");

    // An empty result means success; a failure would be named by its value.
    EXPECT_EQ(install_update(*app.state), std::nullopt);
    // The folder is replaced, not merged: old-only.txt from the old version is gone. In this map a
    // folder is shown as "/" and a link as an arrow with its target.
    EXPECT_EQ(folder_contents(app.tree()), (std::map<std::string, std::string>{
                                        {binary_name, "new binary"},
                                        {std::string(release_marker), "release\n"},
                                        {"lib", "/"},
                                        {"lib/helper", "helper"},
                                        {"lib/libquillaron.so", "-> libquillaron.so.1"},
                                        {"lib/libquillaron.so.1", "library"},
                                        {"share", "/"},
                                        {"share/doc", "/"},
                                        {"share/doc/library", "-> ../../lib/libquillaron.so.1"},
                                        {"share/doc/readme", "readme"},
                                    }));
    EXPECT_EQ(::access((app.tree() / binary_name).c_str(), X_OK), 0);
    // Modes come along, but never the set-id bits.
    EXPECT_EQ(fs::status(app.tree() / "lib/helper").permissions(), static_cast<fs::perms>(0755));
    // Only the new folder is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(app.tree().parent_path()), fs::directory_iterator()), 1);
    // The phase stays at installing from the swap until the restart, as the old program is still
    // running.
    EXPECT_EQ(app.snapshot()["phase"], "installing");

    // The restart is due 400 ms later, on the main thread.
    ASSERT_EQ(app.shell.timers.size(), 1u);
    EXPECT_EQ(app.shell.timers[0].delay, 400ms);
    EXPECT_TRUE(restarter.restarted.empty());
    // The update was used up by the first install, so a second request during the wait finds
    // nothing and cannot swap the folder again.
    EXPECT_EQ(install_update(*app.state), Failure::nothing_ready);
    app.shell.fire_timers();
    // The restart uses the configured path, which now leads to the new binary because the folder
    // was swapped in place.
    EXPECT_EQ(restarter.restarted, std::vector<fs::path>{app.tree() / binary_name});
}

TEST(UpdateInstall, AnArchiveMadeWithTarInstalls) {
    UpdateApp app;
    Recorder restarter;
    app.state->updates.configure(app.config(), app.state->http, &restarter, {});
    // The release packaging's way: "tar -C folder -czf archive.tar.gz ." gives "./" names.
    const auto packed = app.dir / "packed";
    fs::create_directories(packed / "lib");
    ASSERT_TRUE(platform::write_file(packed / binary_name, "tar binary"));
    // The program must be executable in the archive itself; an install refuses one whose mode has
    // no execute bit.
    fs::permissions(packed / binary_name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(platform::write_file(packed / release_marker, "release\n"));
    ASSERT_TRUE(platform::write_file(packed / "lib" / "libquillaron.so.1", "library"));
    fs::create_symlink("libquillaron.so.1", packed / "lib" / "libquillaron.so");
    const auto archive = app.dir / "archive.tar.gz";
    // Packing "." also records the folder itself as an entry, so unpacking has to accept the root
    // along with the "./" prefixes.
    ASSERT_TRUE(platform::run_and_collect("/usr/bin/tar", {"tar", "-C", packed.string(), "-czf", archive.string(), "."}));
    app.offer("1.2.0", platform::read_file(archive).value(), app.key, "1.2.0");
    pass(*app.state, app.config());
    ASSERT_EQ(app.state->updates.ready_version(), "1.2.0");

    EXPECT_EQ(install_update(*app.state), std::nullopt);
    // The packed folder and the installed one must agree entry by entry, links included.
    EXPECT_EQ(folder_contents(app.tree()), folder_contents(packed));
    EXPECT_EQ(::access((app.tree() / binary_name).c_str(), X_OK), 0);
}

// Every archive here is correctly signed, so each gets through the pass and fails only when it is
// unpacked or checked. A failure must leave the old program, its surroundings and the kept update
// as they were.
TEST(UpdateInstall, AFailedInstallKeepsTheUpdateAndTheFolder) {
    struct Case {
        const char* name;
        std::string archive;
        bool unmarked = false;  // the installed folder lacks the release marker
    };
    // The process id keeps test runs at the same time from seeing each other's file in /tmp.
    const std::string outside = "outside-" + std::to_string(::getpid());
    // Most rows begin with a valid program, so the entry after it is the reason for the refusal.
    // In "here/.." the text alone seems to stay inside, but here points to the root, so following
    // it leads one level above. The link named via stays inside the tree, and writing through it
    // is refused even so.
    const std::vector<Case> cases = {
        {"a development build", program_archive("new"), true},
        {"a path with ../", test::tar_gz({{binary_name, TarEntry::file, "x", 0755}, {"../" + outside, TarEntry::file, "x"}})},
        {"a nested ../", test::tar_gz({{binary_name, TarEntry::file, "x", 0755}, {"lib/../../" + outside, TarEntry::file, "x"}})},
        {"an absolute path", test::tar_gz({{binary_name, TarEntry::file, "x", 0755}, {"/tmp/" + outside, TarEntry::file, "x"}})},
        {"a link out", test::tar_gz({{binary_name, TarEntry::file, "x", 0755}, {"lib", TarEntry::symlink, "../.."}})},
        {"an absolute link", test::tar_gz({{binary_name, TarEntry::file, "x", 0755}, {"etc", TarEntry::symlink, "/etc"}})},
        {"a link out through another link",
         test::tar_gz({{binary_name, TarEntry::file, "x", 0755}, {"here", TarEntry::symlink, "."},
                       {"up", TarEntry::symlink, "here/.."}})},
        {"a file written through a link",
         test::tar_gz({{binary_name, TarEntry::file, "x", 0755}, {"inside", TarEntry::folder, "", 0755},
                       {"via", TarEntry::symlink, "inside"}, {"via/file", TarEntry::file, "x"}})},
        {"a hard link out", test::tar_gz({{binary_name, TarEntry::file, "x", 0755}, {"pw", TarEntry::hardlink, "../../etc/passwd"}})},
        {"a named pipe", test::tar_gz({{binary_name, TarEntry::file, "x", 0755}, {"pipe", TarEntry::fifo, ""}})},
        {"no program", test::tar_gz({{"other", TarEntry::file, "x", 0755}})},
        {"a program that cannot run", test::tar_gz({{binary_name, TarEntry::file, "x", 0644}})},
        {"not an archive", "plain bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateApp app;
        Recorder restarter;
        app.state->updates.configure(app.config(), app.state->http, &restarter, {});
        // The archive is good in this row; the missing marker in the installed folder is what
        // stops the install.
        if (c.unmarked) fs::remove(app.tree() / release_marker);
        const auto before = folder_contents(app.tree());
        app.offer("1.2.0", c.archive, app.key, "1.2.0");
        pass(*app.state, app.config());
        // A pass judges the signature, not the content, so even plain bytes become ready.
        ASSERT_EQ(app.state->updates.ready_version(), "1.2.0");

        EXPECT_EQ(install_update(*app.state), Failure::install);
        EXPECT_EQ(folder_contents(app.tree()), before);
        // A count of one shows that no staging folder or backup is left and that no "../" entry
        // was written beside the program.
        EXPECT_EQ(std::distance(fs::directory_iterator(app.tree().parent_path()), fs::directory_iterator()), 1);
        EXPECT_FALSE(fs::exists(app.dir / outside));
        EXPECT_FALSE(fs::exists(fs::path("/tmp") / outside));
        // The phase returns from installing to ready and the version is kept, so the user can try
        // again.
        EXPECT_EQ(app.snapshot().dump(),
                  R"({"phase":"ready","version":"1.2.0","checkedAt":"2023-11-14T22:13:20.000Z","error":"install","automatic":true})");
        EXPECT_TRUE(app.shell.timers.empty());

        // Asking again tries the same archive without fetching it again.
        EXPECT_EQ(install_update(*app.state), Failure::install);
        // The archive stays on disk after a failed install, so the retry needs no second download.
        EXPECT_EQ(app.fetched(archive_path), 1u);
        // A later pass finding the same version keeps the error.
        pass(*app.state, app.config());
        EXPECT_EQ(app.snapshot()["error"], "install");
    }
}

TEST(UpdatePass, AnswersLongerThanTheirCapsAreRefusedAsTheyArrive) {
    // A feed of a few hundred bytes followed by more than a mebibyte of white space.
    {
        UpdateApp app;
        auto feed = dev::Reply::json(200, {{"version", "1.2.0"}, {"url", "u"}, {"signature", "s"}});
        feed.padding = feed_limit;
        app.service->script("GET", feed_path, feed);
        pass(*app.state, app.config());
        // The JSON before the padding is well formed, and white space may follow it, so the length
        // is the reason for the refusal.
        EXPECT_EQ(app.snapshot()["error"], "check");
        EXPECT_LE(app.service->padding_sent(), 8 * feed_limit);
    }
    // An archive longer than the limit is stopped as it arrives; nothing of it stays.
    {
        UpdateApp app;
        auto config = app.config();
        // A limit of 65'536 bytes against an archive with 102'400 extra ones. The signature covers
        // the extra bytes as well, so it is not what fails.
        config.archive_limit = 64 * 1024;
        app.offer("1.2.0", program_archive("new") + std::string(100 * 1024, 'x'), app.key, "1.2.0");
        pass(*app.state, config);
        EXPECT_EQ(app.snapshot()["error"], "download");
        // The folder itself remains, as the check would throw if it were missing.
        EXPECT_TRUE(fs::is_empty(app.state->data_dir / downloads_folder));
        // One within the limit is kept as a file, not in memory.
        app.offer("1.2.0", program_archive("new"), app.key, "1.2.0");
        pass(*app.state, config);
        EXPECT_EQ(app.state->updates.ready_version(), "1.2.0");
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(app.state->data_dir / downloads_folder)) kept.push_back(entry.path());
        ASSERT_EQ(kept.size(), 1u);
        // The archive is built a second time for the comparison, which works because the same
        // content gives the same bytes.
        EXPECT_EQ(platform::read_file(kept[0]).value(), program_archive("new"));
    }
}

TEST(UpdatePass, AFeedWhosePlatformsLackThisMachineOffersNothing) {
    UpdateApp app;
    // The feed has a usable address at the top as well. Once a platforms list is present, that
    // address is not used as a fallback for a machine the list leaves out.
    const nlohmann::json feed = {{"version", "1.2.0"},
                                 {"url", app.service->url(archive_path)},
                                 {"signature", "s"},
                                 {"platforms", {{"linux-aarch64", {{"url", "x"}, {"signature", "y"}}}}}};
    app.service->on("GET", feed_path, [feed](const dev::Recorded&) { return dev::Reply::json(200, feed); });
    pass(*app.state, app.config());
    EXPECT_EQ(app.snapshot()["error"], "check");
    EXPECT_EQ(app.fetched(archive_path), 0u);
}

TEST(UpdatePass, ArchivesWaitAsFilesAndOnlyTheReadyOneStays) {
    UpdateApp app;
    Recorder restarter;
    const auto downloads = app.state->data_dir / downloads_folder;
    // Reads the content of every kept file, so the test can tell which archive is there without
    // knowing its name. It needs the folder to exist.
    const auto files = [&] {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(downloads)) out.push_back(platform::read_file(entry.path()).value());
        return out;
    };
    // What an earlier run left is gone once the task starts.
    fs::create_directories(downloads);
    ASSERT_TRUE(platform::write_file(downloads / "archive-0123.tar.gz", "left over"));
    // With both waits at an hour the task makes no pass of its own here, and the test calls pass
    // itself. Starting it also stores the config and the restarter, which the install below needs.
    auto tasks = start_updates(*app.state, restarter, app.config(), Timings{.first = 1h, .every = 1h});
    EXPECT_FALSE(fs::exists(downloads));

    // A legacy signature covers the file itself, which is read from its file.
    const auto first = program_archive("first");
    app.offer("1.1.0", first, app.key, "1.1.0");
    // The false asks for the legacy form. The answers set by offer carry its own signature, so
    // they are cleared and scripted again with this one.
    const auto legacy = platform::base64(app.key.sign(first, "version:1.1.0", false));
    app.service->clear_scripts();
    app.service->on("GET", archive_path, [&](const dev::Recorded&) { return dev::Reply::text(200, first, "application/gzip"); });
    app.service->on("GET", feed_path, [&](const dev::Recorded&) {
        return dev::Reply::json(200, {{"version", "1.1.0"},
                                      {"platforms", {{"linux-x86_64", {{"url", app.service->url(archive_path)},
                                                                        {"signature", legacy}}}}}});
    });
    pass(*app.state, app.config());
    ASSERT_EQ(app.state->updates.ready_version(), "1.1.0");
    EXPECT_EQ(files(), std::vector<std::string>{first});

    // A newer one replaces it, file and all.
    const auto second = program_archive("second");
    app.offer("1.2.0", second, app.key, "1.2.0");
    pass(*app.state, app.config());
    ASSERT_EQ(app.state->updates.ready_version(), "1.2.0");
    // Just the new archive is left, so updates that are never installed do not pile up on the
    // disk.
    EXPECT_EQ(files(), std::vector<std::string>{second});

    // Installed, it is no longer kept.
    EXPECT_EQ(install_update(*app.state), std::nullopt);
    EXPECT_TRUE(files().empty());
    // Ends the task while the app and the restarter it refers to still exist.
    tasks.reset();
}

TEST(UpdateInstall, UnpackingIsBoundedAndTakesNoModeAsItStands) {
    TempDir dir;
    // Each call starts from an empty folder, so no file of an earlier archive can satisfy a later
    // check.
    const auto unpack = [&](const std::string& archive, platform::UnpackLimits limits = {}) {
        const auto file = dir / "archive.tar.gz";
        (void)platform::write_file(file, archive);
        const auto into = dir / "into";
        fs::remove_all(into);
        fs::create_directories(into);
        return platform::unpack_tar_gz(file, into, limits);
    };
    // Read from the disk as a plain number, so it can be compared with octal constants.
    const auto mode = [&](const fs::path& path) { return static_cast<int>(fs::status(dir / "into" / path).permissions()); };

    // The archive's own folder ("."), and what lies in it, under the umask 022
    // and always usable by their owner.
    for (const auto& [given, folder_mode] : std::vector<std::pair<int, int>>{{0777, 0755}, {0000, 0700}, {0750, 0750}}) {
        SCOPED_TRACE(given);
        // The umask takes away write access for group and others, and then the owner's bits are
        // added: 0777 becomes 0755, 0000 becomes 0700 and 0750 stays. Without the added bits a
        // folder of mode 0000 could not be filled or removed again.
        ASSERT_TRUE(unpack(test::tar_gz({{".", TarEntry::folder, "", given},
                                         {"open", TarEntry::file, "x", 0666},
                                         {"closed", TarEntry::file, "x", 0000},
                                         {"sub", TarEntry::folder, "", 0000}})));
        EXPECT_EQ(mode("."), folder_mode);
        EXPECT_EQ(mode("open"), 0644);
        // A file gets read and write for its owner but no execute bit, so unpacking does not make
        // a program out of plain data.
        EXPECT_EQ(mode("closed"), 0600);
        EXPECT_EQ(mode("sub"), 0700);
    }

    std::vector<TarEntry> many;
    for (int i = 0; i < 5; ++i) many.push_back({"f" + std::to_string(i), TarEntry::file, std::string(300, 'x')});
    const auto archive = test::tar_gz(many);
    // Five files of 300 bytes make 1'500 bytes. Both limits are inclusive: reaching them exactly
    // is allowed, one entry or one byte beyond is refused.
    EXPECT_TRUE(unpack(archive, {.total_bytes = 1500, .entries = 5}));
    const auto entries = unpack(archive, {.total_bytes = 1500, .entries = 4});
    // Asserted first, as the error may be read only from a failed result. The text must name the
    // limit that was hit.
    ASSERT_FALSE(entries);
    EXPECT_NE(entries.error().find("entries"), std::string::npos) << entries.error();
    const auto bytes = unpack(archive, {.total_bytes = 1499, .entries = 5});
    ASSERT_FALSE(bytes);
    EXPECT_NE(bytes.error().find("more than 1499 bytes"), std::string::npos) << bytes.error();

    // A few hundred bytes that declare a sparse file of 1 TiB.
    const auto sparse = unpack(test::test_data("archives/sparse-1tib.tar.gz"));
    ASSERT_FALSE(sparse);
    EXPECT_NE(sparse.error().find("more than"), std::string::npos) << sparse.error();
    // The declared size is enough for the refusal, and no file of that name is left in the folder.
    EXPECT_FALSE(fs::exists(dir / "into" / "huge"));
}

TEST(UpdateInstall, AnArchiveThatUnpacksToTooMuchIsNotInstalled) {
    UpdateApp app;
    Recorder restarter;
    app.state->updates.configure(app.config(), app.state->http, &restarter, {});
    const auto before = folder_contents(app.tree());
    app.offer("1.2.0", test::test_data("archives/sparse-1tib.tar.gz"), app.key, "1.2.0");
    pass(*app.state, app.config());
    // The compressed archive is small and properly signed, so the pass accepts it. The bound on
    // the unpacked size takes effect only at the install.
    ASSERT_EQ(app.state->updates.ready_version(), "1.2.0");
    // Installed, the tree would hold a file of 1 TiB: nothing is looked at then.
    ASSERT_EQ(install_update(*app.state), Failure::install);
    // The unpacking failed before the swap, so the installed folder is the same as before and no
    // partial one is left beside it.
    EXPECT_EQ(folder_contents(app.tree()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(app.tree().parent_path()), fs::directory_iterator()), 1);
}

// ---------------------------------------------------------------------------
// The task

TEST(UpdateTask, ChecksAfterTheFirstWaitAndOnEveryWakeUp) {
    UpdateApp app;
    Recorder restarter;
    app.service->on("GET", feed_path, [](const dev::Recorded&) { return dev::Reply::json(200, {{"version", "0.3.0"}}); });
    // The first wait is a millisecond and the next an hour, so a second check within the test can
    // come only from a wake-up.
    auto tasks = start_updates(*app.state, restarter, app.config(), Timings{.first = 1ms, .every = 1h});
    ASSERT_TRUE(test::eventually([&] { return app.fetched(feed_path) == 1; }));
    // The request is counted when it arrives and the time is stored after the answer, so this has
    // to be waited for separately.
    EXPECT_TRUE(test::eventually([&] { return app.snapshot()["checkedAt"] != nullptr; }));
    app.state->updates.wake.notify();
    EXPECT_TRUE(test::eventually([&] { return app.fetched(feed_path) == 2; }));
    // Ending the task does not wait out its hour.
    tasks.reset();
}

// However many wake-ups come during a pass, one further pass follows right
// after it, and then the task waits again: the feed holds its first answer
// until two wake-ups were given, and its second until the test has looked.
TEST(UpdateTask, WakeUpsDuringAPassGiveOneFurtherPass) {
    UpdateApp app;
    Recorder restarter;
    // Shared with the service's thread, which may still hold an answer when a
    // failing test ends.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int woken = 0;            // wake-ups the test gave
        bool looked = false;      // the test has looked at the second pass
        // This list is the evidence: each check notes how many wake-ups had been given by then.
        std::vector<int> checks;  // wake-ups given when each check arrived
    };
    const auto gate = std::make_shared<Gate>();
    app.service->on("GET", feed_path, [gate](const dev::Recorded&) {
        std::unique_lock lock(gate->mutex);
        gate->checks.push_back(gate->woken);
        gate->changed.notify_all();
        // Held at most a minute, so that a failing test still ends.
        if (gate->checks.size() == 1) gate->changed.wait_for(lock, 60s, [&] { return gate->woken >= 2; });
        // The second pass is held too, so that the test can look for a leftover wake-up while the
        // pass is surely still running. Waiting releases the mutex, which lets the test change the
        // gate.
        if (gate->checks.size() == 2) gate->changed.wait_for(lock, 60s, [&] { return gate->looked; });
        return dev::Reply::json(200, {{"version", "0.3.0"}});
    });
    const auto arrived = [&](std::size_t n) {
        // Waits for the nth check to arrive, not for its answer, which may still be held back.
        std::unique_lock lock(gate->mutex);
        return gate->changed.wait_for(lock, 60s, [&] { return gate->checks.size() >= n; });
    };
    // Counted once given, so that the held answer goes only after both.
    const auto wake = [&] {
        // Given first and counted second, the reverse of the single wake-up further down. The
        // first answer is released at a count of two, and by then both must have reached the task.
        app.state->updates.wake.notify();
        std::lock_guard lock(gate->mutex);
        ++gate->woken;
        gate->changed.notify_all();
    };
    auto tasks = start_updates(*app.state, restarter, app.config(), Timings{.first = 1ms, .every = 1h});
    ASSERT_TRUE(arrived(1));
    wake();
    wake();
    // Both wake-ups fell into the held first pass, and together they bring this one.
    ASSERT_TRUE(arrived(2));
    // During the further pass no wake-up is left for another one.
    EXPECT_FALSE(app.state->updates.wake.wait_for(0ms));
    {
        std::lock_guard lock(gate->mutex);
        // Releases the second answer. Until then that pass could not end, and the check just above
        // was certain to fall inside it.
        gate->looked = true;
        gate->changed.notify_all();
    }
    // The task waits once that pass is done: only a new wake-up brings the next.
    ASSERT_TRUE(test::eventually([&] {  // two passes: their starts and ends
        std::lock_guard lock(app.shell.mutex);
        return app.shell.events.size() == 4;
    }));
    {
        // Counted before it is given, as the check it brings may come at once.
        std::lock_guard lock(gate->mutex);
        // No check is held any more, so the third one may arrive as soon as the wake-up is given.
        // Counting afterwards could let it record 2 instead of 3.
        ++gate->woken;
    }
    app.state->updates.wake.notify();
    ASSERT_TRUE(arrived(3));
    std::lock_guard lock(gate->mutex);
    // The first check came before any wake-up, the second after both, the third after the last.
    // Had the two early wake-ups brought a pass each, the third entry would be another 2.
    EXPECT_EQ(gate->checks, (std::vector<int>{0, 2, 3}));
}

}  // namespace
}  // namespace qs::updates

// The release scripts over this build's program: scripts/package makes the
// archive, its signature and the update feed, which the program's own updater
// takes from the development service; scripts/install-release puts a release
// into the user's folders, and again over an installed copy.
#include "updates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <set>

#include "config.h"
#include "devservice.h"
#include "platform/archive.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "support/desktop_session.h"
#include "support/update_kit.h"

namespace qs::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The updater under test is told that it runs 0.3.0, so 0.4.0 is an offer and 0.3.0 is none. The
// pattern for the signature's trusted comment and the older feed 0.3.9 spell their numbers out and
// have to change along with these two.
constexpr const char* current_version = "0.3.0";
constexpr const char* next_version = "0.4.0";

// An unreadable file turns into the text "(unreadable)", so a comparison with the expected bytes
// fails and shows why.
std::string read(const fs::path& file) { return platform::read_file(file).value_or("(unreadable)"); }

// A fatal assertion needs a function without a return value. It ends only this helper: the calling
// test goes on, already marked as failed.
void write(const fs::path& file, std::string_view text) { ASSERT_TRUE(platform::write_file(file, text)) << file; }

// The same file with one byte of its middle changed, and its signature beside it.
fs::path tampered_copy(const fs::path& archive, const fs::path& folder) {
    fs::create_directories(folder);
    auto bytes = read(archive);
    // XOR with 0x20 flips one bit, so the byte is sure to differ whatever it was (0x41 becomes
    // 0x61) while the length stays the same.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    const auto copy = folder / archive.filename();
    write(copy, bytes);
    fs::copy_file(fs::path(archive.string() + ".minisig"), fs::path(copy.string() + ".minisig"));
    return copy;
}

// Two releases of this build's program, packed, signed with the test key and
// offered by a development service: the build's own version and, under a
// newer number, the same program again.
class Releases : public ::testing::Test {
protected:
    // Runs once, before the first test. dir comes first because current() and next() are worked
    // out from it, and the service starts before the packing because its address goes into both
    // feeds through -u.
    static void SetUpTestSuite() {
        dir = new TempDir();
        auto started = dev::DevService::start(0);
        ASSERT_TRUE(started) << started.error();
        service = started->release();
        base = service->url("/desktop");
        DesktopHome home;
        for (const auto& [version, folder] : {std::pair{current_version, current()}, std::pair{next_version, next()}}) {
            // Each version gets a folder of its own: both packings write a latest.json, and the
            // tests change the release on offer by changing the folder.
            const auto packed = package_build(home, folder,
                                              {"-V", version, "-s", test_secret_key_file().string(), "-u", base});
            ASSERT_EQ(packed.status, 0) << packed.output;
        }
        // Another maker's key pair.
        const auto made = run_and_wait(home, {"minisign", "-G", "-W", "-p", (*dir / "other.pub").string(), "-s",
                                              (*dir / "other.key").string()});
        ASSERT_EQ(made.status, 0) << made.output;
        // next() is what the service offers between tests. The service is shared, so a test that
        // points it elsewhere has to put this folder back.
        service->with_model([](dev::Model& model) { model.releases = next(); });
    }

    // May run after a setup that failed, with service still null, hence the check before stop();
    // deleting a null pointer does nothing. The service stops before dir, which holds the files it
    // serves, is deleted.
    static void TearDownTestSuite() {
        if (service != nullptr) service->stop();
        delete service;
        delete dir;
    }

    static Ran run_and_wait(const DesktopHome& home, const std::vector<std::string>& argv) {
        Process process(home, argv);
        // A process that gives no status within two minutes counts as -1. Callers compare with 0,
        // so this fails like any other bad exit, with the output beside it.
        const auto status = process.wait(std::chrono::minutes(2));
        return Ran{status.value_or(-1), process.output()};
    }

    static fs::path current() { return *dir / "current"; }
    static fs::path next() { return *dir / "next"; }
    static fs::path archive_of(const fs::path& folder, const char* version) { return folder / package_name(version); }
    static fs::path test_public_key() { return fs::path(QS_SOURCE_DIR) / "tests/keys/update-test.pub"; }

    // The archive's files as they unpack.
    static std::map<std::string, std::string> unpacked(const fs::path& archive) {
        // The contents are in the map before the temporary folder goes out of scope. EXPECT is
        // used because ASSERT cannot stand in a function that returns a value; after a failed
        // unpacking the caller compares whatever was written.
        TempDir into;
        const auto result = platform::unpack_tar_gz(archive, into.path());
        EXPECT_TRUE(result) << result.error();
        return folder_contents(into.path());
    }

    static updates::UpdaterConfig updater_config() {
        auto config = updates::default_config();
        config.feed_url = service->url("/desktop/latest.json");
        config.running_version = current_version;
        config.timeout = 60s;
        return config;
    }

    static inline TempDir* dir = nullptr;
    static inline dev::DevService* service = nullptr;
    static inline std::string base;
};

TEST_F(Releases, HoldTheProgramItsMarkerItsIconAndItsEntryScript) {
    const auto program = read(program_path());
    for (const auto& [version, folder] : {std::pair{current_version, current()}, std::pair{next_version, next()}}) {
        SCOPED_TRACE(version);
        // Whole sets are compared, so a stray file fails the test just as a missing one does. The
        // test of the service puts a .hidden file into next() and has to remove it again.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        const auto name = package_name(version);
        EXPECT_EQ(names, (std::set<std::string>{name, name + ".minisig", "latest.json"}));

        const auto files = unpacked(folder / name);
        std::set<std::string> held;
        for (const auto& [file, bytes] : files) held.insert(file);
        EXPECT_EQ(held, (std::set<std::string>{".quillaron-studio-release", "quillaron-studio", "scripts",
                                               "scripts/install-desktop-entry", "ui", "ui/app-icon.png"}));
        // For 0.3.0 the marker is the line version=0.3.0 and then the line platform= with this
        // machine's key. The std::string in front is needed because + cannot join a literal and a
        // const char*.
        EXPECT_EQ(files.at(".quillaron-studio-release"),
                  std::string("version=") + version + "\nplatform=" + updates::platform_key() + "\n");
        EXPECT_EQ(files.at("scripts/install-desktop-entry"), read(fs::path(QS_SOURCE_DIR) / "scripts/install-desktop-entry"));
        EXPECT_EQ(files.at("ui/app-icon.png"), read(fs::path(QS_SOURCE_DIR) / "ui/app-icon.png"));
        // The build's program without what only a debugger reads.
        const auto& packed = files.at("quillaron-studio");
        // The literal is split because a hex escape takes in every hex digit that follows: in one
        // piece, the E of ELF would become part of the number.
        EXPECT_TRUE(packed.starts_with("\x7f" "ELF"));
        EXPECT_LT(packed.size(), program.size());
    }
}

TEST_F(Releases, TheUpdaterTakesTheNewerOneFromTheFeedAndRefusesItTampered) {
    const auto name = package_name(next_version);
    const auto feed = nlohmann::json::parse(read(next() / "latest.json"));
    const auto signature = read(next() / (name + ".minisig"));
    EXPECT_EQ(feed["version"], next_version);
    EXPECT_EQ(feed["notes"], "");
    EXPECT_TRUE(std::regex_match(feed["pub_date"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << feed.dump();
    EXPECT_EQ(feed["platforms"],
              (nlohmann::json{{updates::platform_key(),
                               {{"url", base + "/" + name}, {"signature", platform::base64(signature)}}}}));
    // The trusted comment names the version as a field of its own.
    EXPECT_TRUE(std::regex_search(signature, std::regex("\ntrusted comment: timestamp:[0-9]+\tfile:" +
                                                        std::regex_replace(name, std::regex(R"([.+])"), R"(\$&)") +
                                                        "\tversion:0\\.4\\.0\n")))
        << signature;

    // The program's own updater, with the key compiled into this build.
    const auto updater = updates::Updater::create(updater_config(), http::Client(config::user_agent()));
    ASSERT_TRUE(updater) << updater.error();
    const auto offered = updater->check();
    // The answer has two layers: the outer one holds an error when the check failed, the inner one
    // is empty when the feed has nothing newer.
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(offered->has_value());
    EXPECT_EQ((*offered)->version, next_version);
    EXPECT_EQ((*offered)->url, base + "/" + name);
    TempDir downloads;
    const auto archive = updater->download(**offered, downloads.path());
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(read(*archive), read(next() / name));

    // The same feed over an archive changed after signing.
    TempDir changed;
    tampered_copy(next() / name, changed.path());
    fs::copy_file(next() / "latest.json", changed / "latest.json");
    // The offer from the first check is used again, with its address and signature unchanged, so
    // the altered byte is what tells this download from the one that succeeded.
    service->with_model([&](dev::Model& model) { model.releases = changed.path(); });
    const auto refused = updater->download(**offered, downloads.path());
    service->with_model([](dev::Model& model) { model.releases = next(); });
    EXPECT_FALSE(refused);

    // The build's own version is nothing newer.
    service->with_model([](dev::Model& model) { model.releases = current(); });
    const auto same = updater->check();
    // The folder is put back before the assertion below, which leaves the test at once on failure
    // and would let later tests run against the older release.
    service->with_model([](dev::Model& model) { model.releases = next(); });
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(same->has_value());
}

TEST_F(Releases, TheServiceHandsOutOnlyTheFilesOfItsReleasesFolder) {
    // Both extra files exist, one hidden inside the served folder and one next to it, so their 404
    // answers are refusals and not misses: %2e%2e%2fbeside decodes to ../beside, which is the
    // second file as seen from next().
    write(next() / ".hidden", "hidden");
    write(*dir / "beside", "beside");
    const http::Client client(config::user_agent());
    struct Case {
        std::string path;
        int status;
    };
    const std::vector<Case> cases = {
        {"/desktop/latest.json", 200},
        {"/desktop/" + package_name(next_version), 200},
        {"/desktop/" + package_name(next_version) + ".minisig", 200},
        {"/desktop/.hidden", 404},
        {"/desktop/missing.tar.gz", 404},
        {"/desktop/%2e%2e%2fbeside", 404},
        {"/desktop/..%2fbeside", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        http::Request request;
        request.url = service->url(c.path);
        const auto answer = client.send(request);
        ASSERT_TRUE(answer) << answer.error().detail;
        EXPECT_EQ(answer->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(answer->body, read(next() / fs::path(c.path).filename()));
        }
    }
    fs::remove(next() / ".hidden");
}

TEST_F(Releases, AFeedOfTheSameVersionKeepsItsOtherMachines) {
    struct Case {
        const char* name;
        const char* before;  // the version of the feed already there
        bool kept;
    };
    // Packing 0.4.0 over a feed of 0.4.0 adds this machine's entry beside linux-other and keeps
    // the notes. Over a feed of 0.3.9 it starts afresh: linux-other is gone and the notes are
    // empty.
    for (const auto& c : {Case{"the same version", next_version, true}, Case{"an older version", "0.3.9", false}}) {
        SCOPED_TRACE(c.name);
        TempDir out;
        const nlohmann::json other = {{"url", "https://example.test/other.tar.gz"}, {"signature", "c2ln"}};
        write(out / "latest.json", nlohmann::json{{"version", c.before},
                                                  {"notes", "earlier notes"},
                                                  {"pub_date", "2026-01-01T00:00:00Z"},
                                                  {"platforms", {{"linux-other", other}}}}
                                       .dump());
        DesktopHome home;
        const auto packed =
            package_build(home, out.path(), {"-V", next_version, "-s", test_secret_key_file().string(), "-u", base});
        ASSERT_EQ(packed.status, 0) << packed.output;
        const auto feed = nlohmann::json::parse(read(out / "latest.json"));
        EXPECT_EQ(feed["version"], next_version);
        EXPECT_EQ(feed["platforms"].contains("linux-other"), c.kept) << feed.dump();
        EXPECT_EQ(feed["platforms"][updates::platform_key()]["url"], base + "/" + package_name(next_version));
        EXPECT_EQ(feed["notes"], c.kept ? "earlier notes" : "");
    }
}

TEST_F(Releases, PackagingRefusesWithoutWritingAnything) {
    const auto other_key = (*dir / "other.key").string();
    const auto key = test_secret_key_file().string();
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    // The cases with a bad version or address carry the right key, so the refusal is owed to the
    // option named. 1.0 has two numbers where a release here has three.
    const std::vector<Case> cases = {
        {"a feed without a signature", {"-u", base}},
        {"a key other than the build's", {"-s", other_key, "-u", base}},
        {"a version that is none", {"-V", "1.0", "-s", key}},
        {"a version with a leading zero", {"-V", "01.0.0", "-s", key}},
        {"a feed address that is not http", {"-s", key, "-u", "ftp://example.test/desktop"}},
        {"a key that is not there", {"-s", (*dir / "missing.key").string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir out;
        DesktopHome home;
        // dist does not exist before the run. Finding it afterwards would show that the script had
        // begun to write before it was done checking.
        const auto packed = package_build(home, out / "dist", c.options);
        EXPECT_NE(packed.status, 0) << packed.output;
        EXPECT_FALSE(fs::exists(out / "dist"));
    }
    // A build folder without a program.
    TempDir empty;
    DesktopHome home;
    const auto packed = run_script(home, "package", {"-B", empty.path().string(), "-o", (empty / "dist").string()});
    EXPECT_NE(packed.status, 0) << packed.output;
    EXPECT_FALSE(fs::exists(empty / "dist"));
}

// ---------------------------------------------------------------------------
// Installing

// A home with a release installed the way a user installs it.
struct Installed {
    DesktopHome home;
    fs::path folder() const { return home.root() / ".local/opt/quillaron-studio"; }
    fs::path entry() const { return home.data() / "applications/quillaron-studio.desktop"; }
    fs::path icon() const { return home.data() / "icons/hicolor/256x256/apps/quillaron-studio.png"; }
    Ran install(std::vector<std::string> arguments) { return run_script(home, "install-release", std::move(arguments)); }
    // Everything a (re)install may touch: the folder and what lies beside it,
    // the desktop entry and the icon.
    std::map<std::string, std::string> state() const {
        // The listing starts at the parent folder, so anything left beside the copy changes the
        // result. The bracketed keys keep entry and icon apart from the files, and "none" makes a
        // missing one comparable too.
        auto out = folder_contents(folder().parent_path());
        out["(entry)"] = platform::read_file(entry()).value_or("none");
        out["(icon)"] = platform::read_file(icon()).value_or("none");
        return out;
    }
};

TEST_F(Releases, InstallingPutsTheCopyInTheUsersFoldersAndAgainOverIt) {
    Installed user;
    // The rounds are a first installation, an upgrade from 0.3.0 to 0.4.0, and 0.4.0 over itself.
    // They share one home, so each works on what the last one left.
    for (const auto* version : {current_version, next_version, next_version}) {
        SCOPED_TRACE(version);
        // The std::string makes this a comparison of the text; two const char* would be compared
        // by address.
        const auto archive = archive_of(version == std::string(current_version) ? current() : next(), version);
        const auto ran = user.install({archive.string()});
        ASSERT_EQ(ran.status, 0) << ran.output;
        EXPECT_NE(ran.output.find(std::string("Quillaron Studio ") + version + " is installed in " +
                                  user.folder().string()),
                  std::string::npos)
            << ran.output;
        EXPECT_EQ(folder_contents(user.folder()), unpacked(archive));
        // A program with the right bytes but without the execute bit could not be started, so the
        // system is asked for it separately.
        EXPECT_EQ(::access((user.folder() / "quillaron-studio").c_str(), X_OK), 0);
        // Nothing but the copy is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(user.folder().parent_path()), fs::directory_iterator()), 1);

        // The desktop knows the installed program, its icon and its links.
        const auto entry = read(user.entry());
        EXPECT_NE(entry.find("\nExec=" + (user.folder() / "quillaron-studio").string() + " %u\n"), std::string::npos)
            << entry;
        EXPECT_NE(entry.find("\nIcon=quillaron-studio\n"), std::string::npos) << entry;
        // A plain comparison inside EXPECT_TRUE keeps the image's bytes out of the failure
        // message, where EXPECT_EQ would print them.
        EXPECT_TRUE(read(user.icon()) == read(fs::path(QS_SOURCE_DIR) / "ui/app-icon.png")) << "the icon differs";
        const auto handler = run_and_wait(user.home, {"xdg-mime", "query", "default", "x-scheme-handler/quillaron-studio"});
        EXPECT_EQ(handler.output, "quillaron-studio.desktop\n");
    }
    // With the maker's key checked first.
    const auto checked = user.install({"-p", test_public_key().string(), archive_of(current(), current_version).string()});
    // 0.4.0 is installed at this point and the archive is 0.3.0, so an older release given by hand
    // does go over a newer one.
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_EQ(folder_contents(user.folder()), unpacked(archive_of(current(), current_version)));
}

TEST_F(Releases, InstallingRefusesWhatIsNoReleaseAndKeepsTheInstalledCopy) {
    TempDir scratch;
    const auto next_archive = archive_of(next(), next_version);
    const auto plain = scratch / "plain.tar.gz";
    write(plain, "plain bytes");
    const auto no_program = scratch / "no-program.tar.gz";
    // Each handmade archive has one thing wrong. This one has the marker but no program, the next
    // an executable program but no marker, and the third has both names, with the program as a
    // link.
    write(no_program, tar_gz({{".quillaron-studio-release", TarEntry::file, "version=9.9.9\n"}}));
    const auto no_marker = scratch / "no-marker.tar.gz";
    write(no_marker, tar_gz({{"quillaron-studio", TarEntry::file, "#!/bin/sh\n", 0755}}));
    const auto linked = scratch / "linked.tar.gz";
    write(linked, tar_gz({{".quillaron-studio-release", TarEntry::file, "version=9.9.9\n"},
                          {"quillaron-studio", TarEntry::symlink, "/bin/sh"}}));
    const auto tampered = tampered_copy(next_archive, scratch / "tampered");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    // The first five come without a key and are refused for what they are. The last two come with
    // -p: one has an altered byte, the other is a proper release that was not signed with the key
    // given.
    const std::vector<Case> cases = {
        {"not an archive", {plain.string()}},
        {"no program", {no_program.string()}},
        {"no marker", {no_marker.string()}},
        {"a program that is a link", {linked.string()}},
        {"a missing archive", {(scratch / "missing.tar.gz").string()}},
        {"changed after signing", {"-p", test_public_key().string(), tampered.string()}},
        {"signed by another key", {"-p", (*dir / "other.pub").string(), next_archive.string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installed user;
        // 0.3.0 is installed first, so the refused run has a copy, an entry and an icon it could
        // disturb. Each case has a home of its own.
        const auto first = user.install({archive_of(current(), current_version).string()});
        ASSERT_EQ(first.status, 0) << first.output;
        const auto before = user.state();
        const auto ran = user.install(c.arguments);
        EXPECT_NE(ran.status, 0) << ran.output;
        EXPECT_EQ(user.state(), before);
    }

    // A folder of something else is never replaced.
    Installed user;
    const auto other = user.home.root() / "Documents";
    fs::create_directories(other);
    write(other / "letter.txt", "dear");
    const auto ran = user.install({next_archive.string(), other.string()});
    EXPECT_NE(ran.status, 0) << ran.output;
    EXPECT_EQ(folder_contents(other), (std::map<std::string, std::string>{{"letter.txt", "dear"}}));
    // This home has had no successful installation, so an entry here would mean that the script
    // changed the desktop before it refused the folder.
    EXPECT_FALSE(fs::exists(user.entry()));
}

}  // namespace
}  // namespace qs::test

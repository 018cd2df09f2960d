/*
 * Runs the plug-in code against real temporary folders, from the embedded file table and version
 * parser to install, remove, status and the background upkeep. Modules lays out a folder that may
 * hold a copy, the call under test acts on it, and contents() turns the resulting tree into a map
 * that is compared with a fresh install or an earlier snapshot. Whether a copy counts as the
 * application's own hangs on the marker file, not on its version. Upkeep tests swap the process
 * list for FakeProcesses, so their result does not depend on what the machine runs. The bundled
 * version 0.12.1 is spelled out in many expected strings, which have to change together.
 */
#include "plugin.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/files.h"
#include "support/eventually.h"
#include "support/fake_shell.h"

namespace qs::plugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> file_names = {
    "Info.lua",
    "QuillaronApi.lua",
    "QuillaronAuth.lua",
    "QuillaronCatalog.lua",
    "QuillaronCollections.lua",
    "QuillaronDigest.lua",
    "QuillaronFeedback.lua",
    "QuillaronIcon.png",
    "QuillaronIcon@2x.png",
    "QuillaronJson.lua",
    "QuillaronManifest.lua",
    "QuillaronMetadata.lua",
    "QuillaronMetadataDefinition.lua",
    "QuillaronPublish.lua",
    "QuillaronPublishPlan.lua",
    "QuillaronPublishServiceProvider.lua",
    "QuillaronSync.lua",
    "QuillaronSyncMenu.lua",
};

// The folder on disk that the embedded bytes are checked against; it has to exist under the build
// folder when the tests run.
const fs::path configured_plugin = fs::path(QS_BINARY_DIR) / "quillaron.lrplugin";

// What a folder holds: name → bytes, sub-folders as "/".
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code error;
    // A missing folder gives an empty map; the error_code overload keeps a failed lookup from
    // throwing.
    if (!fs::exists(folder, error)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const auto name = entry.path().lexically_relative(folder).string();
        // Relative names let snapshots of different temporary folders compare equal. An unreadable
        // file shows as "?" instead of ending the walk, and whatever is not a regular file counts
        // as "/".
        out[name] = entry.is_regular_file() ? platform::read_file(entry.path()).value_or("?") : "/";
    }
    return out;
}

// The block is pasted in unchecked, so a test can also pass a line that holds no version at all.
std::string info_lua(std::string_view version_block) {
    return "return {\n  LrSdkVersion = 12.0,\n  " + std::string(version_block) + ",\n}\n";
}

TEST(PluginFiles, TheEmbeddedFilesAreTheConfiguredPlugin) {
    std::vector<std::string> names;
    for (const auto& file : files()) {
        names.emplace_back(file.name);
        const auto on_disk = platform::read_file(configured_plugin / file.name);
        ASSERT_TRUE(on_disk) << file.name;
        // Compared inside EXPECT_TRUE so that a mismatch prints the file's name rather than its
        // whole bytes, some of which are images.
        EXPECT_TRUE(*on_disk == file.bytes) << file.name;
    }
    EXPECT_EQ(names, file_names);
    ASSERT_TRUE(bundled_version());
    EXPECT_EQ(bundled_version()->text(), "0.12.1");
    EXPECT_EQ(marker_text(), "Installed and kept up to date by Quillaron Studio. Version 0.12.1.\n");
}

TEST(PluginVersion, ReadsTheLastVersionBlock) {
    struct Case {
        std::string text;
        std::optional<std::string> version;
    };
    // Spacing is free, but all three numbers, the "=" signs and the closing brace are required. A
    // number must fit 32 bits: 4294967295 is read, 4294967296 gives no version instead of wrapping
    // to 0. When the last VERSION has no block after it, an earlier valid block is not used as a
    // fallback. In the "majorish" row the match on "major" is followed by "ish" rather than "=",
    // so the row has no version.
    const std::vector<Case> cases = {
        {"VERSION = { major = 0, minor = 12, revision = 1 }", "0.12.1"},
        {"VERSION={major=1,minor=2,revision=3}", "1.2.3"},
        {"VERSION = {\n\tmajor =\n 4294967295, minor = 0, revision = 0 }", "4294967295.0.0"},
        {"VERSION = { major = 4294967296, minor = 0, revision = 0 }", std::nullopt},
        {"VERSION = { major = 0, minor = 12 }", std::nullopt},
        {"VERSION = { major = 0, minor = 12, revision = x }", std::nullopt},
        {"VERSION = { major : 0, minor = 12, revision = 1 }", std::nullopt},
        {"VERSION = { major = 0, minor = 12, revision = 1 ", std::nullopt},
        {"VERSION", std::nullopt},
        {"no version here", std::nullopt},
        // The last VERSION counts.
        {"VERSION = { major = 1, minor = 0, revision = 0 } -- VERSION = { major = 2, minor = 0, revision = 0 }", "2.0.0"},
        {"VERSION = { major = 1, minor = 0, revision = 0 } -- the VERSION above", std::nullopt},
        // A "}" before the "{" does not end the body.
        {"VERSION } = { major = 3, minor = 2, revision = 1 }", "3.2.1"},
        // The first "major" in the body is the one read.
        {"VERSION = { majorish = 7, major = 1, minor = 1, revision = 1 }", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto version = version_in(c.text);
        EXPECT_EQ(version ? std::optional(version->text()) : std::nullopt, c.version) << c.text;
    }
    // Fields compare as numbers: 9 < 12 makes 0.9.9 the older one, while as text "0.9.9" would
    // sort after "0.12.1". The inner parentheses keep the macro from splitting its argument at the
    // commas in the braces.
    EXPECT_TRUE((Version{0, 9, 9} < Version{0, 12, 1}));
    EXPECT_FALSE((Version{0, 12, 1} < Version{0, 12, 1}));
}

// A Modules folder in a temporary folder.
struct Modules {
    // Members are initialised in this order and each path builds on the one before, so they can't
    // be rearranged. The Modules folder itself is not created here, which lets a test start
    // without one.
    test::TempDir dir;
    fs::path path = dir / "Modules";
    fs::path plugin = path / folder_name;

    // A failed ASSERT only leaves put(), and the calling test goes on.
    void put(const std::string& info, bool marked) {
        fs::create_directories(plugin);
        ASSERT_TRUE(platform::write_file(plugin / "Info.lua", info));
        // No bundled file has this name, so an install that merely wrote over the old copy would
        // leave it behind and fail the comparison with expected_fresh().
        ASSERT_TRUE(platform::write_file(plugin / "Stale.lua", "old"));
        if (marked) {
            ASSERT_TRUE(platform::write_file(plugin / marker_name, "marker"));
        }
    }
    std::map<std::string, std::string> expected_fresh() const {
        std::map<std::string, std::string> out;
        for (const auto& file : files()) out[std::string(file.name)] = std::string(file.bytes);
        out[std::string(marker_name)] = marker_text();
        return out;
    }
};

TEST(PluginInstall, WritesTheFilesAndReplacesOnlyItsOwnCopy) {
    Modules fresh;
    ASSERT_TRUE(install(fresh.path));
    // Full equality also rules out extra files. The count that follows adds one for the plug-in
    // folder's own entry: 18 files and the marker make 19, plus the folder gives 20, so a staging
    // folder left behind would show.
    EXPECT_EQ(contents(fresh.plugin), fresh.expected_fresh());
    // Only the plug-in folder is left.
    EXPECT_EQ(contents(fresh.path).size(), fresh.expected_fresh().size() + 1);

    Modules older;
    older.put(info_lua("VERSION = { major = 0, minor = 9, revision = 9 }"), true);
    // A leftover staging folder of this process goes first.
    const auto leftover = older.path / (".quillaron.lrplugin.new-" + std::to_string(::getpid()));
    fs::create_directories(leftover);
    // The folder's name carries this process's id, so install() below meets it under its own
    // staging name; without clearing it first, "junk" would end up in the installed copy.
    ASSERT_TRUE(platform::write_file(leftover / "junk", "x"));
    ASSERT_TRUE(install(older.path));
    EXPECT_EQ(contents(older.plugin), older.expected_fresh());
    EXPECT_EQ(contents(older.path).size(), older.expected_fresh().size() + 1);

    Modules foreign;
    foreign.put(info_lua("VERSION = { major = 0, minor = 1, revision = 0 }"), false);
    // Taken of the whole Modules folder, not just the plug-in, so a refused call must not leave a
    // staging folder either.
    const auto before = contents(foreign.path);
    EXPECT_EQ(install(foreign.path), std::unexpected(std::string("a plug-in installed by hand is already there")));
    // The qualifier is needed: with a path argument, a plain remove would also find
    // std::filesystem::remove through argument-dependent lookup and be ambiguous.
    EXPECT_EQ(plugin::remove(foreign.path), std::unexpected(std::string("this plug-in was not installed by the application")));
    EXPECT_EQ(contents(foreign.path), before);

    // A file where the Modules folder should be: the system's message.
    test::TempDir dir;
    ASSERT_TRUE(platform::write_file(dir / "Modules", "file"));
    // No folder can be made below a regular file. The wording of the error differs between
    // systems, so only its presence is checked.
    const auto blocked = install(dir / "Modules");
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().empty());
}

TEST(PluginRemove, RemovesItsOwnCopyAndNothingIsSuccess) {
    Modules modules;
    // At this point not even the Modules folder exists, and that still counts as success.
    EXPECT_TRUE(plugin::remove(modules.path));
    ASSERT_TRUE(install(modules.path));
    EXPECT_TRUE(plugin::remove(modules.path));
    EXPECT_FALSE(fs::exists(modules.plugin));
    // Only the plug-in folder goes; the Modules folder around it stays.
    EXPECT_TRUE(fs::exists(modules.path));
}

TEST(PluginStatus, WhatCopyIsThere) {
    struct Case {
        const char* name;
        std::optional<std::string> info;  // none: no plug-in folder
        bool marked;
        bool running;
        std::string json;
    };
    // An update waits only for a marked copy whose version is below the bundled one or can't be
    // told; a newer copy is not downgraded, and an unmarked one does not wait however old it is.
    // The bytes \xff\xfe are not valid UTF-8 and void the version in front of them. The large file
    // has 1,048,576 spaces before a block that matches the bundled version, so "installed" would
    // be "0.12.1" if it were read.
    const std::vector<Case> cases = {
        {"no copy", std::nullopt, false, false,
         R"({"bundled":"0.12.1","installed":null,"copy":"none","updateWaiting":false,"lightroomRunning":false,"modulesDir":"@"})"},
        {"ours, older", info_lua("VERSION = { major = 0, minor = 9, revision = 9 }"), true, true,
         R"({"bundled":"0.12.1","installed":"0.9.9","copy":"ours","updateWaiting":true,"lightroomRunning":true,"modulesDir":"@"})"},
        {"ours, same", info_lua("VERSION = { major = 0, minor = 12, revision = 1 }"), true, false,
         R"({"bundled":"0.12.1","installed":"0.12.1","copy":"ours","updateWaiting":false,"lightroomRunning":false,"modulesDir":"@"})"},
        {"ours, newer", info_lua("VERSION = { major = 1, minor = 0, revision = 0 }"), true, false,
         R"({"bundled":"0.12.1","installed":"1.0.0","copy":"ours","updateWaiting":false,"lightroomRunning":false,"modulesDir":"@"})"},
        {"ours, versionless", info_lua("LrToolkitIdentifier = 'x'"), true, false,
         R"({"bundled":"0.12.1","installed":null,"copy":"ours","updateWaiting":true,"lightroomRunning":false,"modulesDir":"@"})"},
        {"ours, not text", std::string("VERSION = { major = 0, minor = 1, revision = 0 } \xff\xfe"), true, false,
         R"({"bundled":"0.12.1","installed":null,"copy":"ours","updateWaiting":true,"lightroomRunning":false,"modulesDir":"@"})"},
        {"by hand, older", info_lua("VERSION = { major = 0, minor = 1, revision = 0 }"), false, false,
         R"({"bundled":"0.12.1","installed":"0.1.0","copy":"foreign","updateWaiting":false,"lightroomRunning":false,"modulesDir":"@"})"},
        // Far beyond any plug-in's Info.lua: not read.
        {"ours, larger than a mebibyte",
         std::string(1 << 20, ' ') + info_lua("VERSION = { major = 0, minor = 12, revision = 1 }"), true, false,
         R"({"bundled":"0.12.1","installed":null,"copy":"ours","updateWaiting":true,"lightroomRunning":false,"modulesDir":"@"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Modules modules;
        fs::create_directories(modules.path);
        if (c.info) modules.put(*c.info, c.marked);
        auto expected = c.json;
        // The "@" stands in for the temporary path, known only at run time. The comparison is on
        // the dumped text, so key order matters too.
        expected.replace(expected.find('@'), 1, modules.path.string());
        EXPECT_EQ(to_json(status(modules.path, c.running)).dump(), expected);
    }
    EXPECT_EQ(to_json(status(std::nullopt, false)).dump(),
              R"({"bundled":"0.12.1","installed":null,"copy":"none","updateWaiting":false,"lightroomRunning":false,"modulesDir":null})");

    // An Info.lua that is a named pipe or a link to a device is not read: no
    // read of it could end.
    for (const std::function<void(const fs::path&)> make :
         {std::function<void(const fs::path&)>([](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }),
          std::function<void(const fs::path&)>([](const fs::path& p) { fs::create_symlink("/dev/zero", p); })}) {
        Modules modules;
        modules.put("x", true);
        // put() has just written a regular file here, and neither mkfifo nor create_symlink
        // replaces an existing one.
        fs::remove(modules.plugin / "Info.lua");
        make(modules.plugin / "Info.lua");
        // Opening a pipe for reading blocks until a writer appears, so the file's type has to be
        // checked before it is opened. If that check were lost, this test would hang rather than
        // fail.
        const auto found = status(modules.path, false);
        EXPECT_EQ(found.installed, std::nullopt);
        // The marker is still in place, so this is a copy of ours without a readable version, and
        // that is due for an update.
        EXPECT_TRUE(found.update_waiting);
    }
}

TEST(ProcessList, FindsLightroomClassicByItsExactName) {
    struct Case {
        std::string list;
        bool running;
    };
    // What counts is the last path component, after either kind of slash, with blanks and "\r"
    // trimmed from the ends. The whole name must match, case included, so a longer name such as
    // the Helper's is not taken for the application.
    const std::vector<Case> cases = {
        {"systemd\nbash\n", false},
        {"bash\nAdobe Lightroom Classic\n", true},
        {"  /Applications/Adobe Lightroom Classic/Adobe Lightroom Classic.app/Contents/MacOS/Adobe Lightroom Classic  \r\n", true},
        {"Adobe Lightroom Classic CC\n", true},
        {"C:\\Program Files\\Adobe\\Lightroom.exe\r\n", true},
        {"Adobe Lightroom Classic Helper\n", false},
        {"adobe lightroom classic\n", false},
        {"Adobe Lightroom Clas\n", false},  // what a 15-character command name cut leaves
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lists_lightroom(c.list), c.running) << c.list;

    // The real list runs and does not list Lightroom here.
    platform::SystemProcessList system;
    const auto list = system.read();
    ASSERT_TRUE(list) << list.error();
    // Finding this test's own process proves the list is real and not just empty, so the test
    // program has to keep "plugin_test" in its name.
    EXPECT_NE(list->find("plugin_test"), std::string::npos);
    EXPECT_FALSE(lightroom_running(system));
}

// A process list the test sets.
class FakeProcesses final : public platform::ProcessList {
public:
    std::expected<std::string, std::string> read() override {
        // The lock lets the upkeep task read while the test changes the answer.
        std::lock_guard lock(mutex);
        // Counted even when the answer is an error, so a test can tell a failed read from one that
        // was not made.
        ++reads;
        return answer;
    }
    void set(std::expected<std::string, std::string> value) {
        std::lock_guard lock(mutex);
        answer = std::move(value);
    }
    int read_count() {
        std::lock_guard lock(mutex);
        return reads;
    }
    std::mutex mutex;
    std::expected<std::string, std::string> answer = std::string("bash\n");
    int reads = 0;
};

TEST(PluginUpkeep, RoundsUpdateAnOlderCopyOfOursOnlyWhileLightroomIsClosed) {
    struct Case {
        const char* name;
        bool marked;
        const char* version;
        std::expected<std::string, std::string> processes;
        bool updated;
        int reads;
    };
    // The reads column fixes the order of checks: a current or foreign copy is ruled out before
    // the process list is asked for, hence 0. A list that can't be read is treated like a running
    // Lightroom, and the copy is left alone.
    const std::vector<Case> cases = {
        {"older, closed", true, "VERSION = { major = 0, minor = 9, revision = 9 }", std::string("bash\n"), true, 1},
        {"older, running", true, "VERSION = { major = 0, minor = 9, revision = 9 }",
         std::string("Adobe Lightroom Classic\n"), false, 1},
        {"older, list unreadable", true, "VERSION = { major = 0, minor = 9, revision = 9 }",
         std::unexpected(std::string("ps failed")), false, 1},
        {"current: the list is not read", true, "VERSION = { major = 0, minor = 12, revision = 1 }",
         std::string("bash\n"), false, 0},
        {"by hand", false, "VERSION = { major = 0, minor = 9, revision = 9 }", std::string("bash\n"), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Modules modules;
        modules.put(info_lua(c.version), c.marked);
        const auto before = contents(modules.plugin);
        FakeProcesses processes;
        processes.set(c.processes);
        EXPECT_EQ(upkeep_round(modules.path, processes), c.updated);
        EXPECT_EQ(processes.read_count(), c.reads);
        if (c.updated) {
            EXPECT_EQ(contents(modules.plugin), modules.expected_fresh());
        } else {
            EXPECT_EQ(contents(modules.plugin), before);
        }
    }
    // With no Modules folder there is nothing to update, which is reported as false rather than as
    // an error.
    FakeProcesses processes;
    EXPECT_FALSE(upkeep_round(std::nullopt, processes));
    EXPECT_FALSE(update_if_due(std::nullopt, false));
}

TEST(PluginUpkeep, TheTaskReplacesAnOlderCopyAndTellsTheSettingsWindow) {
    test::TestApp app;
    Modules modules;
    modules.put(info_lua("VERSION = { major = 0, minor = 9, revision = 9 }"), true);
    FakeProcesses processes;
    processes.set(std::string("Adobe Lightroom Classic\n"));
    // Declared after the objects its edges point to, so it is destroyed before them, even when a
    // failed ASSERT leaves the test early. The millisecond timings make several rounds pass
    // quickly.
    auto upkeep = start_plugin_upkeep(*app.state, UpkeepEdges{.modules_dir = [&] { return std::optional(modules.path); },
                                                              .processes = &processes,
                                                              .timings = {.first = 1ms, .every = 5ms}});
    // While Lightroom runs, rounds come and go and nothing changes.
    ASSERT_TRUE(test::eventually([&] { return processes.read_count() >= 2; }));
    // A second read of the list means the first round is over, so the unchanged version shows a
    // decision and not just a slow start.
    EXPECT_EQ(status(modules.path, false).installed, "0.9.9");
    processes.set(std::string("bash\n"));
    ASSERT_TRUE(test::eventually([&] { return status(modules.path, false).installed == "0.12.1"; }));
    // The event is awaited separately, since the new files can be visible before the window has
    // been told.
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard lock(app.shell.mutex);
        return app.shell.events.size() == 1;
    }));
    // Ending the task first keeps later rounds from adding events during the final check. It has
    // to happen before the lock is taken, because a round that is sending an event could need the
    // same mutex.
    upkeep.reset();
    std::lock_guard lock(app.shell.mutex);
    // Exactly one event, although several rounds ran: those that change nothing stay silent, and
    // after the update the copy is current.
    EXPECT_EQ(app.shell.events, (std::vector<std::pair<std::string, std::string>>{{"settings", "desktop-state-changed"}}));
}

}  // namespace
}  // namespace qs::plugin

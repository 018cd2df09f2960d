/*
 * Checks how the application is connected to and found on disk. Connect links are parsed, held by
 * a runtime for 120 seconds and routed from the shell into the app state. Detection runs on folder
 * trees built in temporary directories: roots_for turns a set of places into candidate paths, and
 * detect reports what is really there. The process checks work the same way on a made-up proc
 * folder. One piece of state reaches across the whole program: the replaced readdir functions
 * consult a global name, which a test must set and clear around the call it wants to disturb.
 */
#include "lightroom.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "commands.h"
#include "plugin.h"
#include "platform/files.h"
#include "platform/process_list.h"
#include "settings.h"
#include "support/fake_shell.h"

// The C library's folder reading, except that while a name is set here an
// entry of that name reads as a failure: one entry that a network or damaged
// file system cannot give.
namespace {
// Null means that folders read normally. It is atomic because folder reading anywhere in the
// process, on whichever thread, passes through the functions below.
std::atomic<const char*> unreadable_entry{nullptr};

// One body for both entry types. The symbol must be the one that belongs to Entry, as the cast is
// not checked.
template <class Entry>
Entry* read_entry(DIR* dir, const char* symbol) {
    using Next = Entry* (*)(DIR*);
    // RTLD_NEXT finds the definition that comes after this program's own, which is the C
    // library's. A plain call by name would land here again and recurse without end.
    const auto next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, symbol));
    // The real entry is taken before the name is compared, so the stream has already moved on and
    // a further call gives the entry after it.
    Entry* entry = next(dir);
    const char* unreadable = unreadable_entry.load();
    if (entry != nullptr && unreadable != nullptr && std::strcmp(entry->d_name, unreadable) == 0) {
        // readdir returns null both at the end of a folder and on an error, and errno alone tells
        // them apart. Without it the failure would look like the end.
        errno = EIO;
        return nullptr;
    }
    return entry;
}
}  // namespace

// A definition in the executable takes precedence over the C library's. Both names are covered
// because callers may be built against either, depending on how file offsets are configured.
extern "C" struct dirent* readdir(DIR* dir) { return read_entry<struct dirent>(dir, "readdir"); }
extern "C" struct dirent64* readdir64(DIR* dir) { return read_entry<struct dirent64>(dir, "readdir64"); }

namespace qs::lightroom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string link = "quillaron-studio://lightroom/connect";

// Text that is no URL and a URL that is no connect request both come out as nullopt, so an
// expected nullopt does not say which step refused.
std::optional<ConnectRequest> parse(const std::string& url) {
    const auto parsed = platform::parse_url(url);
    if (!parsed) return std::nullopt;
    return parse_connect(*parsed);
}

TEST(ParseConnect, Links) {
    struct Case {
        std::string url;
        std::optional<ConnectRequest> expected;
    };
    std::string upper = hex64;
    // The cast is needed because toupper is undefined for negative char values. The result keeps
    // its 64 characters, so its row is refused for the letter case alone.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A challenge is exactly 64 lowercase hex digits: the rows with substr(1) and an added "0" try
    // 63 and 65. A bad version merely becomes empty, and its last part may have four digits (1234)
    // but not five (12345). When the first challenge is bad, a good second one does not rescue the
    // link. The scheme may be in capitals, as URL parsing lowercases it, but the host may not.
    const std::vector<Case> cases = {
        {link + "?challenge=" + hex64 + "&plugin=0.12.1", ConnectRequest{hex64, "0.12.1"}},
        {link + "?plugin=0.12.1&challenge=" + hex64, ConnectRequest{hex64, "0.12.1"}},
        {link + "?challenge=" + hex64, ConnectRequest{hex64, ""}},
        {link + "?challenge=" + hex64 + "&plugin=9999.0.1234", ConnectRequest{hex64, "9999.0.1234"}},
        // An ill-formed plug-in version never refuses the request.
        {link + "?challenge=" + hex64 + "&plugin=0.12", ConnectRequest{hex64, ""}},
        {link + "?challenge=" + hex64 + "&plugin=0.12.12345", ConnectRequest{hex64, ""}},
        {link + "?challenge=" + hex64 + "&plugin=0.12.a", ConnectRequest{hex64, ""}},
        {link + "?challenge=" + hex64 + "&plugin=0.12.1.", ConnectRequest{hex64, ""}},
        {link + "?challenge=" + hex64 + "&plugin=0..1", ConnectRequest{hex64, ""}},
        // The first of repeated parameters counts.
        {link + "?challenge=" + hex64 + "&challenge=zz&plugin=1.2.3&plugin=x", ConnectRequest{hex64, "1.2.3"}},
        {link + "?challenge=zz&challenge=" + hex64, std::nullopt},
        {link + "?challenge=" + upper, std::nullopt},
        {link + "?challenge=" + hex64.substr(1), std::nullopt},
        {link + "?challenge=" + hex64 + "0", std::nullopt},
        {link + "?plugin=0.12.1", std::nullopt},
        {link, std::nullopt},
        {"quillaron-studio://lightroom/connect/?challenge=" + hex64, std::nullopt},
        {"quillaron-studio://lightroom/other?challenge=" + hex64, std::nullopt},
        // A non-special scheme keeps its host's case.
        {"quillaron-studio://LIGHTROOM/connect?challenge=" + hex64, std::nullopt},
        {"quillaron-studio://auth?challenge=" + hex64, std::nullopt},
        {"https://lightroom/connect?challenge=" + hex64, std::nullopt},
        {"QUILLARON-STUDIO://lightroom/connect?challenge=" + hex64, ConnectRequest{hex64, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.url), c.expected) << c.url;
}

TEST(ParseConnect, AcceptsTheLinkThePluginOpens) {
    // The plug-in's own connectUrl, run on the configured plug-in files.
    const std::string challenge = hex64;
    // The script receives the source and binary folders as its arguments. The raw string is closed
    // and opened again around the challenge, so Lua sees connectUrl("<64 digits>", "0.12.1"). The
    // fakes must be configured before the plug-in's module is loaded, and io.write adds no line
    // feed, so the output is the bare link.
    const std::string script = R"(
        local source, binary = ...
        package.path = source .. "/tests/lua/?.lua;" .. binary .. "/quillaron.lrplugin/?.lua;" .. package.path
        local settings = dofile(binary .. "/lua-tests/settings.lua")
        settings.sourceDir, settings.binaryDir = source, binary
        settings.pluginDir = binary .. "/quillaron.lrplugin"
        settings.sourcePluginDir = source .. "/quillaron.lrplugin"
        local fake = require "fake.sdk"
        fake.configure(settings)
        fake.reset()
        io.write(require("QuillaronAuth").connectUrl(")" + challenge + R"(", "0.12.1"))
        fake.cleanup()
    )";
    test::TempDir dir;
    ASSERT_TRUE(platform::write_file(dir / "connect.lua", script));
    // The first list entry is the program's own name, the second the script; the two folders after
    // them are what the script reads through its dots.
    const auto produced =
        platform::run_and_collect("/usr/bin/lua5.1", {"lua5.1", (dir / "connect.lua").string(), QS_SOURCE_DIR, QS_BINARY_DIR});
    ASSERT_TRUE(produced) << produced.error();
    EXPECT_EQ(parse(*produced), (ConnectRequest{challenge, "0.12.1"})) << *produced;
}

TEST(ConnectRuntime, KeepsOneRequestFor120Seconds) {
    ConnectRuntime runtime;
    // Times are passed in by hand, so nothing here waits. Starting an hour in keeps each time used
    // clear of a default time_point.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    EXPECT_EQ(runtime.pending(t0), std::nullopt);

    runtime.ask({"a", "1.0.0"}, t0);
    runtime.ask({"b", ""}, t0 + 1s);  // replaces the first
    // This is 120.999 s after the first request but 119.999 s after the second, so the time must
    // count from the replacement.
    EXPECT_EQ(runtime.pending(t0 + 1s + 119s + 999ms), (ConnectRequest{"b", ""}));
    // Finishing a request that has been replaced must not drop the newer one.
    runtime.done("a");
    EXPECT_EQ(runtime.pending(t0 + 2s), (ConnectRequest{"b", ""}));
    runtime.done("b");
    EXPECT_EQ(runtime.pending(t0 + 2s), std::nullopt);

    runtime.ask({"c", ""}, t0);
    // The limit itself is already too late: a request lives for less than 120 s, not up to and
    // including it.
    EXPECT_EQ(runtime.pending(t0 + 120s), std::nullopt);
    // Reading it cleared it: an earlier clock does not bring it back.
    EXPECT_EQ(runtime.pending(t0 + 1s), std::nullopt);
}

TEST(DeepLinks, AConnectLinkIsHeldAndShowsTheMainWindow) {
    test::TestApp app;
    const auto routes = app::deep_link_routes(*app.state);
    app::route_deep_links({link + "?challenge=" + hex64 + "&plugin=0.12.1"}, routes, app.shell);
    // Comparing the whole list also shows that the shell was asked exactly once.
    EXPECT_EQ(app.shell.opened, std::vector<bool>{true});
    EXPECT_EQ(app.state->connect.pending(app.clock.monotonic()), (ConnectRequest{hex64, "0.12.1"}));

    // Not connect requests: no window, nothing held.
    test::TestApp other;
    // The first link fails on the capitals in its host, the second on a challenge of 62 digits.
    app::route_deep_links({"quillaron-studio://LIGHTROOM/connect?challenge=" + hex64,
                           link + "?challenge=" + hex64.substr(2)},
                          app::deep_link_routes(*other.state), other.shell);
    EXPECT_TRUE(other.shell.opened.empty());
    EXPECT_EQ(other.state->connect.pending(other.clock.monotonic()), std::nullopt);

    // It expires on the state's clock.
    app.clock.advance(119'999);
    // The clock has not moved since the link was routed, so this is 119,999 ms into the request's
    // life. One more millisecond reaches 120,000 and ends it.
    EXPECT_TRUE(app.state->connect.pending(app.clock.monotonic()));
    app.clock.advance(1);
    EXPECT_EQ(app.state->connect.pending(app.clock.monotonic()), std::nullopt);
}

// ---------------------------------------------------------------------------
// Detection

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // ASSERT returns from touch alone: the failure is recorded, but the calling test goes on.
    ASSERT_TRUE(platform::write_file(path, "x"));
}

TEST(Detect, FindsCataloguesTwoFoldersDownWithoutFollowingLinks) {
    test::TempDir dir;
    const auto pictures = dir / "Pictures";
    touch(pictures / "top.lrcat");
    touch(pictures / "Lightroom" / "Main.lrcat");
    touch(pictures / "Lightroom" / "2024" / "Year.lrcat");
    // Three folders down, one more than the search goes; Year.lrcat above sits at the last depth
    // that counts.
    touch(pictures / "a" / "b" / "c" / "TooDeep.lrcat");
    // Only two folders down, so depth does not exclude it: the .lrdata folder itself must not be
    // entered.
    touch(pictures / "Lightroom" / "Main Previews.lrdata" / "Inside.lrcat");
    // The ending is matched with its case, so this one is not listed.
    touch(pictures / "Upper.LRCAT");
    touch(pictures / "notes.lrcat.txt");
    fs::create_directories(pictures / "folder.lrcat");  // a folder, not a file
    touch(dir / "elsewhere" / "Linked.lrcat");
    // Linked.lrcat would be shallow enough to be found through this folder link; the next line
    // links to the file directly. Neither kind of link may be followed.
    fs::create_directory_symlink(dir / "elsewhere", pictures / "linked");
    fs::create_symlink(dir / "elsewhere" / "Linked.lrcat", pictures / "file-link.lrcat");

    Roots roots;
    roots.catalogs = {pictures};
    // The comparison includes the order, which is that of the paths: "Lightroom" before "top", and
    // "2024" before "Main.lrcat".
    EXPECT_EQ(detect(roots).catalogs, (std::vector<fs::path>{pictures / "Lightroom" / "2024" / "Year.lrcat",
                                                             pictures / "Lightroom" / "Main.lrcat",
                                                             pictures / "top.lrcat"}));
}

TEST(Detect, AnEntryThatCannotBeReadIsSkipped) {
    test::TempDir dir;
    const auto pictures = dir / "Pictures";
    // A folder gives its names in no set order, so several files make it likely that some come
    // after the broken one. A search that stopped there would lose them.
    for (const char* name : {"a.lrcat", "m.lrcat", "broken", "x.lrcat", "z.lrcat"}) touch(pictures / name);
    Roots roots;
    roots.catalogs = {pictures};
    unreadable_entry = "broken";
    const auto found = detect(roots).catalogs;
    // Cleared before anything else runs, because the name affects folder reading in the whole
    // process.
    unreadable_entry = nullptr;
    EXPECT_EQ(found, (std::vector<fs::path>{pictures / "a.lrcat", pictures / "m.lrcat", pictures / "x.lrcat",
                                            pictures / "z.lrcat"}));
}

// A home folder with a Wine prefix in which Lightroom Classic was installed.
struct WineHome {
    test::TempDir dir;
    // Each path is built from the member above it, and members are initialized in the order they
    // are declared, so this order must stay.
    fs::path home = dir / "home";
    fs::path prefix = home / ".wine";
    fs::path user = prefix / "drive_c" / "users" / "kasia";
    Places places() const { return Places{home, std::nullopt, prefix, "kasia"}; }
};

TEST(Detect, LightroomUnderWineIsFoundWhereWineKeepsIt) {
    WineHome wine;
    touch(wine.prefix / wine_application);
    fs::create_directories(wine.user / wine_support / "Modules");
    touch(wine.user / "Pictures" / "Lightroom" / "Lightroom Catalog.lrcat");
    // Without user-dirs.dirs the home folder's Pictures counts.
    touch(wine.home / "Pictures" / "Family.lrcat");

    // Nothing is started: the support folder and a file of any content at the application's path
    // are enough to be found.
    const auto found = detect(roots_for(wine.places()));
    EXPECT_EQ(found.application, wine.prefix / wine_application);
    EXPECT_EQ(found.modules, wine.user / wine_support / "Modules");
    EXPECT_EQ(found.catalogs, (std::vector<fs::path>{wine.user / "Pictures" / "Lightroom" / "Lightroom Catalog.lrcat",
                                                     wine.home / "Pictures" / "Family.lrcat"}));

    // The Pictures folder that user-dirs.dirs names replaces the home folder's;
    // Wine's own, a link to it, is searched once.
    touch(wine.dir / "Bilder" / "Named.lrcat");
    // The old folder has to go before a link can take its name. The file can now be reached by two
    // routes and must be listed once, under the folder's own path. Family.lrcat still exists but
    // no longer counts.
    fs::remove_all(wine.user / "Pictures");
    fs::create_directory_symlink(wine.dir / "Bilder", wine.user / "Pictures");
    auto places = wine.places();
    places.pictures = wine.dir / "Bilder";
    EXPECT_EQ(detect(roots_for(places)).catalogs, (std::vector<fs::path>{wine.dir / "Bilder" / "Named.lrcat"}));

    // The macOS places are not looked at here.
    touch(wine.home / mac_support / "Modules" / "x");
    // The macOS folder does exist at this point, so an empty answer shows that it was not
    // considered, not that it was absent.
    EXPECT_EQ(detect(roots_for(Places{wine.home, std::nullopt, std::nullopt, "kasia"})).modules, std::nullopt);
    for (const auto& candidate : roots_for(wine.places()).applications) EXPECT_NE(candidate, fs::path(mac_application));

    // Nothing is made of a user's name that would leave the prefix.
    for (const char* user : {"", "..", "a/b"}) {
        // Joined as it stands, ".." would turn drive_c/users/.. into drive_c, and "a/b" would add
        // a folder level. Such names must yield no modules path at all.
        EXPECT_EQ(roots_for(Places{wine.home, std::nullopt, wine.prefix, user}).modules, std::nullopt) << user;
    }
}

TEST(PluginModulesDir, TheSettingThenTheDefaultWhenLightroomsFolderExists) {
    test::TestApp app;
    WineHome wine;
    const auto roots = roots_for(wine.places());
    EXPECT_EQ(commands::plugin_modules_dir(*app.state, roots), std::nullopt);
    EXPECT_EQ(commands::plugin_modules_dir(*app.state, roots_for(Places{})), std::nullopt);

    fs::create_directories(wine.user / wine_support);
    // Only the support folder was created. The path returned inside it need not exist yet.
    EXPECT_EQ(commands::plugin_modules_dir(*app.state, roots), wine.user / wine_support / "Modules");

    auto stored = settings::load(app.state->store);
    ASSERT_TRUE(stored);
    stored->pluginDir = (app.dir / "chosen").string();
    ASSERT_TRUE(settings::save(app.state->store, *stored));
    // The setting wins although the default from the step before is still available, and the
    // chosen folder is returned without having been created.
    EXPECT_EQ(commands::plugin_modules_dir(*app.state, roots), app.dir / "chosen");
}

TEST(ProcessList, LightroomIsRecognisedFromProcByItsFullName) {
    struct Process {
        std::string pid;
        std::string comm;     // as Linux keeps it: at most 15 characters and a line feed
        std::string cmdline;  // arguments, each ending with a NUL
    };
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes: converted from a plain literal, the string would end at
    // the first one.
    const Process system{"1", "systemd\n", "/sbin/init\0splash\0"s};
    const Process shell{"41", "bash\n", "-bash\0"s};
    struct Case {
        std::string name;
        std::vector<Process> processes;
        bool running;
    };
    // "Adobe Lightroom" is exactly 15 characters, so comm reads the same for the application and
    // its helper, and only the command line separates them. A later argument counts behind Wine's
    // loader but not behind an editor, which merely has a file of that name open.
    const std::vector<Case> cases = {
        {"no Lightroom", {system, shell}, false},
        {"its name cut in comm, whole in its command line",
         {system,
          {"812", "Adobe Lightroom\n",
           "/Applications/Adobe Lightroom Classic/Adobe Lightroom Classic.app/Contents/MacOS/Adobe Lightroom Classic\0"s}},
         true},
        {"under Wine, as Windows names it",
         {system, {"900", "Lightroom.exe\n", "C:\\Program Files\\Adobe\\Adobe Lightroom Classic\\Lightroom.exe\0"s}},
         true},
        {"started through Wine's loader",
         {system,
          {"901", "wine64-preload\n",
           "/usr/bin/wine64-preloader\0C:\\Program Files\\Adobe\\Adobe Lightroom Classic\\Lightroom.exe\0-x\0"s}},
         true},
        {"a file of that name opened in an editor", {system, {"902", "vim\n", "vim\0Lightroom.exe\0"s}}, false},
        {"a helper of a longer name", {{"903", "Adobe Lightroom\n", "Adobe Lightroom Classic Helper\0"s}}, false},
        {"a process that ended while the list was read", {system, {"904", "", ""}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir proc;
        // Present in each case, so the rows that expect false also prove that folders not named by
        // a number are ignored.
        fs::create_directories(proc / "self");
        (void)platform::write_file(proc / "self" / "comm", "Lightroom.exe\n");  // not a process number
        for (const auto& process : c.processes) {
            fs::create_directories(proc / process.pid);
            // Leaves a numbered folder without files, which is what a reader meets when a process
            // ends after the folder was listed. It must be passed over, not treated as a failure
            // of the whole list.
            if (process.comm.empty()) continue;
            ASSERT_TRUE(platform::write_file(proc / process.pid / "comm", process.comm));
            ASSERT_TRUE(platform::write_file(proc / process.pid / "cmdline", process.cmdline));
        }
        platform::SystemProcessList list(proc.path());
        EXPECT_EQ(plugin::lightroom_running(list), c.running);
    }
    // A list that cannot be read counts as Lightroom running.
    platform::SystemProcessList nowhere("/nonexistent-proc");
    EXPECT_TRUE(plugin::lightroom_running(nowhere));
}

}  // namespace
}  // namespace qs::lightroom

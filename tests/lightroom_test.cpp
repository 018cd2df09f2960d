#include "lightroom.h"

#include <gtest/gtest.h>

#include "commands.h"
#include "platform/files.h"
#include "platform/process_list.h"
#include "settings.h"
#include "support/fake_shell.h"

namespace qs::lightroom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string link = "quillaron-studio://lightroom/connect";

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
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
    const auto produced =
        platform::run_and_collect("/usr/bin/lua5.1", {"lua5.1", (dir / "connect.lua").string(), QS_SOURCE_DIR, QS_BINARY_DIR});
    ASSERT_TRUE(produced) << produced.error();
    EXPECT_EQ(parse(*produced), (ConnectRequest{challenge, "0.12.1"})) << *produced;
}

TEST(ConnectRuntime, KeepsOneRequestFor120Seconds) {
    ConnectRuntime runtime;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    EXPECT_EQ(runtime.pending(t0), std::nullopt);

    runtime.ask({"a", "1.0.0"}, t0);
    runtime.ask({"b", ""}, t0 + 1s);  // replaces the first
    EXPECT_EQ(runtime.pending(t0 + 1s + 119s + 999ms), (ConnectRequest{"b", ""}));
    runtime.done("a");
    EXPECT_EQ(runtime.pending(t0 + 2s), (ConnectRequest{"b", ""}));
    runtime.done("b");
    EXPECT_EQ(runtime.pending(t0 + 2s), std::nullopt);

    runtime.ask({"c", ""}, t0);
    EXPECT_EQ(runtime.pending(t0 + 120s), std::nullopt);
    // Reading it cleared it: an earlier clock does not bring it back.
    EXPECT_EQ(runtime.pending(t0 + 1s), std::nullopt);
}

TEST(DeepLinks, AConnectLinkIsHeldAndShowsTheMainWindow) {
    test::TestApp app;
    const auto routes = app::deep_link_routes(*app.state);
    app::route_deep_links({link + "?challenge=" + hex64 + "&plugin=0.12.1"}, routes, app.shell);
    EXPECT_EQ(app.shell.opened, std::vector<bool>{true});
    EXPECT_EQ(app.state->connect.pending(app.clock.monotonic()), (ConnectRequest{hex64, "0.12.1"}));

    // Not connect requests: no window, nothing held.
    test::TestApp other;
    app::route_deep_links({"quillaron-studio://LIGHTROOM/connect?challenge=" + hex64,
                           link + "?challenge=" + hex64.substr(2)},
                          app::deep_link_routes(*other.state), other.shell);
    EXPECT_TRUE(other.shell.opened.empty());
    EXPECT_EQ(other.state->connect.pending(other.clock.monotonic()), std::nullopt);

    // It expires on the state's clock.
    app.clock.advance(119'999);
    EXPECT_TRUE(app.state->connect.pending(app.clock.monotonic()));
    app.clock.advance(1);
    EXPECT_EQ(app.state->connect.pending(app.clock.monotonic()), std::nullopt);
}

// ---------------------------------------------------------------------------
// Detection

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(platform::write_file(path, "x"));
}

TEST(Detect, FindsCataloguesTwoFoldersDownWithoutFollowingLinks) {
    test::TempDir dir;
    const auto pictures = dir / "Pictures";
    touch(pictures / "top.lrcat");
    touch(pictures / "Lightroom" / "Main.lrcat");
    touch(pictures / "Lightroom" / "2024" / "Year.lrcat");
    touch(pictures / "a" / "b" / "c" / "TooDeep.lrcat");
    touch(pictures / "Lightroom" / "Main Previews.lrdata" / "Inside.lrcat");
    touch(pictures / "Upper.LRCAT");
    touch(pictures / "notes.lrcat.txt");
    fs::create_directories(pictures / "folder.lrcat");  // a folder, not a file
    touch(dir / "elsewhere" / "Linked.lrcat");
    fs::create_directory_symlink(dir / "elsewhere", pictures / "linked");
    fs::create_symlink(dir / "elsewhere" / "Linked.lrcat", pictures / "file-link.lrcat");
    const auto home = dir / "home";
    fs::create_directories(home / lightroom_support / "Modules");

    const auto found = detect(roots_for(home, pictures));
    EXPECT_EQ(found.catalogs, (std::vector<fs::path>{pictures / "Lightroom" / "2024" / "Year.lrcat",
                                                     pictures / "Lightroom" / "Main.lrcat", pictures / "top.lrcat"}));
    EXPECT_EQ(found.modules, home / lightroom_support / "Modules");
    EXPECT_EQ(found.application, std::nullopt);

    Roots roots = roots_for(dir / "nobody", std::nullopt);
    roots.applications = {dir / "missing.app", pictures / "top.lrcat"};
    const auto nothing = detect(roots);
    EXPECT_TRUE(nothing.catalogs.empty());
    EXPECT_EQ(nothing.modules, std::nullopt);
    EXPECT_EQ(nothing.application, pictures / "top.lrcat");
}

TEST(PluginModulesDir, TheSettingThenTheDefaultWhenLightroomsFolderExists) {
    test::TestApp app;
    const auto home = app.dir / "home";
    const auto roots = roots_for(home, std::nullopt);
    EXPECT_EQ(commands::plugin_modules_dir(*app.state, roots), std::nullopt);
    EXPECT_EQ(commands::plugin_modules_dir(*app.state, roots_for(std::nullopt, std::nullopt)), std::nullopt);

    fs::create_directories(home / lightroom_support);
    EXPECT_EQ(commands::plugin_modules_dir(*app.state, roots), home / lightroom_support / "Modules");

    auto stored = settings::load(app.state->store);
    ASSERT_TRUE(stored);
    stored->pluginDir = (app.dir / "chosen").string();
    ASSERT_TRUE(settings::save(app.state->store, *stored));
    EXPECT_EQ(commands::plugin_modules_dir(*app.state, roots), app.dir / "chosen");
}

}  // namespace
}  // namespace qs::lightroom

#include "commands.h"

#include <gtest/gtest.h>

#include <future>

#include "config.h"
#include "support/fake_shell.h"

namespace qs::commands {
namespace {

using json::Json;

const std::string settings_page = config::shell_page_url("settings.html");

TEST(AccessRule, OnlyTheSettingsWindowOnAShellPageMayCall) {
    struct Case {
        const char* label;
        std::string page;
        std::string name;
        bool admitted;
    };
    const Case cases[] = {
        {"settings", settings_page, "desktop_state", true},
        {"settings", settings_page, "uploads_retry", true},
        {"settings", settings_page, "settings_clear_path", true},
        {"main", "studio://localhost/s/x/", "desktop_state", false},
        {"main", settings_page, "desktop_state", false},
        {"splash", config::shell_page_url("splash.html"), "desktop_state", false},
        {"document", config::shell_page_url("legal/terms.en.html"), "sync_now", false},
        {"settings", "studio://localhost/", "desktop_state", false},
        {"settings", "https://example.com/settings.html", "desktop_state", false},
        {"settings", "", "desktop_state", false},
        {"settings", settings_page, "Desktop_State", false},
        {"settings", settings_page, "desktop_state ", false},
        {"settings", settings_page, "plugin:event|emit", false},
        {"settings", settings_page, "open_settings", false},
        {"Settings", settings_page, "desktop_state", false},
    };
    for (const auto& c : cases) {
        const auto refusal = refuse_call(c.label, c.page, c.name);
        if (c.admitted) {
            EXPECT_FALSE(refusal) << c.label << " " << c.name;
        } else {
            ASSERT_TRUE(refusal) << c.label << " " << c.name;
            EXPECT_EQ(*refusal, "Command " + c.name + " not allowed by ACL");
        }
    }
}

TEST(Dispatcher, MatchesTheNineteenNamesExactly) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(find_command(names[i]), i) << names[i];
    }
    for (const char* other : {"", "sync", "sync_now_", "SYNC_NOW", "sync-now", " sync_now", "desktop_stat"}) {
        EXPECT_FALSE(find_command(other)) << other;
    }
    EXPECT_EQ(not_found_text("x"), "Command x not found");
}

class Frame : public ::testing::Test {
protected:
    std::expected<Json, std::string> run(std::string_view name, std::string_view label, const std::string& args) {
        const auto index = find_command(name);
        EXPECT_TRUE(index) << name;
        return run_command(*app.state, *index, label, Json::parse(args));
    }
    test::TestApp app;
};

TEST_F(Frame, ArgumentsAreReadBeforeTheWindowIsChecked) {
    struct Case {
        const char* name;
        const char* label;
        const char* args;
        std::string error;  // exact text, or a leading part when it ends in "…"
    };
    const std::vector<Case> cases = {
        {"settings_update", "settings", "{}",
         "invalid args `patch` for command `settings_update`: command settings_update missing required key patch"},
        {"settings_update", "main", "{}",
         "invalid args `patch` for command `settings_update`: command settings_update missing required key patch"},
        {"settings_update", "settings", R"({"patch":{"theme":"dark"}})",
         "invalid args `patch` for command `settings_update`: …"},
        {"settings_update", "settings", R"({"patch":{"cacheLimitGb":-1}})",
         "invalid args `patch` for command `settings_update`: …"},
        {"settings_update", "settings", R"({"patch":[]})", "invalid args `patch` for command `settings_update`: …"},
        {"cache_clear", "settings", "{}",
         "invalid args `includeThumbs` for command `cache_clear`: command cache_clear missing required key "
         "includeThumbs"},
        {"cache_clear", "settings", R"({"includeThumbs":null})",
         "invalid args `includeThumbs` for command `cache_clear`: invalid type: null, expected a boolean"},
        {"cache_clear", "settings", R"({"includeThumbs":"yes"})",
         "invalid args `includeThumbs` for command `cache_clear`: invalid type: string \"yes\", expected a boolean"},
        {"reveal", "settings", R"({"target":"home"})",
         "invalid args `target` for command `reveal`: unknown variant `home`, expected one of `cache`, `data`"},
        {"settings_pick_path", "settings", R"({"kind":"cachedir"})",
         "invalid args `kind` for command `settings_pick_path`: unknown variant `cachedir`, expected one of "
         "`cacheDir`, `exportDir`, `pluginDir`, `lightroomApp`, `lightroomCatalog`"},
        {"settings_clear_path", "settings", R"({"kind":"exportDir","value":3})",
         "invalid args `value` for command `settings_clear_path`: invalid type: integer `3`, expected a string"},
        {"uploads_retry", "settings", R"({"id":1.5})",
         "invalid args `id` for command `uploads_retry`: invalid type: floating point `1.5`, expected i64"},
        {"uploads_remove", "settings", R"({"id":18446744073709551615})",
         "invalid args `id` for command `uploads_remove`: invalid value: integer `18446744073709551615`, expected "
         "i64"},
        // Valid arguments from the wrong window.
        {"desktop_state", "main", "{}", "not available in this window"},
        {"uploads_retry", "splash", R"({"id":null})", "not available in this window"},
        {"cache_clear", "document", R"({"includeThumbs":true})", "not available in this window"},
    };
    for (const auto& c : cases) {
        const auto answer = run(c.name, c.label, c.args);
        ASSERT_FALSE(answer) << c.name << " " << c.args;
        if (c.error.ends_with("…")) {
            const auto head = c.error.substr(0, c.error.size() - std::string("…").size());
            EXPECT_TRUE(answer.error().starts_with(head)) << answer.error();
            EXPECT_GT(answer.error().size(), head.size()) << "the reader's complaint is missing";
        } else {
            EXPECT_EQ(answer.error(), c.error);
        }
    }
}

TEST_F(Frame, UnknownPatchMemberIsNamedInTheComplaint) {
    const auto answer = run("settings_update", "settings", R"({"patch":{"theme":"dark"}})");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("theme"), std::string::npos) << answer.error();
}

TEST_F(Frame, AdmittedCommandsWhoseWorkIsNotBuiltSaySo) {
    const struct {
        const char* name;
        const char* args;
    } cases[] = {
        {"desktop_state", "{}"},
        {"uploads_retry", "{}"},
        {"uploads_retry", R"({"id":null})"},
        {"uploads_remove", R"({"id":7})"},
        {"settings_update", R"({"patch":{"cacheLimitGb":50}})"},
        {"settings_clear_path", R"({"kind":"lightroomCatalog","value":null})"},
        {"cache_clear", R"({"includeThumbs":false})"},
        {"reveal", R"({"target":"data"})"},
    };
    for (const auto& c : cases) {
        const auto answer = run(c.name, "settings", c.args);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_TRUE(answer.error().starts_with(std::string(c.name) + " is not available yet")) << answer.error();
    }
    // Nothing was stored on the way.
    EXPECT_EQ(settings::load(app.state->store)->cacheLimitGb, 20u);
}

TEST_F(Frame, CallsAreRefusedAtOnceOrAnsweredFromAWorker) {
    std::promise<std::expected<Json, std::string>> refused;
    call(*app.state, Call{"main", "studio://localhost/", "desktop_state", Json::object()},
         [&](std::expected<Json, std::string> answer) { refused.set_value(std::move(answer)); });
    auto refusal = refused.get_future();
    ASSERT_EQ(refusal.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(refusal.get().error(), "Command desktop_state not allowed by ACL");

    std::promise<std::pair<std::thread::id, std::expected<Json, std::string>>> admitted;
    call(*app.state, Call{"settings", settings_page, "sync_now", Json::object()},
         [&](std::expected<Json, std::string> answer) {
             admitted.set_value({std::this_thread::get_id(), std::move(answer)});
         });
    auto result = admitted.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [thread, answer] = result.get();
    EXPECT_NE(thread, std::this_thread::get_id());
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("sync_now is not available yet")) << answer.error();
}

}  // namespace
}  // namespace qs::commands

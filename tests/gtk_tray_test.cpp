// The real program's tray icon and menu, keyboard shortcuts, quitting and
// notifications, seen from a tray host and a notification server of our own
// on the private bus.
#include <gtest/gtest.h>

#include "account.h"
#include "build_config.h"
#include "devservice.h"
#include "platform/keyring.h"
#include "settings.h"
#include "store.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/session_services.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

constexpr auto deadline = 60s;

std::string labels(const std::vector<MenuEntry>& entries) {
    std::string out;
    for (const auto& entry : entries) out += entry.label + (entry.enabled ? "" : " (off)") + "\n";
    return out;
}

class Tray : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        enter_desktop_session();
        setenv("LANGUAGE", "en", 1);
    }

    std::filesystem::path data_dir() const { return home.data() / qs::build::app_id; }

    // The catalog, opened beside the program (the program may run).
    store::Store catalog() {
        std::filesystem::create_directories(data_dir());
        auto opened = store::Store::open(data_dir() / "catalog.sqlite");
        if (!opened) throw std::runtime_error(opened.error());
        return std::move(*opened);
    }

    bool paused() {
        auto store = catalog();
        const auto loaded = settings::load(store);
        return loaded && loaded->uploadsPaused;
    }

    std::unique_ptr<Process> start() { return std::make_unique<Process>(home, std::vector{program_path()}); }

    // The program's tray item, once it has registered with the host.
    std::unique_ptr<TrayItemClient> tray_of(Process& program) {
        EXPECT_TRUE(eventually([&] { return services.item().has_value(); }, deadline)) << program.output();
        if (!services.item()) return nullptr;
        return std::make_unique<TrayItemClient>(*services.item());
    }

    int id_of(TrayItemClient& tray, const std::string& label) {
        for (const auto& entry : tray.menu()) {
            if (entry.label == label) return entry.id;
        }
        ADD_FAILURE() << "no entry " << label << " in\n" << labels(tray.menu());
        return -1;
    }

    // Whether the program shows its first window: the splash, or the main
    // window that has taken its place already.
    bool started(Process& program) {
        return eventually(
            [&] {
                auto windows = windows_of(program.pid());
                return windows["splash"].mapped || windows["main"].mapped;
            },
            deadline);
    }

    // Leaves no window on screen and no splash that could hand over to the
    // main window, so that only the tray can show it afterwards: the user
    // closes the splash, and then the main window if the splash had given way
    // to it already (on a loaded machine the user may be that slow).
    void hide_everything(Process& program) {
        ASSERT_TRUE(started(program)) << program.output();
        ASSERT_TRUE(close_until_hidden(program.pid(), "splash", deadline)) << program.output();
        ASSERT_TRUE(eventually([&] { return windows_of(program.pid()).count("splash") == 0; }, deadline));
        ASSERT_TRUE(close_until_hidden(program.pid(), "main", deadline)) << program.output();
    }

    bool mapped(Process& program, const char* label) {
        return eventually([&] { return windows_of(program.pid())[label].mapped; }, deadline);
    }

    void press(unsigned long window, const char* keys) {
        Process focus(home, {"xdotool", "windowfocus", "--sync", std::to_string(window)});
        ASSERT_EQ(focus.wait(deadline), 0) << focus.output();
        Process key(home, {"xdotool", "key", "--clearmodifiers", keys});
        ASSERT_EQ(key.wait(deadline), 0) << key.output();
    }

    SessionServices services;
    DesktopHome home;
};

TEST_F(Tray, RegistersItsIconAndMenuInTheLanguageOfTheSettings) {
    struct Case {
        const char* language;
        std::string menu;
    };
    const Case cases[] = {
        {nullptr, "Open Quillaron Studio\n-\nNo account connected (off)\nSync now\nPause sending photos\n-\n"
                  "App Settings…\n-\nQuit\n"},
        {"pl", "Otwórz Quillaron Studio\n-\nKonto niepołączone (off)\nSynchronizuj teraz\nWstrzymaj wysyłanie zdjęć\n-\n"
               "Ustawienia aplikacji…\n-\nZakończ\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language ? c.language : "system");
        if (c.language) {
            auto store = catalog();
            ASSERT_TRUE(settings::update(store, [](settings::Settings& s) -> std::expected<void, std::string> {
                s.language = settings::UiLanguage::pl;
                return {};
            }));
        }
        auto program = start();
        auto tray = tray_of(*program);
        ASSERT_TRUE(tray);
        // What a host reads in one go. The menu is the host's to open on a
        // right click only (the left click is the program's), and the
        // tooltip names the program in every language.
        const auto properties = tray->properties();
        const std::pair<const char*, std::string> expected[] = {
            {"Category", "'ApplicationStatus'"},
            {"Id", "'" + std::string(qs::build::app_id) + "'"},
            {"Title", "'Quillaron Studio'"},
            {"Status", "'Active'"},
            {"ItemIsMenu", "false"},
            {"IconName", "'quillaron-studio'"},
            {"ToolTip", "('', [], 'Quillaron Studio', '')"},
        };
        for (const auto& [name, value] : expected) {
            const auto found = properties.find(name);
            ASSERT_NE(found, properties.end()) << name << " missing; " << properties.size() << " read";
            EXPECT_EQ(found->second, value) << name;
        }
        // The icon is drawn from the program's own icon folder.
        const auto themes = tray->text_property("IconThemePath");
        ASSERT_TRUE(themes);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(*themes) / "hicolor" / "256x256" / "apps" /
                                                     (*tray->text_property("IconName") + ".png")));
        EXPECT_TRUE(eventually([&] { return labels(tray->menu()) == c.menu; }, deadline)) << labels(tray->menu());
        // Quitting ends the process at once, whatever its loops are doing:
        // before the menu's answer to the click, even.
        (void)tray->click(id_of(*tray, c.language ? "Zakończ" : "Quit"));
        EXPECT_EQ(program->wait(deadline), 0) << program->output();
        services.forget();
    }
}

TEST_F(Tray, OnlyALeftClickShowsTheMainWindowAndItemsPauseOpenAndOpenSettings) {
    auto program = start();
    auto tray = tray_of(*program);
    ASSERT_TRUE(tray);
    hide_everything(*program);
    // A middle click, a right click left to the item and the wheel do nothing.
    ASSERT_TRUE(tray->click_icon("SecondaryActivate"));
    ASSERT_TRUE(tray->click_icon("ContextMenu"));
    ASSERT_TRUE(tray->scroll(1));
    // The settings window comes after whatever they did: a main window shown
    // by them would be on screen by the time it is.
    ASSERT_TRUE(tray->click(id_of(*tray, "App Settings…")));
    ASSERT_TRUE(mapped(*program, "settings"));
    EXPECT_FALSE(windows_of(program->pid())["main"].mapped);

    ASSERT_TRUE(tray->click_icon("Activate"));
    EXPECT_TRUE(mapped(*program, "main"));
    // The window carries the program's own icon.
    Process icon(home, {"xprop", "-id", std::to_string(windows_of(program->pid())["main"].id), "-f", "_NET_WM_ICON",
                        "32c", " = $0 x $1\n", "_NET_WM_ICON"});
    ASSERT_EQ(icon.wait(deadline), 0);
    EXPECT_EQ(icon.output(), "_NET_WM_ICON(CARDINAL) = 256 x 256\n");

    // The pause item flips the setting each time, and its words follow; a
    // host that keeps the menu is told to read it again.
    for (const auto& [now_paused, words] : {std::pair{true, "Resume sending photos"},
                                            std::pair{false, "Pause sending photos"}}) {
        const int changes = services.menu_changes();
        ASSERT_TRUE(tray->click(id_of(*tray, now_paused ? "Pause sending photos" : "Resume sending photos")));
        EXPECT_TRUE(eventually([&] { return paused() == now_paused; }, deadline));
        EXPECT_TRUE(eventually([&] { return tray->label_at(4) == words; }, deadline)) << labels(tray->menu());
        EXPECT_TRUE(eventually([&] { return services.menu_changes() > changes; }, deadline));
    }

    // "Open" from the menu shows the main window again after it was closed.
    ASSERT_TRUE(close_until_hidden(program->pid(), "main", deadline)) << program->output();
    ASSERT_TRUE(tray->click(id_of(*tray, "Open Quillaron Studio")));
    EXPECT_TRUE(mapped(*program, "main"));
    EXPECT_TRUE(program->running());
}

TEST_F(Tray, ShowsNothingWithoutAWatcherAndRegistersWithEachOneThatAppears) {
    services.stop_watcher();
    auto program = start();
    ASSERT_TRUE(started(*program)) << program->output();
    // A panel that starts after the program, then one that restarts.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        services.start_watcher();
        auto tray = tray_of(*program);
        ASSERT_TRUE(tray);
        EXPECT_EQ(tray->text_property("Title"), "Quillaron Studio");
        EXPECT_EQ(tray->label_at(0), "Open Quillaron Studio");
        services.stop_watcher();
    }
    EXPECT_TRUE(program->running()) << program->output();
}

TEST_F(Tray, KeyboardOpensSettingsAndQuits) {
    auto program = start();
    auto tray = tray_of(*program);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(tray->click_icon("Activate"));
    ASSERT_TRUE(mapped(*program, "main"));
    press(windows_of(program->pid())["main"].id, "ctrl+comma");
    EXPECT_TRUE(mapped(*program, "settings"));
    press(windows_of(program->pid())["settings"].id, "ctrl+q");
    EXPECT_EQ(program->wait(deadline), 0) << program->output();
}

TEST_F(Tray, AlertsOfTheStudioArriveAsNotificationsWithMarkupEscapedInTheBody) {
    auto dev = dev::DevService::start(static_cast<std::uint16_t>(qs::build::dev_port));
    ASSERT_TRUE(dev) << dev.error();
    std::string studio;
    (*dev)->with_model([&](dev::Model& model) {
        model.devices.push_back({{"credential", "tray-test-credential"}, {"deviceId", "dev-tray"}, {"revoked", false}});
        model.alerts.push_back({{"id", "a1"}, {"kind", "comment"}, {"author", "<b>Ann</b> & Co"},
                                {"galleryTitle", "<i>W</i>"}, {"excerpt", "hi"}});
        studio = model.studio["tenantId"].get<std::string>();
    });
    // A keyring for the program on this bus, holding its device credential.
    Process keyring(home, {"/bin/sh", "-c", "printf test | gnome-keyring-daemon --unlock --components=secrets"});
    ASSERT_EQ(keyring.wait(deadline), 0) << keyring.output();
    // The daemon takes its name after the launcher has ended; asking before
    // would have the bus start another one, outside this home.
    ASSERT_TRUE(eventually([] { return owned("org.freedesktop.secrets"); }, deadline));
    platform::SecretServiceKeyring secrets;
    ASSERT_TRUE(secrets.write(qs::build::app_id, account::keyring_account, "tray-test-credential"));
    {
        auto store = catalog();
        ASSERT_TRUE(account::write_account(store, {"a@b.c", "A", "dev-tray", "2099-12-31T00:00:00.000Z",
                                                   {{studio, "Demo Studio", "owner", std::string("demo-studio")}}}));
    }

    auto program = start();
    ASSERT_TRUE(eventually([&] { return !services.notifications().empty(); }, deadline)) << program->output();
    const auto shown = services.notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "New comment — \"<i>W</i>\"");
    EXPECT_EQ(shown[0].body, "&lt;b&gt;Ann&lt;/b&gt; &amp; Co: hi");
    (void)secrets.remove(qs::build::app_id, account::keyring_account);
}

}  // namespace
}  // namespace qs::test

// The real program started signed in: the account in its catalog, the device
// credential in a keyring of its own, and a copy of a small studio written
// into the catalog before it starts, while the service does not listen. Looked
// at from outside through its accessibility tree and pictures of its main
// window, it shows the studio from that copy, then from the service once it
// listens on the compiled-in port. The pictures go into the build's
// "screenshots".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <variant>

#include "account.h"
#include "build_config.h"
#include "config.h"
#include "devservice.h"
#include "mirror.h"
#include "platform/keyring.h"
#include "platform/worker_pool.h"
#include "store.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/private_keyring.h"
#include "support/program_view.h"
#include "support/program_window.h"
#include "support/studio_view.h"
#include "sync.h"
#include "sync_pass.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

// Generous: CI may run on two cores with everything else.
constexpr auto deadline = 90s;
constexpr const char* credential = "program-studio-credential";
// When the copy was taken. The program runs in UTC, so its footer shows this
// time as it stands.
constexpr const char* copied_at = "2026-03-14T09:26:00.000Z";
constexpr const char* copied_at_shown = "2026-03-14 09:26";

const std::vector<Screen> screens = {
    {"libraries", {"Libraries"}, "Libraries"},
    {"gallery", {"Libraries", "Weddings", "Anna & Piotr", "Ceremony"}, "Ceremony", "photo-001.jpg"},
    {"folders", {"Folders"}, "Folders"},
};

class SignedInProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        enter_desktop_session_with_keyring();
        setenv("LANGUAGE", "en", 1);
        setenv("TZ", "UTC", 1);
        // The program's windows are read through its accessibility tree.
        unsetenv("NO_AT_BRIDGE");
    }

    void SetUp() override {
        auto loaded = dev::load_model(QS_SOURCE_DIR "/devservice/fixtures/studio.json");
        ASSERT_TRUE(loaded) << loaded.error();
        model = std::move(*loaded);
        model.devices.push_back({{"credential", credential}, {"deviceId", "dev-program"}, {"revoked", false}});
        studio_id = model.studio["tenantId"].get<std::string>();
        ASSERT_TRUE(platform::SecretServiceKeyring().write(qs::build::app_id, account::keyring_account, credential));
    }

    void TearDown() override {
        (void)platform::SecretServiceKeyring().remove(qs::build::app_id, account::keyring_account);
    }

    std::filesystem::path data_dir() const { return home.data() / qs::build::app_id; }

    // Writes the account and the copy of the studio into the catalog, the way
    // the program keeps them: every answer the copy holds, fetched from a
    // service that only this test reaches, and the photos' small pictures.
    // Answers the number of answers kept.
    std::int64_t write_signed_in_catalog() {
        auto source = dev::DevService::start(0, model);
        EXPECT_TRUE(source) << source.error();
        if (!source) return 0;
        std::filesystem::create_directories(data_dir());
        auto store = store::Store::open(data_dir() / "catalog.sqlite");
        EXPECT_TRUE(store) << store.error();
        if (!store) return 0;

        const bool signed_in = store_account(*store, model.memberships, "dev-program");
        EXPECT_TRUE(signed_in);
        if (!signed_in) return 0;

        const sync::Api api{(*source)->base_url(), "copy-token", http::Client(config::user_agent())};
        const auto feed = sync::changes(api, std::nullopt);
        EXPECT_TRUE(feed && std::holds_alternative<sync::ChangesPage>(*feed));
        if (!feed || !std::holds_alternative<sync::ChangesPage>(*feed)) return 0;
        EXPECT_TRUE(mirror::begin_full(*store, studio_id, std::get<sync::ChangesPage>(*feed).cursor));
        // Each answer may name further ones (a library its albums, a gallery
        // its photos), which become due in turn.
        for (int round = 0; round < 20; ++round) {
            std::vector<mirror::Fetched> answers;
            for (const auto tier : {sync_map::Tier::Structure, sync_map::Tier::Details}) {
                auto due = mirror::next_stale(*store, studio_id, tier, 1000);
                EXPECT_TRUE(due) << due.error();
                for (const auto& path : due.value_or(std::vector<std::string>{})) {
                    auto reply = api.get(path);
                    EXPECT_TRUE(reply) << path << ": " << (reply ? "" : sync::word(reply.error()));
                    if (!reply) return 0;
                    mirror::Fetched answer{path, static_cast<std::uint16_t>(reply->status), {}, {}, copied_at};
                    if (reply->status == 200) answer.data = std::move(reply->data);
                    answers.push_back(std::move(answer));
                }
            }
            if (answers.empty()) break;
            EXPECT_TRUE(mirror::record_all(*store, studio_id, answers));
        }
        EXPECT_TRUE(mirror::finish_run(*store, studio_id, copied_at, std::nullopt, std::nullopt));
        platform::WorkerPool workers;
        EXPECT_TRUE(sync::fill_cache(api, *store, studio_id, data_dir(), workers));
        const auto counts = mirror::counts(*store, studio_id);
        EXPECT_TRUE(counts);
        EXPECT_EQ(counts.value_or(mirror::Counts{}).stale_core, 0);
        return counts.value_or(mirror::Counts{}).paths;
    }

    // Once the program has ended a pass of the studio with the failure `error`.
    bool pass_failed(const std::string& error) {
        return eventually(
            [&] {
                auto store = store::Store::open(data_dir() / "catalog.sqlite");
                if (!store) return false;
                const auto state = mirror::read_state(*store, studio_id);
                return state && state->last_error == error;
            },
            deadline);
    }

    // Still signed in, with at least `paths` answers of the studio kept: a
    // refused sign-in would have deleted them with the account.
    void expect_still_signed_in(std::int64_t paths) {
        auto store = store::Store::open(data_dir() / "catalog.sqlite");
        ASSERT_TRUE(store) << store.error();
        const auto account = account::read_account_checked(*store);
        ASSERT_TRUE(account) << account.error();
        ASSERT_TRUE(account->has_value()) << "the account row is gone";
        EXPECT_EQ((*account)->deviceId, "dev-program");
        const auto counts = mirror::counts(*store, studio_id);
        ASSERT_TRUE(counts) << counts.error();
        EXPECT_GE(counts->paths, paths);
        EXPECT_GT(counts->media, 0);
        EXPECT_EQ(platform::SecretServiceKeyring().read(qs::build::app_id, account::keyring_account).value_or(std::nullopt),
                  std::optional<std::string>(credential));
    }

    std::optional<Accessible> connection(const Accessible& program, const std::string& label) {
        return test::connection(program, label, deadline);
    }
    bool open(const Accessible& program, const Screen& screen) { return test::open(program, screen, deadline); }
    std::optional<Picture> picture(unsigned long window, const std::string& name,
                                   const std::function<bool(const Picture&)>& ready) {
        return settled_picture(window, "program-" + name, ready, deadline);
    }

    dev::Model model;
    std::string studio_id;
    DesktopHome home;
};

TEST_F(SignedInProgram, ShowsTheStudioFromItsCopyWhileTheServiceIsAwayThenFromTheService) {
    const auto kept = write_signed_in_catalog();
    ASSERT_GT(kept, 0);

    // Nothing listens on the compiled-in port: every session mint fails to
    // connect, which must not count as a refused device.
    auto program = std::make_unique<Process>(home, std::vector<std::string>{program_path()});
    unsigned long window = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const auto windows = windows_of(program->pid());
            const auto main = windows.find("main");
            if (windows.count("splash") || main == windows.end() || !main->second.mapped) return false;
            window = main->second.id;
            return true;
        },
        deadline))
        << program->output();
    std::optional<Accessible> app;
    ASSERT_TRUE(eventually([&] { return (app = application_of(program->pid())).has_value(); }, deadline));

    const auto offline_widget = connection(*app, "Offline");
    ASSERT_TRUE(offline_widget) << app->outline() << program->output();
    // The footer tells the time of the copy written above.
    EXPECT_EQ(offline_widget->description(),
              std::string("No connection — you are looking at the state from ") + copied_at_shown +
                  ". Your changes are saved here and sent later.");
    std::map<std::string, Picture> offline;
    std::optional<Picture> previous;
    std::optional<Accessible::Box> widget_box;
    for (const auto& screen : screens) {
        ASSERT_TRUE(open(*app, screen));
        // Photos come from the small pictures kept with the copy.
        const auto where = photo_box(*app, screen);
        auto taken = picture(window, screen.name + "-offline", shows(where, previous));
        ASSERT_TRUE(taken);
        if (where) {
            EXPECT_TRUE(shows_photo(*taken, *where)) << screen.name;
        }
        previous = *taken;
        offline.emplace(screen.name, std::move(*taken));
        // Every screen comes from the copy.
        const auto widget = connection(*app, "Offline");
        ASSERT_TRUE(widget) << screen.name;
        widget_box = widget->box();
    }
    ASSERT_TRUE(widget_box);
    // The program has tried the service meanwhile: a failed connection, which
    // leaves the device signed in and the copy in place.
    EXPECT_TRUE(pass_failed("network"));
    expect_still_signed_in(kept);

    // The service starts listening, with the same studio: the program notices
    // on its own, and the screens come from the service.
    auto service = dev::DevService::start(static_cast<std::uint16_t>(qs::build::dev_port), model);
    ASSERT_TRUE(service) << "port " << qs::build::dev_port << " is taken: " << service.error();
    const auto online_widget = connection(*app, "Online");
    ASSERT_TRUE(online_widget) << app->outline() << program->output();
    EXPECT_EQ(online_widget->description(), "Connected. Data comes straight from the server.");
    for (const auto& screen : screens) {
        ASSERT_TRUE(open(*app, screen));
        const auto where = photo_box(*app, screen);
        const auto online = picture(window, screen.name + "-online", shows(where, previous));
        ASSERT_TRUE(online);
        if (where) {
            EXPECT_TRUE(shows_photo(*online, *where)) << screen.name;
        }
        previous = *online;
        const auto& before = offline.at(screen.name);
        // Not a blank window: text and controls in many colours.
        const Accessible::Box whole{0, 0, online->width, online->height};
        EXPECT_GT(before.colours(whole), 50u) << screen.name;
        EXPECT_GT(online->colours(whole), 50u) << screen.name;
        // The connection widget reads differently.
        EXPECT_GT(online->differing(before, *widget_box), 0u) << screen.name;
    }
    EXPECT_TRUE(program->running());
    program.reset();
    expect_still_signed_in(kept);
}

// Synchronisation waits for the page: the first thing the service hears from
// the program's background work comes after the studio page's own session
// read, which the page needs before it reports ready.
TEST_F(SignedInProgram, StartsItsBackgroundWorkOnceThePageIsReady) {
    ASSERT_GT(write_signed_in_catalog(), 0);
    auto service = dev::DevService::start(static_cast<std::uint16_t>(qs::build::dev_port), model);
    ASSERT_TRUE(service) << "port " << qs::build::dev_port << " is taken: " << service.error();
    auto program = std::make_unique<Process>(home, std::vector<std::string>{program_path()});
    const std::vector<std::string> background = {"/v1/studio/sync/changes", "/v1/studio/alerts", "/v1/studio/realtime"};
    const auto first_of = [](const std::vector<dev::Recorded>& requests, const std::vector<std::string>& paths) {
        const auto found = std::find_if(requests.begin(), requests.end(), [&](const dev::Recorded& request) {
            return std::find(paths.begin(), paths.end(), request.path) != paths.end();
        });
        return found == requests.end() ? std::optional<std::size_t>() : std::size_t(found - requests.begin());
    };
    std::vector<dev::Recorded> requests;
    ASSERT_TRUE(eventually(
        [&] {
            requests = (*service)->requests();
            return first_of(requests, background).has_value();
        },
        deadline))
        << program->output();
    const auto page = first_of(requests, {"/v1/studio/session"});
    ASSERT_TRUE(page) << "the page never read its session";
    EXPECT_LT(*page, *first_of(requests, background)) << requests.at(*first_of(requests, background)).path;
    EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace qs::test

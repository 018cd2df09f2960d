// Start-up of the program under a private X server, next to a bare GTK +
// WebKit window that shows the splash page from files: the difference is what
// the program itself adds (catalog, settings, schemes, setup, the studio page).
//
// Two cases, each in rounds that alternate with the bare window so that both
// figures of a round come from the same moment of a shared machine:
//  - signed out: until the welcome page in the main window reports ready;
//  - signed in to a studio of 10,000 photos, mirrored with their small
//    pictures (prepared once, copied into each round's home), the device
//    credential in the session's keyring and the service listening on the
//    compiled-in port: until the studio page reports ready.
// "Ready" is the page's own POST of "/__desktop/ready"; the main window comes
// on screen later, once the splash has been up for its minimum. The program
// runs as this binary started again with "--program": the same run() as its
// own main(), with hooks that note when its windows come on screen and when
// the main window's page asks for "/__desktop/ready" (no polling of the X
// server, whose tools would load the machine as they look). Each line
// carries the medians of the program and the bare window, the median of the
// rounds' ratios (the figure), the extremes, when the splash and the main
// window came on screen, and the load average before and after.
//
// Run by hand: ./gtk_startup_bench (it starts Xvfb, a session bus and a
// keyring itself).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "account.h"
#include "build_config.h"
#include "devservice.h"
#include "embedded.h"
#include "generated.h"
#include "gtk/app.h"
#include "mirror.h"
#include "platform/keyring.h"
#include "platform/worker_pool.h"
#include "proxy.h"
#include "media_cache.h"
#include "store.h"
#include "support/desktop_session.h"
#include "support/program_window.h"
#include "sync_pass.h"

namespace {

using namespace std::chrono_literals;
using qs::test::DesktopHome;
using qs::test::Process;

constexpr const char* bare_flag = "--bare-window";
constexpr const char* program_flag = "--program";
constexpr int rounds = 7;
// 1 library × 10 albums × 5 galleries × 200 photos.
constexpr qs::dev::Shape studio_shape{.libraries = 1, .albums = 10, .galleries = 5, .media = 200};
constexpr const char* credential = "startup-bench-credential";

// What a started process tells about itself on standard error: "<event>
// <steady clock in ns>", the clock the parent reads too.
void note(const char* event) {
    const auto at = std::chrono::steady_clock::now().time_since_epoch();
    std::fprintf(stderr, "\n%s %lld\n", event,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(at).count()));
    std::fflush(stderr);
}

// The bare window: GTK, one web view, the splash page from files, shown when
// loaded. Nothing else.
int bare_window(const char* page) {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_role(GTK_WINDOW(window), "splash");
    gtk_window_set_default_size(GTK_WINDOW(window), 460, 460);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                         if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(w));
                     }),
                     window);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         note("shown");
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gchar* uri = g_filename_to_uri(page, nullptr, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_main();
    return 0;
}

// The program itself (what its main() runs), watched from inside: when its
// splash and main windows come on screen, and when the page in the main
// window asks for "/__desktop/ready".
int program() {
    // Installed from the main loop's first turn, once the toolkit is set up:
    // the windows are made during the application's start-up, and neither
    // comes on screen nor reports before the loop turns.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer) -> gboolean {
            g_signal_add_emission_hook(
                g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0,
                [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
                    GObject* widget = static_cast<GObject*>(g_value_get_object(&values[0]));
                    if (!GTK_IS_WINDOW(widget)) return TRUE;
                    const char* role = gtk_window_get_role(GTK_WINDOW(widget));
                    if (role != nullptr && (std::strcmp(role, "splash") == 0 || std::strcmp(role, "main") == 0)) {
                        note(role);
                    }
                    return TRUE;
                },
                nullptr, nullptr);
            g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
            g_signal_add_emission_hook(
                g_signal_lookup("resource-load-started", WEBKIT_TYPE_WEB_VIEW), 0,
                [](GSignalInvocationHint*, guint, const GValue* values, gpointer) -> gboolean {
                    auto* request = static_cast<WebKitURIRequest*>(g_value_get_object(&values[2]));
                    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                    if (uri != nullptr && g_str_has_suffix(uri, "/__desktop/ready")) note("ready");
                    return TRUE;
                },
                nullptr, nullptr);
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    char name[] = "quillaron-studio";
    char* argv[] = {name, nullptr};
    return qs::gtk::run(1, argv);
}

std::string self_path() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string();
}

double load_average() {
    double one = -1;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// The times of the events the process noted, in ms since `started`.
std::map<std::string, double> noted(const std::string& output, std::chrono::steady_clock::time_point started) {
    std::map<std::string, double> events;
    std::size_t at = 0;
    while ((at = output.find('\n', at)) != std::string::npos) {
        ++at;
        const auto end = output.find('\n', at);
        if (end == std::string::npos) break;  // not written whole yet
        const std::string line = output.substr(at, end - at);
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string value = line.substr(space + 1);
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::chrono::steady_clock::time_point when{std::chrono::nanoseconds(std::stoll(value))};
        events.emplace(line.substr(0, space), std::chrono::duration<double, std::milli>(when - started).count());
    }
    return events;
}

// Starts the process in the home and waits until it has noted every one of
// `wanted`; answers its events, or none when it ends or times out first.
std::optional<std::map<std::string, double>> run_until(const DesktopHome& home, const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& wanted) {
    const auto started = std::chrono::steady_clock::now();
    auto process = std::make_unique<Process>(home, argv);
    while (std::chrono::steady_clock::now() - started < 120s) {
        const auto events = noted(process->output(), started);
        if (std::all_of(wanted.begin(), wanted.end(), [&](const auto& e) { return events.contains(e); })) {
            process.reset();
            qs::test::end_web_helpers(home);
            return events;
        }
        if (!process->running()) break;
        std::this_thread::sleep_for(2ms);
    }
    std::fprintf(stderr, "%s\n", process->output().c_str());
    return std::nullopt;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Writes the splash page and its files into the home for a file:// load;
// answers the page.
std::filesystem::path bare_page(const DesktopHome& home) {
    for (const auto& file : qs::embedded::files()) {
        const auto path = home.root() / "page" / std::string(file.key);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
    }
    return home.root() / "page" / "splash.html";
}

// Alternating rounds of the bare window and the program (each home made by
// `prepare`); the program's figure is its "ready".
void compare_with_bare(benchmark::State& state, const std::function<void(const DesktopHome&)>& prepare) {
    for (auto _ : state) {
        const double load_before = load_average();
        std::vector<double> program_ms, bare_ms, ratios, splash_ms, main_ms;
        for (int round = 0; round < rounds; ++round) {
            std::optional<double> bare, ready;
            for (int turn = 0; turn < 2; ++turn) {
                DesktopHome home;
                if ((turn == 0) == (round % 2 == 0)) {
                    const auto page = bare_page(home);
                    const auto events = run_until(home, {self_path(), bare_flag, page.string()}, {"shown"});
                    if (!events) break;
                    bare = events->at("shown");
                } else {
                    prepare(home);
                    // The copy's writes reach the disk first: the start must
                    // not share the disk with them.
                    ::sync();
                    const auto events = run_until(home, {self_path(), program_flag}, {"ready", "splash", "main"});
                    if (!events) break;
                    ready = events->at("ready");
                    splash_ms.push_back(events->at("splash"));
                    main_ms.push_back(events->at("main"));
                }
            }
            if (!bare || !ready) {
                state.SkipWithError("a start never reached its point (its output is above)");
                return;
            }
            bare_ms.push_back(*bare);
            program_ms.push_back(*ready);
            ratios.push_back(*ready / *bare);
            std::fprintf(stderr, "round %d: bare shown %.0f ms, program ready %.0f ms (splash %.0f, main %.0f), %.2fx\n",
                         round + 1, *bare, *ready, splash_ms.back(), main_ms.back(), ratios.back());
        }
        state.SetIterationTime(median(program_ms) / 1e3);
        state.counters["program_ready_ms"] = median(program_ms);
        state.counters["bare_shown_ms"] = median(bare_ms);
        state.counters["ratio"] = median(ratios);
        state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
        state.counters["splash_shown_ms"] = median(splash_ms);
        state.counters["main_shown_ms"] = median(main_ms);
        state.counters["load_before"] = load_before;
        state.counters["load_after"] = load_average();
    }
}

// ---------------------------------------------------------------------------
// The signed-in studio, prepared once.

class SignedInStudio {
public:
    SignedInStudio() {
        auto model = qs::dev::load_model(QS_SOURCE_DIR "/devservice/fixtures/studio.json");
        if (!model) throw std::runtime_error(model.error());
        model->devices.push_back({{"credential", credential}, {"deviceId", "dev-bench"}, {"revoked", false}});
        studio_id_ = model->studio["tenantId"].get<std::string>();
        const auto memberships = model->memberships;
        auto service = qs::dev::DevService::start(static_cast<std::uint16_t>(qs::build::dev_port), std::move(*model));
        if (!service) throw std::runtime_error("port " + std::to_string(qs::build::dev_port) + ": " + service.error());
        service_ = std::move(*service);
        qs::dev::serve_generated(*service_, studio_shape);
        if (!qs::platform::SecretServiceKeyring().write(qs::build::app_id, qs::account::keyring_account, credential)) {
            throw std::runtime_error("cannot store the credential in the keyring");
        }
        mirror(memberships);
    }

    // Copies the prepared data folder into the home.
    void into(const DesktopHome& home) const {
        const auto target = home.data() / qs::build::app_id;
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy(data_.path(), target, std::filesystem::copy_options::recursive);
    }

private:
    // The account and a whole mirror of the studio with every small picture,
    // as the program keeps them after a while signed in.
    void mirror(const std::vector<nlohmann::json>& memberships) {
        auto store = qs::store::Store::open(data_.path() / "catalog.sqlite");
        if (!store) throw std::runtime_error(store.error());
        const auto account = qs::account::account_from_json(qs::json::Json{{"email", "owner@example.test"},
                                                                           {"displayName", "Owner"},
                                                                           {"deviceId", "dev-bench"},
                                                                           {"deviceExpiresAt", "2099-12-31T00:00:00.000Z"},
                                                                           {"studios", memberships}});
        if (!account || !qs::account::write_account(*store, *account)) throw std::runtime_error("cannot store the account");
        const qs::sync::Api api{service_->base_url(), "bench-token", qs::http::Client("QuillaronStudioDesktop/bench")};
        qs::platform::WorkerPool workers;
        qs::proxy::Keeper page_answers;  // no page: nothing is ever kept
        for (int pass = 0; pass < 1000; ++pass) {
            const auto outcome = qs::sync::sync_studio(api, *store, studio_id_, data_.path(), workers, page_answers);
            if (!outcome) throw std::runtime_error("pass failed: " + std::string(qs::sync::word(outcome.error())));
            (void)qs::mirror::finish_run(*store, studio_id_, qs::sync::now_iso(), *outcome, std::nullopt);
            const auto pending = qs::media_cache::pending(*store, studio_id_, "thumbs");
            if (qs::mirror::read_state(*store, studio_id_)->full_synced_at && pending && *pending == 0) {
                const auto counts = qs::mirror::counts(*store, studio_id_);
                std::fprintf(stderr, "prepared: %lld media, %lld paths, %d passes\n",
                             static_cast<long long>(counts->media), static_cast<long long>(counts->paths), pass + 1);
                return;
            }
        }
        throw std::runtime_error("the mirror did not complete");
    }

    std::string studio_id_;
    std::unique_ptr<qs::dev::DevService> service_;
    qs::test::TempDir data_;
};

void BM_SignedOutWelcomeReady(benchmark::State& state) {
    compare_with_bare(state, [](const DesktopHome&) {});
}

void BM_SignedInStudioReady(benchmark::State& state) {
    static SignedInStudio studio;
    compare_with_bare(state, [](const DesktopHome& home) { studio.into(home); });
}

BENCHMARK(BM_SignedOutWelcomeReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SignedInStudioReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], bare_flag) == 0) return bare_window(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], program_flag) == 0) return program();
    qs::test::enter_desktop_session_with_keyring();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

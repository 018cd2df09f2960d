// Cold start to the splash being shown, under a private X server, next to a
// bare GTK + WebKit window that shows the same page from files: the difference
// is what the program itself adds (catalog, settings, schemes, setup).
//
// Run by hand: ./gtk_startup_bench (it starts Xvfb and a session bus itself).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "embedded.h"
#include "support/desktop_session.h"

namespace {

using namespace std::chrono_literals;
using qs::test::DesktopHome;
using qs::test::Process;

constexpr const char* bare_flag = "--bare-window";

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
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gchar* uri = g_filename_to_uri(page, nullptr, nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
    gtk_main();
    return 0;
}

std::string self_path() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? std::string(self, static_cast<std::size_t>(length)) : std::string();
}

// Starts the command and times it until its splash window is mapped.
void time_to_splash(benchmark::State& state, const std::function<std::vector<std::string>(const DesktopHome&)>& argv) {
    for (auto _ : state) {
        DesktopHome home;
        const auto args = argv(home);
        const auto started = std::chrono::steady_clock::now();
        Process process(home, args);
        bool shown = false;
        while (std::chrono::steady_clock::now() - started < 120s) {
            if (qs::test::windows_of(process.pid())["splash"].mapped) {
                shown = true;
                break;
            }
            if (!process.running()) break;
            std::this_thread::sleep_for(5ms);
        }
        const auto elapsed = std::chrono::steady_clock::now() - started;
        if (!shown) {
            state.SkipWithError("the splash was never shown");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}

void BM_ProgramColdStartToSplash(benchmark::State& state) {
    time_to_splash(state, [](const DesktopHome&) { return std::vector<std::string>{qs::test::program_path()}; });
}

void BM_BareWebKitWindowToSamePage(benchmark::State& state) {
    time_to_splash(state, [](const DesktopHome& home) {
        // The same page and its files, written out for a file:// load.
        for (const auto& file : qs::embedded::files()) {
            const auto path = home.root() / "page" / std::string(file.key);
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary).write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
        }
        return std::vector<std::string>{self_path(), bare_flag, (home.root() / "page" / "splash.html").string()};
    });
}

// One start per iteration; the median of the repetitions is the figure.
BENCHMARK(BM_ProgramColdStartToSplash)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);
BENCHMARK(BM_BareWebKitWindowToSamePage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], bare_flag) == 0) return bare_window(argv[2]);
    qs::test::enter_desktop_session();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The application: single instance on the session bus, setup, second launches
// and deep links.
#include "app.h"

#include <cstdio>
#include <string>
#include <vector>

#include "build_config.h"
#include "config.h"
#include "desktop.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"
#include "sync_loop.h"
#include "uploads_loop.h"

namespace qs::gtk {

namespace {

struct Program {
    GtkApplication* application = nullptr;
    GlibMainThread* main_thread = nullptr;
    platform::WorkerPool* workers = nullptr;
    platform::SystemClock* clock = nullptr;
    Desktop* desktop = nullptr;
    sync::ShellHost* sync_host = nullptr;
    sync::Tasks* sync_tasks = nullptr;  // the synchronisation loops, never stopped
    uploads::Tasks* upload_tasks = nullptr;  // the thumbnail task and the upload workers, never stopped

    bool own_launch_seen = false;  // the first activate or open is this process's own start
    bool setup_failed = false;
    bool links_ready = false;  // setup has started listening for deep links
    std::vector<std::vector<std::string>> held_links;
};

void route(Program& program, const std::vector<std::string>& links) {
    auto* state = program.desktop->state();
    app::route_deep_links(links, app::deep_link_routes(*state), *program.desktop);
}

std::expected<void, std::string> setup(Program& program) {
    auto state = app::open_local_state(app::default_data_dir(), qs::build::studio_url,
                                       app::Edges{.shell = program.desktop,
                                                  .main_thread = program.main_thread,
                                                  .workers = program.workers,
                                                  .clock = program.clock});
    if (!state) return std::unexpected(state.error());
    program.desktop->attach(std::move(*state));
    // The application menu and tray come here once they exist.
    program.sync_host = new sync::ShellHost(*program.desktop);
    program.sync_tasks = sync::start_sync(*program.desktop->state(), *program.sync_host).release();
    program.upload_tasks = uploads::start_uploads(*program.desktop->state()).release();
    // The plug-in upkeep and the update task start here once their modules
    // exist.
    program.links_ready = true;
    for (const auto& links : program.held_links) route(program, links);
    program.held_links.clear();
    program.desktop->open_splash();
    program.desktop->open_main(false);
    return {};
}

void on_startup(GApplication* application, gpointer data) {
    auto& program = *static_cast<Program*>(data);
    auto result = setup(program);
    if (!result) {
        std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
        std::fflush(stderr);
        program.setup_failed = true;
        if (program.desktop->state()) program.desktop->close_all();
        g_application_quit(application);
        return;
    }
    // Runs on with no window at all, in the tray, until asked to quit.
    g_application_hold(application);
}

void on_activate(GApplication*, gpointer data) {
    auto& program = *static_cast<Program*>(data);
    const bool own = !program.own_launch_seen;
    program.own_launch_seen = true;
    // This process's own start leaves the main window hidden behind the splash.
    if (own || program.setup_failed) return;
    program.desktop->open_main(true);
}

void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
    auto& program = *static_cast<Program*>(data);
    const bool own = !program.own_launch_seen;
    program.own_launch_seen = true;
    if (program.setup_failed) return;
    std::vector<std::string> uris;
    for (gint i = 0; i < count; ++i) {
        char* uri = g_file_get_uri(files[i]);
        uris.emplace_back(uri ? uri : "");
        g_free(uri);
    }
    if (app::classify_open(uris) == app::OpenKind::deep_links) {
        if (program.links_ready) {
            route(program, uris);
        } else {
            program.held_links.push_back(std::move(uris));
        }
        return;
    }
    // Anything else is a plain second launch; its arguments are not read.
    if (!own) program.desktop->open_main(true);
}

}  // namespace

int run(int argc, char** argv) {
    const std::string id(config::app_id());
    if (!g_application_id_is_valid(id.c_str())) {
        std::fprintf(stderr, "error while building Quillaron Studio: invalid application identifier %s\n", id.c_str());
        return 1;
    }
    // Everything below lives as long as the process: no code of ours runs at
    // exit, and background work simply ends with it.
    auto* program = new Program();
    program->application = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
    program->main_thread = new GlibMainThread();
    program->workers = new platform::WorkerPool();
    program->clock = new platform::SystemClock();
    program->desktop = new Desktop(program->application, *program->main_thread);

    g_signal_connect(program->application, "startup", G_CALLBACK(on_startup), program);
    g_signal_connect(program->application, "activate", G_CALLBACK(on_activate), program);
    g_signal_connect(program->application, "open", G_CALLBACK(on_open), program);
    // The program has no options of its own: what looks like one is dropped
    // rather than refused, and the rest are addresses to open.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i == 0 || argv[i][0] != '-') args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    const int status =
        g_application_run(G_APPLICATION(program->application), static_cast<int>(args.size()) - 1, args.data());
    return program->setup_failed ? 1 : status;
}

}  // namespace qs::gtk

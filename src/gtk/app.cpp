// The application: single instance on the session bus, setup, second launches
// and deep links.
#include "app.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "commands.h"
#include "config.h"
#include "desktop.h"
#include "platform/clock.h"
#include "platform/process_list.h"
#include "platform/worker_pool.h"
#include "plugin.h"
#include "shell.h"
#include "sync_loop.h"
#include "uploads_loop.h"
#include "updates.h"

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
    platform::SystemProcessList* processes = nullptr;
    plugin::Upkeep* plugin_upkeep = nullptr;  // never stopped
    updates::Restarter* restarter = nullptr;
    updates::Tasks* update_tasks = nullptr;  // never stopped
    // Set by the restarter: the program to start once the main loop has ended,
    // and the bus connection that holds the application's name meanwhile.
    std::optional<std::filesystem::path> restart_into;
    GDBusConnection* bus = nullptr;

    bool own_launch_seen = false;  // the first launch seen is this process's own start
    bool setup_failed = false;
    bool links_ready = false;  // setup has started listening for deep links
    std::vector<std::vector<std::string>> held_links;
};

void route(Program& program, const std::vector<std::string>& links) {
    auto* state = program.desktop->state();
    app::route_deep_links(links, app::deep_link_routes(*state), *program.desktop);
}

// The synchronisation loops, the folder watcher, the thumbnail task and the
// upload workers. Main thread, once.
void start_background(Program& program) {
    auto& state = *program.desktop->state();
    program.sync_host = new sync::ShellHost(*program.desktop);
    program.sync_tasks = sync::start_sync(state, *program.sync_host).release();
    program.upload_tasks = new uploads::Tasks(state, {});
}

std::expected<void, std::string> setup(Program& program) {
    auto state = app::open_local_state(app::default_data_dir(), qs::build::studio_url,
                                       app::Edges{.shell = program.desktop,
                                                  .main_thread = program.main_thread,
                                                  .workers = program.workers,
                                                  .clock = program.clock,
                                                  .pickers = program.desktop,
                                                  .drag = program.desktop});
    if (!state) return std::unexpected(state.error());
    program.desktop->attach(std::move(*state));
    // The splash first: its web process starts while the rest is set up.
    program.desktop->open_splash();
    if (auto menu = program.desktop->install_menu(); !menu) return std::unexpected(menu.error());
    if (auto tray = program.desktop->install_tray(); !tray) return std::unexpected(tray.error());
    auto& app_state = *program.desktop->state();
    uploads::tidy_at_start(app_state);
    shell::prepare_session(app_state);
    // Synchronisation and uploads start once the main page has reported ready,
    // or once the splash has waited for it as long as it ever does.
    app_state.page_ready.then([&program] { program.main_thread->post([&program] { start_background(program); }); });
    program.desktop->call_after(app::splash_fallback, [&app_state] { app_state.page_ready.open(); });
    program.processes = new platform::SystemProcessList();
    app_state.processes = program.processes;
    plugin::UpkeepEdges upkeep{
        .modules_dir = [&app_state] { return commands::plugin_modules_dir(app_state); },
        .processes = program.processes,
        .timings = {},
    };
    program.plugin_upkeep = plugin::start_plugin_upkeep(app_state, std::move(upkeep)).release();
    program.update_tasks = updates::start_updates(app_state, *program.restarter).release();
    program.links_ready = true;
    for (const auto& links : program.held_links) route(program, links);
    program.held_links.clear();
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

// One launch's addresses, this process's own or a second copy's.
void launched(Program& program, std::vector<std::string> uris) {
    const bool own = !program.own_launch_seen;
    program.own_launch_seen = true;
    if (program.setup_failed) return;
    if (app::classify_open(uris) == app::OpenKind::deep_links) {
        if (program.links_ready) {
            route(program, uris);
        } else {
            program.held_links.push_back(std::move(uris));
        }
        return;
    }
    // Anything else is a plain second launch; its arguments are not read.
    // This process's own start leaves the main window hidden behind the splash.
    if (!own) program.desktop->open_main(true);
}

// Restarts into the updated program: the main loop ends, and run() then hands
// the process over to the new binary.
class ProgramRestarter final : public updates::Restarter {
public:
    explicit ProgramRestarter(Program& program) : program_(program) {}
    void restart(const std::filesystem::path& binary) override {
        program_.restart_into = binary;
        // Taken while the application is registered: once its main loop has
        // ended it no longer hands out its connection.
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(program_.application))) {
            program_.bus = G_DBUS_CONNECTION(g_object_ref(bus));
        }
        g_application_quit(G_APPLICATION(program_.application));
    }

private:
    Program& program_;
};

// Gives up the bus name, so the new program becomes the one instance at once,
// then replaces the process with `binary`, given only its name: the links of
// the first start were handled then, and passing them again would replay a
// sign-in return. The catalog's files close with the exec (every descriptor
// of ours is close-on-exec). Returns only on failure.
int restart_into(Program& program, const std::filesystem::path& binary) {
    // The ended main loop has only queued a release of the name; this one is
    // answered, so the bus has let it go before the new program asks for it.
    if (program.bus != nullptr) {
        GVariant* released = g_dbus_connection_call_sync(
            program.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", g_application_get_application_id(G_APPLICATION(program.application))), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (released) g_variant_unref(released);
    }
    const std::string path = binary.string();
    const std::string name = binary.filename().string();
    char* const arguments[] = {const_cast<char*>(name.c_str()), nullptr};
    execv(path.c_str(), arguments);
    std::fprintf(stderr, "Failed to restart into %s\n", path.c_str());
    return 1;
}

void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
    std::vector<std::string> uris;
    for (gint i = 0; i < count; ++i) {
        char* uri = g_file_get_uri(files[i]);
        uris.emplace_back(uri ? uri : "");
        g_free(uri);
    }
    launched(*static_cast<Program*>(data), std::move(uris));
}

// A launch from a command line, this process's or a second copy's. The
// arguments come over the bus as bytes, never as text: a link that is not
// UTF-8 reaches the routing as it is, which refuses it.
int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> uris;
    for (gint i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') uris.emplace_back(argv[i]);
    }
    g_strfreev(argv);
    launched(*static_cast<Program*>(data), std::move(uris));
    return 0;
}

void on_activate(GApplication*, gpointer data) { launched(*static_cast<Program*>(data), {}); }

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
    program->application = gtk_application_new(
        id.c_str(), static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_HANDLES_COMMAND_LINE));
    program->main_thread = new GlibMainThread();
    program->workers = new platform::WorkerPool();
    program->clock = new platform::SystemClock();
    program->desktop = new Desktop(program->application, *program->main_thread);
    program->restarter = new ProgramRestarter(*program);

    g_signal_connect(program->application, "startup", G_CALLBACK(on_startup), program);
    g_signal_connect(program->application, "activate", G_CALLBACK(on_activate), program);
    g_signal_connect(program->application, "open", G_CALLBACK(on_open), program);
    g_signal_connect(program->application, "command-line", G_CALLBACK(on_command_line), program);
    // The program has no options of its own: what looks like one is dropped
    // rather than refused, and the rest are addresses to open.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i == 0 || argv[i][0] != '-') args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    const int status =
        g_application_run(G_APPLICATION(program->application), static_cast<int>(args.size()) - 1, args.data());
    if (program->restart_into) return restart_into(*program, *program->restart_into);
    return program->setup_failed ? 1 : status;
}

}  // namespace qs::gtk

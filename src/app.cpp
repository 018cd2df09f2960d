/*
 * Joins the stored state, the windows and the page in the main view. open_local_state builds the
 * AppState that much of the rest works on; main_ready and the splash timer then bring up the main
 * window. Deep links are classified and routed either to the Lightroom connection or to a sign-in
 * finished on a worker. For requests from the views, studio_gate judges the caller, body_cap
 * bounds the body, and serve_studio or shell_page_reply answers. The language choice is one
 * process-wide atomic, set at start and by set_preferences.
 */
#include "app.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <mutex>
#include <system_error>

#include "cache.h"
#include "commands.h"
#include "config.h"
#include "embedded.h"
#include "lightroom.h"
#include "platform/clock.h"
#include "platform/utf8.h"
#include "platform/worker_pool.h"
#include "settings.h"
#include "shell.h"
#include "uploads.h"

namespace qs::app {

namespace {

// Holds a Language value as a byte. Relaxed access is enough, since no other data is published
// through it.
std::atomic<std::uint8_t> chosen_language_byte{0};

// Fallbacks for open_local_state when the edges bring no pickers or drag record. Namespace scope
// keeps them alive after that call has returned.
NoPickers no_pickers;
NoDragRecord no_drag_record;

// The unsigned char parameter matters: passing a negative char, as UTF-8 bytes can be, to tolower
// is undefined.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Only the address is lowered, so `scheme` must be given in lower case. The size test guards the
// index of the colon, and the colon keeps a longer scheme from matching: "https:" is not "http".
bool scheme_is(std::string_view address, std::string_view scheme) {
    return address.size() > scheme.size() && address[scheme.size()] == ':' &&
           lower(address.substr(0, scheme.size())) == scheme;
}

}  // namespace

// ---------------------------------------------------------------------------
// Local state

std::filesystem::path default_data_dir() {
    // GLib follows XDG_DATA_HOME and otherwise uses ~/.local/share, so the data usually lies in a
    // folder there named after the app id.
    return std::filesystem::path(g_get_user_data_dir()) / std::string(config::app_id());
}

// The steps depend on each other: the folder must exist before the database can be created in it,
// and the settings come from that database. Clock, shell, main thread and workers are dereferenced
// unchecked and must be set in `edges`; only pickers and drag may be null. Any failure but that of
// the cache folder ends the start with a text for the caller.
std::expected<std::unique_ptr<AppState>, std::string> open_local_state(
    const std::filesystem::path& data_dir, std::string_view studio_url, Edges edges) {
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error) {
        return std::unexpected(error.message());
    }
    const auto catalog = data_dir / "catalog.sqlite";
    auto store = store::Store::open(catalog);
    // Which file failed, then the database's own text unchanged.
    if (!store) return std::unexpected(catalog.string() + ": " + store.error());
    auto loaded = settings::load(*store);
    if (!loaded) return std::unexpected(loaded.error());
    choose_language(language_of_setting(loaded->language));
    // A cache folder that cannot be made now (an unmounted volume) is not a
    // reason to refuse to start; the cache reports it when used.
    (void)cache::ensure(loaded->cacheDir ? std::filesystem::path(*loaded->cacheDir) : data_dir / "cache");
    auto studio = platform::parse_url(studio_url);
    if (!studio) return std::unexpected(std::string("STUDIO_URL is a valid URL"));
    return std::unique_ptr<AppState>(new AppState{
        .store = std::move(*store),
        .data_dir = data_dir,
        .account = account::AccountRuntime(account::system_edges(*edges.clock, [] { return system_language(); })),
        .sync = sync::SyncRuntime(*edges.clock),
        .alerts = {},
        .proxy = {},
        .uploads = {},
        .folder_wake = {},
        .connect = {},
        .updates = {},
        .http = http::Client(config::user_agent()),
        .studio_url = std::move(*studio),
        .shell = *edges.shell,
        .main_thread = *edges.main_thread,
        .workers = *edges.workers,
        .clock = *edges.clock,
        .pickers = edges.pickers ? *edges.pickers : no_pickers,
        .drag = edges.drag ? *edges.drag : no_drag_record,
    });
}

// ---------------------------------------------------------------------------
// Choosers and drops

void NoPickers::pick(PickRequest /*request*/, Picked done) {
    // Answers at once with no paths, so pick_and_wait returns an empty list instead of waiting.
    done({});
}

// Blocks the calling thread until the picker calls back, so it must not run on a thread the picker
// needs in order to answer. The promise is shared because it cannot be copied, while a
// std::function needs a copyable callable. The picker has to call back exactly once: the wait ends
// only then, and a second set_value would throw.
std::vector<std::filesystem::path> pick_and_wait(Pickers& pickers, PickRequest request) {
    auto chosen = std::make_shared<std::promise<std::vector<std::filesystem::path>>>();
    auto answer = chosen->get_future();
    pickers.pick(std::move(request), [chosen](std::vector<std::filesystem::path> paths) {
        chosen->set_value(std::move(paths));
    });
    return answer.get();
}

std::optional<std::filesystem::path> local_file_of(std::string_view uri) {
    const std::string text(uri);
    gchar* host = nullptr;
    gchar* file = g_filename_from_uri(text.c_str(), &host, nullptr);
    std::optional<std::filesystem::path> path;
    const std::string_view host_name = host ? std::string_view(host) : std::string_view();
    if (file != nullptr && (host_name.empty() || host_name == "localhost")) path = std::filesystem::path(file);
    // Both strings belong to the caller and are freed on every path; g_free accepts null. The path
    // has made its own copy by now.
    g_free(file);
    g_free(host);
    return path;
}

// ---------------------------------------------------------------------------
// Interface language

Language chosen_language() {
    return static_cast<Language>(chosen_language_byte.load(std::memory_order_relaxed));
}

void choose_language(Language language) {
    chosen_language_byte.store(static_cast<std::uint8_t>(language), std::memory_order_relaxed);
}

Language language_of_setting(std::optional<settings::UiLanguage> setting) {
    if (!setting) return Language::system;
    return *setting == settings::UiLanguage::pl ? Language::polish : Language::english;
}

std::optional<std::string> system_language() {
    const gchar* const* names = g_get_language_names();
    if (names == nullptr || names[0] == nullptr) return std::nullopt;
    const std::string_view first = names[0];
    // "C" and "POSIX" name no language; they mean that none is set.
    if (first.empty() || first == "C" || first == "POSIX") return std::nullopt;
    return std::string(first);
}

// An explicit choice wins over the system. Otherwise the locale name decides by its first letters,
// so "pl_PL.UTF-8" is Polish, and no system language at all means English.
bool speaks_polish(Language chosen, const std::optional<std::string>& system) {
    if (chosen == Language::polish) return true;
    if (chosen == Language::english) return false;
    return system && lower(*system).starts_with("pl");
}

// The system is asked only when the choice is left to it, and afresh on each such call.
bool speaks_polish() {
    const auto chosen = chosen_language();
    if (chosen != Language::system) return chosen == Language::polish;
    return speaks_polish(chosen, system_language());
}

std::string_view settings_title(bool polish) {
    return polish ? settings_title_polish : settings_title_english;
}

// Stores the patch first and only then lets the running interface follow: language, labels,
// settings title, tray and finally the event to the settings window. Settings that cannot be
// loaded give JSON null as a value, not an error, and nothing is changed; a failed save gives the
// error text.
std::expected<json::Json, std::string> set_preferences(AppState& state, const settings::PreferencesPatch& patch) {
    std::optional<settings::Settings> stored;
    {
        // Load, change and save as one writer; relabelling below waits for the
        // main thread, so the lock is released first.
        settings::WriteGuard write;
        auto loaded = settings::load(state.store);
        if (!loaded) return json::Json(nullptr);
        patch.apply_to(*loaded);
        // A choice applied but not stored would be lost at the next start.
        if (auto saved = settings::save(state.store, *loaded); !saved) return std::unexpected(saved.error());
        stored = std::move(*loaded);
    }
    // From here on the code works on the copy taken under the lock, so another writer may already
    // have stored newer settings.
    choose_language(language_of_setting(stored->language));
    const bool polish = speaks_polish();
    state.shell.relabel(polish);
    if (state.shell.has_window("settings")) state.shell.set_title("settings", settings_title(polish));
    state.shell.refresh_tray();
    state.shell.emit("settings", state_changed_event);
    return stored->preferences();
}

// ---------------------------------------------------------------------------
// Main window reveal

std::chrono::milliseconds reveal_delay(std::optional<std::chrono::steady_clock::time_point> splash_since,
                                       std::chrono::steady_clock::time_point now) {
    // Without a splash time there is nothing to wait for.
    if (!splash_since) return std::chrono::milliseconds(0);
    const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(now - *splash_since);
    // Once the splash has been up longer than its minimum the difference is negative, and max
    // turns it into no delay.
    return std::max(std::chrono::milliseconds(0), splash_minimum - shown);
}

// Does nothing once the splash is gone, so a page that loads again does not start a second reveal.
// The delay is worked out inside the callback because the splash may not be on screen yet when the
// page reports ready. Shell and clock are captured by reference and must outlive both callbacks.
void main_ready(Shell& shell, const platform::Clock& clock) {
    if (!shell.has_window("splash")) return;
    shell.when_splash_shown([&shell, &clock] {
        const auto delay = reveal_delay(shell.splash_since(), clock.monotonic());
        shell.call_after(delay, [&shell] { shell.reveal_main(); });
    });
}

// The gate opens even when there is no splash, so tasks waiting for the page do not depend on the
// reveal.
void main_ready(AppState& state) {
    state.page_ready.open();
    main_ready(state.shell, state.clock);
}

// Runs the task at once on the calling thread if the gate is open, otherwise keeps it for the
// thread that opens it.
void Gate::then(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            waiting_.push_back(std::move(task));
            return;
        }
    }
    // Called with the lock released, so the task may use this gate itself; the mutex cannot be
    // locked twice by one thread.
    task();
}

// Opens once and for good; later calls do nothing. The waiting tasks are swapped out under the
// lock and run in order after it is released. A task added from another thread meanwhile finds the
// gate open and may run before the older ones are through.
void Gate::open() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        if (open_) return;
        open_ = true;
        tasks.swap(waiting_);
    }
    for (auto& task : tasks) task();
}

bool Gate::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void show_start(AppState& state) {
    if (!state.shell.has_window("main")) return;
    state.shell.navigate("main", start_url(state));
}

// Brings up the main window even if its page never reports ready. The timer runs independently of
// main_ready, so reveal_main can be called a second time.
void start_splash_fallback(Shell& shell) {
    shell.call_after(splash_fallback, [&shell] { shell.reveal_main(); });
}

bool is_bundled_page(std::string_view address) {
    return scheme_is(address, config::shell_scheme);
}

// Builds a script that sets the globals a page reads. The values are written as JSON, which quotes
// and escapes them for the script; settings that cannot be loaded become null, so the script stays
// valid.
std::string page_globals_script(AppState& state, bool with_version) {
    const auto loaded = settings::load(state.store);
    const json::Json preferences = loaded ? loaded->preferences() : json::Json(nullptr);
    std::string script = "window.__QUILLARON_PREFERENCES__ = " + json::dump(preferences) + ";";
    if (with_version) {
        script += " window.__QUILLARON_VERSION__ = " + json::dump(json::Json(std::string(config::version))) + ";";
    }
    return script;
}

// Only the two known names reach the path, so a caller cannot pick another file: "terms" in Polish
// gives "legal/terms.pl.html", and any other name gives none.
std::optional<DocumentPage> document_page(std::string_view name, bool polish) {
    std::string_view title;
    if (name == "terms") {
        title = polish ? "Regulamin" : "Terms of Service";
    } else if (name == "privacy") {
        title = polish ? "Polityka prywatności" : "Privacy Policy";
    } else {
        return std::nullopt;
    }
    return DocumentPage{"legal/" + std::string(name) + (polish ? ".pl.html" : ".en.html"), std::string(title)};
}

// A short list of schemes decides; an address without a colon, or with a scheme such as "file", is
// not opened outside.
bool opens_externally(std::string_view address) {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos) return false;
    const auto scheme = address.substr(0, colon);
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// The main view stays on app pages: a new window goes to the outside, and so does a foreign
// address, but only after a user gesture. The other windows stay on bundled pages and get no new
// windows. Of these only "document" sends its other links outside, and it needs no gesture for
// that; splash and settings refuse them.
Navigation decide_navigation(std::string_view label, std::string_view address, bool new_window, bool user_gesture) {
    if (label == "main") {
        if (new_window) return Navigation::open_external;
        // In any frame: no document of another origin ever sits inside the
        // main view, where its requests to the scheme would act for the user.
        if (is_app_url(address) || address == "about:blank" || address == "about:srcdoc") return Navigation::allow;
        return user_gesture ? Navigation::open_external : Navigation::refuse;
    }
    if (new_window) return Navigation::refuse;
    if (is_bundled_page(address)) return Navigation::allow;
    return label == "document" ? Navigation::open_external : Navigation::refuse;
}

bool is_app_url(std::string_view address) {
    return shell::is_app_url(address);
}

std::string start_url(AppState& state) {
    return shell::start_url(state);
}

// ---------------------------------------------------------------------------
// Second launches and deep links

OpenKind classify_open(const std::vector<std::string>& uris) {
    if (uris.empty()) return OpenKind::second_launch;
    // One address with another scheme makes the whole batch an ordinary second launch.
    for (const auto& uri : uris) {
        if (!scheme_is(uri, config::deep_link_scheme)) return OpenKind::second_launch;
    }
    return OpenKind::deep_links;
}

// Works in two passes, so one bad address drops the whole batch before any link has taken effect.
// In the second pass the connect route is tried first, and a link it declines is taken as a
// sign-in return.
void route_deep_links(const std::vector<std::string>& urls, const DeepLinkRoutes& routes, Shell& shell) {
    // A link arrives as bytes; one that is not UTF-8 text is no address.
    for (const auto& url : urls) {
        if (platform::utf8_lossy(url) != url || !platform::parse_url(url)) return;
    }
    for (const auto& url : urls) {
        if (routes.lightroom_connect(url)) {
            shell.open_main_window(true);
        } else {
            routes.sign_in_return(url);
        }
    }
}

// The routes hold `state` by reference and must not outlive it. A link that does not parse as a
// connect request returns false, which is what sends it on to the sign-in.
DeepLinkRoutes deep_link_routes(AppState& state) {
    return DeepLinkRoutes{
        .lightroom_connect =
            [&state](const std::string& url) {
                const auto parsed = platform::parse_url(url);
                if (!parsed) return false;
                auto request = lightroom::parse_connect(*parsed);
                if (!request) return false;
                state.connect.ask(std::move(*request), state.clock.monotonic());
                return true;
            },
        .sign_in_return = [&state](const std::string& url) { handle_return(state, url); },
    };
}

namespace {

// The windows and the event around a sign-in return.
class ShellReturnHost final : public account::ReturnHost {
public:
    explicit ShellReturnHost(AppState& state) : state_(state) {}
    // The first pass of the new account starts at once.
    void wake_sync() override { state_.sync.notify.notify(); }
    bool settings_open() override { return state_.shell.has_window(commands::settings_label); }
    void open_settings() override { state_.shell.open_settings_window(); }
    void state_changed() override { state_.shell.emit(commands::settings_label, state_changed_event); }
    void show_main() override { state_.shell.open_main_window(true); }

private:
    AppState& state_;
};

}  // namespace

// Finishes the sign-in on a worker, so the caller does not wait and gets no result. The address is
// moved into the task because the caller's string may be gone by then; `state` must outlive the
// task, while the host lives only for the one call.
void handle_return(AppState& state, std::string url) {
    state.workers.spawn([&state, url = std::move(url)] {
        ShellReturnHost host(state);
        (void)account::finish_return(state.account, state.store, url, host);
    });
}

// ---------------------------------------------------------------------------
// The "studio" scheme

GateVerdict studio_gate(std::string_view label, std::string_view method, std::string_view uri,
                        const std::optional<std::string>& origin, const std::optional<std::string>& marker) {
    const auto url = platform::parse_url(uri);
    if (!url || url->host != "localhost") return GateVerdict::forbidden;
    if (origin && *origin != studio_origin) return GateVerdict::forbidden;
    if (label != "main") return GateVerdict::forbidden;
    if (method != "GET" && method != "HEAD" && marker != "0" && marker != "1") return GateVerdict::bad_request;
    return GateVerdict::pass;
}

bool has_marked_body(const std::optional<std::string>& marker) {
    return marker == "1";
}

namespace {

StudioReply empty_reply(int status) {
    return shell::plain(status, "text/plain", {});
}

}  // namespace

// Meant for refusals only: everything but bad_request, even pass, comes out as 403.
StudioReply gate_reply(GateVerdict verdict) {
    return empty_reply(verdict == GateVerdict::bad_request ? 400 : 403);
}

// Chooses the cap by the route the main view's request would take: 64 MiB (67,108,864 bytes) for
// the API, 16 MiB for the remaining local routes.
BodyCap body_cap(std::string_view method, std::string_view path) {
    constexpr std::size_t local_limit = std::size_t{16} << 20;
    constexpr std::size_t api_limit = std::size_t{64} << 20;
    switch (shell::route("main", method, path)) {
        case shell::Route::paste_upload:
            // The extra byte keeps a cut upload distinguishable: a body of exactly size_limit
            // arrives whole, a larger one arrives one byte over the limit.
            return {static_cast<std::size_t>(uploads::size_limit) + 1, BodyCap::Beyond::cut};
        case shell::Route::api:
            return {api_limit, BodyCap::Beyond::too_large};
        default:
            return {local_limit, BodyCap::Beyond::bad_request};
    }
}

// None means that the request goes on with its body cut at the cap; otherwise the reply ends it.
std::optional<StudioReply> beyond_cap(const BodyCap& cap) {
    switch (cap.beyond) {
        case BodyCap::Beyond::cut:
            return std::nullopt;
        case BodyCap::Beyond::too_large:
            return empty_reply(413);
        case BodyCap::Beyond::bad_request:
            break;
    }
    return shell::plain(400, "application/json", "{}");
}

// Serves embedded files to the three bundled windows; any other label, "main" included, gets a
// 403.
StudioReply shell_page_reply(std::string_view label, std::string_view path) {
    if (label != "splash" && label != "settings" && label != "document") return empty_reply(403);
    while (path.starts_with('/')) path.remove_prefix(1);
    const auto file = embedded::find(path);
    if (!file) return empty_reply(404);
    const auto type = embedded::content_type(file->key);
    StudioReply reply{.status = 200,
                      .headers = {{"content-type", std::string(type)}, {"x-content-type-options", "nosniff"}},
                      .body = {}};
    if (type.starts_with("text/html")) {
        // HTML is not sent as embedded: shell_page yields the body together with the policy for
        // its header, and a page it cannot prepare becomes a 500 rather than going out without
        // one. With no-store the pair is not cached, whereas other files may be kept but must be
        // checked again before use.
        auto page = config::shell_page(file->bytes);
        if (!page) return empty_reply(500);
        reply.headers.push_back({"cache-control", "no-store"});
        reply.headers.push_back({"content-security-policy", std::move(page->policy)});
        reply.body = std::move(page->body);
    } else {
        reply.headers.push_back({"cache-control", "no-cache"});
        reply.body = std::string(file->bytes);
    }
    return reply;
}

StudioReply serve_studio(AppState& state, const StudioRequest& request) {
    return shell::handle(state, request);
}

}  // namespace qs::app

// Start-up logic of the program, free of any toolkit: the local state, the
// interface language, deep-link routing, the reveal of the main window and the
// gate of the "studio" scheme. The desktop shell implements `Shell` and calls in.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/url.h"
#include "settings.h"

namespace qs::platform {
class Clock;
class MainThread;
class WorkerPool;
}  // namespace qs::platform

namespace qs {
struct AppState;
}

namespace qs::app {

// ---------------------------------------------------------------------------
// What the core asks of the desktop shell. Every member may be called from any
// thread; the shell moves the work to its main thread and waits for it where
// the caller needs the result.
class Shell {
public:
    virtual ~Shell() = default;

    virtual bool has_window(std::string_view label) = 0;
    // Shows and focuses "main" and closes "splash", only while a splash exists.
    virtual void reveal_main() = 0;
    // Creates "main" with the given visibility, or shows the existing one.
    virtual void open_main_window(bool visible) = 0;
    // Shows and focuses the settings window, creating it when there is none.
    virtual void open_settings_window() = 0;
    // Sets every remembered menu and tray item to its Polish or English text.
    virtual void relabel(bool polish) = 0;
    virtual void set_title(std::string_view label, std::string_view title) = 0;
    // Loads an address in the window of that label, if it exists.
    virtual void navigate(std::string_view label, std::string_view address) = 0;
    virtual void refresh_tray() = 0;
    // Sends an event without payload to the window of that label, if it exists.
    virtual void emit(std::string_view label, std::string_view event) = 0;
    // Runs `task` on the main thread after `delay`.
    virtual void call_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    // When the splash window came on screen; none before.
    virtual std::optional<std::chrono::steady_clock::time_point> splash_since() const = 0;
    // Runs `task` on the main thread once the splash window is on screen: at
    // once when it already is; never when the splash is gone first.
    virtual void when_splash_shown(std::function<void()> task) = 0;
    // Shows a legal document ("terms" or "privacy") in the document window,
    // re-targeting it when it is open; any other name opens nothing. Posted,
    // never waited for.
    virtual void open_document(std::string_view name, bool polish) = 0;
    // Hands an http, https, mailto or tel address to the system's handler for
    // it and waits for the hand-over; the refusal is the system's message (no
    // handler, or one that cannot be started). Anything else is dropped.
    virtual std::expected<void, std::string> open_external(std::string_view address) = 0;
    // Shows a folder in the system's file browser, after checking that it is
    // one; the refusal is the reason as text. Waits for the hand-over.
    virtual std::expected<void, std::string> reveal(std::string_view folder) = 0;
    // Raises one desktop notification with plain-text title and body. Posted,
    // never waited for; a notification that cannot be raised is dropped.
    virtual void notify(std::string_view title, std::string_view body) = 0;
};

// ---------------------------------------------------------------------------
// The system's file and folder choosers.

// One filter of a chooser: a file passes by its MIME type or by its extension
// (compared without regard to letter case).
struct PickFilter {
    std::string name;
    std::vector<std::string> mime_types;
    std::vector<std::string> extensions;  // without the dot
};

struct PickRequest {
    enum class Kind : std::uint8_t { files, file, folder };
    Kind kind = Kind::files;
    // The label of the window the chooser is modal to; without a parent when
    // that window does not exist.
    std::string parent = "main";
    std::vector<PickFilter> filters;
};

// The chosen local paths; empty when the user cancelled.
using Picked = std::function<void(std::vector<std::filesystem::path>)>;

class Pickers {
public:
    virtual ~Pickers() = default;
    // Shows the chooser on the main thread and returns at once. `done` runs
    // exactly once, on the main thread, with the chosen files on this computer
    // (anything else is skipped); a parent window closed meanwhile counts as a
    // cancel.
    virtual void pick(PickRequest request, Picked done) = 0;
};

// The blocking form: waits until the user closes the chooser. Never call it on
// the main thread.
std::vector<std::filesystem::path> pick_and_wait(Pickers& pickers, PickRequest request);

// Where a chooser has nothing to show on: every choice is a cancel.
class NoPickers final : public Pickers {
public:
    void pick(PickRequest request, Picked done) override;
};

// ---------------------------------------------------------------------------
// The record of files dropped on the main window.

struct Dragged {
    std::int64_t count = 0;               // drops so far
    std::vector<std::string> paths;       // the local files of the last drop
};

class DragRecord {
public:
    virtual ~DragRecord() = default;
    // Main thread only.
    virtual Dragged read() = 0;
};

// Where nothing can be dropped: no drop ever happened.
class NoDragRecord final : public DragRecord {
public:
    Dragged read() override { return {}; }
};

// The local path of a "file:" address whose host is empty or "localhost";
// none for anything else.
std::optional<std::filesystem::path> local_file_of(std::string_view uri);

// The edges start-up hands to the application state.
struct Edges {
    Shell* shell = nullptr;
    platform::MainThread* main_thread = nullptr;
    platform::WorkerPool* workers = nullptr;
    const platform::Clock* clock = nullptr;
    // Optional: without them every chooser is cancelled and no drop has files.
    Pickers* pickers = nullptr;
    DragRecord* drag = nullptr;
};

// ---------------------------------------------------------------------------
// Local state.

// The application data folder: $XDG_DATA_HOME (else ~/.local/share) followed
// by the application identifier.
std::filesystem::path default_data_dir();

// Creates the data folder, opens and migrates the catalog, reads the settings,
// sets the language choice and builds the application state. `studio_url` is
// normally qs::build::studio_url.
std::expected<std::unique_ptr<AppState>, std::string> open_local_state(
    const std::filesystem::path& data_dir, std::string_view studio_url, Edges edges);

// ---------------------------------------------------------------------------
// Interface language.

enum class Language : std::uint8_t { system = 0, polish = 1, english = 2 };

Language chosen_language();
void choose_language(Language language);
// The setting `language`: none follows the system.
Language language_of_setting(std::optional<settings::UiLanguage> setting);

// The user's first preferred language as GLib sees it (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG); none when that is "C" or "POSIX".
std::optional<std::string> system_language();

bool speaks_polish(Language chosen, const std::optional<std::string>& system);
// The choice now, falling back to the system language asked afresh.
bool speaks_polish();

inline constexpr std::string_view settings_title_polish = "Ustawienia aplikacji";
inline constexpr std::string_view settings_title_english = "App Settings";
std::string_view settings_title(bool polish);

inline constexpr std::string_view state_changed_event = "desktop-state-changed";

// Stores a language or theme change from a page, switches the language choice,
// relabels the menu, tray and settings window, tells the settings window, and
// answers the resulting preferences (null when the settings cannot be read).
// A change that could not be stored is the error, and nothing is applied.
std::expected<json::Json, std::string> set_preferences(AppState& state, const settings::PreferencesPatch& patch);

// ---------------------------------------------------------------------------
// Main window reveal.

inline constexpr std::chrono::milliseconds splash_minimum{1200};
inline constexpr std::chrono::milliseconds splash_fallback{8000};

// How long the main window still waits so that the splash stays up at least
// `splash_minimum`; zero when that time has passed or the splash time is unknown.
std::chrono::milliseconds reveal_delay(std::optional<std::chrono::steady_clock::time_point> splash_since,
                                       std::chrono::steady_clock::time_point now);

// The page in the main window is ready: reveal it once the splash has been on
// screen long enough, counted from when it came on screen (it is shown when
// its own page has loaded, which may be after this). Does nothing when the
// splash is already gone.
void main_ready(Shell& shell, const platform::Clock& clock);
// The same, and opens the state's `page_ready`.
void main_ready(AppState& state);

// A door that opens once: what waits behind it runs when it opens, and what
// comes after runs at once. Each task runs exactly once, on the thread that
// opens the door or, once it is open, on the thread that adds the task.
class Gate {
public:
    void then(std::function<void()> task);
    // Opens it; a second opening does nothing.
    void open();
    bool is_open() const;

private:
    mutable std::mutex mutex_;
    bool open_ = false;
    std::vector<std::function<void()>> waiting_;
};

// Sends the main window, if it exists, back to its start address (after
// signing out: the welcome page).
void show_start(AppState& state);

// Started with the splash: reveals the main window if the page never reports.
void start_splash_fallback(Shell& shell);

// True for every address of the shell's own page scheme, whatever host and path.
bool is_bundled_page(std::string_view address);

// The start-up script of the splash (with the version) and settings windows:
// "window.__QUILLARON_PREFERENCES__ = {…};" with null when the settings cannot be read.
std::string page_globals_script(AppState& state, bool with_version);

// A legal document as the document window shows it: the embedded page and the
// window's title. None for a name other than "terms" and "privacy".
struct DocumentPage {
    std::string page;   // "legal/terms.en.html"
    std::string title;  // "Terms of Service"
};
std::optional<DocumentPage> document_page(std::string_view name, bool polish);

// Whether a link may be handed to the system: http, https, mailto and tel only.
bool opens_externally(std::string_view address);

// What a window does with a navigation or a request for a new window.
enum class Navigation { allow, refuse, open_external };  // open_external: hand it out, then refuse

// Main, in its main frame and in every inner frame alike: its own origin,
// "about:blank" and "about:srcdoc" (which take the origin of the page that
// made them) load; any other navigation is refused, and handed out only when
// the user asked for it; new windows are always handed out. Splash and
// settings load only the shell's own pages. Document hands every other page out.
Navigation decide_navigation(std::string_view label, std::string_view address, bool new_window, bool user_gesture);

// The main window's start address on the "studio" scheme: the welcome page
// while no account is stored, else the active studio's page, else "/".
std::string start_url(AppState& state);
bool is_app_url(std::string_view address);

// ---------------------------------------------------------------------------
// Second launches and deep links.

enum class OpenKind { deep_links, second_launch };

// An open whose addresses are all of the deep-link scheme carries deep links;
// any other (none, or one that is something else) is a plain second launch.
OpenKind classify_open(const std::vector<std::string>& uris);

struct DeepLinkRoutes {
    // Takes the link when it is a Lightroom connect request; false otherwise.
    std::function<bool(const std::string& url)> lightroom_connect;
    // Every other link: the sign-in return, which ignores what it does not know.
    std::function<void(const std::string& url)> sign_in_return;
};

// Routes the links of one event in order. When any of them is not an absolute
// URL (or not UTF-8 text at all) the whole event is ignored. A connect request
// also shows the main window.
void route_deep_links(const std::vector<std::string>& urls, const DeepLinkRoutes& routes, Shell& shell);

// The routes of the running program.
DeepLinkRoutes deep_link_routes(AppState& state);

// Completes a browser sign-in from its return link in a task of its own and
// returns at once; any other link is ignored there.
void handle_return(AppState& state, std::string url);

// ---------------------------------------------------------------------------
// The "studio" scheme.

inline constexpr std::string_view studio_scheme = "studio";
inline constexpr std::string_view studio_origin = "studio://localhost";
// Set by the main window's request guard on every request that is not GET or
// HEAD: "1" with a body, "0" without.
inline constexpr std::string_view body_marker_header = "x-quillaron-body";

struct Header {
    std::string name;
    std::string value;
};

struct StudioRequest {
    std::string label;  // of the web view that asked
    std::string method;
    std::string uri;
    std::vector<Header> headers;
    std::string body;
};

struct StudioReply {
    int status = 200;
    std::vector<Header> headers;
    std::string body;
};

enum class GateVerdict { pass, forbidden, bad_request };

// Checks made before anything of a request is read, in this order: the host is
// "localhost" and Origin is absent or the application's own (else forbidden),
// the view is "main" (else forbidden), and a request other than GET or HEAD
// carries the body marker "0" or "1" (else bad request).
GateVerdict studio_gate(std::string_view label, std::string_view method, std::string_view uri,
                        const std::optional<std::string>& origin, const std::optional<std::string>& marker);

// Whether the body may be read: only when the guard marked one.
bool has_marked_body(const std::optional<std::string>& marker);

// The reply of a refused request.
StudioReply gate_reply(GateVerdict verdict);

// How much of a marked body is read, by method and path (without query): a
// pasted photo is cut one byte past the upload limit (so that it is refused
// as too large under its name) and the rest left unread; a longer body of
// another local endpoint is refused before dispatch (400 "{}"), an API body
// over 64 MiB before anything reaches the service (413).
struct BodyCap {
    enum class Beyond : std::uint8_t { cut, bad_request, too_large };
    std::size_t limit = 0;
    Beyond beyond = Beyond::bad_request;
};
BodyCap body_cap(std::string_view method, std::string_view path);
// The reply to a body longer than its cap; none when it is cut and goes on.
std::optional<StudioReply> beyond_cap(const BodyCap& cap);

// A page of the shell's own scheme for the window of that label: the embedded
// file at `path`; HTML pages carry the shell's content-security policy with
// fresh style nonces. Only the splash, settings and document windows are served.
StudioReply shell_page_reply(std::string_view label, std::string_view path);

// Serves one admitted request.
StudioReply serve_studio(AppState& state, const StudioRequest& request);

}  // namespace qs::app

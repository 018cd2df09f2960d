// The desktop shell's windows, web context and bridges. Internal to src/gtk/.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "commands.h"
#include "platform/main_thread.h"
#include "status_notifier.h"

namespace qs::gtk {

// Runs posted work on the GLib main loop through idle sources.
class GlibMainThread final : public platform::MainThread {
public:
    // Call on the thread that runs the main loop.
    GlibMainThread();
    void post(std::function<void()> task) override;
    bool is_main_thread() const override;

private:
    std::thread::id owner_;
};

// Dock icon and activation policy exist on macOS only; here the wanted state is
// recorded and nothing else happens.
enum class ActivationPolicy { regular, accessory };

class Dock {
public:
    void set_activation_policy(ActivationPolicy policy) { policy_ = policy; }
    ActivationPolicy activation_policy() const { return policy_; }

private:
    ActivationPolicy policy_ = ActivationPolicy::regular;
};

// A menu or tray item with its two texts, relabelled when the language changes:
// a tray item (`item`), or an application-menu entry, which is immutable and
// so replaced at its `position` in `menu` by a new one for `action`.
struct MenuWord {
    DbusmenuMenuitem* item;
    std::string polish;
    std::string english;
    GMenu* menu = nullptr;
    int position = 0;
    std::string action = {};
};

// Hands an address (a web address, or a folder's file address) to the
// system's handler for it, on the main thread, and then calls `done` there
// with the outcome: the refusal is the system's message (no handler, or one
// that cannot be started, also one started over D-Bus).
using Launched = std::function<void(std::expected<void, std::string>)>;
using Opener = std::function<void(const std::string& address, Launched done)>;
void system_opener(const std::string& address, Launched done);

class Desktop final : public app::Shell, public app::Pickers, public app::DragRecord {
public:
    Desktop(GtkApplication* application, GlibMainThread& main_thread, Opener opener = system_opener);
    // Drops the timers of `call_after` still to fire: they would act on it.
    ~Desktop() override;

    // app::Shell; callable from any thread.
    bool has_window(std::string_view label) override;
    void reveal_main() override;
    void open_main_window(bool visible) override;
    void open_settings_window() override;
    void relabel(bool polish) override;
    void set_title(std::string_view label, std::string_view title) override;
    void navigate(std::string_view label, std::string_view address) override;
    void refresh_tray() override;
    void emit(std::string_view label, std::string_view event) override;
    void call_after(std::chrono::milliseconds delay, std::function<void()> task) override;
    std::optional<std::chrono::steady_clock::time_point> splash_since() const override;
    void when_splash_shown(std::function<void()> task) override;
    void open_document(std::string_view name, bool polish) override;
    std::expected<void, std::string> open_external(std::string_view address) override;
    void notify(std::string_view title, std::string_view body) override;
    std::expected<void, std::string> reveal(std::string_view folder) override;

    // app::Pickers: GtkFileChooserNative on the main thread; callable from any thread.
    void pick(app::PickRequest request, app::Picked done) override;
    // app::DragRecord: the drops on the main view. Main thread only.
    app::Dragged read() override;

    // Main thread only from here on.

    // Watches the main view's drops: each drop raises the count and leaves
    // the local files of its uri-list (none when it carries none).
    void watch_drops(WebKitWebView* view);

    // Registers the application state and builds the web context with the
    // "studio" scheme and the shell's own page scheme.
    void attach(std::unique_ptr<AppState> state);

    // What answers the admitted requests of the "studio" scheme, on a worker:
    // `app::serve_studio` unless replaced (tests serve their own).
    using StudioServer = std::function<app::StudioReply(AppState&, const app::StudioRequest&)>;
    void serve_studio_with(StudioServer server) { studio_server_ = std::move(server); }
    // Replaces what hands an address to the system to open (tests watch
    // what reaches it).
    void open_externally_with(Opener opener) { opener_ = std::move(opener); }
    void reveal_folders_with(Opener opener) { folder_opener_ = std::move(opener); }
    AppState* state() { return state_.get(); }

    void open_splash();
    void open_main(bool visible);
    void hide_main();
    void open_settings();
    void show_document(std::string_view name, bool polish);
    // Hands the address over with `opener` and waits for the outcome; off the
    // main thread only.
    std::expected<void, std::string> hand_over(const Opener& opener, const std::string& address);
    void hand_out(const std::string& address);
    void remember_words(std::vector<MenuWord> words);

    // The application menu (settings, Quit) with its keyboard shortcuts, and
    // the tray with its menu. Start-up stops on their errors.
    std::expected<void, std::string> install_menu();
    std::expected<void, std::string> install_tray();
    GMenuModel* app_menu() const { return G_MENU_MODEL(app_menu_); }
    // The tray menu's root; its children are the entries.
    DbusmenuMenuitem* tray_menu() const { return tray_menu_; }
    // Acts on a chosen tray or application-menu item.
    void choose(std::string_view id);
    // The web view of the window of that label, if it exists.
    WebKitWebView* view_of(std::string_view label) const;
    // Closes every window; used when start-up fails.
    void close_all();

    // Bridges, called from the GLib callbacks.
    void serve_studio_request(WebKitURISchemeRequest* request);
    void serve_shell_request(WebKitURISchemeRequest* request);
    // Serves the request on a worker and finishes it on the main thread.
    void hand_to_worker(WebKitURISchemeRequest* request, std::shared_ptr<app::StudioRequest> pending);
    bool decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    // Applies the navigation policy to one action: true when it may go on in
    // the view; an address the policy hands out goes to the opener.
    bool navigate_by_policy(WebKitWebView* view, WebKitNavigationAction* action, bool new_window);
    void invoke_command(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply);
    void forget_window(const std::string& label, GtkWidget* window);

    Dock& dock() { return dock_; }

private:
    struct Window {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
    };

    GtkWidget* window_of(std::string_view label) const;
    Window make_window(const std::string& label, WebKitUserContentManager* content, WebKitWebView* sharing = nullptr);
    // Writes the program's icon where tray hosts find it and makes
    // it every window's icon; answers the icon-theme folder.
    std::filesystem::path install_icon();
    void raise_notification(const std::string& title, const std::string& body);

    GtkApplication* application_;
    GlibMainThread& main_thread_;
    StudioServer studio_server_ = app::serve_studio;
    std::unique_ptr<AppState> state_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, Window, std::less<>> windows_;
    mutable std::mutex since_mutex_;
    std::optional<std::chrono::steady_clock::time_point> splash_since_;
    std::vector<std::function<void()>> splash_shown_tasks_;  // main thread only
    std::mutex timers_mutex_;
    std::set<guint> timers_;  // the sources of `call_after` still to fire
    Dock dock_;

    std::mutex words_mutex_;
    std::vector<MenuWord> words_;

    Opener opener_;
    Opener folder_opener_ = system_opener;
    GMenu* app_menu_ = nullptr;
    DbusmenuMenuitem* tray_menu_ = nullptr;
    std::unique_ptr<StatusNotifier> tray_icon_;
    // The two items every tray refresh writes; each lock only guards copying
    // the handle out, never setting a text (that waits for the main thread).
    std::mutex status_mutex_;
    DbusmenuMenuitem* tray_status_ = nullptr;
    std::mutex pause_mutex_;
    DbusmenuMenuitem* tray_pause_ = nullptr;
    // The drop record, and the uri-list of each drag seen over the main view.
    app::Dragged dragged_;
    GdkDragContext* dropped_ = nullptr;  // compared only, never dereferenced
    std::map<GdkDragContext*, std::vector<std::string>> hovering_;
    // Whether the notification server reads markup in bodies; asked once.
    std::optional<bool> body_markup_;
};

}  // namespace qs::gtk

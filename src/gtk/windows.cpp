// Windows, the web context with its two schemes, navigation filters and the
// command bridge of the settings window.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <filesystem>
#include <future>
#include <string_view>
#include <system_error>
#include <utility>

#include "config.h"
#include "desktop.h"
#include "embedded.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"
#include "sync_loop.h"

namespace qs::gtk {

namespace {

// The key under which make_window() stores a window's label on its view. It is passed on through
// data(), which needs a terminated string, as a literal is.
constexpr std::string_view label_key = "qs-label";
// Must match the name that `page_interface_script` looks up in messageHandlers; open_settings()
// also builds the signal name from it.
constexpr const char* invoke_handler = "quillaronInvoke";

// Main window, document start, every frame: the request guard
// (ui/request-guard.js), which browser tests inject the same way.
constexpr std::string_view request_guard_key = "request-guard.js";

// Main window, document start, every frame: files dropped on the window are
// the page's. It hears the drag events, and the engine's own handling of a
// drop, which would open the dropped file in place of the page, never runs.
// The engine decides on the drop when the pointer enters an element as well
// as when it moves over one, so both are taken.
// The engine shows files dragged in from a file manager as "Files" or, when
// the drag offers only a list of file addresses, as "text/uri-list" alone;
// links and pictures dragged within the page are not files, and other drags
// (text into a field) keep their default.
constexpr const char* drop_guard_script = R"js((function () {
  "use strict";
  var inside = false;
  window.addEventListener("dragstart", function () { inside = true; }, true);
  window.addEventListener("dragend", function () { inside = false; }, true);
  function carriesFiles(event) {
    var types = event.dataTransfer ? event.dataTransfer.types : null;
    if (!types) return false;
    var has = function (type) { return Array.prototype.indexOf.call(types, type) >= 0; };
    return has("Files") || (!inside && has("text/uri-list"));
  }
  function keep(event) {
    if (carriesFiles(event)) event.preventDefault();
  }
  window.addEventListener("dragenter", keep, true);
  window.addEventListener("dragover", keep, true);
  window.addEventListener("drop", keep, true);
})();)js";

// Settings window, document start: the page's way to call commands and to
// hear events.
constexpr const char* page_interface_script = R"js((function () {
  "use strict";
  var listeners = {};
  var handler = window.webkit.messageHandlers.quillaronInvoke;
  // The answer travels as JSON text, so that objects keep their key order.
  function invoke(name, args) {
    return handler.postMessage({ name: String(name), args: args === undefined ? {} : args })
      .then(function (text) { return JSON.parse(text); });
  }
  function listen(event, callback) {
    var list = listeners[event] || (listeners[event] = []);
    list.push(callback);
    return Promise.resolve(function () {
      var at = list.indexOf(callback);
      if (at >= 0) list.splice(at, 1);
    });
  }
  function emit(event) {
    (listeners[event] || []).slice().forEach(function (callback) {
      try { callback({ event: event, payload: null }); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  Object.defineProperty(window, "__QUILLARON_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit })
  });
})();)js";

// Gives an empty string for a missing view or one without a label. The label was attached by
// make_window(), so a page has no say in it.
std::string label_of(WebKitWebView* view) {
    if (view == nullptr) return {};
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), label_key.data()));
    return label ? label : "";
}

// A header that is absent gives nullopt, while one present but empty gives an empty string.
std::optional<std::string> header(SoupMessageHeaders* headers, const char* name) {
    if (headers == nullptr) return std::nullopt;
    const char* value = soup_message_headers_get_one(headers, name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Turns a reply into WebKit's response objects and ends the request. The reply may be dropped
// afterwards, since the body is copied. The caller keeps its own reference to the request and
// releases it if it took one.
void finish(WebKitURISchemeRequest* request, const app::StudioReply& reply) {
    GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status),
                                          soup_status_get_phrase(static_cast<guint>(reply.status)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : reply.headers) {
        // Appended rather than replaced, so a name that occurs twice in the reply is sent twice.
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // The type is also set on the response itself, in whatever case the header's name is
        // written.
        if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The finished request holds what it still needs; these are the references made above.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The two null lists mean no address filter: the script runs in every page the view loads, within
// the given frames.
WebKitUserScript* document_start_script(const std::string& source, WebKitUserContentInjectedFrames frames) {
    return webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                  nullptr);
}

// Top frame by default; the main window's guards ask for all frames. The manager keeps its own
// reference, so the script is released here.
void add_script(WebKitUserContentManager* content, const std::string& source,
                WebKitUserContentInjectedFrames frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME) {
    WebKitUserScript* script = document_start_script(source, frames);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// A marked body read in pieces, up to its cap.
struct BodyRead {
    // Used after the body is in, to hand the request to a worker.
    Desktop* desktop;
    WebKitURISchemeRequest* request;  // one reference, released with the answer
    // Holds the head of the request from the start; the pieces are appended to its body.
    std::shared_ptr<app::StudioRequest> pending;
    GInputStream* body;  // owned
    // The limit, and through beyond_cap() what becomes of a body that exceeds it.
    app::BodyCap cap;
};

// 262144 bytes at most per read, so a body of 600 KiB takes at least three reads, plus the empty
// one that marks its end.
constexpr gsize body_piece = 256 * 1024;

void read_body(std::unique_ptr<BodyRead> read);

// The one way out of a read. A refusal is answered here and the request's reference released;
// otherwise the request goes to a worker, and the reference with it.
void body_read_done(std::unique_ptr<BodyRead> read, std::optional<app::StudioReply> refused) {
    g_input_stream_close(read->body, nullptr, nullptr);  // anything left is dropped unread
    g_object_unref(read->body);
    if (refused) {
        finish(read->request, *refused);
        g_object_unref(read->request);
        return;
    }
    read->desktop->hand_to_worker(read->request, std::move(read->pending));
}

// Starts one read and returns; the callback looks at the piece and calls this function again until
// the body ends, fails or passes its cap.
void read_body(std::unique_ptr<BodyRead> read) {
    // Taken out first, because the call below gives up `read` among its own arguments.
    GInputStream* body = read->body;
    g_input_stream_read_bytes_async(
        body, body_piece, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the ownership released when the read was started. Every path below passes
            // it on, so the state is freed exactly once.
            std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
            GError* error = nullptr;
            GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
            // Null means the read failed; the part already received is discarded and the request
            // refused.
            if (piece == nullptr) {
                g_clear_error(&error);
                body_read_done(std::move(read), app::gate_reply(app::GateVerdict::bad_request));
                return;
            }
            gsize size = 0;
            const auto* bytes = static_cast<const char*>(g_bytes_get_data(piece, &size));
            std::string& kept = read->pending->body;
            if (size > 0) kept.append(bytes, size);
            g_bytes_unref(piece);
            // A body of exactly the limit passes. With a limit of 300000 bytes, a full first piece
            // of 262144 goes through, and a full second one makes 524288, which is over. The
            // buffer thus exceeds the cap by one piece at most before this check.
            if (kept.size() > read->cap.limit) {
                auto refused = app::beyond_cap(read->cap);
                // No refusal means the body is cut to the limit and processed; the rest of the
                // stream is not read.
                if (!refused) kept.resize(read->cap.limit);
                body_read_done(std::move(read), std::move(refused));
                return;
            }
            // An empty piece is the end of the stream, so the body is complete.
            if (size == 0) {
                body_read_done(std::move(read), std::nullopt);
                return;
            }
            read_body(std::move(read));
        },
        read.release());
}

}  // namespace

// ---------------------------------------------------------------------------
// Main thread

GlibMainThread::GlibMainThread() : owner_(std::this_thread::get_id()) {}

// Queues the task even when called from the main thread, so it does not run before the caller
// returns to the loop. Default priority puts it ahead of ordinary idle work. The destroy function
// frees the task whether it ran or was removed unrun.
void GlibMainThread::post(std::function<void()> task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Once only: the source is dropped and the task deleted.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The main thread is whichever one constructed this object, so it has to be constructed there.
bool GlibMainThread::is_main_thread() const {
    return std::this_thread::get_id() == owner_;
}

// ---------------------------------------------------------------------------
// app::Shell

void system_opener(const std::string& address, Launched done) {
    // Carries the callback and the address's scheme across the asynchronous call, for the wording
    // of an error.
    struct Launch {
        Launched done;
        std::string scheme;
    };
    // An address without a colon gets an empty scheme.
    const auto colon = address.find(':');
    // The asynchronous launch also waits for an application started over
    // D-Bus to answer, which the blocking one never hears of.
    g_app_info_launch_default_for_uri_async(
        address.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            // Frees the launch on every path, after `done` has been called once.
            std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
            GError* error = nullptr;
            if (g_app_info_launch_default_for_uri_finish(result, &error)) {
                launch->done({});
                return;
            }
            std::string message;
            // This code means that no handler is registered. An https address then reads "no
            // application is set to open https addresses", while a file address speaks of folders.
            if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
                // GIO's own words for this are "Operation not supported".
                message = "no application is set to open " +
                          (launch->scheme == "file" ? std::string("folders") : launch->scheme + " addresses");
            } else {
                message = error != nullptr ? error->message : "the system could not open it";
            }
            // The message is a copy of its own, so the error can go before the callback runs.
            g_clear_error(&error);
            launch->done(std::unexpected(std::move(message)));
        },
        new Launch{std::move(done), colon == std::string::npos ? std::string() : address.substr(0, colon)});
}

Desktop::Desktop(GtkApplication* application, GlibMainThread& main_thread, Opener opener)
    : application_(application), main_thread_(main_thread), opener_(std::move(opener)) {}

// The window map is read on the main thread, where windows are added and removed; the caller waits
// for the answer.
bool Desktop::has_window(std::string_view label) {
    return main_thread_.run_and_wait([&] { return window_of(label) != nullptr; });
}

// Without a splash there is nothing to reveal, so a second call changes nothing.
void Desktop::reveal_main() {
    main_thread_.run_and_wait([this] {
        GtkWidget* splash = window_of("splash");
        if (splash == nullptr) return;
        // Shown before the splash is destroyed, so there is no moment with neither on screen. The
        // splash goes even if there is no main window.
        if (GtkWidget* main = window_of("main")) {
            gtk_widget_show(main);
            gtk_window_present(GTK_WINDOW(main));
        }
        gtk_widget_destroy(splash);
    });
}

// Returns once the window has been built or raised; its page is still loading then.
void Desktop::open_main_window(bool visible) {
    main_thread_.run_and_wait([this, visible] { open_main(visible); });
}

void Desktop::open_settings_window() {
    main_thread_.run_and_wait([this] { open_settings(); });
}

// Sets the recorded menu texts in the chosen language, one entry at a time on the main thread.
// Each entry has either a tray item or a section of the application menu.
void Desktop::relabel(bool polish) {
    std::vector<MenuWord> words;
    {
        std::lock_guard lock(words_mutex_);
        // Copied so that the lock is free during the waits below. Held across them, it could block
        // the main thread in remember_words() while this thread waits for the main thread.
        words = words_;
    }
    for (const auto& word : words) {
        const std::string& text = polish ? word.polish : word.english;
        main_thread_.run_and_wait([&] {
            if (word.item != nullptr) {
                dbusmenu_menuitem_property_set(word.item, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
            } else if (word.menu != nullptr) {
                // A GMenu entry cannot be changed in place, so a new one with the same action
                // takes its position.
                GMenuItem* entry = g_menu_item_new(text.c_str(), word.action.c_str());
                // Removed before inserting, so that the position still refers to the old entry.
                g_menu_remove(word.menu, word.position);
                g_menu_insert_item(word.menu, word.position, entry);
                g_object_unref(entry);
            }
        });
    }
}

// A label with no open window is ignored.
void Desktop::set_title(std::string_view label, std::string_view title) {
    main_thread_.run_and_wait([&] {
        if (GtkWidget* window = window_of(label)) gtk_window_set_title(GTK_WINDOW(window), std::string(title).c_str());
    });
}

// Ignored when no window has that label. The text is copied because WebKit needs a terminated
// string, which a view does not promise.
void Desktop::navigate(std::string_view label, std::string_view address) {
    main_thread_.run_and_wait([&] {
        if (WebKitWebView* view = view_of(label)) webkit_web_view_load_uri(view, std::string(address).c_str());
    });
}


// Sends an event without waiting for it to be delivered. The event's name is written as a JSON
// string, so quotes in it cannot end the script's literal early. The test in front of the call
// covers a page where the interface is not there.
void Desktop::emit(std::string_view label, std::string_view event) {
    const std::string script =
        "window.__QUILLARON_IPC__ && window.__QUILLARON_IPC__.emit(" + json::dump(json::Json(std::string(event))) + ");";
    // Label and script are held by value, since the task runs after this call has returned.
    main_thread_.post([this, label = std::string(label), script] {
        const auto found = windows_.find(label);
        // Checked when the task runs: the window may have closed since. No label but that of the
        // settings window is served, as its page alone gets the interface script.
        if (found == windows_.end() || label != commands::settings_label) return;
        // The length -1 means a terminated string; with no callback given, the script's result is
        // dropped.
        webkit_web_view_evaluate_javascript(found->second.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
}

// Runs the task once on the main loop after the delay; a negative delay counts as zero. The
// identifier stays in `timers_` until the timer fires, so that the destructor can remove the ones
// still waiting.
void Desktop::call_after(std::chrono::milliseconds delay, std::function<void()> task) {
    struct Timer {
        Desktop* desktop;
        std::function<void()> task;
        // Filled in below under the lock, and read by the callback under the same lock.
        guint id = 0;
    };
    auto* timer = new Timer{this, std::move(task)};
    // Held until the id is noted, so that the timer cannot fire and be
    // forgotten before it is known.
    std::lock_guard lock(timers_mutex_);
    timer->id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())),
        [](gpointer data) -> gboolean {
            auto* fired = static_cast<Timer*>(data);
            {
                // Waits here if the timer fires before call_after() has noted its identifier. The
                // lock ends with this block, so the task may itself call call_after().
                std::lock_guard lock(fired->desktop->timers_mutex_);
                fired->desktop->timers_.erase(fired->id);
            }
            fired->task();
            // Removing the source runs its destroy function, which deletes the timer. The same
            // happens when the destructor removes it early.
            return G_SOURCE_REMOVE;
        },
        timer, [](gpointer data) { delete static_cast<Timer*>(data); });
    timers_.insert(timer->id);
}

// Waiting timers hold a pointer to this object, so they are removed with it and their tasks do not
// run.
Desktop::~Desktop() {
    std::set<guint> pending;
    {
        std::lock_guard lock(timers_mutex_);
        // Taken out under the lock and removed outside it, since removal also destroys the tasks
        // and whatever they hold.
        pending.swap(timers_);
    }
    for (const guint id : pending) g_source_remove(id);
}

// Empty until the splash is first mapped. The lock allows it to be asked from other threads while
// the main thread sets it.
std::optional<std::chrono::steady_clock::time_point> Desktop::splash_since() const {
    std::lock_guard lock(since_mutex_);
    return splash_since_;
}

// The task runs at once if the splash has been on screen, waits for its first map event if not,
// and is dropped if there is no splash.
void Desktop::when_splash_shown(std::function<void()> task) {
    main_thread_.post([this, task = std::move(task)]() mutable {
        if (window_of("splash") == nullptr) return;
        if (splash_since()) {
            task();
        } else {
            // Run by the map-event handler in open_splash(), or discarded when the splash is
            // destroyed first.
            splash_shown_tasks_.push_back(std::move(task));
        }
    });
}

// The name is copied, because the caller's text may be gone when the task runs.
void Desktop::open_document(std::string_view name, bool polish) {
    main_thread_.post([this, name = std::string(name), polish] { show_document(name, polish); });
}

std::expected<void, std::string> Desktop::open_external(std::string_view address) {
    // An address that may not leave the program is ignored and counts as success, so the caller
    // sees no error.
    if (!app::opens_externally(address)) return {};
    return hand_over(opener_, std::string(address));
}

// From another thread this waits until the opener reports, and returns its result. On the main
// thread it returns success straight away and the result is dropped.
std::expected<void, std::string> Desktop::hand_over(const Opener& opener, const std::string& address) {
    if (main_thread_.is_main_thread()) {
        // Waiting here would stop the loop that brings the outcome.
        opener(address, [](std::expected<void, std::string>) {});
        return {};
    }
    // Shared, because the callback is kept in a std::function, which must be copyable, while a
    // promise can only be moved.
    auto outcome = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto told = outcome->get_future();
    // The opener is held by reference: the callers pass members of this object, which outlive the
    // call.
    main_thread_.post([&opener, address, outcome] {
        opener(address, [outcome](std::expected<void, std::string> result) { outcome->set_value(std::move(result)); });
    });
    // Blocks until the callback has set the value, so every opener has to call it exactly once.
    return told.get();
}

// ---------------------------------------------------------------------------
// Web context and schemes

void Desktop::attach(std::unique_ptr<AppState> state) {
    // Comes first, since the folders below and both request handlers use the state. The windows
    // need the context made here, so this must run before any of them is opened.
    state_ = std::move(state);

    // Site data lives beside the program's own data, and the cache in the user's cache folder
    // under the application's identifier.
    const auto data = (state_->data_dir / "webkit").string();
    const auto cache =
        (std::filesystem::path(g_get_user_cache_dir()) / std::string(config::app_id()) / "webkit").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds the manager from here on.
    g_object_unref(manager);

    const std::string studio(app::studio_scheme);
    const std::string shell(config::shell_scheme);
    using Serve = void (Desktop::*)(WebKitURISchemeRequest*);
    // Pairs each scheme with the member function that serves it, so that one plain callback can
    // handle both.
    for (const auto& [scheme, serve] : {std::pair<std::string, Serve>{studio, &Desktop::serve_studio_request},
                                        std::pair<std::string, Serve>{shell, &Desktop::serve_shell_request}}) {
        auto* route = new std::pair<Desktop*, Serve>(this, serve);  // lives as long as the context
        webkit_web_context_register_uri_scheme(
            context_, scheme.c_str(),
            [](WebKitURISchemeRequest* request, gpointer data) {
                const auto* target = static_cast<std::pair<Desktop*, Serve>*>(data);
                (target->first->*target->second)(request);
            },
            route, nullptr);
    }

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, studio.c_str());
    // Lets pages of other origins reach this scheme through CORS requests; the gate in
    // serve_studio_request() still judges each of them.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, studio.c_str());
    // The shell's pages are reachable from no other origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, shell.c_str());
    webkit_security_manager_register_uri_scheme_as_local(security, shell.c_str());
}

// Runs on the main thread and leaves quickly. It checks the request against the gate, copies what
// the worker needs out of WebKit's objects, and then either reads a marked body first or goes to a
// worker directly.
void Desktop::serve_studio_request(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    auto pending = std::make_shared<app::StudioRequest>();
    pending->label = label_of(view);
    // A missing method counts as GET, here as well as for the body's cap below.
    pending->method = method ? method : "GET";
    pending->uri = webkit_uri_scheme_request_get_uri(request);
    const auto marker = header(headers, app::body_marker_header.data());
    // Judged before any body is read, so a refused request costs no more than its head.
    const auto verdict =
        app::studio_gate(pending->label, pending->method, pending->uri, header(headers, "Origin"), marker);
    if (verdict != app::GateVerdict::pass || !state_) {
        finish(request, app::gate_reply(verdict));
        return;
    }
    // Copied because the worker runs on another thread and gets plain data, not WebKit's objects.
    if (headers != nullptr) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) pending->headers.push_back({name, value});
    }

    // The answer comes after this handler has returned, so the request must be kept alive. The
    // reference is released right after finish(), in hand_to_worker() or in body_read_done().
    g_object_ref(request);
    // Without the marker the body is not looked at, and the request goes on with an empty one.
    GInputStream* body = app::has_marked_body(marker) ? webkit_uri_scheme_request_get_http_body(request) : nullptr;
    if (body == nullptr) {
        hand_to_worker(request, std::move(pending));
        return;
    }
    // Read asynchronously, in pieces: a large body read in one go would stall
    // the windows, and no body is held beyond its cap.
    const char* path = webkit_uri_scheme_request_get_path(request);
    // BodyRead now owns the stream and the request's reference.
    read_body(std::make_unique<BodyRead>(
        BodyRead{this, request, std::move(pending), body, app::body_cap(method ? method : "GET", path ? path : "/")}));
}

// Computes the reply on a worker and sends it from the main thread. Until this is called the
// copied request belongs to the main thread, and afterwards to the worker.
void Desktop::hand_to_worker(WebKitURISchemeRequest* request, std::shared_ptr<app::StudioRequest> pending) {
    // The request holds a reference taken by the caller; it is released after
    // the answer, which may come after its window is gone.
    state_->workers.spawn([this, request, pending = std::move(pending)] {
        // Shared, so that the posted task carries a pointer and the reply's body is not copied.
        auto reply = std::make_shared<app::StudioReply>(studio_server_(*state_, *pending));
        main_thread_.post([request, reply] {
            finish(request, *reply);
            g_object_unref(request);
        });
    });
}

// Answered on the spot without a worker. The view's label goes in with the path, so the reply can
// depend on which window asks.
void Desktop::serve_shell_request(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    finish(request,
           app::shell_page_reply(label_of(webkit_uri_scheme_request_get_web_view(request)), path ? path : ""));
}

// ---------------------------------------------------------------------------
// Windows

GtkWidget* Desktop::window_of(std::string_view label) const {
    // Null when no window has the label. The pointer is borrowed and goes stale once the window is
    // destroyed, so it should be looked up again rather than kept.
    const auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.window;
}

// Null when there is no such window, which open_main() relies on: without a splash the main view
// gets a process of its own.
WebKitWebView* Desktop::view_of(std::string_view label) const {
    const auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.view;
}

// Builds a window around a new view, connects the policy and focus handlers and records both under
// the label. The caller sets size and title, loads the page and shows the window. It takes over
// the caller's reference to `content`.
Desktop::Window Desktop::make_window(const std::string& label, WebKitUserContentManager* content,
                                     WebKitWebView* sharing) {
    // A view made beside `sharing` runs in its web process, and so in its
    // context, with scripts and settings of its own all the same: at start-up
    // one process for the splash and the main window comes up much sooner
    // than two.
    auto* view = WEBKIT_WEB_VIEW(sharing != nullptr
                                     ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", sharing,
                                                    "user-content-manager", content, nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                    "user-content-manager", content, nullptr));
    // The view holds the manager now, so `content` stays usable for as long as the view lives.
    g_object_unref(content);
    // Attached before any page is loaded, since policy, gate and commands all go by this label.
    // The copy is freed with the view.
    g_object_set_data_full(G_OBJECT(view), label_key.data(), g_strdup(label.c_str()), g_free);
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), FALSE);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                    gpointer self) -> gboolean {
                         return static_cast<Desktop*>(self)->decide_policy(v, d, t);
                     }),
                     this);
    // window.open asks for a view of its own here, not through the policy:
    // it gets the policy's answer for a new window, and never a view.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
                         // The result is not needed: an address meant for the system has been
                         // handed out by then, and every other one is dropped.
                         static_cast<Desktop*>(self)->navigate_by_policy(v, action, true);
                         return nullptr;
                     }),
                     this);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_role(GTK_WINDOW(window), label.c_str());
    gtk_window_set_application(GTK_WINDOW(window), application_);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Shown now, while its window stays hidden, so that showing the window later is enough.
    gtk_widget_show(GTK_WIDGET(view));
    // The handler gets its own copy of the label, freed together with the closure.
    g_signal_connect_data(
        window, "destroy",
        G_CALLBACK(+[](GtkWidget* w, gpointer name) {
            // The desktop outlives every window.
            auto* desktop = static_cast<Desktop*>(g_object_get_data(G_OBJECT(w), "qs-desktop"));
            desktop->forget_window(static_cast<const char*>(name), w);
        }),
        g_strdup(label.c_str()), [](gpointer name, GClosure*) { g_free(name); }, GConnectFlags(0));
    // The destroy handler above finds the desktop through this, as its data slot is taken by the
    // label.
    g_object_set_data(G_OBJECT(window), "qs-desktop", this);
    // Focus moving between two of our windows passes through "none", so
    // every arrival from outside the program starts a sync pass.
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEventFocus*, gpointer self) -> gboolean {
                         // There is no state before attach(), and then there is nothing to tell.
                         // FALSE lets GTK handle the event as usual.
                         if (auto* state = static_cast<Desktop*>(self)->state()) sync::window_focus(state->sync, true);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEventFocus*, gpointer self) -> gboolean {
                         if (auto* state = static_cast<Desktop*>(self)->state()) sync::window_focus(state->sync, false);
                         return FALSE;
                     }),
                     this);
    // Recorded last, once the window is complete; an entry with the same label is replaced.
    windows_[label] = Window{window, view};
    return windows_[label];
}

// The pointer is compared as well as the label: if a newer window has taken the label, the end of
// the old one must not erase it.
void Desktop::forget_window(const std::string& label, GtkWidget* window) {
    const auto found = windows_.find(label);
    if (found != windows_.end() && found->second.window == window) windows_.erase(found);
}

// Needs attach() to have run, for the globals script and the web context. The window stays hidden
// until its page has loaded, and its time on screen is measured from the first map event.
void Desktop::open_splash() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_script(content, app::page_globals_script(*state_, true));
    const Window splash = make_window("splash", content);
    const GdkRGBA night{0.008, 0.012, 0.031, 1.0};
    // The colour seen wherever the page has not painted yet.
    webkit_web_view_set_background_color(splash.view, &night);
    GtkWindow* window = GTK_WINDOW(splash.window);
    gtk_window_set_title(window, std::string(config::product_name).c_str());
    gtk_window_set_default_size(window, 460, 460);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    g_signal_connect(splash.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                         // Shown after loading, so that no empty window appears first.
                         if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(w));
                     }),
                     splash.window);
    // Its time on screen counts from here: a page that reported ready before
    // this still gets the whole minimum.
    g_signal_connect(splash.window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* desktop = static_cast<Desktop*>(self);
                         {
                             std::lock_guard lock(desktop->since_mutex_);
                             // A window can be mapped more than once; the first time is the one
                             // that counts.
                             if (desktop->splash_since_) return FALSE;
                             desktop->splash_since_ = desktop->state_->clock.monotonic();
                         }
                         // Run after the lock is released, because a task that asks splash_since()
                         // takes the same lock. They are moved out first, so the list is already
                         // empty while they run.
                         auto tasks = std::move(desktop->splash_shown_tasks_);
                         desktop->splash_shown_tasks_.clear();
                         for (auto& task : tasks) task();
                         return FALSE;
                     }),
                     this);
    g_signal_connect(splash.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         // Tasks still waiting for a splash that has gone are dropped without
                         // being run.
                         static_cast<Desktop*>(self)->splash_shown_tasks_.clear();
                     }),
                     this);
    // Loaded after the handlers are connected, so that no load event is missed.
    webkit_web_view_load_uri(splash.view, config::shell_page_url("splash.html").c_str());
    app::start_splash_fallback(*this);
}

// Raises the main window if it exists, whatever `visible` says, and otherwise builds it. The
// window outlives being closed by the user, so it is usually built once.
void Desktop::open_main(bool visible) {
    // The counterpart of hide_main(), which sets the accessory policy when no settings window is
    // left either.
    dock_.set_activation_policy(ActivationPolicy::regular);
    if (GtkWidget* main = window_of("main")) {
        if (GtkWidget* splash = window_of("splash")) gtk_widget_destroy(splash);
        // The window may be hidden, minimised or behind others; these three calls undo each of
        // those states in turn.
        gtk_widget_show(main);
        gtk_window_deiconify(GTK_WINDOW(main));
        gtk_window_present(GTK_WINDOW(main));
        return;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (const auto guard = embedded::find(request_guard_key)) {
        add_script(content, std::string(guard->bytes), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    }
    add_script(content, drop_guard_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    // Shares the splash's web process if the splash is still open, so this has to happen before it
    // is destroyed.
    const Window main = make_window("main", content, view_of("splash"));
    watch_drops(main.view);
    // The page's window.open reaches the navigation policy (which hands the
    // address to the system) instead of being dropped as a pop-up.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(main.view), TRUE);
    GtkWindow* window = GTK_WINDOW(main.window);
    gtk_window_set_title(window, std::string(config::product_name).c_str());
    gtk_window_set_default_size(window, 1360, 900);
    // The smallest size is set on the view, and the window cannot shrink below it.
    gtk_widget_set_size_request(GTK_WIDGET(main.view), 960, 640);
    g_signal_connect(main.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         // Closing the main window only hides it: the program lives on in the tray.
                         static_cast<Desktop*>(self)->hide_main();
                         // TRUE stops GTK's default, which would destroy the window and its page.
                         return TRUE;
                     }),
                     this);
    // Whatever slips past the navigation filter (a page given with another
    // base address, "about:blank") never stays: the view goes back home.
    g_signal_connect(main.view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                         // On commit the view's address is that of the new page, so this is the
                         // first moment at which it can be judged.
                         if (event != WEBKIT_LOAD_COMMITTED) return;
                         const char* uri = webkit_web_view_get_uri(view);
                         if (uri != nullptr && app::is_app_url(uri)) return;
                         auto* desktop = static_cast<Desktop*>(self);
                         // The start address is worked out afresh each time from the current
                         // state.
                         webkit_web_view_load_uri(view, app::start_url(*desktop->state()).c_str());
                     }),
                     this);
    // The load handler is connected by now, so this first page is checked as well.
    webkit_web_view_load_uri(main.view, app::start_url(*state_).c_str());
    if (visible) {
        gtk_widget_show(main.window);
        gtk_window_present(window);
    } else {
        // The window exists (and loads its page) without being shown.
        gtk_widget_realize(main.window);
    }
}

// With the main window hidden, an open settings window still keeps the regular policy.
void Desktop::hide_main() {
    if (GtkWidget* main = window_of("main")) gtk_widget_hide(main);
    if (window_of("settings") == nullptr) dock_.set_activation_policy(ActivationPolicy::accessory);
}

// Raises the settings window if there is one. Otherwise the scripts and the message handler are
// put on the content manager before the page loads, as the interface script looks for the handler
// at document start.
void Desktop::open_settings() {
    if (GtkWidget* settings = window_of("settings")) {
        gtk_widget_show(settings);
        gtk_window_present(GTK_WINDOW(settings));
        return;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_script(content, app::page_globals_script(*state_, false));
    add_script(content, page_interface_script);
    // Registered with a reply, so postMessage() in the page returns a promise that
    // invoke_command() settles.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, invoke_handler, nullptr);
    // The lookup at the top uses the literal "settings", so the constant has to hold the same
    // text.
    const Window settings = make_window(std::string(commands::settings_label), content);
    // The part after "::" narrows the signal to this one handler. The view travels as the
    // handler's data, and the desktop is read from the view.
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + invoke_handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer view) -> gboolean {
                         auto* desktop = static_cast<Desktop*>(g_object_get_data(G_OBJECT(view), "qs-desktop"));
                         desktop->invoke_command(WEBKIT_WEB_VIEW(view), message, reply);
                         // TRUE says that the reply is dealt with here, even though it may be
                         // given much later.
                         return TRUE;
                     }),
                     settings.view);
    // Set before the page is loaded, so it is in place when the first message arrives.
    g_object_set_data(G_OBJECT(settings.view), "qs-desktop", this);
    GtkWindow* window = GTK_WINDOW(settings.window);
    gtk_window_set_title(window, std::string(app::settings_title(app::speaks_polish())).c_str());
    gtk_window_set_default_size(window, 780, 800);
    gtk_widget_set_size_request(GTK_WIDGET(settings.view), 640, 480);
    webkit_web_view_load_uri(settings.view, config::shell_page_url("settings.html").c_str());
    gtk_widget_show(settings.window);
    gtk_window_present(window);
}

// One window serves all documents: a second one replaces the first in it. A name without a page is
// ignored.
void Desktop::show_document(std::string_view name, bool polish) {
    const auto document = app::document_page(name, polish);
    if (!document) return;
    if (GtkWidget* window = window_of("document")) {
        gtk_window_set_title(GTK_WINDOW(window), document->title.c_str());
        WebKitWebView* view = view_of("document");
        const char* current = webkit_web_view_get_uri(view);
        GUri* at = current ? g_uri_parse(current, G_URI_FLAGS_NONE, nullptr) : nullptr;
        if (at == nullptr) return;
        // Scheme, host and port come from the page now shown and just the path changes, so a page
        // named "terms.html" is loaded as "/terms.html" there. Query and fragment are dropped.
        const std::string path = "/" + document->page;
        char* target = g_uri_join(G_URI_FLAGS_NONE, g_uri_get_scheme(at), nullptr, g_uri_get_host(at),
                                  g_uri_get_port(at), path.c_str(), nullptr, nullptr);
        g_uri_unref(at);
        webkit_web_view_load_uri(view, target);
        g_free(target);
        gtk_widget_show(window);
        gtk_window_present(GTK_WINDOW(window));
        return;
    }
    // An empty content manager: document pages get no scripts and no command bridge. make_window()
    // takes over its reference.
    const Window built = make_window("document", webkit_user_content_manager_new());
    GtkWindow* window = GTK_WINDOW(built.window);
    gtk_window_set_title(window, document->title.c_str());
    gtk_window_set_default_size(window, 760, 820);
    gtk_widget_set_size_request(GTK_WIDGET(built.view), 480, 400);
    webkit_web_view_load_uri(built.view, config::shell_page_url(document->page).c_str());
    gtk_widget_show(built.window);
    gtk_window_present(window);
}

// Called on the main thread by the navigation policy, so it starts the opener and does not wait.
void Desktop::hand_out(const std::string& address) {
    if (!app::opens_externally(address)) return;
    opener_(address, [](std::expected<void, std::string>) {});  // nobody to tell: the page stays where it is
}

// Adds to what is there, since the application menu and the tray each bring their own entries.
void Desktop::remember_words(std::vector<MenuWord> words) {
    std::lock_guard lock(words_mutex_);
    words_.insert(words_.end(), words.begin(), words.end());
}

void Desktop::close_all() {
    while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second.window);
}

// Returning true tells WebKit that the decision has been made here. Responses are left to its
// default handling; navigations and new windows are settled by the policy.
bool Desktop::decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // A response decision carries no navigation action, so the cast below must not be reached with
    // one.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (navigate_by_policy(view, action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return true;
}

// Returns whether the view may go on. An address for the system is handed out here as a side
// effect, and the view itself then stays where it is.
bool Desktop::navigate_by_policy(WebKitWebView* view, WebKitNavigationAction* action, bool new_window) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A missing address is judged as an empty one.
    const std::string address = uri ? uri : "";
    switch (app::decide_navigation(label_of(view), address, new_window,
                                   webkit_navigation_action_is_user_gesture(action))) {
        case app::Navigation::allow: return true;
        case app::Navigation::open_external: hand_out(address); break;
        case app::Navigation::refuse: break;
    }
    return false;
}

// Opens a folder that exists; anything else gives an error that starts with the path as it was
// given.
std::expected<void, std::string> Desktop::reveal(std::string_view folder) {
    const std::filesystem::path path{std::string(folder)};
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        // A path that exists but is no folder can leave `error` empty, so a reason is supplied for
        // the message.
        const auto reason = error ? error : std::make_error_code(std::errc::no_such_file_or_directory);
        return std::unexpected(std::string(folder) + ": " + reason.message());
    }
    // A file address goes to the system's handler for folders; no shell and
    // no program of ours is involved.
    GFile* file = g_file_new_for_path(path.c_str());
    // Characters that an address cannot hold are escaped, so a space in the folder's name becomes
    // %20.
    char* uri = g_file_get_uri(file);
    std::string address = uri != nullptr ? uri : "";
    g_free(uri);
    g_object_unref(file);
    // Waits for the outcome unless called on the main thread, as hand_over() does for any address.
    return hand_over(folder_opener_, address);
}

// Checks a message from the settings page, passes it to the command layer and returns. The answer
// may come on another thread, so it is posted back to the main thread before JavaScript values are
// touched.
void Desktop::invoke_command(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply) {
    commands::Call call;
    // Label and page address are taken from the view, not from the message, so the page cannot
    // choose them.
    call.label = label_of(view);
    const char* uri = webkit_web_view_get_uri(view);
    call.page_uri = uri ? uri : "";
    // Read as JSON text and parsed strictly; a value that has no JSON form gives null, then empty
    // text, and ends as malformed.
    char* text = jsc_value_to_json(message, 0);
    auto parsed = json::parse_strict(text ? text : "");
    g_free(text);
    // The order matters: the name is looked up only once the value is known to be an object that
    // has one.
    if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "malformed command call");
        return;
    }
    call.name = (*parsed)["name"].get<std::string>();
    // A call without arguments gets an empty object, so commands need not tell the two apart.
    call.args = parsed->value("args", json::Json::object());

    // Reply and context are needed after this handler has returned, so each gets a reference,
    // released together once the answer is given.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    commands::call(*state_, std::move(call), [this, reply, js](commands::Result answer) {
        main_thread_.post([reply, js, answer = std::move(answer)] {
            if (answer) {
                // Sent as a string, which invoke() in the page turns back into a value with
                // JSON.parse.
                JSCValue* value = jsc_value_new_string(js, json::dump(*answer).c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                // Rejects the page's promise with the error's text.
                webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
            }
            // Released on the main thread, on both the success and the error path.
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });
}

}  // namespace qs::gtk

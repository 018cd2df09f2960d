// Helpers for tests that run the shell's windows in their own process: turning
// the main loop until something holds, running page scripts, and saving what a
// window shows. Header-only: only the shell's tests link GTK.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace qs::test {

// Runs the main loop until `done` holds or `limit` passes.
template <class F>
bool spin_until(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!done()) g_usleep(1000);
    }
    return true;
}

// Ends what `owner` holds (a worker pool, background loops) on a thread of its
// own, turning the main loop meanwhile for the tasks that wait on the main
// thread. A fixture calls it after closing its windows and before its desktop
// goes: the tasks (a page's command, a scheme request, a sync pass) use the
// desktop's state. A pool runs every task it still holds before it ends.
template <class Owner>
void end_while_turning(Owner& owner) {
    std::atomic<bool> ended = false;
    std::thread ending([&] {
        owner.reset();
        ended = true;
    });
    while (!ended) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    ending.join();
}

// Runs the body of an async function in the page and answers its result as
// JSON, or "error: …"; "timeout" when no answer came within `limit`.
inline std::string run_script(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit) {
    struct Outcome {
        bool done = false;
        std::string json;
    };
    auto* outcome = new Outcome();  // the answer may come after a timeout
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Outcome*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                out->json = std::string("error: ") + (error ? error->message : "?");
                g_clear_error(&error);
            } else {
                char* text = jsc_value_to_json(value, 0);
                out->json = text ? text : "undefined";
                g_free(text);
                g_object_unref(value);
            }
            out->done = true;
        },
        outcome);
    if (!spin_until([&] { return outcome->done; }, limit)) return "timeout";
    std::string json = std::move(outcome->json);
    delete outcome;
    return json;
}

// Saves what a shown GDK window (of this program or, wrapped, of another one
// on the same display) draws, as PNG; false when nothing could be read or the
// file cannot be written.
inline bool save_window_pixels(GdkWindow* surface, const std::filesystem::path& file) {
    gdk_display_sync(gdk_window_get_display(surface));
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                   gdk_window_get_height(surface));
    if (pixels == nullptr) return false;
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    const bool saved = gdk_pixbuf_save(pixels, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixels);
    return saved;
}

// Saves what a shown window draws, as PNG, once it has been drawn; false when
// the window is not on screen or the file cannot be written.
inline bool save_screenshot(GtkWidget* window, const std::filesystem::path& file) {
    GdkWindow* surface = gtk_widget_get_window(window);
    if (surface == nullptr || !gtk_widget_get_mapped(window)) return false;
    return save_window_pixels(surface, file);
}

}  // namespace qs::test

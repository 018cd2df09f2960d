// The file and folder choosers, and the record of files dropped on the main
// window.
#include <memory>
#include <string>
#include <utility>

#include "desktop.h"

namespace qs::gtk {

namespace {

// "*.[jJ][pP][gG]": GTK 3 patterns are case-sensitive.
std::string any_case_pattern(std::string_view extension) {
    // Letters become a two-character set and the rest stays as it is, so "mp4" gives
    // "*.[mM][pP]4". An empty extension gives "*.", which matches names ending in a dot.
    std::string pattern = "*.";
    for (const char c : extension) {
        const auto lower = static_cast<char>(g_ascii_tolower(c));
        const auto upper = static_cast<char>(g_ascii_toupper(c));
        // Digits and signs have no case, so both conversions return the same character and a set
        // would add nothing.
        if (lower == upper) {
            pattern += c;
        } else {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        }
    }
    return pattern;
}

// Both file kinds open with the same action; whether several files may be chosen is set separately
// in pick().
GtkFileChooserAction action_of(app::PickRequest::Kind kind) {
    return kind == app::PickRequest::Kind::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
}

// One open chooser: it answers once, by the user's choice or by its parent
// window going away.
struct Choosing {
    // Moved out by answer(), so it is empty once the chooser has answered.
    app::Picked done;
    GtkFileChooserNative* dialog = nullptr;
    GtkWidget* parent = nullptr;
    // Zero means there is no handler to disconnect: either there was no parent, or its handler has
    // already run.
    gulong parent_gone = 0;
    bool answered = false;

    // Both signal handlers end here, and the first one to arrive wins. The flag is set before the
    // callback runs, so a second call returns at once.
    void answer(std::vector<std::filesystem::path> paths) {
        if (answered) return;
        answered = true;
        // The response handler frees this object after answering. A handler left on the parent
        // would then be called with a dangling pointer.
        if (parent != nullptr && parent_gone != 0) g_signal_handler_disconnect(parent, parent_gone);
        parent_gone = 0;
        auto callback = std::move(done);
        callback(std::move(paths));
    }
};

// Entries for which local_file_of() gives no path are skipped, so the result can be shorter than
// the selection, or empty.
std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* uris = gtk_file_chooser_get_uris(chooser);
    for (GSList* at = uris; at != nullptr; at = at->next) {
        if (auto path = app::local_file_of(static_cast<const char*>(at->data))) paths.push_back(std::move(*path));
    }
    // The list and its strings belong to the caller, so both are freed here.
    g_slist_free_full(uris, g_free);
    return paths;
}

// Gives an empty list when the selection holds no addresses, and skips those without a local path.
std::vector<std::string> uri_list_paths(GtkSelectionData* data) {
    std::vector<std::string> paths;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return paths;
    for (gchar** at = uris; *at != nullptr; ++at) {
        if (auto path = app::local_file_of(*at)) paths.push_back(path->string());
    }
    g_strfreev(uris);
    return paths;
}

}  // namespace

void Desktop::pick(app::PickRequest request, app::Picked done) {
    // Posted because GTK is used from the main thread; `done` is later called there too, from a
    // signal handler.
    main_thread_.post([this, request = std::move(request), done = std::move(done)]() mutable {
        // A raw pointer, because two signal handlers share it. The response handler takes it into
        // a unique_ptr and so frees it.
        auto* choosing = new Choosing{.done = std::move(done)};
        GtkWidget* parent = window_of(request.parent);
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(nullptr, parent ? GTK_WINDOW(parent) : nullptr, action_of(request.kind),
                                        nullptr, nullptr);
        choosing->dialog = dialog;
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), request.kind == app::PickRequest::Kind::files);
        // Within one filter the types and patterns are alternatives: a file that matches any of
        // them is listed.
        for (const auto& wanted : request.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, wanted.name.c_str());
            for (const auto& type : wanted.mime_types) gtk_file_filter_add_mime_type(filter, type.c_str());
            for (const auto& extension : wanted.extensions) {
                gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating reference
        }
        if (parent != nullptr) {
            choosing->parent = parent;
            choosing->parent_gone = g_signal_connect(parent, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                                         auto* open = static_cast<Choosing*>(data);
                                                         // Cleared before answer(), which would otherwise
                                                         // disconnect a handler from a window that is already
                                                         // being destroyed.
                                                         open->parent_gone = 0;
                                                         open->parent = nullptr;
                                                         open->answer({});
                                                         gtk_native_dialog_hide(GTK_NATIVE_DIALOG(open->dialog));
                                                     }),
                                                     choosing);
        }
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                             std::unique_ptr<Choosing> open(static_cast<Choosing*>(data));
                             // Any response but acceptance answers with an empty list, which is
                             // how the caller sees a cancelled choice.
                             open->answer(response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(native))
                                                                          : std::vector<std::filesystem::path>{});
                             // Drops the reference from gtk_file_chooser_native_new(); the running
                             // signal emission holds its own until it ends.
                             g_object_unref(native);
                         }),
                         choosing);
        // Returns at once; the outcome comes later through the signals above.
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
}

app::Dragged Desktop::read() {
    return dragged_;
}

// The page's data can arrive before or after the drop. What comes while hovering is kept per drag
// context, and the drop handler picks it up; what comes after the drop goes straight into
// `dragged_`.
void Desktop::watch_drops(WebKitWebView* view) {
    // Both run before the view's own handlers, and let them run.
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                                    guint, gpointer self) {
                         auto* desktop = static_cast<Desktop*>(self);
                         GdkAtom target = gtk_selection_data_get_target(data);
                         // Other formats of the same drag carry no file addresses and must not
                         // overwrite the paths already noted.
                         if (target != gdk_atom_intern_static_string("text/uri-list")) return;
                         auto paths = uri_list_paths(data);
                         // While the pointer only hovers, the data waits for the drop.
                         if (context == desktop->dropped_) desktop->dragged_.paths = paths;
                         desktop->hovering_[context] = std::move(paths);
                     }),
                     this);
    g_signal_connect(view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self) -> gboolean {
                         auto* desktop = static_cast<Desktop*>(self);
                         // Counted for every drop, with or without files, so the number grows even
                         // when the paths stay empty.
                         ++desktop->dragged_.count;
                         desktop->dropped_ = context;
                         const auto seen = desktop->hovering_.find(context);
                         // Without data from the hover the list starts empty, which also clears
                         // the previous drop's paths. The handler above fills it when data for
                         // this context arrives.
                         desktop->dragged_.paths =
                             seen == desktop->hovering_.end() ? std::vector<std::string>{} : seen->second;
                         desktop->hovering_.clear();
                         // FALSE lets the view's own drop handling go on.
                         return FALSE;
                     }),
                     this);
}

}  // namespace qs::gtk

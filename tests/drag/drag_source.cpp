// A small window that offers one file for dragging, as a file manager does:
// a press on it and a move start a drag of text/uri-list naming the file.
// It says what happens on its standard output, one line each:
//   "begin"            the drag started
//   "accepted"         the window under the pointer takes the drop
//   "data"             the target asked for the file names (on the drop)
//   "end <succeeded>"  the drag is over; 1 when the target finished the drop
//                      as done (a web view does so for every drop it gets)
// Usage: drag_source FILE
#include <gtk/gtk.h>

#include <cstdio>

namespace {

gchar* uri = nullptr;

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void on_action_changed(GdkDragContext*, GdkDragAction action, gpointer) {
    if (action != 0) say("accepted");
}

void on_begin(GtkWidget*, GdkDragContext* context, gpointer) {
    say("begin");
    g_signal_connect(context, "action-changed", G_CALLBACK(on_action_changed), nullptr);
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    gchar* uris[] = {uri, nullptr};
    gtk_selection_data_set_uris(data, uris);
    say("data");
}

void on_end(GtkWidget*, GdkDragContext* context, gpointer) {
    std::printf("end %d\n", gdk_drag_drop_succeeded(context) ? 1 : 0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: drag_source FILE\n");
        return 2;
    }
    uri = g_filename_to_uri(argv[1], nullptr, nullptr);
    if (uri == nullptr) {
        std::fprintf(stderr, "not an absolute path: %s\n", argv[1]);
        return 2;
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_role(GTK_WINDOW(window), "drag-source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(area), gtk_label_new("photo"));
    gtk_container_add(GTK_CONTAINER(window), area);

    static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-begin", G_CALLBACK(on_begin), nullptr);
    g_signal_connect(area, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
    g_signal_connect(area, "drag-end", G_CALLBACK(on_end), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

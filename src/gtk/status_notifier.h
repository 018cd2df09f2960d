// The tray icon as a StatusNotifierItem on the session bus, its menu exported
// over dbusmenu. Whatever StatusNotifier host the desktop runs draws it; with
// none, nothing shows, and the item registers again whenever a watcher
// appears (a panel started or restarted later). Internal to src/gtk/.
#pragma once

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tray.h"

namespace qs::gtk {

class StatusNotifier {
public:
    struct Look {
        std::string id;               // stable across runs: hosts remember their placement by it
        std::string title;            // also the tooltip's title
        std::string icon_name;        // looked up in the icon theme folder first
        std::string icon_theme_path;  // a folder laid out as an icon theme
    };
    using Clicked = std::function<void(tray::Click)>;
    // The chosen menu item's identifier, as attached to it under `item_key`.
    using Chosen = std::function<void(std::string_view id)>;
    static constexpr const char* item_key = "qs-item";

    // Exports the item and `menu` (whose children are the entries) and starts
    // watching for a watcher. Main thread only, as is everything here; the
    // callbacks come on the main thread. Without a session bus nothing is
    // exported and nothing shows; an object that cannot be exported is an error.
    static std::expected<std::unique_ptr<StatusNotifier>, std::string> create(Look look, DbusmenuMenuitem* menu,
                                                                            Clicked clicked, Chosen chosen);
    ~StatusNotifier();
    StatusNotifier(const StatusNotifier&) = delete;
    StatusNotifier& operator=(const StatusNotifier&) = delete;

    // The bus name the item is registered under, and its object paths.
    const std::string& bus_name() const { return bus_name_; }
    static constexpr const char* item_path = "/StatusNotifierItem";
    static constexpr const char* menu_path = "/MenuBar";

private:
    StatusNotifier(Look look, DbusmenuMenuitem* menu, Clicked clicked, Chosen chosen);
    std::expected<void, std::string> export_all();
    void register_with_watcher();
    GVariant* property(std::string_view name) const;
    void call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);

    Look look_;
    DbusmenuMenuitem* menu_;
    Clicked clicked_;
    Chosen chosen_;
    GDBusConnection* bus_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    DbusmenuServer* server_ = nullptr;
    std::string bus_name_;
    guint object_ = 0;
    guint owner_ = 0;
    guint watch_ = 0;
    bool name_owned_ = false;
    std::string watcher_;  // the watcher's unique name while one runs
};

}  // namespace qs::gtk

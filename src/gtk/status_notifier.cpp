/*
 * Puts a tray icon on the session bus and turns what the host sends back into callbacks. create()
 * builds the object and export_all() publishes it in a fixed order: the item and its menu first,
 * then a bus name, then a watch for the watcher. Registration needs both the owned name and a
 * running watcher, so each of those callbacks tries it and the later one succeeds in sending it.
 * Hosts then read properties and call methods, which arrive through the vtable, while menu choices
 * arrive as signals on the menu items. The destructor takes all of this down again.
 */
#include "status_notifier.h"

#include <unistd.h>

namespace qs::gtk {

namespace {

constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// Signals are declared for hosts that introspect; nothing about this item
// changes after it is made (the menu's own changes travel over dbusmenu).
constexpr const char* item_xml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on the first call and kept for the life of the process, so every item shares one
// description. The XML declares a single interface, hence index 0.
GDBusInterfaceInfo* item_info() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    return node->interfaces[0];
}

// The element type has to be given, since an empty array has no child to take it from. The result
// is a floating reference, taken over by whatever it is put into.
GVariant* no_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Entries without an identifier, such as separators, report nothing. The identifier belongs to the
// menu item, so a callback that wants to keep it must copy it.
void on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), StatusNotifier::item_key));
    if (id != nullptr) (*static_cast<StatusNotifier::Chosen*>(self))(id);
}

// `chosen` is the address of the notifier's own `chosen_` member. It serves as the handler's data
// and later as the key by which disconnect_item() finds the handler.
void connect_item(DbusmenuMenuitem* item, gpointer chosen) {
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), chosen);
}

void disconnect_item(DbusmenuMenuitem* item, gpointer chosen) {
    g_signal_handlers_disconnect_by_data(item, chosen);
}

}  // namespace

// Takes its own reference to the menu, so the caller may drop its one after create() returns.
StatusNotifier::StatusNotifier(Look look, DbusmenuMenuitem* menu, Clicked clicked, Chosen chosen)
    : look_(std::move(look)),
      menu_(DBUSMENU_MENUITEM(g_object_ref(menu))),
      clicked_(std::move(clicked)),
      chosen_(std::move(chosen)) {}

// The object exists before anything is exported. If export_all() fails, the unique_ptr destroys
// it, and the destructor undoes the steps that had been taken.
std::expected<std::unique_ptr<StatusNotifier>, std::string> StatusNotifier::create(Look look, DbusmenuMenuitem* menu,
                                                                                 Clicked clicked, Chosen chosen) {
    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<StatusNotifier> item(new StatusNotifier(std::move(look), menu, std::move(clicked),
                                                            std::move(chosen)));
    if (auto exported = item->export_all(); !exported) return std::unexpected(exported.error());
    return item;
}

std::expected<void, std::string> StatusNotifier::export_all() {
    // Visits the root and everything below it once. Entries added to the menu after this point get
    // no handler.
    dbusmenu_menuitem_foreach(menu_, connect_item, &chosen_);
    // A reference to the process's shared session connection, given back in the destructor.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // No session bus, no host to show the icon: like a desktop without a
    // tray, not a reason to stop.
    if (bus_ == nullptr) return {};
    cancellable_ = g_cancellable_new();

    // The empty third entry is the property setter: the interface declares its properties as
    // read-only.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<StatusNotifier*>(self)->call(method, parameters, invocation);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
           gpointer self) -> GVariant* { return static_cast<const StatusNotifier*>(self)->property(name); },
        nullptr,
        {}};
    GError* error = nullptr;
    // An identifier of 0 means failure, and only then is `error` set.
    object_ = g_dbus_connection_register_object(bus_, item_path, item_info(), &vtable, this, nullptr, &error);
    if (object_ == 0) {
        std::string message = std::string("the tray icon could not be exported: ") + error->message;
        g_error_free(error);
        return std::unexpected(std::move(message));
    }
    // Served at the same path that the "Menu" property names, which is where hosts look for it.
    server_ = dbusmenu_server_new(menu_path);
    dbusmenu_server_set_root(server_, menu_);

    // The name hosts know items by; a number per item keeps a second item of
    // this process (tests make several in turn) apart from the first.
    static int made = 0;
    // Process 4242 making its second item gets "org.kde.StatusNotifierItem-4242-2"; the counter is
    // raised before use, so the first ends in 1.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    // Without queueing, a name that is already taken is reported as lost at once, and the item
    // stays unregistered.
    owner_ = g_bus_own_name_on_connection(
        bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer self) {
            auto* item = static_cast<StatusNotifier*>(self);
            item->name_owned_ = true;
            item->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifier*>(self)->name_owned_ = false; },
        this, nullptr);
    // Called again for every new owner: a panel that restarts brings a new
    // watcher, which knows nothing of the items the old one had.
    watch_ = g_bus_watch_name_on_connection(
        bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
            auto* item = static_cast<StatusNotifier*>(self);
            // The unique name of the present owner, so a registration goes to this very process
            // and not to a successor.
            item->watcher_ = owner;
            item->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifier*>(self)->watcher_.clear(); },
        this, nullptr);
    return {};
}

// Each handle is tested because export_all() may have stopped at any step, or found no bus at all.
StatusNotifier::~StatusNotifier() {
    if (cancellable_ != nullptr) {
        // Ends a registration still under way. Its callback uses nothing of this object, so it may
        // run after the object is gone.
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (owner_ != 0) g_bus_unown_name(owner_);
    if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
    if (server_ != nullptr) g_object_unref(server_);
    // Others may still hold the menu, and its handlers point into this object, so they are removed
    // before the reference is given up.
    dbusmenu_menuitem_foreach(menu_, disconnect_item, &chosen_);
    g_object_unref(menu_);
    // Released last, because unregistering the object above still needs the connection.
    if (bus_ != nullptr) g_object_unref(bus_);
}

// Returns quietly until both conditions hold. With a new watcher the name is still owned, so that
// callback alone registers the item again.
void StatusNotifier::register_with_watcher() {
    if (!name_owned_ || watcher_.empty()) return;
    // Asked of that very watcher, and never waited for: a host that hangs
    // must not hold up the program. A refusal leaves the icon unshown.
    g_dbus_connection_call(bus_, watcher_.c_str(), watcher_path, watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           cancellable_,
                           [](GObject* bus, GAsyncResult* result, gpointer) {
                               // Fetching the result is what frees it; a null reply means an error
                               // or a cancelled call.
                               GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
                               if (reply != nullptr) g_variant_unref(reply);
                           },
                           nullptr);
}

// Each value must have the type declared in `item_xml`. The floating reference returned is taken
// over by GDBus.
GVariant* StatusNotifier::property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(look_.id.c_str());
    if (name == "Title") return g_variant_new_string(look_.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconThemePath") return g_variant_new_string(look_.icon_theme_path.c_str());
    if (name == "Menu") return g_variant_new_object_path(menu_path);
    // The host opens the menu on a right click only; a left click is ours.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "IconName") return g_variant_new_string(look_.icon_name.c_str());
    if (name == "ToolTip") {
        // The "@" inserts a ready-made variant as it is, here the empty picture list.
        return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), look_.title.c_str(), "");
    }
    // Empty lists leave hosts with the icon's name and theme folder.
    if (name == "IconPixmap" || name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    // OverlayIconName, AttentionIconName, AttentionMovieName: none.
    return g_variant_new_string("");
}

// Coordinates and scroll distance are ignored; just the kind of click is passed on.
void StatusNotifier::call(const std::string& method, GVariant*, GDBusMethodInvocation* invocation) {
    // Answered first: what a click does may take the main loop a while, and
    // the host has nothing to wait for.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (method == "Activate") {
        clicked_(tray::Click::primary);
    } else if (method == "SecondaryActivate") {
        clicked_(tray::Click::secondary);
    } else if (method == "ContextMenu") {
        clicked_(tray::Click::context);
    } else if (method == "Scroll") {
        clicked_(tray::Click::scroll);
    }
}

}  // namespace qs::gtk

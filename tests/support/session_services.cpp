/*
 * Answers D-Bus calls on a background thread and records what clients send, while the calling
 * thread reads those records. `serve` opens a connection with its own main context, exports two
 * objects, takes their bus names and runs the loop; the constructor waits until it reports ready
 * or failed. From then on GDBus passes calls to `handle`, which fills lists that the accessors
 * copy out under `mutex_`. `TrayItemClient` works from the other side: given an `Item` such as the
 * watcher recorded, it makes blocking calls to it over the process's shared session connection.
 */
#include "support/session_services.h"

#include <chrono>
#include <stdexcept>

namespace qs::test {

namespace {

// The order of the two interfaces matters: `serve` picks them by index, 0 for the watcher and 1
// for notifications. GDBus checks incoming calls against these signatures before `handle` runs, so
// `handle` can unpack arguments without checking their types.
constexpr const char* interfaces_xml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Serves both as the bus name and as the interface name of the signal that `handle` emits.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* notifications_name = "org.freedesktop.Notifications";
constexpr const char* notifications_path = "/org/freedesktop/Notifications";
// Generous: the program may be busy starting its pages on a loaded machine.
constexpr int call_timeout_ms = 60'000;

// Asks the bus for `name` without queueing; empty, or what went wrong.
std::string request_name(GDBusConnection* bus, const char* name) {
    GError* error = nullptr;
    // A synchronous call gets its reply through GDBus's own worker thread, so this works in
    // `serve` before the loop runs as well as from the caller's thread in `start_watcher`.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        call_timeout_ms, nullptr, &error);
    if (reply == nullptr) {
        std::string what = std::string("cannot ask for ") + name + ": " + error->message;
        g_error_free(error);
        return what;
    }
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    // 1 means this connection has just become the owner. Every other outcome is refused, including
    // 4, which the bus gives when this same connection already holds the name; so `start_watcher`
    // throws unless `stop_watcher` came first.
    return outcome == 1 ? std::string() : std::string(name) + " is owned already";
}

}  // namespace

SessionServices::SessionServices() {
    thread_ = std::thread([this] { serve(); });
    // The loop thread sets `ready_` or `failure_` within moments.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string failure;
    // Each round copies the state under the lock and sleeps without it, so `serve` can take the
    // lock to report.
    while (true) {
        {
            std::lock_guard lock(mutex_);
            // Seeing `ready_` under the lock also makes `context_`, `loop_` and `bus_`, all
            // written earlier by the other thread, visible to this one.
            if (ready_) return;
            failure = failure_;
        }
        // Empty means still starting: `fail` puts at least ": " into the text, so a real failure
        // can't look empty.
        if (!failure.empty()) break;
        if (std::chrono::steady_clock::now() > end) {
            thread_.detach();
            throw std::runtime_error("the session services did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The destructor doesn't run for an object whose constructor throws, and destroying a
    // `std::thread` that is still joinable ends the program, so the join has to happen here.
    thread_.join();  // `serve` has returned
    throw std::runtime_error(failure);
}

SessionServices::~SessionServices() {
    // The quit is queued on the loop's context instead of being called directly. If `serve` has
    // set `ready_` but not yet entered `g_main_loop_run`, a direct quit would be lost when the run
    // starts; a queued one waits and is handled once the loop turns.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, loop_);
    // `serve` still uses the loop and the context after the quit, so both are released only after
    // it has returned.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Body of the background thread. It returns early through `fail`, or else sets `ready_` and stays
// in the loop until the destructor ends it.
void SessionServices::serve() {
    context_ = g_main_context_new();
    // GDBus delivers method calls and signals to the context that is the thread's default when the
    // object is registered or the signal subscribed. This must therefore come before both, or the
    // callbacks would go to the global default context.
    g_main_context_push_thread_default(context_);
    {
        std::lock_guard lock(mutex_);
        loop_ = g_main_loop_new(context_, FALSE);
    }
    // Takes over `error` and frees it. With a null error the text ends in "failed", so a refused
    // name reads "org.freedesktop.Notifications is owned already: failed".
    const auto fail = [this](const std::string& what, GError* error) {
        std::lock_guard lock(mutex_);
        failure_ = what + ": " + (error ? error->message : "failed");
        if (error) g_error_free(error);
    };
    GError* error = nullptr;
    // A connection of its own, whose calls are answered on this thread's loop.
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return fail("no session bus", error);
    // The message bus flag makes GDBus say hello to the bus and receive a unique name, without
    // which it could not own names. `bus_` keeps the pointer for `stop_watcher` and
    // `start_watcher`, which use it from the caller's thread.
    GDBusConnection* bus = bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) return fail("cannot connect to the session bus", error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interfaces_xml, &error);
    if (node == nullptr) return fail("bad interface description", error);

    // One table serves both objects, with `this` passed as user data. `handle` tells calls apart
    // by method name alone, which works because the two interfaces share no method name.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* connection, const gchar* sender, const gchar* object, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<SessionServices*>(self)->handle(connection, sender ? sender : "", object, method, parameters,
                                                        invocation);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer self) -> GVariant* {
            auto* services = static_cast<SessionServices*>(self);
            // A host is reported from the start, whether or not one has registered, so items that
            // look for a host before showing themselves find one.
            if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            // The one declared property left is the list of items. The builder is given its type
            // up front, so an empty list is still a valid "as".
            GVariantBuilder names;
            g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
            std::lock_guard lock(services->mutex_);
            for (const auto& item : services->items_) {
                // Name and path are joined without a separator because the path brings its own
                // slash: ":1.7" and "/StatusNotifierItem" give ":1.7/StatusNotifierItem".
                g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
            }
            return g_variant_builder_end(&names);
        },
        nullptr,
        {}};
    // Objects are exported before the names are requested below, so a client that sees a name
    // appear finds its object already there.
    for (const auto& [path, index] : {std::pair{watcher_path, 0}, std::pair{notifications_path, 1}}) {
        if (g_dbus_connection_register_object(bus, path, node->interfaces[index], &vtable, this, nullptr, &error) ==
            0) {
            return fail("cannot serve " + std::string(path), error);
        }
    }
    // The registrations hold their own references to the interface descriptions, so the node can
    // go.
    g_dbus_node_info_unref(node);
    // What a host hears of the menus it shows: it reads them again on these.
    g_dbus_connection_signal_subscribe(
        bus, nullptr, "com.canonical.dbusmenu", nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer self) {
            // The subscription names no sender or path, so announcements from every item on the
            // bus go into the same count.
            if (g_strcmp0(signal, "LayoutUpdated") != 0 && g_strcmp0(signal, "ItemsPropertiesUpdated") != 0) return;
            auto* services = static_cast<SessionServices*>(self);
            std::lock_guard lock(services->mutex_);
            ++services->menu_changes_;
        },
        this, nullptr);
    // Calls that arrive once a name is owned wait in the context until the loop runs; none is lost
    // in between.
    for (const char* name : {watcher_name, notifications_name}) {
        if (auto refused = request_name(bus, name); !refused.empty()) return fail(refused, nullptr);
    }
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    g_main_loop_run(loop_);
    // Closing makes the bus release both names at once, even if something else still holds a
    // reference to the connection.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
}

// Runs on the loop thread. Each branch must answer `invocation` exactly once, or the caller waits
// until its call times out. Strings read with "&s" belong to `parameters` and are copied before
// being kept.
void SessionServices::handle(GDBusConnection* connection, const std::string& sender, const std::string&,
                             const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    if (method == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        // For a sender ":1.7", the argument "/Tray" gives {":1.7", "/Tray"}, while
        // "org.example.Item" gives {"org.example.Item", "/StatusNotifierItem"}.
        g_variant_get(parameters, "(&s)", &service);
        // Items name themselves by object path (then the sender is the bus
        // name) or by bus name (then the path is the usual one).
        Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
        {
            std::lock_guard lock(mutex_);
            // Duplicates are kept: an item that registers twice is listed twice, and `item` still
            // returns the earliest entry.
            items_.push_back(item);
        }
        // Sent after the lock is released, with no destination, so it reaches every subscriber on
        // the bus.
        g_dbus_connection_emit_signal(connection, nullptr, watcher_path, watcher_name, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (item.bus_name + item.path).c_str()), nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "RegisterStatusNotifierHost") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "GetCapabilities") {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        for (const auto& cap : capabilities) g_variant_builder_add(&caps, "s", cap.c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (method == "Notify") {
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        // Children count from 0 in the declared order: app_name, replaces_id, app_icon, then
        // summary at 3 and body at 4.
        g_variant_get_child(parameters, 3, "&s", &summary);
        g_variant_get_child(parameters, 4, "&s", &body);
        guint32 id = 0;
        {
            std::lock_guard lock(mutex_);
            shown_.push_back({summary, body});
            // Ids are the list's length after adding, so the first is 1 and 0 is never given out.
            // After `forget` they start at 1 again. A notification that replaces another is added
            // as a new entry too.
            id = static_cast<guint32>(shown_.size());
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (method == "CloseNotification") {
        // The entry stays in `shown_`, which is a history of what was asked for, not of what is
        // still open.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
    } else {
        // GDBus itself rejects methods that the XML doesn't declare. This branch answers for one
        // that is declared there but has no case here.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }
}

// Gives up only the watcher's name; the connection, its exported objects and the notifications
// name stay.
void SessionServices::stop_watcher() {
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
    // Only a failed call throws, and then the items are kept. The number in the reply isn't looked
    // at, so stopping twice in a row passes quietly.
    if (reply == nullptr) throw std::runtime_error("the watcher's name could not be given up");
    g_variant_unref(reply);
    std::lock_guard lock(mutex_);
    items_.clear();
}

void SessionServices::start_watcher() {
    if (auto refused = request_name(bus_, watcher_name); !refused.empty()) throw std::runtime_error(refused);
}

// The count only grows: neither `forget` nor `stop_watcher` resets it, so compare a value taken
// before an action with one taken after.
int SessionServices::menu_changes() const {
    std::lock_guard lock(mutex_);
    return menu_changes_;
}

// Returns a copy, which stays valid when the loop thread or `forget` changes the list.
std::optional<SessionServices::Item> SessionServices::item() const {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    return items_.front();
}

void SessionServices::forget() {
    std::lock_guard lock(mutex_);
    items_.clear();
    shown_.clear();
}

std::vector<SessionServices::Shown> SessionServices::notifications() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

// ---------------------------------------------------------------------------
// A host's calls on a tray item

TrayItemClient::TrayItemClient(SessionServices::Item item) : item_(std::move(item)) {
    // This is the process-wide shared connection, not the one `serve` opened, so the item sees
    // these calls come from a different sender than the watcher.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) throw std::runtime_error("no session bus");
}

TrayItemClient::~TrayItemClient() {
    // Drops this client's reference only. Closing the connection would break everyone else who
    // shares it.
    g_object_unref(bus_);
}

// Empty both when the call fails and when the property holds something other than text.
std::optional<std::string> TrayItemClient::text_property(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, item_.bus_name.c_str(), item_.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        call_timeout_ms, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> text;
    // Object paths count as text because `menu_path` reads "Menu" through here, and items give
    // that property as a path.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        text = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

std::map<std::string, std::string> TrayItemClient::properties() {
    std::map<std::string, std::string> out;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, item_.bus_name.c_str(), item_.path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
        call_timeout_ms, nullptr, nullptr);
    if (reply == nullptr) return out;
    GVariant* all = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, all);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    // `name` is borrowed from `all`, but each `value` is a new reference that has to be released
    // in every round.
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        // Strings come out quoted: a title Foo is stored here as 'Foo', while `text_property`
        // returns it bare.
        gchar* text = g_variant_print(value, FALSE);
        out[name] = text;
        g_free(text);
        g_variant_unref(value);
    }
    g_variant_unref(all);
    g_variant_unref(reply);
    return out;
}

std::optional<std::string> TrayItemClient::menu_path() {
    return text_property("Menu");
}

std::vector<MenuEntry> TrayItemClient::menu() {
    std::vector<MenuEntry> entries;
    const auto path = menu_path();
    if (!path) return entries;
    // 0 is the menu's root. The boolean in the reply, whether the layout needs an update, is
    // ignored because the layout is read afresh either way.
    GVariant* shown = g_dbus_connection_call_sync(bus_, item_.bus_name.c_str(), path->c_str(),
                                                  "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                                                  nullptr, nullptr);
    if (shown == nullptr) return entries;
    g_variant_unref(shown);
    // An empty list of names asks for all properties, and the depth of -1 below for all levels,
    // though only the root's direct children become entries.
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, item_.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(iias)", 0, -1, &names), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE,
        call_timeout_ms, nullptr, nullptr);
    if (reply == nullptr) return entries;
    // The reply is a revision number followed by the root node; a node is its id, its properties
    // and its children, hence child 1 and then child 2.
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Children arrive wrapped in variants, so each is unwrapped before its id and properties
        // can be read.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry entry;
        GVariant* properties = nullptr;
        g_variant_get_child(child, 0, "i", &entry.id);
        properties = g_variant_get_child_value(child, 1);
        const gchar* type = nullptr;
        const gchar* label = nullptr;
        // Menus may leave out properties that have their default value, so a missing "enabled" or
        // "visible" means true.
        gboolean enabled = TRUE;
        if (g_variant_lookup(properties, "type", "&s", &type) && g_strcmp0(type, "separator") == 0) {
            entry.label = "-";
        } else if (g_variant_lookup(properties, "label", "&s", &label)) {
            entry.label = label;
        }
        if (g_variant_lookup(properties, "enabled", "b", &enabled)) entry.enabled = enabled;
        bool visible = true;
        gboolean shown = TRUE;
        if (g_variant_lookup(properties, "visible", "b", &shown)) visible = shown;
        // Hidden entries are dropped, so positions count visible ones. With Open, a hidden entry,
        // a separator and Quit, `label_at(2)` is "Quit".
        if (visible) entries.push_back(std::move(entry));
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

std::string TrayItemClient::label_at(std::size_t index) {
    const auto entries = menu();
    return index < entries.size() ? entries[index].label : std::string();
}

// True means the item answered without an error, not that the action had an effect. A floating
// `parameters` is consumed by the call, so callers don't release it.
bool TrayItemClient::call_item(const char* method, GVariant* parameters) {
    GVariant* reply = g_dbus_connection_call_sync(bus_, item_.bus_name.c_str(), item_.path.c_str(),
                                                  "org.kde.StatusNotifierItem", method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

bool TrayItemClient::click_icon(const char* method) {
    // The arguments are a screen position; a fixed one is sent whichever method is called.
    return call_item(method, g_variant_new("(ii)", 10, 10));
}

bool TrayItemClient::scroll(int delta) {
    return call_item("Scroll", g_variant_new("(is)", delta, "vertical"));
}

// `id` is the `MenuEntry::id` that `menu` read, not a position in its list. It isn't checked here,
// so an unknown id is left to the item to judge.
bool TrayItemClient::click(int id) {
    const auto path = menu_path();
    if (!path) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, item_.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        call_timeout_ms, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace qs::test

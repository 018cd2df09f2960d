// Stand-ins for two services of a desktop session, on the test's private bus:
// a StatusNotifier watcher and host (the tray's registry and the panel that
// draws the items) that records the tray items registering with it and the
// menu changes they announce, and a notification server that records what it
// is asked to show. Also the calls a tray host makes on a registered item.
#pragma once

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qs::test {

class SessionServices {
public:
    // Owns "org.kde.StatusNotifierWatcher" and "org.freedesktop.Notifications"
    // on the session bus before it returns; throws when it cannot.
    SessionServices();
    ~SessionServices();
    SessionServices(const SessionServices&) = delete;
    SessionServices& operator=(const SessionServices&) = delete;

    struct Item {
        std::string bus_name;
        std::string path;
    };
    // The first tray item that registered, if any.
    std::optional<Item> item() const;

    // The watcher leaves the bus (a panel that quits) and comes back as a new
    // one that knows no items. Each returns once the bus has taken it.
    void stop_watcher();
    void start_watcher();

    // How many menu changes (dbusmenu's LayoutUpdated and
    // ItemsPropertiesUpdated) items have announced so far.
    int menu_changes() const;

    struct Shown {
        std::string summary;
        std::string body;
    };
    std::vector<Shown> notifications() const;
    // Forgets the items and notifications so far (a program ended).
    void forget();

    // What the server says it can do ("body-markup" makes clients escape bodies).
    static inline const std::vector<std::string> capabilities = {"body", "body-markup"};

private:
    void serve();
    // Asks the bus for the watcher's name; empty, or what went wrong.
    std::string own_watcher();
    void handle(GDBusConnection* connection, const std::string& sender, const std::string& object,
                const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);

    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    bool ready_ = false;
    std::string failure_;
    std::vector<Item> items_;
    std::vector<Shown> shown_;
    int menu_changes_ = 0;
};

// One entry of a tray item's menu as a host reads it over dbusmenu.
struct MenuEntry {
    int id = 0;
    std::string label;  // "-" for a separator
    bool enabled = true;
};

// Calls on a registered tray item, on the test's bus connection, as a host
// makes them.
class TrayItemClient {
public:
    explicit TrayItemClient(SessionServices::Item item);
    ~TrayItemClient();

    std::optional<std::string> text_property(const char* name);  // "Title", "IconName", "IconThemePath", …
    // Every property of the item as one GetAll gives them, each value in
    // GVariant's text form (strings quoted); empty when the call fails.
    std::map<std::string, std::string> properties();
    // The menu's entries as a host shows them: told the menu is about to
    // show, then reading its whole layout. Empty when a call fails.
    std::vector<MenuEntry> menu();
    // The label of the menu's entry at `index`, empty when there is none.
    std::string label_at(std::size_t index);
    // A click on the icon itself: "Activate" (left), "SecondaryActivate"
    // (middle), "ContextMenu" (right, when a host leaves the menu to the item).
    bool click_icon(const char* method);
    // The scroll wheel over the icon.
    bool scroll(int delta);
    // The user chose an entry of the menu.
    bool click(int id);

private:
    std::optional<std::string> menu_path();
    bool call_item(const char* method, GVariant* parameters);
    GDBusConnection* bus_ = nullptr;
    SessionServices::Item item_;
};

}  // namespace qs::test

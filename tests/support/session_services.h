// Stand-ins for two services of a desktop session, on the test's private bus:
// a StatusNotifier watcher (the tray host's registry) that records the tray
// items registering with it, and a notification server that records what it
// is asked to show. Also the calls a tray host makes on a registered item.
#pragma once

#include <gio/gio.h>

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
    void handle(GDBusConnection* connection, const std::string& sender, const std::string& object,
                const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    bool ready_ = false;
    std::string failure_;
    std::vector<Item> items_;
    std::vector<Shown> shown_;
};

// One entry of a tray item's menu as a host reads it over dbusmenu.
struct MenuEntry {
    int id = 0;
    std::string label;  // "-" for a separator
    bool enabled = true;
};

// Calls on a registered tray item, on their own bus connection.
class TrayItemClient {
public:
    explicit TrayItemClient(SessionServices::Item item);
    ~TrayItemClient();

    std::optional<std::string> text_property(const char* name);  // "Title", "IconName", "IconThemePath", …
    std::vector<MenuEntry> menu();
    // A middle click on the icon.
    bool secondary_activate();
    // The user chose an entry of the menu.
    bool click(int id);

private:
    std::optional<std::string> menu_path();
    GDBusConnection* bus_ = nullptr;
    SessionServices::Item item_;
};

}  // namespace qs::test

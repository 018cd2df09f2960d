// Desktop notifications through the session's notification server.
#include <libnotify/notify.h>

#include "config.h"
#include "desktop.h"

namespace qs::gtk {

void Desktop::notify(std::string_view title, std::string_view body) {
    // Raised from the main loop; the caller (the alerts poll) never waits.
    main_thread_.post([this, title = std::string(title), body = std::string(body)] { raise_notification(title, body); });
}

void Desktop::raise_notification(const std::string& title, const std::string& body) {
    static const bool ready = notify_init(std::string(config::product_name).c_str());
    if (!ready) return;
    if (!body_markup_) {
        // Asked until a server answers; without one nothing is shown anyway.
        GList* caps = notify_get_server_caps();
        if (caps != nullptr) {
            body_markup_ = false;
            for (GList* cap = caps; cap != nullptr; cap = cap->next) {
                if (g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0) body_markup_ = true;
            }
            g_list_free_full(caps, g_free);
        }
    }
    // Names and comments come from gallery visitors: where the server reads
    // markup in bodies, they are escaped so they show as typed. Summaries are
    // always plain text.
    std::string shown = body;
    if (body_markup_.value_or(false)) {
        char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
        shown = escaped;
        g_free(escaped);
    }
    NotifyNotification* notification = notify_notification_new(title.c_str(), shown.c_str(), nullptr);
    (void)notify_notification_show(notification, nullptr);
    g_object_unref(notification);
}

}  // namespace qs::gtk

// The application menu, the tray icon with its menu, and the program's
// icon. What the items say and do is the core's (tray.h); here they are built
// and their texts set on the main thread.
#include <libdbusmenu-glib/client.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "app_state.h"
#include "config.h"
#include "desktop.h"
#include "embedded.h"
#include "tray.h"

namespace qs::gtk {

namespace {

constexpr std::string_view icon_key = "app-icon.png";
constexpr const char* icon_name = "quillaron-studio";

// Quitting leaves no code of ours to run: the objects of `run` are leaked on
// purpose and the background loops are never stopped, so returning into
// static destruction while they run would not be safe. Every store write is
// already committed.
[[noreturn]] void quit_now() {
    _exit(0);
}

void on_action(GSimpleAction* action, GVariant*, gpointer self) {
    static_cast<Desktop*>(self)->choose(g_action_get_name(G_ACTION(action)));
}

GMenu* section_with(const tray::Item& item, bool polish) {
    GMenu* section = g_menu_new();
    const std::string action = "app." + std::string(item.id);
    g_menu_append(section, std::string(item.text(polish)).c_str(), action.c_str());
    return section;
}

}  // namespace

void Desktop::choose(std::string_view id) {
    if (state_ && tray::choose(*state_, id) == tray::Choice::quit) quit_now();
}

std::expected<void, std::string> Desktop::install_menu() {
    if (application_ == nullptr) return std::unexpected(std::string("no application to hold the menu"));
    const bool polish = app::speaks_polish();
    for (const auto* item : {&tray::menu_settings, &tray::menu_quit}) {
        GSimpleAction* action = g_simple_action_new(std::string(item->id).c_str(), nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(on_action), this);
        g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
        g_object_unref(action);
    }
    // Application shortcuts reach every window of the application, whatever
    // has the keyboard focus inside it.
    const char* settings_keys[] = {"<Primary>comma", nullptr};
    const char* quit_keys[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(application_, ("app." + std::string(tray::menu_settings.id)).c_str(),
                                          settings_keys);
    gtk_application_set_accels_for_action(application_, ("app." + std::string(tray::menu_quit.id)).c_str(),
                                          quit_keys);

    // Plain windows draw no menu bar; the menu is there for the desktop's own
    // application menu and for the shortcuts.
    app_menu_ = g_menu_new();
    GMenu* settings = section_with(tray::menu_settings, polish);
    GMenu* quit = section_with(tray::menu_quit, polish);
    g_menu_append_section(app_menu_, nullptr, G_MENU_MODEL(settings));
    g_menu_append_section(app_menu_, nullptr, G_MENU_MODEL(quit));
    gtk_application_set_app_menu(application_, G_MENU_MODEL(app_menu_));
    // The sections stay alive inside the menu; the words keep pointers to them.
    remember_words({
        MenuWord{nullptr, std::string(tray::menu_settings.polish), std::string(tray::menu_settings.english), settings,
                 0, "app." + std::string(tray::menu_settings.id)},
        MenuWord{nullptr, std::string(tray::menu_quit.polish), std::string(tray::menu_quit.english), quit, 0,
                 "app." + std::string(tray::menu_quit.id)},
    });
    g_object_unref(settings);
    g_object_unref(quit);
    return {};
}

std::filesystem::path Desktop::install_icon() {
    const auto themes = state_->data_dir / "icons";
    const auto file = themes / "hicolor" / "256x256" / "apps" / (std::string(icon_name) + ".png");
    const auto icon = embedded::find(icon_key);
    if (!icon) return themes;
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (!error) {
        // Written beside and moved into place, so a host never reads half a file.
        const auto part = file.string() + ".part";
        std::ofstream(part, std::ios::binary | std::ios::trunc).write(icon->bytes.data(),
                                                                      static_cast<std::streamsize>(icon->bytes.size()));
        std::filesystem::rename(part, file, error);
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes.data()), icon->bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return themes;
}

std::expected<void, std::string> Desktop::install_tray() {
    const bool polish = app::speaks_polish();
    DbusmenuMenuitem* menu = dbusmenu_menuitem_new();
    const auto add = [&](std::string_view id, std::string_view text, bool enabled) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, std::string(text).c_str());
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
        g_object_set_data_full(G_OBJECT(item), StatusNotifier::item_key, g_strdup(std::string(id).c_str()), g_free);
        dbusmenu_menuitem_child_append(menu, item);
        g_object_unref(item);  // the menu holds it
        return item;
    };
    const auto separator = [&] {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
        dbusmenu_menuitem_child_append(menu, item);
        g_object_unref(item);
    };
    DbusmenuMenuitem* open = add(tray::tray_open.id, tray::tray_open.text(polish), true);
    separator();
    DbusmenuMenuitem* status = add(tray::tray_status, tray::status_placeholder, false);
    DbusmenuMenuitem* sync = add(tray::tray_sync.id, tray::tray_sync.text(polish), true);
    DbusmenuMenuitem* pause = add(tray::tray_pause, tray::pause_words(false, polish), true);
    separator();
    DbusmenuMenuitem* settings = add(tray::tray_settings.id, tray::tray_settings.text(polish), true);
    separator();
    DbusmenuMenuitem* quit = add(tray::tray_quit.id, tray::tray_quit.text(polish), true);

    const auto themes = install_icon();
    auto icon = StatusNotifier::create(
        StatusNotifier::Look{.id = std::string(config::app_id()),
                             .title = std::string(config::product_name),
                             .icon_name = icon_name,
                             .icon_theme_path = themes.string()},
        menu,
        [this](tray::Click click) {
            if (state_) tray::clicked(*state_, click);
        },
        [this](std::string_view id) { choose(id); });
    g_object_unref(menu);  // the icon holds it from here on
    if (!icon) return std::unexpected(icon.error());
    tray_icon_ = std::move(*icon);
    tray_menu_ = menu;

    std::vector<MenuWord> words;
    for (const auto& [item, word] : {std::pair{open, &tray::tray_open}, std::pair{sync, &tray::tray_sync},
                                     std::pair{settings, &tray::tray_settings}, std::pair{quit, &tray::tray_quit}}) {
        words.push_back(MenuWord{.item = item, .polish = std::string(word->polish), .english = std::string(word->english)});
    }
    remember_words(std::move(words));
    {
        std::lock_guard lock(status_mutex_);
        tray_status_ = status;
    }
    {
        std::lock_guard lock(pause_mutex_);
        tray_pause_ = pause;
    }
    refresh_tray();
    return {};
}

void Desktop::refresh_tray() {
    if (!state_) return;
    // Read on the calling thread; only the two texts go to the main thread.
    const auto words = tray::current_words(*state_);
    DbusmenuMenuitem* pause = nullptr;
    {
        std::lock_guard lock(pause_mutex_);
        pause = tray_pause_;
    }
    if (pause != nullptr) {
        main_thread_.run_and_wait(
            [&] { dbusmenu_menuitem_property_set(pause, DBUSMENU_MENUITEM_PROP_LABEL, words.pause.c_str()); });
    }
    DbusmenuMenuitem* status = nullptr;
    {
        std::lock_guard lock(status_mutex_);
        status = tray_status_;
    }
    if (status != nullptr) {
        main_thread_.run_and_wait(
            [&] { dbusmenu_menuitem_property_set(status, DBUSMENU_MENUITEM_PROP_LABEL, words.status.c_str()); });
    }
}

}  // namespace qs::gtk

// The tray and the application menu as the core sees them: the items with
// their words in both languages, the status line and pause item that every
// refresh recomputes, and what choosing an item does. The shell only builds
// the items and sets the texts given here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qs {
struct AppState;
}

namespace qs::tray {

// One menu item that keeps its texts: its identifier and its two words.
struct Item {
    std::string_view id;
    std::string_view polish;
    std::string_view english;
    std::string_view text(bool polish_now) const { return polish_now ? polish : english; }
};

// The application menu's settings item and its Quit (for desktops without a
// tray host, the program can be quit from the keyboard).
inline constexpr Item menu_settings{"desktop-settings", "Ustawienia aplikacji…", "App Settings…"};
inline constexpr Item menu_quit{"quit", "Zakończ", "Quit"};

// The tray menu's items that keep their words; the status line and the pause
// item are written by every refresh instead.
inline constexpr Item tray_open{"tray-open", "Otwórz Quillaron Studio", "Open Quillaron Studio"};
inline constexpr Item tray_sync{"tray-sync", "Synchronizuj teraz", "Sync now"};
inline constexpr Item tray_settings{"tray-settings", "Ustawienia aplikacji…", "App Settings…"};
inline constexpr Item tray_quit{"tray-quit", "Zakończ", "Quit"};
inline constexpr std::string_view tray_status = "tray-status";
inline constexpr std::string_view tray_pause = "tray-pause";
// The status line until the first refresh.
inline constexpr std::string_view status_placeholder = "…";

// What the status line and the pause item are made from.
struct Inputs {
    bool account = false;          // an account is stored
    bool running = false;          // a sync pass is under way
    bool offline = false;          // the proxy's offline flag
    bool studio_in_error = false;  // some studio's last sync failed
    std::int64_t sendable = 0;     // unfinished uploads into galleries the service knows
    std::int64_t local_only = 0;   // unfinished uploads into galleries that exist only here
    bool paused = false;           // the setting `uploadsPaused`
    bool operator==(const Inputs&) const = default;
};

struct Words {
    std::string status;  // the "tray-status" line
    std::string pause;   // the "tray-pause" item
    bool operator==(const Words&) const = default;
};

Words words(const Inputs& inputs, bool polish);
std::string_view pause_words(bool paused, bool polish);

// Unfinished uploads, split by whether their gallery exists only on this
// computer. A store failure counts as none.
struct WaitingCounts {
    std::int64_t sendable = 0;
    std::int64_t local_only = 0;
};
WaitingCounts waiting_counts(AppState& state);

// Reads what the tray shows now: the stored account, the flags, each studio's
// last sync error and the queue. Unreadable parts fall back (no account, no
// studio in error, not paused, no uploads); never fails.
Inputs read_inputs(AppState& state);

// The words of the moment in the language of the moment.
Words current_words(AppState& state);

// What a tray host passes on from the icon itself, as opposed to its menu:
// the left click, the middle click, the right click of a host that leaves
// the menu to the item, and the scroll wheel.
enum class Click { primary, secondary, context, scroll };

// A left click shows the main window. Every other click or pointer event is
// ignored: the host opens the menu itself, on the right click.
void clicked(AppState& state, Click click);

// What choosing an item asks of the program that the core cannot do itself.
enum class Choice { handled, quit };

// Acts on a chosen tray or application-menu item: opens the main window,
// wakes the sync loop, flips the pause switch (unreadable settings count as
// not paused), or opens the settings window from a short thread of its own.
// Quitting is the shell's; unknown identifiers (the status line among them)
// do nothing.
Choice choose(AppState& state, std::string_view id);

}  // namespace qs::tray

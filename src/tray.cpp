/*
 * Turns the program's state into the tray's status line and pause item, and turns menu choices
 * into actions on the shell, the sync loop or the upload queue. read_inputs gathers plain values
 * from the store and the atomic flags; words makes text from those alone, so equal inputs in one
 * language give equal words. Nothing is cached here, and choose reads the pause setting afresh
 * before flipping it.
 */
#include "tray.h"

#include <thread>
#include <vector>

#include "account.h"
#include "app.h"
#include "app_state.h"
#include "mirror.h"
#include "settings.h"
#include "uploads_loop.h"

namespace qs::tray {

std::string_view pause_words(bool paused, bool polish) {
    if (paused) return polish ? "Wznów wysyłanie zdjęć" : "Resume sending photos";
    return polish ? "Wstrzymaj wysyłanie zdjęć" : "Pause sending photos";
}

// The first match decides the opening: no account hides a running pass, and a running pass hides
// the offline and error states. The upload count is added whichever opening was chosen. Running
// with 3 sendable photos and the pause on gives "Syncing… · 3 photos waiting — sending is paused".
Words words(const Inputs& inputs, bool polish) {
    std::string status;
    if (!inputs.account) {
        status = polish ? "Konto niepołączone" : "No account connected";
    } else if (inputs.running) {
        status = polish ? "Synchronizuję…" : "Syncing…";
    } else if (inputs.offline || inputs.studio_in_error) {
        status = polish ? "Offline — pokazuję zapisany stan" : "Offline — showing the saved state";
    } else {
        status = polish ? "Aktualne" : "Up to date";
    }
    // Sendable photos hide the local ones: 2 sendable and 5 local_only shows just the 2.
    if (inputs.sendable >= 1) {
        status += " · " + std::to_string(inputs.sendable) + " ";
        if (inputs.paused) {
            status += polish ? "zdjęć czeka — wysyłanie wstrzymane" : "photos waiting — sending is paused";
        } else {
            status += polish ? "zdjęć w kolejce" : "photos queued";
        }
    } else if (inputs.local_only >= 1) {
        status += " · " + std::to_string(inputs.local_only) + " ";
        status += polish ? "zdjęć czeka na „Synchronizuj”" : "photos wait for “Synchronise”";
    }
    return Words{std::move(status), std::string(pause_words(inputs.paused, polish))};
}

WaitingCounts waiting_counts(AppState& state) {
    const auto [sendable, local_only] = uploads::uploads_waiting(state);
    return {sendable, local_only};
}

Inputs read_inputs(AppState& state) {
    Inputs inputs;
    // Only the sync states: the full sync status also counts paths and
    // pending cache files, which costs far more and says nothing here.
    const auto account = account::read_account(state.store);
    inputs.account = account.has_value();
    if (account) {
        // One studio with an error settles the flag, so the remaining states are not read. A
        // studio without a stored state counts as having no error.
        for (const auto& studio : account->studios) {
            const auto sync_state = mirror::read_state(state.store, studio.tenantId);
            if (sync_state && sync_state->last_error) {
                inputs.studio_in_error = true;
                break;
            }
        }
    }
    inputs.running = state.sync.running.load();
    inputs.offline = state.proxy.offline.load();
    const auto counts = waiting_counts(state);
    inputs.sendable = counts.sendable;
    inputs.local_only = counts.local_only;
    const auto loaded = settings::load(state.store);
    inputs.paused = loaded && loaded->uploadsPaused;
    return inputs;
}

Words current_words(AppState& state) {
    return words(read_inputs(state), app::speaks_polish());
}

void clicked(AppState& state, Click click) {
    if (click == Click::primary) state.shell.open_main_window(true);
}

Choice choose(AppState& state, std::string_view id) {
    if (id == tray_open.id) {
        state.shell.open_main_window(true);
    } else if (id == tray_sync.id) {
        state.sync.notify.notify();
    } else if (id == tray_pause) {
        const auto loaded = settings::load(state.store);
        // Negates the stored setting, not the word on display, so a menu text that has gone stale
        // cannot decide the direction.
        uploads::set_uploads_paused(state, !(loaded && loaded->uploadsPaused));
    } else if (id == tray_settings.id || id == menu_settings.id) {
        // Never from inside the menu's own handler: the window is built from a
        // thread of its own, which waits for the main loop to take it.
        std::thread([&state] { state.shell.open_settings_window(); }).detach();
    } else if (id == tray_quit.id || id == menu_quit.id) {
        return Choice::quit;
    }
    return Choice::handled;
}

}  // namespace qs::tray

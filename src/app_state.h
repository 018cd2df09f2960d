// The one application state: built once at start-up by app::open_local_state
// and shared by every command, scheme request, window handler and background
// task. Modules include this header to reach the runtimes they share.
#pragma once

#include <filesystem>

#include "account.h"
#include "alerts.h"
#include "app.h"  // Shell, and the platform edges it names
#include "lightroom.h"
#include "platform/http.h"
#include "platform/process_list.h"
#include "platform/signal.h"
#include "proxy.h"
#include "store.h"
#include "sync.h"
#include "updates.h"
#include "uploads.h"

namespace qs {

// The one state object, built once by start-up and shared by every command,
// scheme request, window handler and background task. Each field guards itself.
struct AppState {
    store::Store store;
    std::filesystem::path data_dir;
    // The sign-in in progress and the last account error.
    account::AccountRuntime account;
    // Studio sessions, and the sync loop's wake-up, counters and flags.
    sync::SyncRuntime sync;
    // The alerts poll's wake-up signal.
    alerts::AlertRuntime alerts;
    // The offline flag.
    proxy::ProxyRuntime proxy;
    // The upload wake-up, and what the upload routes keep between requests.
    uploads::UploadRuntime uploads;
    // The folder watcher's wake-up signal.
    platform::Wakeup folder_wake;
    // The pending Lightroom connect request.
    lightroom::ConnectRuntime connect;
    // The update found, downloaded or kept ready, and the update task's wake-up.
    updates::UpdateRuntime updates;
    // Shared by every caller: one pool of connections, the program's user agent.
    http::Client http;
    platform::Url studio_url;

    // The edges the desktop shell hands in; they outlive the state.
    app::Shell& shell;
    platform::MainThread& main_thread;
    platform::WorkerPool& workers;
    const platform::Clock& clock;
    // The file and folder choosers, and the record of drops on the main window.
    app::Pickers& pickers;
    app::DragRecord& drag;
    // Opened when the main window's page first reports ready. Start-up holds
    // the background work back until then, so the first page does not share
    // the machine, the worker pool and the service with the first sync pass.
    app::Gate page_ready{};
    // The running processes, to see whether Lightroom runs; none: the system's.
    platform::ProcessList* processes = nullptr;
};

}  // namespace qs

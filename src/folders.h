// Pinned folders: local folders that feed a gallery, and what is known of
// each of their files.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "store.h"

namespace qs::folders {

// A finished upload: the folder file it came from becomes "sent" with the
// queue row's media id, hash, size and time. How many file rows changed.
std::expected<std::int64_t, std::string> delivered(store::Store& store, std::int64_t upload_id);

// The service no longer has the gallery: every folder with a file of that
// upload gets the problem "gallery-gone". How many folders changed.
std::expected<std::int64_t, std::string> gallery_gone(store::Store& store, std::int64_t upload_id);

// At start-up, before the upload workers: files whose upload finished become
// "sent", and queued files whose queue row is gone are seen afresh. Errors
// are ignored.
void reconcile(store::Store& store);

}  // namespace qs::folders

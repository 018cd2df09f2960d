// Real-keyring tests run inside a private D-Bus session with their own
// gnome-keyring-daemon, never against the developer's keyring.
#pragma once

#include <string>

namespace qs::test {

// Starts this test program again under dbus-run-session with HOME and the XDG
// folders in a fresh temporary folder, DISPLAY unset (the unlock prompter would
// otherwise wait for ever under Xvfb) and the login keyring unlocked with a
// non-empty password. Returns at once when already inside (and when only
// listing tests). Never returns on failure: the program ends with an error.
void enter_private_keyring();

// Locks or unlocks the private session's login keyring.
void lock_private_keyring();
void unlock_private_keyring();

}  // namespace qs::test

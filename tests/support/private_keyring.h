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

// While it lives, the private keyring's unlock prompts go to a prompter that
// takes every question and never answers, as a person who walked away would:
// an unlock that asks waits until its caller gives up. Without one a prompt
// fails at once (there is no display to show it on).
class SilentPrompter {
public:
    SilentPrompter();
    ~SilentPrompter();
    SilentPrompter(const SilentPrompter&) = delete;
    SilentPrompter& operator=(const SilentPrompter&) = delete;
    // Whether the keyring has turned to it with a question yet.
    bool asked() const;

private:
    struct State;
    State* state_;
};

}  // namespace qs::test

/*
 * Restarts the test program through execvp under dbus-run-session, with a throwaway home and an
 * unlocked gnome-keyring-daemon, and lets tests lock, unlock and stall that keyring. The exec
 * replaces the process, so the code after enter_private_keyring runs in the restarted program,
 * where a marker in the environment makes the same call return. The other functions use the
 * session bus the environment names, so they belong after that call. The daemon and SilentPrompter
 * meet through one bus name, which the start script hands to the daemon. Errors end the process
 * instead of being returned.
 */
#include "support/private_keyring.h"

#include "support/own_invocation.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qs::test {
namespace {

// Holds the temporary folder's path after the restart. The shell script spells this name out to
// remove the folder, so both must change together.
constexpr const char* marker = "QS_PRIVATE_KEYRING";
// Piped to the daemon at the start and sent again by unlock_private_keyring. It stands in a
// single-quoted printf format, so a quote, percent sign or backslash would alter it.
constexpr const char* password = "test";
// The bus name the private gnome-keyring-daemon sends its prompts to.
constexpr const char* prompter_name = "org.quillaron.test.SilentPrompter";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "private keyring: %s\n", what.c_str());
    // _Exit runs no exit handlers or static destructors and need not flush streams, so the message
    // is flushed by hand.
    std::fflush(stderr);
    std::_Exit(1);
}

// Finds the collection through the default alias and hands the caller a reference to release.
SecretCollection* login_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    if (service == nullptr) fail(error != nullptr ? error->message : "no Secret Service");
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    // An alias with no collection gives null without an error, hence the fallback text.
    if (collection == nullptr) fail(error != nullptr ? error->message : "no default collection");
    return collection;
}

}  // namespace

void enter_private_keyring() {
    if (std::getenv(marker) != nullptr) return;
    const auto own = own_invocation();
    if (!own) fail("cannot find the test program");
    // Decided before the folder is made, so a listing leaves nothing behind in /tmp.
    if (own->listing_tests) return;

    // mkdtemp replaces the X's in place, so this must be a writable array; home points into it.
    char home_template[] = "/tmp/qs-keyring-XXXXXX";
    const char* home = mkdtemp(home_template);
    if (home == nullptr) fail("cannot make a temporary folder");
    const std::string root(home);
    for (const char* sub : {"/data", "/config", "/cache", "/run"}) {
        const std::string dir = root + sub;
        if (mkdir(dir.c_str(), 0700) != 0) fail("cannot make " + dir);
    }
    // execvp passes on this process's environment, so the shell, the daemon and the restarted
    // tests inherit what is set here.
    setenv(marker, home, 1);
    setenv("HOME", home, 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // dbus-run-session sets its own address for what it starts; dropping the old one and the
    // running daemon's control folder keeps the developer's session out of reach.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("GNOME_KEYRING_CONTROL");

    // printf adds no newline, which would become part of the password. The tests run as a child,
    // not by exec, so the shell outlives them to clean up, and rc carries their exit status past
    // the loop. Removal is retried up to 100 times, 0.1 s apart, so about ten seconds at most.
    const std::string script = std::string("printf '") + password + "' | GNOME_KEYRING_TEST_PROMPTER=" +
                               prompter_name +
                               " gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1\n"
                               "\"$@\"; rc=$?\n"
                               // The web engine's helper processes may still
                               // be writing their caches there as they end.
                               "n=0\n"
                               "until rm -rf \"$QS_PRIVATE_KEYRING\" 2>/dev/null || [ $n -ge 100 ]; do\n"
                               "  n=$((n + 1)); sleep 0.1\n"
                               "done\n"
                               "exit $rc\n";
    // After -c and the script, "sh" becomes $0 and the executable $1, so "$@" is the program with
    // its arguments, each kept whole without quoting.
    std::vector<std::string> command = {"dbus-run-session", "--", "/bin/sh", "-c", script, "sh", own->executable};
    command.insert(command.end(), own->arguments.begin(), own->arguments.end());
    // These pointers lead into command's strings, so command must not change from here to the
    // exec.
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    // Returns only when the start failed, so the next line needs no condition.
    execvp(argv[0], argv.data());
    fail("cannot start dbus-run-session (is the dbus package installed?)");
}

void lock_private_keyring() {
    SecretCollection* collection = login_collection();
    GList* objects = g_list_append(nullptr, collection);
    GError* error = nullptr;
    GList* locked = nullptr;
    // The result counts the objects locked; one was passed, so anything but 1 is a failure.
    const gint count = secret_service_lock_sync(nullptr, objects, nullptr, &locked, &error);
    // Frees the links alone: the collection's reference is dropped separately, while the locked
    // list owns its references.
    g_list_free(objects);
    g_list_free_full(locked, g_object_unref);
    g_object_unref(collection);
    if (count != 1) fail(error != nullptr ? error->message : "the login keyring did not lock");
}

void unlock_private_keyring() {
    // Without a display no prompt can ask for the password; gnome-keyring's
    // own interface takes it directly over a "plain" session.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) fail(error != nullptr ? error->message : "no session bus");
    // Consumes the floating parameters and returns a result the caller must release. GDBus reports
    // a reply of another type as an error, so the children read below have the expected types. The
    // timeout is 10000 ms.
    auto call = [&](const char* interface, const char* method, GVariant* parameters, const char* reply) {
        GVariant* result = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method, parameters,
            G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (result == nullptr) fail(std::string(method) + ": " + (error != nullptr ? error->message : "failed"));
        return result;
    };
    GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    // "&o" borrows the path from the reply, so opened, and likewise alias, must live until the
    // last call is made.
    const gchar* session = nullptr;
    g_variant_get_child(opened, 1, "&o", &session);
    GVariant* alias = call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    const gchar* collection = nullptr;
    g_variant_get_child(alias, 0, "&o", &collection);

    GVariant* empty = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    // Sends the password's characters without the terminating zero: 4 bytes for "test".
    GVariant* secret = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::char_traits<char>::length(password), 1);
    // "@" takes ready-made values and consumes their floating references, so empty, secret and
    // master are not released below.
    GVariant* master = g_variant_new("(o@ay@ays)", session, empty, secret, "text/plain");
    GVariant* done = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                          g_variant_new("(o@(oayays))", collection, master), "()");
    g_variant_unref(done);
    g_variant_unref(alias);
    g_variant_unref(opened);
    g_object_unref(bus);
}

// Lives on the heap so that the message filter can keep its address.
struct SilentPrompter::State {
    GDBusConnection* bus = nullptr;
    // Atomic because GDBus runs filters on its worker thread while the test reads the flag on its
    // own.
    std::atomic<bool> asked{false};
};

SilentPrompter::SilentPrompter() : state_(new State) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) fail(error != nullptr ? error->message : "no session bus");
    // A connection of its own, so that dropping its calls touches nothing else.
    state_->bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (state_->bus == nullptr) fail(error != nullptr ? error->message : "cannot connect to the session bus");
    // Every question is taken and never answered; only the keyring's word
    // that it stops asking gets its reply.
    g_dbus_connection_add_filter(
        state_->bus,
        [](GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
            // Replies and signals must pass through, or the RequestName call below would never see
            // its answer.
            if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                static_cast<State*>(data)->asked = true;
                if (g_strcmp0(g_dbus_message_get_member(message), "StopPrompting") == 0) {
                    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
                    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
                    g_object_unref(reply);
                }
                // The filter owns the message. Returning null swallows it, so GDBus does not send
                // an error for an unknown method and the asker keeps waiting.
                g_object_unref(message);
                return nullptr;
            }
            return message;
        },
        state_, nullptr);
    // Asked for only after the filter is in place, so that a question cannot arrive before there
    // is something to take it.
    GVariant* reply = g_dbus_connection_call_sync(
        state_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", prompter_name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, &error);
    if (reply == nullptr) fail(error != nullptr ? error->message : "cannot own the prompter's name");
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    // 1 means this connection became the name's primary owner. A second prompter on the same bus
    // fails here while the first lives.
    if (outcome != 1) fail("the prompter's name is taken");
}

SilentPrompter::~SilentPrompter() {
    // Closing the connection gives up the bus name; the state goes last because the filter holds
    // its address.
    g_dbus_connection_close_sync(state_->bus, nullptr, nullptr);
    g_object_unref(state_->bus);
    delete state_;
}

// Nothing sets the flag back, so noticing a later question takes a new prompter.
bool SilentPrompter::asked() const { return state_->asked.load(); }

}  // namespace qs::test

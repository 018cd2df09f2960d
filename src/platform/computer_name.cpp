/*
 * Finds the computer's name by asking hostnamed over the system bus, then the machine-info file,
 * then the host name. A source that fails gives nothing, so an error only moves the choice on to
 * the next one. The file is read only when the bus gave no usable name, while the host name is
 * fetched in either case. The choice and the parsing work on plain values, apart from the system
 * calls that supply them.
 */
#include "platform/computer_name.h"

#include <fstream>
#include <iterator>

#include <gio/gio.h>
#include <unistd.h>

namespace qs::platform {
namespace {

// With an explicit length, g_utf8_validate also refuses a NUL byte inside the name.
bool usable(const std::optional<std::string>& name) {
    return name && !name->empty() && g_utf8_validate(name->data(), static_cast<gssize>(name->size()), nullptr);
}

std::optional<std::string> from_hostnamed() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (bus == nullptr) return std::nullopt;
    // Short: a machine without hostnamed must not hold up the sign-in.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.hostname1", "PrettyHostname"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    // Unpacking "v" hands out a reference of its own, so value and reply are each released, after
    // the string has been copied into name.
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> name;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) name = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return name;
}

std::optional<std::string> from_machine_info() {
    std::ifstream in("/etc/machine-info", std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return pretty_hostname_of(text);
}

std::optional<std::string> from_host_name() {
    char name[256] = {};
    // The array starts zeroed and its last byte is held back, so the name is terminated even if it
    // was cut to fit.
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
}

}  // namespace

std::optional<std::string> pretty_hostname_of(std::string_view machine_info) {
    std::optional<std::string> found;
    while (!machine_info.empty()) {
        const std::size_t end = machine_info.find('\n');
        std::string_view line = machine_info.substr(0, end);
        // A last line without a newline leaves end at npos: the line is then the whole rest, and
        // the emptied view ends the loop.
        machine_info = end == std::string_view::npos ? std::string_view{} : machine_info.substr(end + 1);
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        // The key must stand at the very start of the line, so commented-out or indented
        // assignments are skipped.
        if (line.substr(0, key.size()) != key) continue;
        std::string raw(line.substr(key.size()));
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // The file is shell syntax; GLib unquotes it the way the shell would.
        gchar* unquoted = g_shell_unquote(raw.c_str(), nullptr);
        // A value with unbalanced quotes cannot be unquoted; it is skipped and an earlier
        // assignment stays in force.
        if (unquoted == nullptr) continue;
        found = std::string(unquoted);  // the last assignment wins, as in the shell
        g_free(unquoted);
    }
    return found;
}

std::string choose_computer_name(const std::optional<std::string>& hostnamed,
                                 const std::optional<std::string>& machine_info,
                                 const std::optional<std::string>& host_name) {
    for (const auto* name : {&hostnamed, &machine_info, &host_name}) {
        if (usable(*name)) return **name;
    }
    return "LocalHost";
}

std::string computer_name() {
    std::optional<std::string> pretty = from_hostnamed();
    std::optional<std::string> info = usable(pretty) ? std::nullopt : from_machine_info();
    return choose_computer_name(pretty, info, from_host_name());
}

}  // namespace qs::platform

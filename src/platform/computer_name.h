// The computer's name as the system shows it to the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qs::platform {

// systemd's pretty host name (hostnamed, else PRETTY_HOSTNAME of
// /etc/machine-info), else the host name, else "LocalHost". A name that is
// empty or not valid UTF-8 is passed over.
std::string computer_name();

// The choice itself, over what each source gave (none: it gave nothing).
std::string choose_computer_name(const std::optional<std::string>& hostnamed,
                                 const std::optional<std::string>& machine_info,
                                 const std::optional<std::string>& host_name);

// PRETTY_HOSTNAME of a machine-info file (shell-style assignments, the value
// possibly quoted); none when absent.
std::optional<std::string> pretty_hostname_of(std::string_view machine_info);

}  // namespace qs::platform

// Lightroom Classic on this computer: the connect request its plug-in sends
// through a deep link, and where the application, the user's catalogues and
// Lightroom's Modules folder are.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/url.h"

namespace qs::lightroom {

// A plug-in asks to be connected: "quillaron-studio://lightroom/connect?challenge=…&plugin=…".
struct ConnectRequest {
    std::string challenge;       // 64 lower-case hex digits
    std::string plugin_version;  // "1.2.3" (one to four digits each), else empty
    bool operator==(const ConnectRequest&) const = default;
};

// None when the URL is no connect request.
std::optional<ConnectRequest> parse_connect(const platform::Url& url);

// How long a connect request waits for the user.
inline constexpr std::chrono::seconds connect_lifetime{120};

// The one pending connect request, kept until it is answered, replaced or
// 120 s old. Callers pass the monotonic time.
class ConnectRuntime {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // Keeps `request`, arrived at `now`, replacing any earlier one.
    void ask(ConnectRequest request, Instant now);
    // A copy of the pending request while it is younger than 120 whole
    // seconds; an older one is dropped.
    std::optional<ConnectRequest> pending(Instant now);
    // Drops the pending request when its challenge is exactly `challenge`.
    void done(const std::string& challenge);

private:
    std::mutex mutex_;
    std::optional<std::pair<ConnectRequest, Instant>> kept_;
};

// Where to look.
struct Roots {
    std::vector<std::filesystem::path> applications;  // candidate paths of the application
    std::vector<std::filesystem::path> catalogs;      // the Pictures folders catalogues are looked for in
    std::optional<std::filesystem::path> modules;     // Lightroom's Modules folder
};

// What was found.
struct Detected {
    std::vector<std::filesystem::path> catalogs;  // sorted
    std::optional<std::filesystem::path> application;
    std::optional<std::filesystem::path> modules;  // only when it is a folder
};

// What the places are made of, each part unknown when empty.
struct Places {
    std::optional<std::filesystem::path> home;
    // The user's Pictures folder as user-dirs.dirs names it; without it the
    // home folder's "Pictures".
    std::optional<std::filesystem::path> pictures;
    // Lightroom Classic runs under Wine here: the Wine prefix ($WINEPREFIX,
    // else the home folder's ".wine"), and the user's name, which names the
    // user's folder in it.
    std::optional<std::filesystem::path> wine_prefix;
    std::string user;
};

// Below a Wine prefix.
inline constexpr const char* wine_application = "drive_c/Program Files/Adobe/Adobe Lightroom Classic/Lightroom.exe";
// Below the user's folder of a Wine prefix ("drive_c/users/<user>").
inline constexpr const char* wine_support = "AppData/Roaming/Adobe/Lightroom";
// On macOS only.
inline constexpr const char* mac_application = "/Applications/Adobe Lightroom Classic/Adobe Lightroom Classic.app";
inline constexpr const char* mac_support = "Library/Application Support/Adobe/Lightroom";

// The places Lightroom Classic keeps its things in on this system: under Wine
// on Linux, in its own places on macOS.
Roots roots_for(const Places& places);

// Adds the ".lrcat" files in `folder`, searching folders without an extension
// `depth` levels further down; links are never followed, and an entry that
// cannot be read is skipped.
void catalogs_in(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& found);

// Never fails: what is missing is empty or none. A Pictures folder that is
// another's link (Wine's own is often the user's) is searched once.
Detected detect(const Roots& roots);

}  // namespace qs::lightroom

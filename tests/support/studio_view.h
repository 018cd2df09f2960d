// The studio web application in the real program's main window, read from
// outside through its accessibility tree and pictures of the window: the
// footer's connection widget, the screens reached from the side rail, the
// photos they draw. For the tests that start the program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/program_view.h"

namespace qs::test {

// A screen of the studio: how to reach it from the side rail (a rail entry,
// then links in turn), a heading that only it shows, and a photo it shows.
struct Screen {
    std::string name;
    std::vector<std::string> links;
    std::string heading;
    std::string photo = {};
};

// Every photo of the development service is one terracotta colour, unless
// it was uploaded.
inline bool shows_photo(const Picture& picture, const Accessible::Box& where) {
    const auto colour = picture.middle(where);
    return std::abs(colour.red - 196) < 16 && std::abs(colour.green - 92) < 16 && std::abs(colour.blue - 60) < 16;
}

// The footer's connection widget once its text begins with `label`. It
// opens a menu, so the engine shows it as a button with a pop-up: a combo box.
inline std::optional<Accessible> connection(const Accessible& program, const std::string& label,
                                            std::chrono::milliseconds deadline) {
    std::optional<Accessible> widget;
    const auto labelled = [&](std::string_view name) { return name == label || name.starts_with(label + " · "); };
    eventually(
        [&] {
            widget = program.find(ATSPI_ROLE_COMBO_BOX, labelled);
            if (!widget) widget = program.find(ATSPI_ROLE_PUSH_BUTTON, labelled);
            return widget.has_value();
        },
        deadline);
    return widget;
}

// Follows the screen's links from the side rail and waits for its heading.
inline bool open(const Accessible& program, const Screen& screen, std::chrono::milliseconds deadline) {
    for (const auto& link : screen.links) {
        std::optional<Accessible> found;
        if (!eventually([&] { return (found = program.find(ATSPI_ROLE_LINK, link)).has_value(); }, deadline)) {
            ADD_FAILURE() << screen.name << ": no link " << link << " in\n" << program.outline();
            return false;
        }
        if (!found->activate()) {
            ADD_FAILURE() << screen.name << ": the link " << link << " does not open";
            return false;
        }
    }
    // A heading may carry the element's mark after its text ("Ceremony Synchronised").
    const auto heading = [&](std::string_view name) {
        return name == screen.heading || name.starts_with(screen.heading + " ");
    };
    const bool shown = eventually([&] { return program.find(ATSPI_ROLE_HEADING, heading).has_value(); }, deadline);
    EXPECT_TRUE(shown) << screen.name << ": no heading " << screen.heading << " in\n" << program.outline();
    return shown;
}

// Where a photo named `photo` is drawn; none when it is not.
inline std::optional<Accessible::Box> photo_box(const Accessible& program, const std::string& photo) {
    // A thumbnail that opens its original is a button named by its image.
    auto image = program.find(ATSPI_ROLE_IMAGE, photo);
    if (!image) image = program.find(ATSPI_ROLE_PUSH_BUTTON, photo);
    if (!image) return std::nullopt;
    return image->box();
}

// Where the screen's photo is drawn, when it shows one.
inline std::optional<Accessible::Box> photo_box(const Accessible& program, const Screen& screen) {
    if (screen.photo.empty()) return std::nullopt;
    const auto box = photo_box(program, screen.photo);
    EXPECT_TRUE(box) << screen.name << ": no photo " << screen.photo << " drawn in\n" << program.outline();
    return box;
}

// A picture of the window, kept as "<name>.png" in the build's screenshots,
// once it is what `ready` expects and then holds still: the web process
// paints on its own time (slowly on a loaded machine).
inline std::optional<Picture> settled_picture(unsigned long window, const std::string& name,
                                              const std::function<bool(const Picture&)>& ready,
                                              std::chrono::milliseconds deadline) {
    const auto file = std::filesystem::path(QS_BINARY_DIR) / "screenshots" / (name + ".png");
    std::filesystem::create_directories(file.parent_path());
    std::optional<Picture> last;
    const bool settled = eventually(
        [&] {
            if (!save_window_picture(window, file)) return false;
            auto now = Picture::load(file);
            const bool same = now && last && now->rgb == last->rgb && ready(*now);
            last = std::move(now);
            if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the pace of looking
            return same;
        },
        deadline);
    EXPECT_TRUE(settled) << name;
    std::printf("screenshot: %s\n", file.c_str());
    return last;
}

// What a picture of a screen must show before it is taken: not a blank
// window, no longer the screen before it, and the screen's photo drawn.
inline std::function<bool(const Picture&)> shows(std::optional<Accessible::Box> photo, std::optional<Picture> before) {
    return [photo, before = std::move(before)](const Picture& now) {
        const Accessible::Box whole{0, 0, now.width, now.height};
        if (now.colours(whole) <= 50u) return false;
        if (before && before->width == now.width && before->height == now.height && before->rgb == now.rgb)
            return false;
        return !photo || shows_photo(now, *photo);
    };
}

}  // namespace qs::test

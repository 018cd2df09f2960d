// The real program seen from outside, the way assistive technology and a
// screen grabber see it: its windows and pages as an accessibility tree (found
// by role and name, pressed, read), and pictures of its windows.
#pragma once

#include <atspi/atspi.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qs::test {

// One node of a program's accessibility tree; holds its own reference.
class Accessible {
public:
    explicit Accessible(AtspiAccessible* node) : node_(node) {}  // takes the reference
    Accessible(const Accessible& other);
    Accessible& operator=(const Accessible& other);
    ~Accessible();

    std::string name() const;
    std::string description() const;  // a page element's tooltip
    std::string text() const;         // what it shows as text, or an empty text
    AtspiRole role() const;
    // Does the node's first action (a link's or a button's click); false when
    // it has none or the program refused.
    bool activate() const;
    // Gives the node the keyboard focus within its window; false when it cannot take it.
    bool focus() const;
    // Replaces the text of an editable node, as typing it would; false when it
    // is not editable.
    bool set_text(const std::string& text) const;

    struct Box {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // Where the node is drawn, relative to its window; none while it is not shown.
    std::optional<Box> box() const;

    // The first node under this one, depth first, with `role` and a name that
    // `wanted` accepts; none when there is no such node.
    std::optional<Accessible> find(AtspiRole role, const std::function<bool(std::string_view)>& wanted) const;
    // The same for an exact name.
    std::optional<Accessible> find(AtspiRole role, std::string_view name) const;
    // The first node under this one, depth first, of any role, whose name or
    // shown text holds `part`.
    std::optional<Accessible> find_text(std::string_view part) const;
    // The first node under this one, depth first, whose name or text (what a
    // paragraph says) `wanted` accepts, whatever its role.
    std::optional<Accessible> find_text(const std::function<bool(std::string_view)>& wanted) const;
    // Every named node under this one, a line each ("role: name", indented
    // by depth): what a failing test shows of the screen.
    std::string outline() const;

private:
    AtspiAccessible* node_;
};

// The accessibility root of the program running as `pid`, once it has
// registered; none before. Connects this process to the accessibility bus of
// its session bus on first use.
std::optional<Accessible> application_of(pid_t pid);

// A picture of a top-level window of any program on this display, as PNG;
// false when the window is not shown or the file cannot be written.
bool save_window_picture(unsigned long window, const std::filesystem::path& file);

// The pixels of a PNG, for looking at a saved picture.
struct Picture {
    int width = 0, height = 0;
    std::string rgb;  // three bytes a pixel, rows top to bottom

    static std::optional<Picture> load(const std::filesystem::path& file);
    struct Colour {
        int red = 0, green = 0, blue = 0;
    };
    // The colour of the pixel in the middle of the area (which must lie in the picture).
    Colour middle(const Accessible::Box& area) const;
    // How many different colours the area holds (clipped to the picture).
    std::size_t colours(const Accessible::Box& area) const;
    // How many pixels of the area differ from the same pixels of `other`.
    std::size_t differing(const Picture& other, const Accessible::Box& area) const;
};

}  // namespace qs::test

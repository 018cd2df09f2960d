/*
 * Reads and drives another program's interface through AT-SPI, and takes and measures pictures of
 * its windows through GDK. application_of connects to the accessibility bus and finds the
 * program's root by process id; from there the finders share one depth-first walk and hand out
 * further nodes. Nodes are queried anew on each call, so answers follow the program as it changes,
 * and failed queries come back as empty, false or none because their error details are not asked
 * for. On the picture side, a saved PNG is loaded into packed RGB bytes, which the area functions
 * index directly.
 */
#include "support/program_view.h"

#include "support/gtk_pages.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <mutex>
#include <set>

namespace qs::test {
namespace {

// Takes over a string that GLib allocated and frees it; null, as a failed query returns, becomes
// an empty text.
std::string taken(char* text) {
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

void connect_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        atspi_init();
        // A program busy drawing may take a while to answer.
        atspi_set_timeout(10'000, 30'000);
    });
}

// Deep enough for the studio's pages inside the window, shallow enough that
// a page that loops its tree ends the walk.
constexpr int deepest = 60;

// Looks at a node before its children, so the start node is itself a candidate and a parent wins
// over its descendants.
std::optional<Accessible> search(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& wanted,
                                 int depth) {
    // Depth starts at 0, so nodes down to depth 60 are looked at and deeper branches are cut off.
    if (depth > deepest) return std::nullopt;
    // The match needs a reference of its own, because the caller one level up releases its child
    // after the recursion.
    if (wanted(node)) return Accessible(static_cast<AtspiAccessible*>(g_object_ref(node)));
    const gint count = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        // The tree can change between the count and this fetch; a child that is gone is skipped.
        if (child == nullptr) continue;
        auto found = search(child, wanted, depth + 1);
        g_object_unref(child);
        if (found) return found;
    }
    return std::nullopt;
}

std::string text_of(AtspiAccessible* node) {
    AtspiText* text = atspi_accessible_get_text_iface(node);
    if (text == nullptr) return "";
    const gint length = atspi_text_get_character_count(text, nullptr);
    // An empty text or a failed count skips the second query.
    std::string out = length > 0 ? taken(atspi_text_get_text(text, 0, length, nullptr)) : "";
    g_object_unref(text);
    return out;
}

void describe(AtspiAccessible* node, int depth, std::string& out) {
    if (depth > deepest) return;
    const std::string name = taken(atspi_accessible_get_name(node, nullptr));
    // Unnamed nodes get no line, but their children are still visited and depth still grows: a
    // button below two unnamed boxes under the start node is indented by three spaces.
    if (!name.empty()) {
        out += std::string(static_cast<std::size_t>(depth), ' ') + taken(atspi_accessible_get_role_name(node, nullptr)) +
               ": " + name + "\n";
    }
    const gint count = atspi_accessible_get_child_count(node, nullptr);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (child == nullptr) continue;
        describe(child, depth + 1, out);
        g_object_unref(child);
    }
}

GdkDisplay* display() {
    // Opens the display only when nothing has yet, so a test that already called gtk_init keeps
    // its own.
    if (gdk_display_get_default() == nullptr) gdk_init(nullptr, nullptr);
    return gdk_display_get_default();
}

}  // namespace

// Both copies refer to the same node in the other program; only the reference count grows.
Accessible::Accessible(const Accessible& other)
    : node_(static_cast<AtspiAccessible*>(g_object_ref(other.node_))) {}

Accessible& Accessible::operator=(const Accessible& other) {
    if (this != &other) {
        AtspiAccessible* old = node_;
        // The new reference is taken before the old one is dropped, so the node survives when both
        // sides hold the same one.
        node_ = static_cast<AtspiAccessible*>(g_object_ref(other.node_));
        g_object_unref(old);
    }
    return *this;
}

// The declared copy operations suppress implicit moves, so node_ is not left null by a move and
// needs no check here.
Accessible::~Accessible() { g_object_unref(node_); }

std::string Accessible::name() const { return taken(atspi_accessible_get_name(node_, nullptr)); }

std::string Accessible::description() const { return taken(atspi_accessible_get_description(node_, nullptr)); }

std::string Accessible::text() const { return text_of(node_); }

AtspiRole Accessible::role() const { return atspi_accessible_get_role(node_, nullptr); }

bool Accessible::activate() const {
    AtspiAction* action = atspi_accessible_get_action_iface(node_);
    if (action == nullptr) return false;
    // The count is checked first, so action 0 is requested only where there is one.
    const bool done = atspi_action_get_n_actions(action, nullptr) > 0 && atspi_action_do_action(action, 0, nullptr);
    g_object_unref(action);
    return done;
}

bool Accessible::focus() const {
    AtspiComponent* component = atspi_accessible_get_component_iface(node_);
    if (component == nullptr) return false;
    const bool done = atspi_component_grab_focus(component, nullptr);
    g_object_unref(component);
    return done;
}

bool Accessible::set_text(const std::string& text) const {
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(node_);
    if (editable == nullptr) return false;
    const bool done = atspi_editable_text_set_text_contents(editable, text.c_str(), nullptr);
    g_object_unref(editable);
    return done;
}

std::optional<Accessible::Box> Accessible::box() const {
    AtspiComponent* component = atspi_accessible_get_component_iface(node_);
    if (component == nullptr) return std::nullopt;
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_WINDOW, nullptr);
    g_object_unref(component);
    if (rect == nullptr) return std::nullopt;
    const Box box{rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
    // An empty or negative size counts as not shown, so a box that is returned has at least one
    // pixel.
    if (box.width <= 0 || box.height <= 0) return std::nullopt;
    return box;
}

std::optional<Accessible> Accessible::find(AtspiRole role, const std::function<bool(std::string_view)>& wanted) const {
    return search(
        node_,
        [&](AtspiAccessible* node) {
            // The role is compared first, which saves fetching the name of nodes with another
            // role.
            return atspi_accessible_get_role(node, nullptr) == role && wanted(taken(atspi_accessible_get_name(node, nullptr)));
        },
        0);
}

std::optional<Accessible> Accessible::find_text(const std::function<bool(std::string_view)>& wanted) const {
    return search(
        node_,
        [&](AtspiAccessible* node) { return wanted(taken(atspi_accessible_get_name(node, nullptr))) || wanted(text_of(node)); },
        0);
}

std::optional<Accessible> Accessible::find_text(std::string_view part) const {
    // The comparison minds case. An empty part is found in every string and so matches the start
    // node.
    return find_text([part](std::string_view have) { return have.find(part) != std::string_view::npos; });
}

std::optional<Accessible> Accessible::find(AtspiRole role, std::string_view name) const {
    return find(role, [name](std::string_view have) { return have == name; });
}

std::string Accessible::outline() const {
    std::string out;
    describe(node_, 0, out);
    return out;
}

std::optional<Accessible> application_of(pid_t pid) {
    connect_once();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return std::nullopt;
    std::optional<Accessible> found;
    const gint count = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < count && !found; ++i) {
        AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (application == nullptr) continue;
        if (static_cast<pid_t>(atspi_accessible_get_process_id(application, nullptr)) == pid) {
            // The result takes over the reference, so only the other branch releases it.
            found.emplace(application);
        } else {
            g_object_unref(application);
        }
    }
    g_object_unref(desktop);
    return found;
}

bool save_window_picture(unsigned long window, const std::filesystem::path& file) {
    GdkDisplay* shown_on = display();
    if (shown_on == nullptr) return false;
    // The window may go while it is looked at: its errors are not the test's.
    gdk_x11_display_error_trap_push(shown_on);
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(shown_on, window);
    // Short-circuits: a window that is gone or not viewable is never drawn from.
    const bool saved = foreign != nullptr && gdk_window_is_viewable(foreign) && save_window_pixels(foreign, file);
    if (foreign != nullptr) g_object_unref(foreign);
    // The pop must come first: with saved on the left, a failed save would skip it and leave the
    // trap in place. An X error gives false even when a file was written.
    return gdk_x11_display_error_trap_pop(shown_on) == 0 && saved;
}

// Repacks the image without row padding or alpha, so that pixel (x, y) starts at byte (y * width +
// x) * 3.
std::optional<Picture> Picture::load(const std::filesystem::path& file) {
    GdkPixbuf* pixels = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (pixels == nullptr) return std::nullopt;
    Picture picture;
    picture.width = gdk_pixbuf_get_width(pixels);
    picture.height = gdk_pixbuf_get_height(pixels);
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const guchar* bytes = gdk_pixbuf_read_pixels(pixels);
    picture.rgb.reserve(static_cast<std::size_t>(picture.width) * picture.height * 3);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            // Rows may be padded. With 3 pixels of 3 channels and a stride of 12, pixel (2, 1) is
            // read from byte 12 + 6 = 18 and lands at byte 15 of rgb.
            const guchar* pixel = bytes + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
            picture.rgb.append(reinterpret_cast<const char*>(pixel), 3);
        }
    }
    g_object_unref(pixels);
    return picture;
}

namespace {

// The area cut to the picture's bounds, as [x0, x1) × [y0, y1).
struct Span {
    int x0, y0, x1, y1;
};
// An area outside the picture gives an end at or before its start, so the callers' loops do not
// run. In a width of 10, x = -5 with width 20 becomes [0, 10), while x = 12 with width 5 becomes
// the empty [12, 10).
Span clip(const Accessible::Box& area, int width, int height) {
    return {std::max(area.x, 0), std::max(area.y, 0), std::min(area.x + area.width, width),
            std::min(area.y + area.height, height)};
}

}  // namespace

Picture::Colour Picture::middle(const Accessible::Box& area) const {
    // For an area at (10, 20) of 5 by 4 in a picture 100 wide, this is column 12 of row 22: (2200
    // + 12) * 3 = 6636.
    const auto at = (static_cast<std::size_t>(area.y + area.height / 2) * width + area.x + area.width / 2) * 3;
    // char may be signed, so without the cast a full 255 could come out as -1.
    const auto byte = [&](std::size_t i) { return static_cast<int>(static_cast<unsigned char>(rgb.at(at + i))); };
    return {byte(0), byte(1), byte(2)};
}

std::size_t Picture::colours(const Accessible::Box& area) const {
    const Span span = clip(area, width, height);
    std::set<std::string_view> seen;
    for (int y = span.y0; y < span.y1; ++y) {
        for (int x = span.x0; x < span.x1; ++x) {
            // The set holds views into rgb, compared by their three bytes, so no pixel is copied.
            seen.insert(std::string_view(rgb).substr((static_cast<std::size_t>(y) * width + x) * 3, 3));
        }
    }
    return seen.size();
}

std::size_t Picture::differing(const Picture& other, const Accessible::Box& area) const {
    // Cut to the smaller of both pictures: pixels that only one of them has are not counted, so 0
    // does not prove equal sizes.
    const Span span = clip(area, std::min(width, other.width), std::min(height, other.height));
    std::size_t count = 0;
    for (int y = span.y0; y < span.y1; ++y) {
        for (int x = span.x0; x < span.x1; ++x) {
            const auto mine = std::string_view(rgb).substr((static_cast<std::size_t>(y) * width + x) * 3, 3);
            // Each picture is indexed by its own width: pixel (2, 1) is at byte 36 when the width
            // is 10 and at byte 30 when it is 8.
            const auto theirs = std::string_view(other.rgb).substr((static_cast<std::size_t>(y) * other.width + x) * 3, 3);
            if (mine != theirs) ++count;
        }
    }
    return count;
}

}  // namespace qs::test

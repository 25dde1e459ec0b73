#include "stream/windows/stand_in/xcb_window.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
// The keyboard extension's header names a member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "stream/windows/stand_in/send_input.hpp"

namespace ombrafell_stream::windows::stand_in {
namespace {

template <class T>
struct Freed {
    T* p = nullptr;
    ~Freed() { std::free(p); }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
    Freed<xcb_intern_atom_reply_t> reply{
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr)};
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void set_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::string_view text) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(text.size()),
                        text.data());
}

// Decorations through the hints window managers read (flags: decorations given).
void set_decorations(xcb_connection_t* c, xcb_window_t w, xcb_atom_t hints, bool bordered) {
    if (hints == XCB_ATOM_NONE) return;
    const std::uint32_t values[5] = {2, 0, bordered ? 1u : 0u, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, hints, hints, 32, 5, values);
}

std::int64_t overlap(const Rect& a, const Rect& b) {
    const std::int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
    const std::int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

std::pair<std::uint16_t, bool> scan_of_keycode(std::uint8_t keycode) {
    const std::uint16_t code = keycode >= 8 ? static_cast<std::uint16_t>(keycode - 8) : 0;
    // Keys that set 1 reaches with the 0xE0 prefix: the inverse of the injector's table.
    for (std::uint16_t scan = 0; scan < 0x80; ++scan) {
        const auto evdev = evdev_code(scan, true);
        if (evdev == code && evdev != scan) return {scan, true};
    }
    return {code, false};
}

std::uint32_t virtual_key_of(std::uint32_t keysym) {
    if (keysym >= 'a' && keysym <= 'z') return keysym - 'a' + 'A';
    return keysym;
}

Result<std::unique_ptr<XcbWindow>> XcbWindow::open(std::string_view class_name, std::string_view title,
                                                   std::uint32_t width, std::uint32_t height) {
    std::unique_ptr<XcbWindow> w(new XcbWindow());
    int screen_number = 0;
    w->connection_ = xcb_connect(nullptr, &screen_number);
    auto* c = w->connection_;
    if (xcb_connection_has_error(c) != 0) return Error("cannot open the X display");

    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem == 0) return Error("the X display has no such screen");
    const xcb_screen_t* screen = roots.data;
    w->root_ = screen->root;
    w->screen_width_ = screen->width_in_pixels;
    w->screen_height_ = screen->height_in_pixels;
    // The size the window is made with (below), until the server reports another.
    w->width_ = std::clamp(width, 1u, 32767u);
    w->height_ = std::clamp(height, 1u, 32767u);

    // Key repeats come as presses without releases, as the window procedure expects.
    Freed<xcb_xkb_use_extension_reply_t> xkb{xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr)};
    if (xkb && xkb->supported) {
        std::free(xcb_xkb_per_client_flags_reply(
            c,
            xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                     XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
            nullptr));
    }

    w->window_ = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                 XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                 XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                 XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_EXPOSURE;
    const std::uint32_t values[] = {events};
    auto created = xcb_create_window_checked(
        c, XCB_COPY_FROM_PARENT, w->window_, w->root_, 0, 0, static_cast<std::uint16_t>(w->width_),
        static_cast<std::uint16_t>(w->height_), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        screen->root_visual, XCB_CW_EVENT_MASK, values);
    if (auto* error = xcb_request_check(c, created)) {
        const int code = error->error_code;
        std::free(error);
        w->window_ = 0;
        return Error("X error " + std::to_string(code));
    }

    std::string wm_class(class_name);
    wm_class.push_back('\0');
    wm_class.append(class_name);
    wm_class.push_back('\0');
    set_text(c, w->window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class);
    // Asked once: every title change uses them.
    w->net_name_atom_ = intern(c, "_NET_WM_NAME");
    w->utf8_atom_ = intern(c, "UTF8_STRING");
    w->set_title(title);
    const xcb_atom_t protocols = intern(c, "WM_PROTOCOLS");
    w->delete_atom_ = intern(c, "WM_DELETE_WINDOW");
    if (protocols != XCB_ATOM_NONE && w->delete_atom_ != XCB_ATOM_NONE) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w->window_, protocols, XCB_ATOM_ATOM, 32, 1, &w->delete_atom_);
    }
    w->hints_atom_ = intern(c, "_MOTIF_WM_HINTS");

    xcb_map_window(c, w->window_);
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, w->window_, XCB_CONFIG_WINDOW_STACK_MODE, above);
    xcb_flush(c);
    // The focus can only go to a viewable window.
    while (auto* event = xcb_wait_for_event(c)) {
        const bool mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
        w->held_.push_back(event);
        if (mapped) break;
    }
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w->window_, XCB_CURRENT_TIME);
    xcb_flush(c);
    if (xcb_connection_has_error(c) != 0) return Error("the X display closed the connection");
    return w;
}

XcbWindow::~XcbWindow() {
    for (auto* event : held_) std::free(event);
    if (connection_ == nullptr) return;
    if (window_ != 0 && !destroyed_) xcb_destroy_window(connection_, window_);
    xcb_disconnect(connection_);
}

int XcbWindow::fd() const { return xcb_get_file_descriptor(connection_); }

bool XcbWindow::has_messages() {
    if (!held_.empty()) return true;
    if (xcb_connection_has_error(connection_) != 0) return !destroyed_;
    if (auto* event = xcb_poll_for_queued_event(connection_)) {
        held_.push_back(event);
        return true;
    }
    return false;
}

std::vector<WindowMessage> XcbWindow::take_messages() {
    std::vector<WindowMessage> out;
    while (!held_.empty()) {
        auto* event = held_.front();
        held_.pop_front();
        translate(event, out);
        std::free(event);
    }
    while (auto* event = xcb_poll_for_event(connection_)) {
        translate(event, out);
        std::free(event);
    }
    if (xcb_connection_has_error(connection_) != 0 && !destroyed_) {
        destroyed_ = true;
        out.push_back({.kind = WindowMessage::Kind::destroyed});
    }
    return out;
}

std::uint32_t XcbWindow::keysym(std::uint8_t keycode) {
    // Asked at each key, so that the layout the user switches to counts at once; keys are few.
    Freed<xcb_get_keyboard_mapping_reply_t> mapping{
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, keycode, 1), nullptr)};
    if (!mapping || mapping->keysyms_per_keycode == 0) return 0;
    return xcb_get_keyboard_mapping_keysyms(mapping.p)[0];
}

void XcbWindow::translate(void* raw, std::vector<WindowMessage>& out) {
    using Kind = WindowMessage::Kind;
    auto* event = static_cast<xcb_generic_event_t*>(raw);
    switch (event->response_type & 0x7F) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE: {
            auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
            const auto [scan, extended] = scan_of_keycode(key->detail);
            out.push_back({.kind = (event->response_type & 0x7F) == XCB_KEY_PRESS ? Kind::key_down : Kind::key_up,
                           .scan = scan,
                           .virtual_key = virtual_key_of(keysym(key->detail)),
                           .extended = extended,
                           .ctrl = (key->state & XCB_MOD_MASK_CONTROL) != 0,
                           .alt = (key->state & XCB_MOD_MASK_1) != 0,
                           .shift = (key->state & XCB_MOD_MASK_SHIFT) != 0});
            break;
        }
        case XCB_MOTION_NOTIFY: {
            auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
            out.push_back({.kind = Kind::pointer_moved, .x = motion->event_x, .y = motion->event_y});
            break;
        }
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE: {
            auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
            const bool pressed = (event->response_type & 0x7F) == XCB_BUTTON_PRESS;
            switch (button->detail) {
                case 1: out.push_back({.kind = Kind::button, .button = 0, .pressed = pressed}); break;
                case 2: out.push_back({.kind = Kind::button, .button = 2, .pressed = pressed}); break;
                case 3: out.push_back({.kind = Kind::button, .button = 1, .pressed = pressed}); break;
                case 8: out.push_back({.kind = Kind::button, .button = 3, .pressed = pressed}); break;
                case 9: out.push_back({.kind = Kind::button, .button = 4, .pressed = pressed}); break;
                // The wheel is buttons 4 to 7; one press is one notch.
                case 4:
                case 5:
                case 6:
                case 7:
                    if (pressed) {
                        const bool horizontal = button->detail >= 6;
                        // Up and right turn positive.
                        const bool positive = button->detail == 4 || button->detail == 7;
                        out.push_back({.kind = Kind::wheel,
                                       .horizontal = horizontal,
                                       .delta = static_cast<std::int16_t>(positive ? 120 : -120)});
                    }
                    break;
                default: break;
            }
            break;
        }
        case XCB_CONFIGURE_NOTIFY: {
            auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            if (configure->window != window_) break;
            if (configure->width != width_ || configure->height != height_) {
                width_ = configure->width;
                height_ = configure->height;
                out.push_back({.kind = Kind::sized});
            }
            break;
        }
        case XCB_FOCUS_OUT: {
            auto* focus = reinterpret_cast<xcb_focus_out_event_t*>(event);
            // Grabs and moves between the window's own children keep the focus here.
            if (focus->mode == XCB_NOTIFY_MODE_GRAB || focus->mode == XCB_NOTIFY_MODE_UNGRAB) break;
            if (focus->detail == XCB_NOTIFY_DETAIL_INFERIOR || focus->detail == XCB_NOTIFY_DETAIL_POINTER) break;
            out.push_back({.kind = Kind::focus_lost});
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (message->format == 32 && message->data.data32[0] == delete_atom_ && !destroyed_) {
                xcb_destroy_window(connection_, window_);
                xcb_flush(connection_);
                destroyed_ = true;
                out.push_back({.kind = Kind::destroyed});
            }
            break;
        }
        case XCB_DESTROY_NOTIFY: {
            auto* destroy = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
            if (destroy->window == window_ && !destroyed_) {
                destroyed_ = true;
                out.push_back({.kind = Kind::destroyed});
            }
            break;
        }
        default: break;
    }
}

std::optional<Rect> XcbWindow::window_rect() {
    auto* c = connection_;
    Freed<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr)};
    if (!geometry) return std::nullopt;
    Freed<xcb_translate_coordinates_reply_t> origin{
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window_, root_, 0, 0), nullptr)};
    if (!origin) return std::nullopt;
    return Rect{origin->dst_x, origin->dst_y, origin->dst_x + geometry->width, origin->dst_y + geometry->height};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> XcbWindow::client_size() {
    if (xcb_connection_has_error(connection_) != 0) return std::nullopt;
    return std::pair<std::uint32_t, std::uint32_t>{width_, height_};
}

Rect XcbWindow::nearest_monitor() {
    const Rect screen{0, 0, static_cast<std::int32_t>(screen_width_), static_cast<std::int32_t>(screen_height_)};
    const auto window = window_rect().value_or(Rect{});
    Freed<xcb_randr_get_monitors_reply_t> monitors{
        xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, root_, 1), nullptr)};
    if (!monitors) return screen;
    std::optional<Rect> best;
    std::int64_t best_overlap = -1;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.p); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        const Rect r{it.data->x, it.data->y, it.data->x + it.data->width, it.data->y + it.data->height};
        const auto o = overlap(r, window);
        // Ties go to the primary monitor, then to the first listed.
        if (o > best_overlap || (o == best_overlap && it.data->primary != 0)) {
            best = r;
            best_overlap = o;
        }
    }
    return best.value_or(screen);
}

Status XcbWindow::place(const Rect& rect, bool bordered) {
    auto* c = connection_;
    set_decorations(c, window_, hints_atom_, bordered);
    const std::uint32_t values[] = {static_cast<std::uint32_t>(rect.left), static_cast<std::uint32_t>(rect.top),
                                    static_cast<std::uint32_t>(std::max(rect.right - rect.left, 1)),
                                    static_cast<std::uint32_t>(std::max(rect.bottom - rect.top, 1))};
    auto cookie = xcb_configure_window_checked(
        c, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
        values);
    if (auto* error = xcb_request_check(c, cookie)) {
        const int code = error->error_code;
        std::free(error);
        return Error("X error " + std::to_string(code));
    }
    if (xcb_connection_has_error(c) != 0) return Error("the X display closed the connection");
    return {};
}

void XcbWindow::set_title(std::string_view title) {
    set_text(connection_, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
    if (net_name_atom_ != XCB_ATOM_NONE && utf8_atom_ != XCB_ATOM_NONE) {
        set_text(connection_, window_, net_name_atom_, utf8_atom_, title);
    }
    xcb_flush(connection_);
}

std::optional<DisplayMode> primary_display_mode() {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    struct Closer {
        xcb_connection_t* c;
        ~Closer() { xcb_disconnect(c); }
    } closer{c};
    if (xcb_connection_has_error(c) != 0) return std::nullopt;
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem == 0) return std::nullopt;
    const xcb_window_t root = roots.data->root;

    Freed<xcb_randr_get_screen_resources_current_reply_t> resources{xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr)};
    if (!resources) return std::nullopt;
    Freed<xcb_randr_get_output_primary_reply_t> primary{
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr)};
    xcb_randr_output_t output = primary ? primary->output : XCB_NONE;
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.p);
    const int output_count = xcb_randr_get_screen_resources_current_outputs_length(resources.p);
    // Without a primary output, the first one that shows something.
    for (int i = 0; output == XCB_NONE && i < output_count; ++i) {
        Freed<xcb_randr_get_output_info_reply_t> info{xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr)};
        if (info && info->crtc != XCB_NONE) output = outputs[i];
    }
    if (output == XCB_NONE) return std::nullopt;
    Freed<xcb_randr_get_output_info_reply_t> info{
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, resources->config_timestamp), nullptr)};
    if (!info || info->crtc == XCB_NONE) return std::nullopt;
    Freed<xcb_randr_get_crtc_info_reply_t> crtc{
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, resources->config_timestamp), nullptr)};
    if (!crtc || crtc->mode == XCB_NONE) return std::nullopt;

    DisplayMode mode{crtc->width, crtc->height, 0};
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.p);
    const int mode_count = xcb_randr_get_screen_resources_current_modes_length(resources.p);
    for (int i = 0; i < mode_count; ++i) {
        if (modes[i].id != crtc->mode) continue;
        const double dots = static_cast<double>(modes[i].htotal) * modes[i].vtotal;
        if (dots > 0) mode.refresh = static_cast<std::uint32_t>(std::lround(modes[i].dot_clock / dots));
    }
    return mode;
}

}  // namespace ombrafell_stream::windows::stand_in

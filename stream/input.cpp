/*
 * Converts guest input events to and from JSON, names the controller emulations for the command
 * line, and does small gamepad conversions. Writing puts "kind" first and then each kind's fields
 * in a fixed order. Reading takes the "kind" tag, picks that kind's branch, and fills each field
 * through `read_all`, whose callback gets the field's position in the branch's name array. The
 * word lists used in error messages are built once, on first use.
 */
#include "stream/input.hpp"

#include "stream/wire_json.hpp"

namespace ombrafell_stream::input {
namespace {

using wire_json::Object;


// The accepted kind words, built on the first call and reused by the error for an unknown "kind";
// they must match the words `kind_word` writes and `from_json` tests.
const std::string& kinds_list() {
    static const std::string words =
        wire_json::word_list({"key", "mouse-move", "mouse-button", "wheel", "pad", "pad-removed"});
    return words;
}
const std::string& buttons_list() {
    static const std::string words = wire_json::word_list({"left", "right", "middle", "back", "forward"});
    return words;
}
const std::string& families_list() {
    static const std::string words = wire_json::word_list({"xbox", "play-station"});
    return words;
}

// Members are written in the same order `read_state` names them, so a written state reads back
// field for field.
json::Ordered state_json(const PadState& s) {
    json::Ordered o = json::Ordered::object();
    o["buttons"] = s.buttons;
    o["lx"] = s.lx;
    o["ly"] = s.ly;
    o["rx"] = s.rx;
    o["ry"] = s.ry;
    o["lt"] = s.lt;
    o["rt"] = s.rt;
    return o;
}

// Each button's `name` is compared with the word in turn, so a word reads back only if `name`
// writes it; a non-string gets a type error listing the accepted words.
Result<MouseButton> read_button(const Object& value) {
    if (!value.is_string()) return wire_json::invalid_type(value, buttons_list());
    const auto& word = value.get_ref<const std::string&>();
    for (auto b : {MouseButton::left, MouseButton::right, MouseButton::middle, MouseButton::back, MouseButton::forward}) {
        if (name(b) == word) return b;
    }
    return wire_json::unknown_variant(word, buttons_list());
}

// The words here must stay equal to those `name(PadFamily)` writes, or a written family will not
// read back.
Result<PadFamily> read_family(const Object& value) {
    if (!value.is_string()) return wire_json::invalid_type(value, families_list());
    const auto& word = value.get_ref<const std::string&>();
    if (word == "xbox") return PadFamily::xbox;
    if (word == "play-station") return PadFamily::play_station;
    return wire_json::unknown_variant(word, families_list());
}

// The all-set mask asks for all seven members, as the header promises. The callback's index is the
// position in `names`, so the switch cases must follow that array's order; for example "lt" is
// index 5 and is read as an unsigned 8-bit number.
Result<PadState> read_state(const Object& value) {
    if (!value.is_object()) return wire_json::invalid_type(value, "struct PadState");
    static constexpr std::array<std::string_view, 7> names = {"buttons", "lx", "ly", "rx", "ry", "lt", "rt"};
    PadState s;
    std::bitset<7> present;
    OMB_TRY(wire_json::read_members(value, names, std::bitset<7>().set(), present,
                                    [&](std::size_t i, const Object& v) -> Status {
                                        switch (i) {
                                            case 0: s.buttons = OMB_TRY(wire_json::read_int<std::uint32_t>(v)); break;
                                            case 1: s.lx = OMB_TRY(wire_json::read_int<std::int16_t>(v)); break;
                                            case 2: s.ly = OMB_TRY(wire_json::read_int<std::int16_t>(v)); break;
                                            case 3: s.rx = OMB_TRY(wire_json::read_int<std::int16_t>(v)); break;
                                            case 4: s.ry = OMB_TRY(wire_json::read_int<std::int16_t>(v)); break;
                                            case 5: s.lt = OMB_TRY(wire_json::read_int<std::uint8_t>(v)); break;
                                            case 6: s.rt = OMB_TRY(wire_json::read_int<std::uint8_t>(v)); break;
                                        }
                                        return {};
                                    }));
    return s;
}

// Reads the fields named in `names` (all required) with `read`.
template <std::size_t N, class Read>
Status read_all(const Object& object, const std::array<std::string_view, N>& names, Read&& read) {
    // `present` only serves the call and is dropped afterwards; callers learn only success or the
    // error.
    std::bitset<N> present;
    return wire_json::read_members(object, names, std::bitset<N>().set(), present, std::forward<Read>(read));
}

}  // namespace

// A value outside the enum, such as one cast from 7, falls back to "automatic".
std::string_view name(Emulation emulation) {
    switch (emulation) {
        case Emulation::automatic: return "automatic";
        case Emulation::xbox: return "xbox";
        case Emulation::dualshock4: return "dualshock4";
        case Emulation::dualsense: return "dualsense";
    }
    return "automatic";
}

// A value outside the enum gets empty help text.
std::string_view help(Emulation emulation) {
    switch (emulation) {
        case Emulation::automatic: return "A DualSense for PlayStation controllers, an Xbox Series controller otherwise";
        case Emulation::xbox: return "Xbox Series controller for everyone";
        case Emulation::dualshock4: return "DualShock 4 for everyone";
        case Emulation::dualsense: return "DualSense for everyone";
    }
    return "";
}

// Tries each emulation's `name` in `all_emulations` order, so "Xbox" with a capital letter gives
// none.
std::optional<Emulation> from_name(std::string_view text) {
    for (auto e : all_emulations) {
        if (name(e) == text) return e;
    }
    return std::nullopt;
}

// A value outside the enum is written as "left".
std::string_view name(MouseButton button) {
    switch (button) {
        case MouseButton::left: return "left";
        case MouseButton::right: return "right";
        case MouseButton::middle: return "middle";
        case MouseButton::back: return "back";
        case MouseButton::forward: return "forward";
    }
    return "left";
}

// Any value but play_station, including one outside the enum, is named "xbox".
std::string_view name(PadFamily family) { return family == PadFamily::play_station ? "play-station" : "xbox"; }

// Indexes by the variant's alternative number, so this array must follow the order of
// `InputEvent`'s alternatives; for example a WheelEvent is alternative 3, "wheel".
std::string_view kind_word(const InputEvent& event) {
    static constexpr std::array<std::string_view, 6> words = {"key", "mouse-move", "mouse-button", "wheel", "pad",
                                                              "pad-removed"};
    return words[event.index()];
}

// "kind" is set before the fields, so in an ordered object it comes first after any tag already
// there. The final `else` serves PadRemovedEvent, the only alternative left.
void write_members(const InputEvent& event, json::Ordered& o) {
    o["kind"] = std::string(kind_word(event));
    std::visit(
        [&o](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, KeyEvent>) {
                o["scan"] = e.scan;
                o["extended"] = e.extended;
                o["down"] = e.down;
            } else if constexpr (std::is_same_v<T, MouseMoveEvent>) {
                o["x"] = e.x;
                o["y"] = e.y;
            } else if constexpr (std::is_same_v<T, MouseButtonEvent>) {
                o["button"] = std::string(name(e.button));
                o["down"] = e.down;
            } else if constexpr (std::is_same_v<T, WheelEvent>) {
                o["delta"] = e.delta;
                o["horizontal"] = e.horizontal;
            } else if constexpr (std::is_same_v<T, PadEvent>) {
                o["pad"] = e.pad;
                o["family"] = std::string(name(e.family));
                o["state"] = state_json(e.state);
            } else {
                o["pad"] = e.pad;
            }
        },
        event);
}

json::Ordered to_json(const InputEvent& event) {
    json::Ordered o = json::Ordered::object();
    write_members(event, o);
    return o;
}

std::string encode(const InputEvent& event) { return json::dump(to_json(event)); }

// Each branch lists its member names in order and lets the callback's index choose the field. Any
// field that fails to read ends the whole read with that error. A word matching no branch gets an
// error that lists all six kinds.
Result<InputEvent> from_json(const json::Ordered& value) {
    const std::string_view word = OMB_TRY(wire_json::read_tag(value, "kind", "internally tagged enum InputEvent"));
    using wire_json::read_bool;
    using wire_json::read_int;
    if (word == "key") {
        KeyEvent e;
        OMB_TRY(read_all(value, std::array<std::string_view, 3>{"scan", "extended", "down"},
                         [&](std::size_t i, const Object& v) -> Status {
                             if (i == 0) e.scan = OMB_TRY(read_int<std::uint16_t>(v));
                             else if (i == 1) e.extended = OMB_TRY(read_bool(v));
                             else e.down = OMB_TRY(read_bool(v));
                             return {};
                         }));
        return InputEvent(e);
    }
    if (word == "mouse-move") {
        MouseMoveEvent e;
        // One reader serves both members: index 0 is "x" and any other index is "y".
        OMB_TRY(read_all(value, std::array<std::string_view, 2>{"x", "y"}, [&](std::size_t i, const Object& v) -> Status {
            (i == 0 ? e.x : e.y) = OMB_TRY(read_int<std::uint16_t>(v));
            return {};
        }));
        return InputEvent(e);
    }
    if (word == "mouse-button") {
        MouseButtonEvent e;
        OMB_TRY(read_all(value, std::array<std::string_view, 2>{"button", "down"},
                         [&](std::size_t i, const Object& v) -> Status {
                             if (i == 0) e.button = OMB_TRY(read_button(v));
                             else e.down = OMB_TRY(read_bool(v));
                             return {};
                         }));
        return InputEvent(e);
    }
    if (word == "wheel") {
        WheelEvent e;
        OMB_TRY(read_all(value, std::array<std::string_view, 2>{"delta", "horizontal"},
                         [&](std::size_t i, const Object& v) -> Status {
                             if (i == 0) e.delta = OMB_TRY(read_int<std::int16_t>(v));
                             else e.horizontal = OMB_TRY(read_bool(v));
                             return {};
                         }));
        return InputEvent(e);
    }
    if (word == "pad") {
        PadEvent e;
        OMB_TRY(read_all(value, std::array<std::string_view, 3>{"pad", "family", "state"},
                         [&](std::size_t i, const Object& v) -> Status {
                             if (i == 0) e.pad = OMB_TRY(read_int<std::uint8_t>(v));
                             else if (i == 1) e.family = OMB_TRY(read_family(v));
                             else e.state = OMB_TRY(read_state(v));
                             return {};
                         }));
        return InputEvent(e);
    }
    if (word == "pad-removed") {
        PadRemovedEvent e;
        // With a single member, the index can only be 0, so it is ignored.
        OMB_TRY(read_all(value, std::array<std::string_view, 1>{"pad"}, [&](std::size_t, const Object& v) -> Status {
            e.pad = OMB_TRY(read_int<std::uint8_t>(v));
            return {};
        }));
        return InputEvent(e);
    }
    return wire_json::unknown_variant(word, kinds_list());
}

Result<InputEvent> decode(std::string_view text) {
    auto value = OMB_TRY(wire_json::parse(text));
    return from_json(value);
}

// Negating -32768 would not fit in int16_t, so that value alone saturates to 32767; otherwise 100
// gives -100.
std::int16_t axis_upwards(std::int16_t layer_y) {
    if (layer_y == INT16_MIN) return INT16_MAX;
    return static_cast<std::int16_t>(-layer_y);
}

// Negative readings count as 0. The product is taken in int, so it cannot overflow: 32767 gives
// 255, and 16384 gives 4177920 / 32767 = 127.
std::uint8_t trigger_level(std::int16_t layer_trigger) {
    const int t = layer_trigger < 0 ? 0 : layer_trigger;
    return static_cast<std::uint8_t>(t * 255 / 32767);
}

// Scans upward from 0 and returns the first clear bit; with pads 0 and 1 held it returns 2.
std::optional<std::uint8_t> lowest_free_pad(const std::bitset<256>& held) {
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (!held[i]) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
}

}  // namespace ombrafell_stream::input

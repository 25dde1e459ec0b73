/*
 * Checks the text form of input events and the helpers that convert them on the guest side.
 * Encoding must produce one exact JSON text per kind, and decoding must accept members in any
 * order, skip unknown ones and reject bad or malformed text with a fixed error message. The
 * nesting limit is checked both just under and well over the reader's maximum depth. The rest
 * covers axis inversion, trigger levels, choosing the lowest free pad, and the round trip between
 * emulation names and values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/input.hpp"
#include "stream/json.hpp"

namespace ombrafell_stream::input {
namespace {

// Collapses a decode result into one comparable string, returning "decoded" on success so that a
// case that wrongly succeeds shows up as a mismatch.
std::string read_error(std::string_view text) {
    auto event = decode(text);
    return event ? std::string("decoded") : event.error().to_string();
}

// Each case must encode to exactly its text and decode back to an equal event. In the pad case the
// buttons a | dpad_up appear as 4097.
TEST(Input, WritesEachKindExactly) {
    struct Case {
        InputEvent event;
        const char* json;
    };
    const std::vector<Case> cases = {
        {KeyEvent{30, false, true}, R"({"kind":"key","scan":30,"extended":false,"down":true})"},
        {MouseMoveEvent{0, 65535}, R"({"kind":"mouse-move","x":0,"y":65535})"},
        {MouseButtonEvent{MouseButton::back, false}, R"({"kind":"mouse-button","button":"back","down":false})"},
        {WheelEvent{-120, false}, R"({"kind":"wheel","delta":-120,"horizontal":false})"},
        {PadEvent{0, PadFamily::play_station, PadState{buttons::a | buttons::dpad_up, 0, 32767, -32768, 0, 255, 0}},
         R"({"kind":"pad","pad":0,"family":"play-station","state":{"buttons":4097,"lx":0,"ly":32767,"rx":-32768,"ry":0,"lt":255,"rt":0}})"},
        {PadRemovedEvent{1}, R"({"kind":"pad-removed","pad":1})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.event), c.json);
        auto back = decode(c.json);
        ASSERT_TRUE(back) << c.json << ": " << back.error().to_string();
        EXPECT_EQ(*back, c.event) << c.json;
    }
}

// Member order does not matter, and unknown members are skipped whatever their value, including
// arrays, nested objects and null, as is whitespace around the object.
TEST(Input, ReadsMembersInAnyOrderAndSkipsUnknown) {
    struct Case {
        const char* json;
        InputEvent event;
    };
    const std::vector<Case> cases = {
        {R"({"x":5,"kind":"mouse-move","y":7})", MouseMoveEvent{5, 7}},
        {R"({"kind":"key","scan":30,"x":1,"extended":true,"down":false})", KeyEvent{30, true, false}},
        {R"({"kind":"pad-removed","pad":3,"state":"anything","family":[1,{"a":2}]})", PadRemovedEvent{3}},
        {R"({"state":{"rt":9,"lt":8,"ry":-4,"rx":3,"ly":2,"lx":-1,"buttons":65535,"extra":null},"family":"xbox","pad":255,"kind":"pad"})",
         PadEvent{255, PadFamily::xbox, PadState{65535, -1, 2, 3, -4, 8, 9}}},
        {R"({"kind":"mouse-button","button":"forward","down":true})", MouseButtonEvent{MouseButton::forward, true}},
        {R"( {"kind":"wheel","delta":-32768,"horizontal":true} )", WheelEvent{-32768, true}},
    };
    for (const auto& c : cases) {
        auto event = decode(c.json);
        ASSERT_TRUE(event) << c.json << ": " << event.error().to_string();
        EXPECT_EQ(*event, c.event) << c.json;
    }
}

// Duplicate members are refused even when they repeat the same value. A number written with an
// exponent is refused as floating point even when its value is whole, and each integer field is
// range-checked against its own width.
TEST(Input, RefusesBadEvents) {
    struct Case {
        const char* json;
        const char* error;
    };
    const std::vector<Case> cases = {
        {R"([1,2])", "invalid type: sequence, expected internally tagged enum InputEvent"},
        {R"("key")", "invalid type: string \"key\", expected internally tagged enum InputEvent"},
        {R"({"scan":1})", "missing field `kind`"},
        {R"({"kind":"key","kind":"key","scan":1,"extended":false,"down":true})", "duplicate field `kind`"},
        {R"({"kind":"key","scan":1,"scan":2,"extended":false,"down":true})", "duplicate field `scan`"},
        {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
        {R"({"kind":"Key","scan":1,"extended":false,"down":true})",
         "unknown variant `Key`, expected one of `key`, `mouse-move`, `mouse-button`, `wheel`, `pad`, `pad-removed`"},
        {R"({"kind":"key","scan":1,"down":true})", "missing field `extended`"},
        {R"({"kind":"key","down":true})", "missing field `scan`"},
        {R"({"kind":"key","scan":65536,"extended":false,"down":true})", "invalid value: integer `65536`, expected u16"},
        {R"({"kind":"pad-removed","pad":256})", "invalid value: integer `256`, expected u8"},
        {R"({"kind":"mouse-move","x":-1,"y":0})", "invalid value: integer `-1`, expected u16"},
        {R"({"kind":"mouse-move","x":1.5,"y":0})", "invalid type: floating point `1.5`, expected u16"},
        {R"({"kind":"mouse-move","x":1e2,"y":0})", "invalid type: floating point `100.0`, expected u16"},
        {R"({"kind":"mouse-move","x":"1","y":0})", "invalid type: string \"1\", expected u16"},
        {R"({"kind":"key","scan":1,"extended":false,"down":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"kind":"wheel","delta":32768,"horizontal":false})", "invalid value: integer `32768`, expected i16"},
        {R"({"kind":"wheel","delta":-32769,"horizontal":false})", "invalid value: integer `-32769`, expected i16"},
        {R"({"kind":"mouse-button","button":"Left","down":true})",
         "unknown variant `Left`, expected one of `left`, `right`, `middle`, `back`, `forward`"},
        {R"({"kind":"pad","pad":0,"family":"playstation","state":{}})",
         "unknown variant `playstation`, expected `xbox` or `play-station`"},
        {R"({"kind":"pad","pad":0,"family":"xbox","state":[]})", "invalid type: sequence, expected struct PadState"},
        {R"({"kind":"pad","pad":0,"family":"xbox","state":{"buttons":0,"lx":0,"ly":0,"rx":0,"ry":0,"lt":-1,"rt":0}})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"kind":"pad","pad":0,"family":"xbox","state":{"buttons":0,"lx":0,"ly":0,"ry":0,"rt":0}})",
         "missing field `rx`"},
        {R"({"kind":"pad","pad":0,"family":"xbox","state":{"buttons":4294967296,"lx":0,"ly":0,"rx":0,"ry":0,"lt":0,"rt":0}})",
         "invalid value: integer `4294967296`, expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}

TEST(Input, RefusesMalformedText) {
    // Refused in turn: empty text, an unclosed object, text after a complete object, bytes before
    // the opening brace, and a stray byte inside a string.
    for (const char* text : {"", "{", R"({"kind":"key"} x)", "\xEF\xBB\xBF{}", R"({"kind":"k\xFFy"})"}) {
        EXPECT_FALSE(decode(text)) << text;
    }
    // Nesting in a skipped member is read up to the reader's depth limit; deeper nesting is
    // refused with a clear error rather than read at the cost of the stack.
    const auto nested = [](std::size_t depth) {
        return R"({"kind":"pad-removed","pad":1,"junk":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    auto event = decode(nested(json::max_depth - 1));
    ASSERT_TRUE(event) << event.error().to_string();
    EXPECT_EQ(*event, InputEvent(PadRemovedEvent{1}));
    // At max_depth and far beyond it, the error text is the same, and depth 10000 must come back
    // as an error instead of exhausting the stack.
    for (std::size_t depth : {std::size_t{json::max_depth}, std::size_t{10000}}) {
        auto deep = decode(nested(depth));
        ASSERT_FALSE(deep) << depth;
        EXPECT_EQ(deep.error().to_string(), "arrays and objects nest more than 64 levels deep") << depth;
    }
}

// axis_upwards negates, with -32768 mapped to 32767 because its negation does not fit. The trigger
// pairs fix the level at the boundaries: 128 and below give 0, 129 gives 1, 16384 gives 127 and
// 32767 gives 255. lowest_free_pad returns the lowest clear bit, so a disconnected pad 0 is reused
// first, and it returns nullopt once all 256 are held.
TEST(Input, GuestSideConversions) {
    EXPECT_EQ(axis_upwards(32767), -32767);
    EXPECT_EQ(axis_upwards(-32768), 32767);
    EXPECT_EQ(axis_upwards(0), 0);
    struct Trigger {
        std::int16_t layer;
        std::uint8_t level;
    };
    for (auto t : {Trigger{32767, 255}, Trigger{16384, 127}, Trigger{129, 1}, Trigger{128, 0}, Trigger{0, 0},
                   Trigger{-32768, 0}}) {
        EXPECT_EQ(trigger_level(t.layer), t.level) << t.layer;
    }
    std::bitset<256> held;
    held[0] = held[1] = true;
    held[0] = false;  // pad 0 disconnected
    EXPECT_EQ(lowest_free_pad(held), 0);
    held.set();
    EXPECT_EQ(lowest_free_pad(held), std::nullopt);
}

// Every emulation's name parses back to the same value and has help text. Name lookup is
// case-sensitive, and an empty name matches nothing.
TEST(Input, EmulationNames) {
    for (auto e : all_emulations) {
        EXPECT_EQ(from_name(name(e)), e);
        EXPECT_FALSE(help(e).empty());
    }
    EXPECT_EQ(static_cast<int>(*from_name("xbox")), 1);
    EXPECT_EQ(static_cast<int>(*from_name("dualsense")), 3);
    EXPECT_EQ(from_name("XBOX"), std::nullopt);
    EXPECT_EQ(from_name(""), std::nullopt);
}

}  // namespace
}  // namespace ombrafell_stream::input

// Logging, the FFmpeg bridge, codec names, the JSON layer and the device name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

extern "C" {
#include <libavutil/log.h>
}

#include "stream/codec.hpp"
#include "stream/ffmpeg.hpp"
#include "stream/json.hpp"
#include "stream/log.hpp"
#include "stream/main/run.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_stream {
namespace {

// A target matches a directive's path and anything below it (net matches net::socket but not
// network); the ombrafell_stream::net rule beats the broader ombrafell_stream one; off silences
// only its own target; an unknown level or an empty target invalidates the whole string.
TEST(LogFilter, Directives) {
    using logging::Filter;
    using logging::Level;
    struct Case {
        const char* text;
        bool valid;
        Level level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        {"debug", true, Level::debug, "ombrafell_stream::server", true},
        {"info", true, Level::debug, "x", false},
        {"warn,ombrafell_stream::net=trace", true, Level::trace, "ombrafell_stream::net::socket", true},
        {"warn,ombrafell_stream::net=trace", true, Level::trace, "ombrafell_stream::network", false},
        {"warn,ombrafell_stream::net=trace", true, Level::info, "ffmpeg", false},
        {"ffmpeg=off", true, Level::error, "ffmpeg", false},
        {"ffmpeg=off", true, Level::error, "ombrafell_stream", true},
        {"ombrafell_stream=debug,ombrafell_stream::net=error", true, Level::info, "ombrafell_stream::net", false},
        {"", true, Level::info, "x", true},
        {"loud", false, Level::info, "x", false},
        {"x=loud", false, Level::info, "x", false},
        {"=info", false, Level::info, "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.target);
        // parse yields nothing for an invalid string, and enabled is then not asked.
        auto f = Filter::parse(c.text);
        ASSERT_EQ(f.has_value(), c.valid);
        if (f) {
            EXPECT_EQ(f->enabled(c.level, c.target), c.enabled);
        }
    }
}

TEST(LogLine, LayoutQuotesFieldsThatNeedIt) {
    // The level is padded to five characters (" WARN", " INFO", "ERROR"), then target, colon,
    // message and key=value fields, a value being quoted only when it holds a space or a character
    // that must be escaped.
    logging::Record r{logging::Level::warn, "ombrafell_stream::net", "cannot bind", {{"port", "47910"}, {"why", "in use"}}};
    EXPECT_EQ(logging::format_line(r), " WARN ombrafell_stream::net: cannot bind port=47910 why=\"in use\"");
    // Control characters and backslashes in the message are written as in quoted fields: one
    // record, one line.
    logging::Record page{logging::Level::error, "ui", "x\n ERROR forged\r\t\x01 C:\\dir", {{"v", "a\nb"}}};
    EXPECT_EQ(logging::format_line(page), "ERROR ui: x\\n ERROR forged\\r\\t\\u0001 C:\\\\dir v=\"a\\nb\"");
    // So the two characters \n never read as a newline written out.
    const logging::Record newline{logging::Level::info, "t", "a\nb", {}};
    const logging::Record backslash_n{logging::Level::info, "t", "a\\nb", {}};
    // The real newline comes out as \n and the literal backslash-n as \\n, so the two stay
    // distinguishable in the log.
    EXPECT_EQ(logging::format_line(newline), " INFO t: a\\nb");
    EXPECT_EQ(logging::format_line(backslash_n), " INFO t: a\\\\nb");
}

TEST(FfmpegBridge, LevelsPrefixAndWhiteSpace) {
    // The bridge is installed before capturing starts: an FFmpeg warning maps to info and an error
    // to warn, while info and white-space-only messages make no record, leaving two.
    ffmpeg::log_ffmpeg_messages();
    logging::Capture capture;
    // av_log reads an AVClass pointer from the first member of its context, which is why object
    // holds only &cls; class_name supplies the h264 in the prefix.
    AVClass cls{};
    cls.class_name = "h264";
    cls.item_name = av_default_item_name;
    cls.version = LIBAVUTIL_VERSION_INT;
    struct {
        const AVClass* c;
    } object{&cls};

    av_log(&object, AV_LOG_WARNING, "reference picture missing\n");
    av_log(&object, AV_LOG_ERROR, "broken %d\n", 7);
    av_log(&object, AV_LOG_INFO, "chatter\n");
    av_log(nullptr, AV_LOG_WARNING, "  \n\t");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target, "ffmpeg");
    EXPECT_EQ(records[0].level, logging::Level::info);
    // The trailing newline is gone from the stored message, and the prefix carries the object's
    // address.
    EXPECT_THAT(records[0].message, testing::MatchesRegex(R"(\[h264 @ 0x[0-9a-f]+\] reference picture missing)"));
    EXPECT_EQ(records[1].level, logging::Level::warn);
    EXPECT_THAT(records[1].message, testing::EndsWith("broken 7"));
}

TEST(FfmpegBridge, LongLinesAreCutToTheBuffer) {
    ffmpeg::log_ffmpeg_messages();
    logging::Capture capture;
    std::string long_text(3000, 'x');
    // A 3000-character message with no newline becomes one record of exactly 1023 characters.
    av_log(nullptr, AV_LOG_ERROR, "%s", long_text.c_str());
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message.size(), 1023u);
}

TEST(FfmpegErrors, Check) {
    // Zero and positive results pass; a negative code becomes one error reading the context, a
    // colon and FFmpeg's text for that code.
    EXPECT_TRUE(ffmpeg::check(0, "decoding"));
    EXPECT_TRUE(ffmpeg::check(5, "decoding"));
    auto e = ffmpeg::check(-11, "decoding");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "decoding: " + ffmpeg::error_string(-11));
    EXPECT_EQ(e.error().chain().size(), 1u);
    EXPECT_EQ(ffmpeg::error_string(-11), "Resource temporarily unavailable");
}

TEST(Codecs, NamesAndReaders) {
    // Each codec must come back both from its name and from its integer value as JSON.
    for (auto c : codec::all_codecs) {
        auto back = codec::from_json(json::Value(std::string(codec::name(c))));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c);
        EXPECT_EQ(*codec::from_json(json::Value(static_cast<int>(c))), c);
    }
    EXPECT_EQ(codec::display_name(codec::Codec::pyrowave), "PyroWave");
    // Names are matched exactly, in lower case only, and every refusal lists the four accepted
    // names.
    for (const char* bad : {"HEVC", "H264", "Av1", "vp9", ""}) {
        auto r = codec::parse(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_THAT(r.error().to_string(), testing::HasSubstr("`h264`, `hevc`, `av1`, `pyrowave`"));
    }
    // The integers 4 and -1 match no codec, and a JSON boolean is refused rather than read as a
    // number.
    EXPECT_FALSE(codec::from_json(json::Value(4)));
    EXPECT_FALSE(codec::from_json(json::Value(-1)));
    EXPECT_FALSE(codec::from_json(json::Value(true)));
}

TEST(Json, StrictReading) {
    EXPECT_TRUE(json::parse(R"({"a":{"b":1},"b":{"b":2}})"));  // equal keys in different objects
    auto dup = json::parse(R"({"a":1,"b":{"c":1,"c":2}})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), "duplicate field `c`");
    // A leading UTF-8 byte order mark makes the text invalid.
    EXPECT_FALSE(json::parse("\xEF\xBB\xBF{}"));
    auto trailing = json::parse("{} x");
    ASSERT_FALSE(trailing);
    // The x after {} sits at column 4, counting from 1.
    EXPECT_THAT(trailing.error().to_string(), testing::HasSubstr("line 1, column 4"));
    // The invalid byte 0xFF is written as U+FFFD (EF BF BD) instead of being passed on.
    EXPECT_EQ(json::dump(json::Value("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
    // Members are dumped in key order at every level, whatever order they were built in.
    EXPECT_EQ(json::dump(json::Value{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}), R"({"a":{"b":3,"y":2},"z":1})");
}

// g++ 12 wrongly warns that libstdc++ copies overlapping memory when a string literal is put
// before a temporary string (-Wrestrict, optimised builds only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// The reader builds the same values the library's own reader does, objects in member order
// where asked, and finds a member given twice however large its object is.
TEST(Json, ReaderBuildsValuesAndFindsRepeatsInObjectsOfAnySize) {
    // Each text must give the same value as json::Value::parse, and parse_ordered must dump
    // exactly as json::Ordered::parse does, member order included.
    for (const std::string text : {R"([])", R"({})", R"("s")", R"(-0.5e3)", R"(18446744073709551615)",
                                   R"([1,-2,2.5,"x",true,false,null,[],{},[[{}]]])",
                                   R"({"z":{"b":[1,{"c":null}],"a":{}},"a":[{"y":1,"x":2}],"m":"\u00e9\n"})"}) {
        SCOPED_TRACE(text);
        auto parsed = json::parse(text);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(*parsed, json::Value::parse(text));
        auto ordered = json::parse_ordered(text);
        ASSERT_TRUE(ordered) << ordered.error().to_string();
        EXPECT_EQ(ordered->dump(), json::Ordered::parse(text).dump());
    }
    // members(3) gives ,"m0":0,"m1":1,"m2":2 with a leading comma, ready to follow a first member.
    const auto members = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
        return text;
    };
    // Sizes on both sides of 16 check that repeats are found in small and larger objects alike.
    for (int count : {3, 16, 17, 40}) {
        SCOPED_TRACE(count);
        const std::string fine = "{\"m\":1" + members(count) + "}";
        EXPECT_TRUE(json::parse(fine));
        EXPECT_TRUE(json::parse_ordered(fine));
        // The first member and the last one given again after all the others, at the top and
        // inside an array.
        const std::string last = "m" + std::to_string(count - 1);
        for (const auto& [repeat, name] :
             {std::pair{"{" + members(count).substr(1) + ",\"m0\":9}", std::string("m0")},
              std::pair{"{\"a\":[{" + members(count).substr(1) + ",\"" + last + "\":9}]}", last}}) {
            const auto plain = json::parse(repeat);
            const auto ordered = json::parse_ordered(repeat);
            ASSERT_FALSE(plain) << repeat;
            ASSERT_FALSE(ordered) << repeat;
            EXPECT_EQ(plain.error().to_string(), "duplicate field `" + name + "`");
            EXPECT_EQ(ordered.error().to_string(), "duplicate field `" + name + "`");
        }
    }
    std::set<std::string> repeated;
    // The last value of a repeated member is kept, a nested object being replaced whole rather
    // than merged, and each repeated name is collected.
    auto last_wins = json::parse_noting_repeats(R"({"id":1,"a":{"b":1},"id":2,"a":{"c":2}})", repeated);
    ASSERT_TRUE(last_wins) << last_wins.error().to_string();
    EXPECT_EQ(*last_wins, json::Value::parse(R"({"id":2,"a":{"c":2}})"));
    EXPECT_EQ(repeated, (std::set<std::string>{"a", "id"}));
}
#pragma GCC diagnostic pop

// Members not wanted are held to the same rules as the rest and only left out of the value:
// each text reads the same with and without the choice, but for those members.
TEST(Json, MembersNotWantedAreCheckedButNotBuilt) {
    // Inside {"x": ...}, deep_by_one reaches max_depth + 1 levels and must fail, while
    // deep_at_limit reaches exactly max_depth and must pass.
    const std::string deep_by_one = std::string(json::max_depth, '[') + std::string(json::max_depth, ']');
    const std::string deep_at_limit = std::string(json::max_depth - 1, '[') + std::string(json::max_depth - 1, ']');
    constexpr std::string_view wanted[] = {"id", "cmd"};
    for (const std::string& text : {
             std::string(R"({"id":1,"x":[{},{"a":1,"a":2}],"x":3,"cmd":"go"})"),  // repeats in and out of the unbuilt
             std::string(R"({"x":{"y":[true,null,"s",-1.5e3]},"id":7})"),
             std::string(R"({"id":1,"id":2,"x":{}})"),
             std::string(R"([{"id":1,"x":2}])"),  // not an object at the top: nothing is left out
             std::string(R"({"id":1,"x":[1,}")"),  // a syntax error inside an unbuilt member
             std::string(R"({"id":1,"x":"\ud800"})"),
             std::string(R"({"id":1,"x":[1]} trailing)"),
             "{\"x\":" + deep_by_one + "}",
             "{\"x\":" + deep_at_limit + ",\"id\":1}",
         }) {
        std::set<std::string> all_repeated, some_repeated;
        const auto all = json::parse_noting_repeats(text, all_repeated);
        // The third argument names the top-level members to build; everything else is still parsed
        // and checked.
        const auto some = json::parse_noting_repeats(text, some_repeated, wanted);
        // Both calls must succeed or fail together, and a failure must carry the same message from
        // each.
        ASSERT_EQ(all.ok(), some.ok()) << text;
        if (!all) {
            EXPECT_EQ(some.error().to_string(), all.error().to_string()) << text;
            continue;
        }
        auto expected = *all;
        // The expected value is the full parse with unwanted top-level members erased; a top-level
        // array keeps everything.
        if (expected.is_object()) {
            for (auto it = expected.begin(); it != expected.end();) {
                const bool keep = std::find(std::begin(wanted), std::end(wanted), it.key()) != std::end(wanted);
                it = keep ? std::next(it) : expected.erase(it);
            }
        }
        EXPECT_EQ(*some, expected) << text;
        // Repeats inside unbuilt members, such as a inside x, must still be reported.
        EXPECT_EQ(some_repeated, all_repeated) << text;
    }
}

TEST(Json, NestingAndQuotedInputAreBounded) {
    const auto nested = [](int depth, const char* open, const char* close) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += "1";
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    // max_depth levels of arrays or of objects parse; one level more is refused.
    EXPECT_TRUE(json::parse(nested(json::max_depth, "[", "]")));
    EXPECT_TRUE(json::parse_ordered(nested(json::max_depth, "{\"a\":", "}")));
    for (const std::string& deep : {nested(json::max_depth + 1, "[", "]"), nested(json::max_depth + 1, "{\"a\":", "}"),
                                    std::string(100000, '['), nested(100000, "[", "]")}) {
        auto parsed = json::parse(deep);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().to_string(), "arrays and objects nest more than 64 levels deep");
        EXPECT_FALSE(json::parse_ordered(deep));
    }
    // Text quoted from the input stays short.
    for (const std::string& bad : {"{\"a\":\"" + std::string(100000, 'x'), "[" + std::string(100000, '7') + "x]",
                                   "{\"" + std::string(100000, 'k') + "\":1,\"" + std::string(100000, 'k') + "\":2}"}) {
        auto parsed = json::parse(bad);
        ASSERT_FALSE(parsed);
        // Even with 100000-character strings, numbers or keys in the input, the error text stays
        // under 300 characters.
        EXPECT_LT(parsed.error().to_string().size(), 300u) << parsed.error().to_string().substr(0, 300);
    }
    EXPECT_EQ(utf8::excerpt("short"), "short");
    // Past 64 bytes the excerpt keeps 64 and adds ...
    EXPECT_EQ(utf8::excerpt(std::string(70, 'a')), std::string(64, 'a') + "...");
    // 63 a plus the two bytes of é make 65; cutting at 64 would split é, so only 63 are kept.
    EXPECT_EQ(utf8::excerpt(std::string(63, 'a') + "\xC3\xA9"), std::string(63, 'a') + "...") << "never half a character";
}

// C0 controls, NUL, ESC, tab, CR and LF among them, are dropped, as are DEL and U+0080 to U+009F;
// U+00A0, © and invalid bytes stay.
TEST(Utf8, WithoutControlsDropsC0DelAndC1Only) {
    struct Case {
        std::string text;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"plain \xC3\xA9 \xE2\x82\xAC", "plain \xC3\xA9 \xE2\x82\xAC"},
        {std::string("a\0b", 3) + "\x1b[2J\t\r\n\x7F", "ab[2J"},
        {"c1 \xC2\x80\xC2\x9F, not \xC2\xA0 or \xC2\xA9", "c1 , not \xC2\xA0 or \xC2\xA9"},
        {"bad \xFF\xC2 bytes stay", "bad \xFF\xC2 bytes stay"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::without_controls(c.text), c.kept) << testing::PrintToString(c.text);
}

TEST(Utf8, RepairReplacesInvalidSequences) {
    EXPECT_TRUE(utf8::valid("plain \xC3\xA9"));
    // An overlong encoding of NUL is invalid.
    EXPECT_FALSE(utf8::valid("\xC0\x80"));
    EXPECT_FALSE(utf8::valid("\xED\xA0\x80"));  // a surrogate
    // The truncated sequence E2 82 becomes one U+FFFD; the valid four-byte character is left
    // unchanged.
    EXPECT_EQ(utf8::repair("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8::repair("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(Utf8, CodePointsReadInvalidSequencesAsReplacements) {
    EXPECT_EQ(utf8::code_points(""), U"");
    EXPECT_EQ(utf8::code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), U"a\u00E9\u20AC\U0001F600");
    // As many replacements as repair writes: one per maximal invalid part.
    EXPECT_EQ(utf8::code_points("a\xE2\x82" "b\xFF\xC0\x80"), U"a\uFFFDb\uFFFD\uFFFD\uFFFD");
    // The surrogate gives three replacements, one per byte.
    EXPECT_EQ(utf8::code_points("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");
}

TEST(DeviceName, Sources) {
    // These variables are process-wide and set here directly; both are removed at the end.
    setenv("COMPUTERNAME", "Desk", 1);
    setenv("HOSTNAME", "desk.local", 1);
    // A given name, even empty or padded with spaces, is returned as it is.
    EXPECT_EQ(device_name(std::string("  spaced  ")), "  spaced  ");
    EXPECT_EQ(device_name(std::string()), "");
    EXPECT_EQ(device_name(std::nullopt), "Desk");
    setenv("COMPUTERNAME", "", 1);
    // An empty COMPUTERNAME is returned as it is, with no fallback to HOSTNAME.
    EXPECT_EQ(device_name(std::nullopt), "");
    setenv("COMPUTERNAME", "bad\xFF", 1);
    // A COMPUTERNAME that is not valid UTF-8 is passed over for HOSTNAME.
    EXPECT_EQ(device_name(std::nullopt), "desk.local");
    unsetenv("COMPUTERNAME");
    unsetenv("HOSTNAME");
    EXPECT_FALSE(device_name(std::nullopt).empty());  // /etc/hostname or the fixed name
}

TEST(DataFolder, Rules) {
    // With LOCALAPPDATA, XDG_DATA_HOME and HOME all unset and no path given, there is no folder.
    unsetenv("LOCALAPPDATA");
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    EXPECT_FALSE(data_folder(std::nullopt));
    // A given path is returned as it is, even a relative one.
    EXPECT_EQ(*data_folder(std::filesystem::path("rel")), "rel");
    setenv("HOME", "/h", 1);
    EXPECT_EQ(*data_folder(std::nullopt), "/h/.local/share/Ombrafell/stream");
    setenv("XDG_DATA_HOME", "/x", 1);
    // XDG_DATA_HOME wins over HOME.
    EXPECT_EQ(*data_folder(std::nullopt), "/x/Ombrafell/stream");
    setenv("LOCALAPPDATA", "", 1);
    // LOCALAPPDATA, once set, wins over both even when empty, which gives the relative
    // Ombrafell/stream.
    EXPECT_EQ(*data_folder(std::nullopt), "Ombrafell/stream");
}

}  // namespace
}  // namespace ombrafell_stream

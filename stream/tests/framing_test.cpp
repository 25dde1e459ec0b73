/*
 * Tests control framing between a linked host and guest, each frame being a four-byte
 * little-endian length and then that many body bytes. write_frame and read_frame move single
 * frames, receive<T> decodes one frame as a JSON message of the expected type, and a Receiver
 * built on an executor and a stream hands out messages through next, wait and try_next. Each test
 * makes a Fixture, opens fresh streams on it, runs both ends as coroutines with spawn and blocks
 * on each result with wait. Errors are compared as text, so their exact wording is part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "stream/net/control.hpp"
#include "stream/net/framing.hpp"
#include "stream/tests/endpoint_support.hpp"

namespace ombrafell_stream::net::testing {
namespace {

using endpoint::Stream;

// The text's bytes without a terminator, ready to be a frame body.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Least significant byte first: 65537 (0x10001) gives 01 00 01 00.
std::vector<std::uint8_t> le32(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    // The 7i term alone repeats every 256 bytes, so i >> 8 shifts each block of 256 by one: with
    // seed 3, byte 0 is 3 and byte 256 is 4, which makes a misplaced block show.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// Maps a status to ok or to its error text, so results compare as strings.
std::string text_of(const Status& s) { return s ? std::string("ok") : s.error().to_string(); }

// A host and a guest with one connection between them.
struct Fixture {
    // Declared first, the runtime is built before, and destroyed after, the sides made from it.
    runtime::Runtime rt;
    std::unique_ptr<Side> host = make_side(rt, true);
    std::unique_ptr<Side> guest = make_side(rt, false);
    // Linking needs both sides, so it must stay declared after them.
    Linked link = testing::link(*host, *guest);

    // A new guest-opened stream; the guest's first frame is a one-byte body that the host
    // has already read.
    StreamEnds stream() { return open_stream(rt, link, {1, 0, 0, 0, 0x2a}); }
};

TEST(Framing, BodiesUpToTheLimitArriveWholeAndInOrder) {
    Fixture f;
    auto ends = f.stream();
    const std::vector<std::vector<std::uint8_t>> bodies = {
        {}, {0}, pattern(1000, 3), pattern(control::max_frame_body, 9), {}, bytes("{\"type\":\"keyframe\"}")};
    // Writes stop at the first failure and return it.
    auto written = spawn(f.rt, [](Stream s, std::vector<std::vector<std::uint8_t>> bodies) -> asio::awaitable<Status> {
        for (const auto& b : bodies) {
            if (auto w = co_await control::write_frame(s, b); !w) co_return w;
        }
        co_return Status{};
    }(ends.guest, bodies));
    // Exactly n frames are read; a failed read stops early, leaving a shorter list that fails the
    // comparison.
    auto read = spawn(f.rt, [](Stream s, std::size_t n) -> asio::awaitable<std::vector<std::vector<std::uint8_t>>> {
        std::vector<std::vector<std::uint8_t>> out;
        for (std::size_t i = 0; i < n; ++i) {
            auto body = co_await control::read_frame(s);
            EXPECT_TRUE(body.ok()) << body.error().to_string();
            if (!body) break;
            out.push_back(body.take());
        }
        co_return out;
    }(ends.host, bodies.size()));
    EXPECT_EQ(text_of(wait(std::move(written))), "ok");
    EXPECT_TRUE(wait(std::move(read)) == bodies);
}

TEST(Framing, ALengthAboveTheLimitIsRefusedWithoutReadingTheBody) {
    Fixture f;
    // 65,537 announced: the refusal leaves the body where it is, so the next bytes on the
    // stream are the body's first ones.
    {
        auto ends = f.stream();
        auto raw = le32(65537);
        const auto start = bytes("body starts here");
        raw.insert(raw.end(), start.begin(), start.end());
        // Both ends run in one coroutine: the raw header and text are written, read_frame is
        // refused, and the following bytes are read directly.
        auto result = spawn(f.rt, [](Stream g, Stream h, std::vector<std::uint8_t> raw,
                                     std::size_t start) -> asio::awaitable<std::pair<std::string, std::string>> {
            EXPECT_TRUE(co_await g.write_all(raw));
            auto body = co_await control::read_frame(h);
            std::string refusal = body ? "read" : body.error().to_string();
            std::vector<std::uint8_t> next(start);
            // read_exact fills all 16 bytes of next, the length of "body starts here".
            EXPECT_TRUE(co_await h.read_exact(next));
            co_return std::pair{refusal, std::string(next.begin(), next.end())};
        }(ends.guest, ends.host, raw, start.size()));
        auto [refusal, next] = wait(std::move(result));
        EXPECT_EQ(refusal, "control message too large (65537 bytes)");
        EXPECT_EQ(next, "body starts here");
    }
    // A writer sends what a reader refuses.
    {
        auto ends = f.stream();
        auto result = spawn(f.rt, [](Stream g, Stream h) -> asio::awaitable<std::pair<std::string, std::string>> {
            const auto big = pattern(70000, 1);
            // write_frame returns ok for the 70000-byte body; only the reader refuses it, naming
            // the announced length.
            auto w = co_await control::write_frame(g, big);
            auto r = co_await control::read_frame(h);
            co_return std::pair{text_of(w), r ? std::string("read") : r.error().to_string()};
        }(ends.guest, ends.host));
        auto [write, read] = wait(std::move(result));
        EXPECT_EQ(write, "ok");
        EXPECT_EQ(read, "control message too large (70000 bytes)");
    }
}

TEST(Framing, AStreamThatStopsInsideAFrameIsAClosedConnection) {
    Fixture f;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> sent;
        std::optional<std::uint64_t> reset;  // else the stream is finished
        const char* error;
    };
    // Announces 10 body bytes but sends only 5.
    std::vector<std::uint8_t> mid_body = le32(10);
    mid_body.insert(mid_body.end(), {1, 2, 3, 4, 5});
    const std::vector<Case> cases = {
        {"ends before any byte", {}, std::nullopt, "the other side closed the connection: the stream ended"},
        {"ends after 2 length bytes", {5, 0}, std::nullopt, "the other side closed the connection: the stream ended"},
        {"ends in the middle of a body", mid_body, std::nullopt,
         "the other side closed the connection: the stream ended"},
        {"reset in the middle of a body", mid_body, 7,
         "the other side closed the connection: the peer reset the stream (code 7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ends = f.stream();
        auto result = spawn(f.rt, [](Stream g, Stream h, std::vector<std::uint8_t> sent,
                                     std::optional<std::uint64_t> reset) -> asio::awaitable<std::string> {
            // An empty sent is not written at all, so the first case ends the stream before any
            // byte.
            if (!sent.empty()) {
                EXPECT_TRUE(co_await g.write_all(sent));
            }
            // The reset code reaches the host and appears in its error, as (code 7).
            if (reset) {
                g.reset(*reset);
            } else {
                g.finish();
            }
            auto r = co_await control::read_frame(h);
            co_return r ? std::string("read") : r.error().to_string();
        }(ends.guest, ends.host, c.sent, c.reset));
        // Finishing gives the same error whether it comes before the length, inside it or inside
        // the body.
        EXPECT_EQ(wait(std::move(result)), c.error);
    }
    // The connection goes away under a reader waiting inside a body.
    auto ends = f.stream();
    // Five of ten body bytes are written, then after 100 ms the guest closes its whole connection
    // with code 0 and reason bye, both of which appear in the host's error.
    auto result = spawn(f.rt, [](Stream g, Stream h, endpoint::Connection gc,
                                 std::vector<std::uint8_t> sent) -> asio::awaitable<std::string> {
        EXPECT_TRUE(co_await g.write_all(sent));
        asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
        co_await t.async_wait(asio::use_awaitable);
        gc.close(0, "bye");
        auto r = co_await control::read_frame(h);
        co_return r ? std::string("read") : r.error().to_string();
    }(ends.guest, ends.host, f.link.guest, mid_body));
    EXPECT_EQ(wait(std::move(result)), "the other side closed the connection: the peer closed the connection (code 0): bye");
}

TEST(Framing, ReceiveDecodesTheExpectedMessageOrNamesItMalformed) {
    Fixture f;
    auto ends = f.stream();
    const control::Reply ready{control::Reply::PairReady{"Living room"}};
    const control::Hello hello{control::Hello::Pair{"Laptop"}};
    auto result = spawn(f.rt, [](Stream g, Stream h, control::Reply ready,
                                 control::Hello hello) -> asio::awaitable<std::vector<std::string>> {
        // Seven receives in order on one stream, each result turned into text: the message encoded
        // again on success, the error text otherwise.
        std::vector<std::string> out;
        auto text = [](const Result<control::Reply>& r) { return r ? r->encode() : r.error().to_string(); };
        EXPECT_TRUE(co_await control::send(g, ready));
        out.push_back(text(co_await control::receive<control::Reply>(h)));
        // White space around the one value is allowed.
        EXPECT_TRUE(co_await control::write_frame(g, bytes(" {\"type\":\"pair-allowed\"}\n")));
        out.push_back(text(co_await control::receive<control::Reply>(h)));
        // An empty body, text that is not JSON, and a body holding two values each count as
        // malformed.
        EXPECT_TRUE(co_await control::write_frame(g, {}));
        out.push_back(text(co_await control::receive<control::Reply>(h)));
        EXPECT_TRUE(co_await control::write_frame(g, bytes("not json")));
        out.push_back(text(co_await control::receive<control::Reply>(h)));
        EXPECT_TRUE(co_await control::write_frame(g, bytes("{\"type\":\"pair-allowed\"} {}")));
        out.push_back(text(co_await control::receive<control::Reply>(h)));
        // A message of another type.
        EXPECT_TRUE(co_await control::send(g, hello));
        out.push_back(text(co_await control::receive<control::Reply>(h)));
        // Framing errors pass unchanged.
        g.finish();
        out.push_back(text(co_await control::receive<control::Reply>(h)));
        co_return out;
    }(ends.guest, ends.host, ready, hello));
    auto out = wait(std::move(result));
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], "{\"type\":\"pair-ready\",\"host\":\"Living room\"}");
    EXPECT_EQ(out[1], "{\"type\":\"pair-allowed\"}");
    // Outputs 2 to 5 all start with the malformed prefix; for the Hello, the decoder reports its
    // type as an unknown variant.
    for (std::size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(out[i].rfind("malformed control message: ", 0), 0u) << out[i];
    }
    EXPECT_NE(out[5].find("unknown variant `pair`"), std::string::npos) << out[5];
    EXPECT_EQ(out[6], "the other side closed the connection: the stream ended");
}

// What a receiver hands out, as text: each message's JSON, each error's text, "closed" at
// the end.
asio::awaitable<std::vector<std::string>> drain(control::Receiver<control::GuestEvent> rx) {
    std::vector<std::string> out;
    for (;;) {
        // next gives an empty optional once the receiver is closed; otherwise it holds either a
        // message or an error.
        auto item = co_await rx.next();
        if (!item) {
            EXPECT_TRUE(rx.closed());
            out.push_back("closed");
            co_return out;
        }
        out.push_back(*item ? (*item)->encode() : item->error().to_string());
    }
}

TEST(Receiver, DeliversEachMessageThenTheErrorThenCloses) {
    Fixture f;
    const control::GuestEvent keyframe{control::GuestEvent::Keyframe{}};
    const std::string report =
        "{\"type\":\"report\",\"period_ms\":1000,\"frames\":60,\"repaired\":1,\"lost\":0,\"bytes\":5000,\"delay_us\":900}";
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> frames;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"two messages and the end of the stream",
         {bytes(keyframe.encode()), bytes(report)},
         {keyframe.encode(), report, "the other side closed the connection: the stream ended", "closed"}},
        // The third message is on the stream but never delivered.
        {"a body that is not JSON ends the reading",
         {bytes(keyframe.encode()), bytes("{\"type\":"), bytes(report)},
         {keyframe.encode(), "malformed control message: *", "closed"}},
    };
    // Each case writes its frames, finishes the stream, then drains the receiver to the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ends = f.stream();
        auto rx = control::receiver<control::GuestEvent>(f.rt.executor(), ends.host);
        auto written = spawn(f.rt, [](Stream g, std::vector<std::vector<std::uint8_t>> frames) -> asio::awaitable<Status> {
            for (const auto& b : frames) {
                if (auto w = co_await control::write_frame(g, b); !w) co_return w;
            }
            g.finish();
            co_return Status{};
        }(ends.guest, c.frames));
        EXPECT_EQ(text_of(wait(std::move(written))), "ok");
        auto out = wait(spawn(f.rt, drain(std::move(rx))));
        ASSERT_EQ(out.size(), c.expected.size()) << ::testing::PrintToString(out);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto& want = c.expected[i];
            // An expected text ending in * is matched as a prefix only.
            if (!want.empty() && want.back() == '*') {
                EXPECT_EQ(out[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << out[i];
            } else {
                EXPECT_EQ(out[i], want);
            }
        }
    }
}

TEST(Receiver, AWaitRacedAgainstATimerLosesNoMessage) {
    using namespace asio::experimental::awaitable_operators;
    Fixture f;
    auto ends = f.stream();
    auto rx = control::receiver<control::GuestEvent>(f.rt.executor(), ends.host);
    auto result = spawn(f.rt, [](Stream g, control::Receiver<control::GuestEvent>& rx) -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        // Nothing has been sent: the timer wins and the wait is cancelled.
        asio::steady_timer t(ex, 100ms);
        // operator|| yields a variant whose index tells which side finished first, the other side
        // being cancelled.
        auto first = co_await (rx.wait() || t.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u);
        // The cancelled wait took nothing, so no message is waiting.
        EXPECT_FALSE(rx.try_next().has_value());
        // Now one message arrives while a wait races a long timer.
        EXPECT_TRUE(co_await control::send(g, control::GuestEvent{control::GuestEvent::Keyframe{}}));
        asio::steady_timer long_timer(ex, 60s);
        // With the message already sent, wait must finish first, index 0, long before 60 s.
        auto second = co_await (rx.wait() || long_timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(second.index(), 0u);
        // wait only signals; the message is still there for try_next, so racing the wait lost
        // nothing.
        auto item = rx.try_next();
        if (!item || !*item) co_return "no message";
        co_return (*item)->encode();
    }(ends.guest, rx));
    EXPECT_EQ(wait(std::move(result)), "{\"type\":\"keyframe\"}");
}

TEST(Receiver, DroppingItEndsTheReadingAndReleasesTheStream) {
    Fixture f;
    auto ends = f.stream();
    {
        // The reader gets the host's only copy of the stream.
        auto rx = control::receiver<control::GuestEvent>(f.rt.executor(), std::move(ends.host));
    }
    // Once the reader has let the stream go, the host stops reading and the guest's writes
    // fail.
    auto result = spawn(f.rt, [](Stream g) -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        const auto frame = pattern(1000, 5);
        // Up to 600 writes of 1000 bytes, 50 ms apart, about 30 s in all; true at the first failed
        // write, false if every write succeeds.
        for (int i = 0; i < 600; ++i) {
            if (!co_await control::write_frame(g, frame)) co_return true;
            asio::steady_timer t(ex, 50ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return false;
    }(ends.guest));
    EXPECT_TRUE(wait(std::move(result)));
}

}  // namespace
}  // namespace ombrafell_stream::net::testing

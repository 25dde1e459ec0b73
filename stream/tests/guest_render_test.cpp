// The guest's render loop over a scripted window, decoder and stream: which frames are
// decoded and drawn, how the stream ends, what reaches the host, and what the loop leaves
// free while it sleeps.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

#include "stream/end_button/end_button.hpp"
#include "stream/ffmpeg/decoder.hpp"
#include "stream-proto/packetizer.hpp"
#include "stream/guest/receiver.hpp"
#include "stream/guest/render.hpp"
#include "stream/log.hpp"

extern "C" {
#include <libavutil/frame.h>
}

namespace ombrafell_stream::guest {
namespace {

using net::control::GuestEvent;

// Client area 1280 x 720, so a 1920 x 1080 picture fills it.
class FakeScreen final : public Screen {
public:
    // Holds the shared state only so wait can check whether the loop holds frames_mutex while it
    // sleeps.
    explicit FakeScreen(Shared& shared) : shared_(shared) {}

    // Runs at the start of every pass with the pass's number, from 1.
    std::function<void(int)> script;
    // Once set, pump returns false, which the loop ends with window_closed_reason.
    bool closed = false;
    // Input handed out, and emptied, by take_input on the next pass.
    std::deque<input::WindowInput> input;
    // Content rectangle of each accepted draw; a refused draw adds nothing.
    std::vector<geometry::Rect> drawn;
    std::vector<std::int64_t> pictures;  // of each draw
    // Width and height passed with each accepted draw, from the decoder that made the picture.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> resized;
    // Makes the next draw return false once, which the loop treats as an out-of-date swap chain
    // and answers with a resize.
    bool next_draw_out_of_date = false;
    int waits = 0;
    // Counts waits during which another thread could not take frames_mutex; TearDown requires
    // zero.
    int waits_with_frames_locked = 0;
    int passes = 0;

    // Passes count from 1. The script runs before closed is read, so a script that closes the
    // window ends that same pass.
    bool pump() override {
        ++passes;
        if (script) script(passes);
        return !closed;
    }
    std::vector<input::WindowInput> take_input() override {
        std::vector<input::WindowInput> taken(input.begin(), input.end());
        input.clear();
        return taken;
    }
    std::pair<std::uint32_t, std::uint32_t> size() override { return {1280, 720}; }
    // Does not sleep. It probes the frame lock from a second thread, because try_lock on a
    // std::mutex the calling thread already holds is undefined behaviour.
    void wait(const windows::window::WakeEvent&, std::chrono::milliseconds) override {
        ++waits;
        // The receiver queues frames from its own thread meanwhile.
        std::thread receiver([&] {
            std::unique_lock lock(shared_.frames_mutex, std::try_to_lock);
            if (!lock.owns_lock()) ++waits_with_frames_locked;
        });
        // Joined before returning, so the count is settled by the time the loop continues.
        receiver.join();
    }
    void set_title(std::string_view) override {}
    Status resize(std::uint32_t width, std::uint32_t height) override {
        resized.emplace_back(width, height);
        return {};
    }
    Result<bool> draw(const AVFrame* picture, std::uint32_t width, std::uint32_t height,
                      const geometry::Rect& content) override {
        // exchange clears the flag, so only one draw is refused.
        if (std::exchange(next_draw_out_of_date, false)) return false;
        drawn.push_back(content);
        // The frame number the fake decoder wrote into the picture; -1 for none.
        pictures.push_back(picture != nullptr && picture->buf[0] != nullptr ? picture->pts : -1);
        sizes.emplace_back(width, height);
        return true;
    }
    void set_overlay(std::optional<std::span<const std::string>>) override {}
    void set_end_button(std::optional<paint::Canvas>) override {}

private:
    Shared& shared_;
};

// Frame bytes tell it what to do: 'P' a picture, 'N' none yet, 'E' a decode error, 'G' the
// graphics card's refusal. Each picture is a frame of its own that carries the frame number
// it came from; the current one stays until the next picture, as a decoder's does.
class FakePictures final : public Pictures {
public:
    std::vector<std::uint32_t> decoded;  // frame numbers, from the second byte
    // Runs inside each decode, as other threads may meanwhile.
    std::function<void(std::uint32_t)> while_decoding;
    // The frame number is recorded before the action, so failing and picture-less frames appear in
    // decoded too.
    Result<bool> decode(std::span<const std::uint8_t> bytes) override {
        decoded.push_back(bytes[1]);
        // Runs before the result is known, so receiver work can be injected into the middle of a
        // decode.
        if (while_decoding) while_decoding(bytes[1]);
        switch (bytes[0]) {
            case 'P': {
                // A 2x2 gray frame with its buffer allocated, so buf[0] is set and draw records
                // its pts.
                ffmpeg::Frame picture(av_frame_alloc());
                picture->format = AV_PIX_FMT_GRAY8;
                picture->width = picture->height = 2;
                if (av_frame_get_buffer(picture.get(), 0) < 0) return Error("no memory for a picture");
                picture->pts = bytes[1];
                // Replaces the previous picture only here; 'N', 'E' and 'G' leave the last one
                // current.
                current_ = std::move(picture);
                return true;
            }
            case 'N': return false;
            // Refusal by the graphics card, which for an AV1 stream sends the loop to software
            // decoding.
            case 'G': return ffmpeg::NotOnGraphicsCard::error();
            default: return Error("the frame does not decode");
        }
    }
    const AVFrame* picture() const override { return current_.get(); }
    // 1920x1080 once any picture exists, 0 before; shown_size then falls back to the stream size.
    std::uint32_t width() const override { return current_ ? 1920 : 0; }
    std::uint32_t height() const override { return current_ ? 1080 : 0; }

private:
    ffmpeg::Frame current_;
};

// The host side: stream info a test may edit, an end reason, events polled first in first out, and
// every event the loop sends.
class FakeLink final : public HostLink {
public:
    net::control::StreamInfo stream_info{"Host", codec::Codec::hevc, "hevc_vulkan", 1920, 1080, 60};
    std::optional<std::string> end;
    std::deque<net::control::HostEvent> events;
    std::vector<GuestEvent> sent;

    const net::control::StreamInfo& info() const override { return stream_info; }
    // An empty string still means ended, reported as host_ended_reason.
    std::optional<std::string> ended() const override { return end; }
    std::optional<net::control::HostEvent> poll_event() override {
        if (events.empty()) return std::nullopt;
        auto event = events.front();
        events.pop_front();
        return event;
    }
    void send(const GuestEvent& event) override { sent.push_back(event); }
};

// Data is two bytes, the action letter for FakePictures and the frame number.
Received frame(char what, std::uint8_t number, bool keyframe,
               ombrafell_stream_proto::ContentRect content = {}) {
    Received r;
    r.data = {static_cast<std::uint8_t>(what), number};
    r.keyframe = keyframe;
    r.frame_number = number;
    r.content = content;
    r.received = Clock::now();
    return r;
}

class RenderLoop : public ::testing::Test {
public:
    // STOP_REQUESTED and RESIZED are process globals, so a stop or resize left by an earlier test
    // would end or resize this run. pictures keeps a raw pointer to the decoder that output now
    // owns.
    void SetUp() override {
        STOP_REQUESTED.store(false);
        windows::window::RESIZED.store(false);
        auto decoder = std::make_unique<FakePictures>();
        pictures = decoder.get();
        output.decoder = std::move(decoder);
    }
    void TearDown() override {
        EXPECT_EQ(screen.waits_with_frames_locked, 0) << "the loop slept holding the frame queue";
        STOP_REQUESTED.store(false);
    }

    // Pushes under frames_mutex, as the receiver thread does.
    void queue(std::initializer_list<Received> frames) {
        std::lock_guard guard(shared->frames_mutex);
        for (const auto& f : frames) shared->frames.push_back(f);
    }

    Result<RenderResult> run() { return render(screen, output, link, *shared, true, *rumble); }

    // Declared before screen, which keeps a reference to it; members are built in declaration
    // order.
    std::shared_ptr<Shared> shared =
        std::make_shared<Shared>(windows::window::WakeEvent::create().take(), std::nullopt);
    FakeScreen screen{*shared};
    FakeLink link;
    Output output;
    FakePictures* pictures = nullptr;
    std::shared_ptr<pads::RumbleQueue> rumble = pads::RumbleQueue::make();
};

// Frame 1 is skipped because it comes before the first keyframe, 2. Frame 3 gives no picture. 4 is
// drawn as the newest picture of pass 1, and 5 in a later pass with its content rectangle.
TEST_F(RenderLoop, DecodesEveryArrivedFrameFromTheFirstKeyframeAndDrawsTheNewestOnce) {
    screen.script = [&](int pass) {
        if (pass == 1) queue({frame('P', 1, false), frame('P', 2, true), frame('N', 3, false), frame('P', 4, false)});
        if (pass == 3) queue({frame('P', 5, false, {240, 0, 1440, 1080})});
        if (pass == 5) link.end = "";
    };
    auto result = run();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->reason, host_ended_reason);
    EXPECT_EQ(pictures->decoded, (std::vector<std::uint32_t>{2, 3, 4, 5}));
    EXPECT_EQ(screen.pictures, (std::vector<std::int64_t>{4, 5}));
    ASSERT_EQ(screen.drawn.size(), 2u);
    // An empty content rectangle is drawn as the whole 1920x1080 picture.
    EXPECT_EQ(screen.drawn[0], (geometry::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(screen.drawn[1], (geometry::Rect{240, 0, 1440, 1080}));
    EXPECT_GT(screen.waits, 0);
}

TEST_F(RenderLoop, DecodeErrorsAskForAKeyframeWithOneWarningPerSecond) {
    logging::Capture log;
    screen.script = [&](int pass) {
        // One batch: its three errors come well within a second, however loaded the machine.
        if (pass == 1) {
            // 1 decodes. 2 fails and raises the request. 3 is not a keyframe and is skipped.
            // Keyframes 4 and 5 fail. 6 is skipped. Keyframe 7 decodes.
            queue({frame('P', 1, true), frame('E', 2, false), frame('P', 3, false), frame('E', 4, true),
                   frame('E', 5, true), frame('P', 6, false), frame('P', 7, true)});
        }
        if (pass == 2) link.end = "the host stopped sharing";
    };
    auto result = run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason, "the host stopped sharing");
    // Frame 3 waits for a keyframe after the error; 4 and 5 are keyframes that fail; 6 is dropped.
    EXPECT_EQ(pictures->decoded, (std::vector<std::uint32_t>{1, 2, 4, 5, 7}));
    const auto warnings = log.find("decode error, asking for a keyframe");
    // Three errors but one warning, carrying an error count of 1: the later two fall within the
    // same second.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].field("errors"), "1");
    // Keyframe 7 decoding ends the request the errors raised.
    EXPECT_FALSE(shared->keyframe.wanted());
}

TEST_F(RenderLoop, AnAv1StreamTheCardRefusesSwitchesToSoftwareDecodingFromTheNextKeyframe) {
    logging::Capture log;
    link.stream_info.codec = codec::Codec::av1;
    output.software_av1_available = true;
    FakePictures* software = nullptr;
    output.open_software_av1 = [&]() -> Result<std::unique_ptr<Pictures>> {
        auto opened = std::make_unique<FakePictures>();
        software = opened.get();
        return std::unique_ptr<Pictures>(std::move(opened));
    };
    screen.script = [&](int pass) {
        // Keyframe 1 is refused by the card. 2 is skipped while waiting. Keyframe 3 goes to the
        // software decoder.
        if (pass == 1) queue({frame('G', 1, true), frame('P', 2, false), frame('P', 3, true)});
        if (pass == 2) link.end = "";
    };
    ASSERT_TRUE(run());
    EXPECT_EQ(log.find("the graphics card does not decode this AV1 stream; decoding it on the processor").size(), 1u);
    // A refusal is not a decode error, so no keyframe warning is logged.
    EXPECT_FALSE(log.contains("decode error, asking for a keyframe"));
    ASSERT_NE(software, nullptr);
    EXPECT_EQ(software->decoded, (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(screen.pictures, (std::vector<std::int64_t>{3}));
}

TEST_F(RenderLoop, DrawsThePassesNewestPictureWhateverTheFramesAfterItDo) {
    struct Case {
        const char* what;
        codec::Codec codec;
        std::vector<std::pair<char, bool>> frames;  // what each frame does, and whether it is a key frame
        std::vector<std::int64_t> drawn;
    };
    // The newest picture of the pass is drawn: 2 when 3 gives none, 1 when 2 fails, and 1 when 2
    // hands decoding to software.
    const Case cases[] = {
        {"the last frame gives no picture yet", codec::Codec::hevc, {{'P', true}, {'P', false}, {'N', false}}, {2}},
        {"the last frame fails", codec::Codec::hevc, {{'P', true}, {'E', false}}, {1}},
        {"the decoder gives way to the software one", codec::Codec::av1, {{'P', true}, {'G', false}}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own state, screen and link, so nothing left by one loop carries into
        // the next.
        auto state = std::make_shared<Shared>(windows::window::WakeEvent::create().take(), std::nullopt);
        FakeScreen view(*state);
        FakeLink stream;
        stream.stream_info.codec = c.codec;
        Output out;
        out.decoder = std::make_unique<FakePictures>();
        out.software_av1_available = true;
        out.open_software_av1 = []() -> Result<std::unique_ptr<Pictures>> { return std::make_unique<FakePictures>(); };
        view.script = [&](int pass) {
            if (pass == 1) {
                std::lock_guard guard(state->frames_mutex);
                std::uint8_t number = 1;
                for (auto [what, key] : c.frames) state->frames.push_back(frame(what, number++, key));
            }
            if (pass == 2) stream.end = "";
        };
        auto queue = pads::RumbleQueue::make();
        auto result = render(view, out, stream, *state, false, *queue);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(view.pictures, c.drawn);
        // At the size its decoder gave it, also once that decoder is gone.
        EXPECT_EQ(view.sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1920, 1080}}));
    }
}

// The receiver on its own thread and the loop take turns on the key frame request: a loss the
// receiver finds after a key frame is not mended by that key frame, whether the two reach the
// loop in one batch or the loss is found while the loop decodes.
TEST_F(RenderLoop, AKeyFrameFromBeforeALossLeavesTheRequestForIt) {
    // The receiver's view of frames: frame N whole, with or without the frames before it.
    auto receive = [&](std::uint32_t number, bool keyframe) {
        // Parity 0, so each frame arrives as its data shards alone.
        ombrafell_stream_proto::packetizer::Packetizer packetizer{0};
        ombrafell_stream_proto::packetizer::EncodedFrame encoded;
        const std::vector<std::uint8_t> data = {'P', static_cast<std::uint8_t>(number)};
        encoded.data = data;
        encoded.keyframe = keyframe;
        encoded.frame_number = number;
        auto packets = packetizer.packetize(encoded);
        ASSERT_TRUE(packets);
        // Delivered from another thread, as the receiver does, and joined before returning.
        std::thread receiver([&] {
            for (const auto& packet : *packets) receive_media(*shared, video_kind, packet);
        });
        receiver.join();
    };
    std::vector<bool> wanted_after_pass;
    screen.script = [&](int pass) {
        // Read at the start of passes 2 to 6, so each entry is the state after the pass before.
        if (pass > 1) wanted_after_pass.push_back(shared->keyframe.wanted());
        switch (pass) {
            case 1:
                // Key frame 10, then 12: 11 never came.
                receive(10, true);
                receive(12, false);
                break;
            case 2:
                receive(13, false);
                break;
            case 3:
                receive(14, true);
                break;
            case 4:
                // Key frames 15 and 16 in one batch; while 15 decodes, 18 arrives without 17.
                receive(15, true);
                receive(16, true);
                break;
            case 6: link.end = ""; break;
        }
    };
    pictures->while_decoding = [&](std::uint32_t number) {
        // 18 arrives while 15 decodes, with 17 missing.
        if (number == 15) receive(18, false);  // 17 lost while 15 decodes
    };
    auto result = run();
    ASSERT_TRUE(result) << result.error().to_string();
    // 12 and 13 wait for a key frame from 12 on; 14 mends the loss. While 15 decodes, the loss
    // of 17 is found: 16, a key frame from before it, is shown but does not end the request,
    // and 18 is dropped.
    EXPECT_EQ(pictures->decoded, (std::vector<std::uint32_t>{10, 14, 15, 16}));
    // After pass 1 the loss of 11 is wanted, and after 13 it still is. Keyframe 14 ends it. The
    // loss of 17 found in pass 4 stays wanted through pass 5.
    EXPECT_EQ(wanted_after_pass, (std::vector<bool>{true, true, false, true, true}));
}

TEST_F(RenderLoop, AnOutOfDateSwapChainIsRemadeForTheWindow) {
    screen.next_draw_out_of_date = true;
    screen.script = [&](int pass) {
        if (pass == 1) {
            queue({frame('P', 1, true)});
            // RESIZED is set as well: the flag and the refused draw each lead to one resize at the
            // 1280x720 client size.
            windows::window::RESIZED.store(true);
        }
        if (pass == 2) link.end = "";
    };
    ASSERT_TRUE(run());
    using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(screen.resized, (Sizes{{1280, 720}, {1280, 720}}));
    // The refused draw records nothing, and no other draw is recorded.
    EXPECT_TRUE(screen.drawn.empty());
}

TEST_F(RenderLoop, EndsWithTheReasonOfWhatEndedIt) {
    struct Case {
        const char* name;
        std::function<void(RenderLoop&)> end;
        std::string_view reason;
    };
    const Case cases[] = {
        {"window closed", [](RenderLoop& t) { t.screen.closed = true; }, window_closed_reason},
        {"host ended without reason", [](RenderLoop& t) { t.link.end = ""; }, host_ended_reason},
        {"host ended with reason", [](RenderLoop& t) { t.link.end = "the host stopped sharing"; },
         "the host stopped sharing"},
        {"console stop", [](RenderLoop&) { STOP_REQUESTED.store(true); }, user_ended_reason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all cases, so every end condition and the pass count are reset,
        // letting the script fire on pass 2 again.
        STOP_REQUESTED.store(false);
        screen.closed = false;
        link.end.reset();
        screen.script = [&](int pass) {
            if (pass == 2) c.end(*this);
        };
        screen.passes = 0;
        auto result = run();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->reason, c.reason);
    }
}

TEST_F(RenderLoop, EndButtonClickEndsTheStreamAndEverythingHeldIsLetGoAsPlainInput) {
    // With a clock sample, ordinary input goes as "timed-input".
    {
        std::lock_guard guard(shared->clock_mutex);
        // With a clock sample present, ordinary input goes out as timed input.
        shared->clock.add(1000, 50'000, 1200);
    }
    const end_button::EndButton button;
    // Coordinates derived from the button's width and the 1280-wide client area, meant to land on
    // the end button.
    const std::int32_t over_x = 1280 - 16 - static_cast<std::int32_t>(button.width()) / 2;
    const std::int32_t over_y = 16 + 22;
    screen.script = [&](int pass) {
        if (pass == 1) {
            // Pass 1 presses key 30, moves the pointer and presses button 1, the right button in
            // the events below.
            screen.input = {input::WindowKey{false, true, 30}, input::WindowPointer{640, 360},
                            input::WindowButton{1, true}};
        }
        // Pass 2 moves onto the button and presses the left button, which ends the stream.
        if (pass == 2) screen.input = {input::WindowPointer{over_x, over_y}, input::WindowButton{0, true}};
    };
    auto result = run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason, user_ended_reason);

    std::vector<GuestEvent> plain, timed;
    for (const auto& e : link.sent) {
        (std::holds_alternative<GuestEvent::Input>(e.value) ? plain : timed).push_back(e);
    }
    // The key, two moves and the right button went stamped; the left press over the button
    // never reached the host.
    ASSERT_EQ(timed.size(), 4u);
    for (const auto& e : timed) {
        ASSERT_TRUE(std::holds_alternative<GuestEvent::TimedInput>(e.value));
        EXPECT_FALSE(std::holds_alternative<input::MouseButtonEvent>(*e.input_event()) &&
                     std::get<input::MouseButtonEvent>(*e.input_event()).button == input::MouseButton::left);
    }
    // After the end, the held key and then the held right button are released as plain Input, with
    // the right button sent last.
    const std::vector<GuestEvent> released = {
        GuestEvent{GuestEvent::Input{input::KeyEvent{30, false, false}}},
        GuestEvent{GuestEvent::Input{input::MouseButtonEvent{input::MouseButton::right, false}}},
    };
    EXPECT_EQ(plain, released);
    ASSERT_FALSE(link.sent.empty());
    EXPECT_EQ(link.sent.back(), released.back());
}

TEST_F(RenderLoop, RumbleGoesToThePadsAndAnEndingNoticeOnlyToTheLog) {
    logging::Capture log;
    screen.script = [&](int pass) {
        if (pass == 1) {
            link.events.push_back({net::control::HostEvent::Rumble{1, 100, 200}});
            link.events.push_back({net::control::HostEvent::Ending{"the host stopped sharing"}});
        }
        if (pass == 3) link.end = "";
    };
    // The fixture's queue is closed and replaced before the run, so the loop gets the open one.
    rumble->close();  // a closed channel is no failure
    auto open = pads::RumbleQueue::make();
    rumble = open;
    auto result = run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->reason, host_ended_reason);
    // The rumble command reaches the pads with its three fields unchanged.
    EXPECT_EQ(open->try_pop(), (pads::RumbleCommand{1, 100, 200}));
    // The Ending notice is only logged with its reason. The stream ends when link.end is set on
    // pass 3, hence host_ended_reason.
    const auto ending = log.find("the host is ending the stream");
    ASSERT_EQ(ending.size(), 1u);
    EXPECT_EQ(ending[0].field("reason"), "the host stopped sharing");
}

TEST(RenderGeometry, ShownSizeTakesAValidContentRectangleElseThePictureElseTheStream) {
    struct Case {
        const char* name;
        geometry::Size picture;
        ombrafell_stream_proto::ContentRect content;
        geometry::Size shown;
    };
    // 600 + 1440 = 2040 exceeds 1920, so that rectangle is ignored. A 0x0 picture falls back to
    // the 1280x720 stream. A picture width of 0 counts as no picture, and the rectangle is then
    // checked against the stream.
    const Case cases[] = {
        {"whole picture", {1920, 1080}, {}, {1920, 1080}},
        {"content inside", {1920, 1080}, {240, 0, 1440, 1080}, {1440, 1080}},
        {"content past the edge", {1920, 1080}, {600, 0, 1440, 1080}, {1920, 1080}},
        {"no picture yet", {0, 0}, {}, {1280, 720}},
        {"no picture yet, content within the stream", {0, 1080}, {0, 0, 640, 720}, {640, 720}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_size(c.picture, c.content, {1280, 720}), c.shown) << c.name;
    }
    // Scale 1000/1920 gives height 562.5, kept as 562, and y = (1000 - 562) / 2 = 219. In the
    // second call, 1440x1080 fits 1080 high and x = (1920 - 1440) / 2 = 240.
    EXPECT_EQ(geometry::fit(1920, 1080, 1000, 1000), (geometry::Rect{0, 219, 1000, 562}));
    EXPECT_EQ(geometry::fit(1440, 1080, 1920, 1080), (geometry::Rect{240, 0, 1440, 1080}));
}

TEST(RenderStatistics, LineNamesTheEncoderRateNoteStagesAndLoss) {
    net::control::StreamInfo info{"Host", codec::Codec::hevc, "hevc_vulkan", 1920, 1080, 60};
    info.automatic = true;
    StatisticsInput figures;
    figures.fps = 59.6;
    figures.mbps = 24.84;
    figures.picture = {1920, 1080};
    figures.stages = {"total 31.2 ms", "host 9.0 ms", "network 6.1 ms", "decode 3.4 ms", "display 12.7 ms"};
    auto parts = statistics_parts(figures, info, std::nullopt);
    // 59.6 fps shows as the rounded 60, and 24.84 Mbit/s as 24.8. "(auto)" comes from
    // info.automatic, and "lost 0" is listed even with nothing lost.
    EXPECT_EQ(parts, (std::vector<std::string>{"60 fps  hevc_vulkan 1920x1080", "24.8 Mbit/s (auto)", "total 31.2 ms",
                                               "host 9.0 ms", "network 6.1 ms", "decode 3.4 ms", "display 12.7 ms",
                                               "lost 0"}));

    info.automatic = false;
    info.software_decode = true;
    figures.frames_lost = 3;
    // The shared-stream note sits right after the rate, and software decoding is marked on the
    // first part.
    parts = statistics_parts(figures, info, "Shared stream: 1920x1080, 60 fps (you asked 720p)");
    EXPECT_EQ(parts[0], "60 fps  hevc_vulkan 1920x1080 (software decode)");
    EXPECT_EQ(parts[1], "24.8 Mbit/s (fixed)");
    EXPECT_EQ(parts[2], "Shared stream: 1920x1080, 60 fps (you asked 720p)");
    EXPECT_EQ(parts.back(), "lost 3");
}

}  // namespace
}  // namespace ombrafell_stream::guest

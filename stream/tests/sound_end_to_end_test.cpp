// The host's sound from its output device to the guest's, through the fan-out, on private
// sound servers: the tone that arrives, the delay, and servers that are missing or go away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "stream/ffmpeg/audio_decoder.hpp"
#include "stream/log.hpp"
#include "stream/media/send_audio.hpp"
#include "stream/net/crypto.hpp"
#include "stream/net/socket.hpp"
#include "stream/server/fanout.hpp"
#include "stream/server/synthetic_media.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/pulse_server.hpp"
#include "stream/tests/support/sound_recorder.hpp"
#include "stream/windows/audio.hpp"

namespace ombrafell_stream {
namespace {

using namespace std::chrono_literals;
using ombrafell_test::eventually;
using ombrafell_test::PulseServer;
using Recorder = ombrafell_test::SoundRecorder;
using server::Clock;
using Instant = Clock::time_point;

constexpr double rate = 48000.0;
constexpr float loud = ombrafell_test::SoundRecorder::loud;  // the test tone's amplitude is 0.5

net::socket::Address loopback(std::uint16_t port) {
    return net::socket::Address(asio::ip::make_address("127.0.0.1"), port);
}

net::crypto::MediaKeys keys() {
    net::crypto::Key guest{}, host{};
    for (std::size_t i = 0; i < guest.size(); ++i) {
        guest[i] = static_cast<std::uint8_t>(i + 1);
        host[i] = static_cast<std::uint8_t>(i + 100);
    }
    return net::crypto::MediaKeys(guest, host);
}

// A fan-out on 127.0.0.1 with one streaming guest: a socket that opens what it receives,
// keeps the audio packet numbers, and plays the sound when it has a player.
class SoundLink {
public:
    SoundLink() : opener_(keys().to_guest) {
        socket_ = net::socket::SharedSocket::bind(loopback(0), [](std::span<const std::uint8_t>,
                                                                  const net::socket::Address&) {}).take();
        guest_ = net::socket::SharedSocket::bind(loopback(0), [this](std::span<const std::uint8_t> d,
                                                                     const net::socket::Address&) {
                     receive(d);
                 }).take();
        fanout->set_socket(socket_);
        fanout->add_session(std::make_shared<server::SessionMedia>(guest_->local_addr().take(),
                                                                   server::PadChannel::make(), keys()));
    }
    ~SoundLink() {
        guest_->close();
        socket_->close();
    }

    void play_with(std::shared_ptr<windows::stand_in::AudioSystem> audio) {
        auto decoder = ffmpeg::AudioDecoder::create();
        auto player = windows::audio::Player::start(std::move(audio));
        ASSERT_TRUE(decoder && player);
        std::lock_guard lock(mutex_);
        decoder_.emplace(decoder.take());
        player_.emplace(player.take());
    }

    std::vector<std::uint32_t> numbers() const {
        std::lock_guard lock(mutex_);
        return numbers_;
    }
    std::uint64_t video() const { return video_.load(); }

    std::shared_ptr<server::Fanout> fanout = std::make_shared<server::Fanout>(Clock::now(), 0);

private:
    // As the guest's media handler does it: decode under the pair's lock, then queue.
    void receive(std::span<const std::uint8_t> datagram) {
        auto opened = opener_.open(datagram);
        if (!opened) return;
        if (opened->kind == net::crypto::Kind::Video) ++video_;
        if (opened->kind != net::crypto::Kind::Audio || opened->payload.size() < 5) return;
        const auto& p = opened->payload;
        std::lock_guard lock(mutex_);
        numbers_.push_back(p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        if (!decoder_) return;
        std::vector<float> samples;
        if (!decoder_->decode(std::span(p).subspan(4), samples)) return;
        std::lock_guard queue(player_->queue()->mutex);
        windows::audio::append_bounded(player_->queue()->samples, samples);
    }

    net::crypto::Opener opener_;
    std::shared_ptr<net::socket::SharedSocket> socket_;
    std::shared_ptr<net::socket::SharedSocket> guest_;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> numbers_;
    std::atomic<std::uint64_t> video_{0};
    std::optional<ffmpeg::AudioDecoder> decoder_;
    std::optional<windows::audio::Player> player_;
};

// Starts of loud stretches that follow at least 50 ms of quiet.
std::vector<std::size_t> onsets(const std::vector<float>& left) {
    std::vector<std::size_t> found;
    std::size_t quiet = 2400;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (std::abs(left[i]) <= loud) {
            ++quiet;
            continue;
        }
        if (quiet >= 2400) found.push_back(i);
        quiet = 0;
    }
    return found;
}

// The test sound at 48 kHz stereo: one second of 1 kHz, over which the guest's queue settles
// to the link's pace, then eight 100 ms bursts 150 ms apart, then one second of steady tone,
// then quiet.
constexpr int bursts = 8;
std::deque<float> test_sound() {
    std::deque<float> s;
    auto add = [&](double seconds, bool on) {
        const auto n = static_cast<std::size_t>(seconds * rate);
        for (std::size_t i = 0; i < n; ++i) {
            const float v = on ? static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(s.size() / 2) / rate)) : 0;
            s.push_back(v);
            s.push_back(v);
        }
    };
    add(0.2, false);
    add(1.0, true);
    add(0.15, false);
    for (int i = 0; i < bursts; ++i) {
        add(0.1, true);
        add(0.15, false);
    }
    add(1.0, true);
    add(0.3, false);
    return s;
}

class SoundTest : public testing::Test {
protected:
    void SetUp() override {
        if (!PulseServer::available()) GTEST_SKIP() << "no sound server installed";
    }
};

TEST_F(SoundTest, ToneTravelsFromTheHostsSinkToTheGuestsSink) {
    PulseServer host;
    PulseServer guest(PulseServer::Options{44100, 2});  // the guest's rate is converted for real
    host.start();
    guest.start();

    // The sound source is another program on a busy machine: when the host's own device shows
    // it broken up (a stretch of quiet inside a tone), the run says nothing about the link and
    // is played again.
    for (int attempt = 1;; ++attempt) {
        SoundLink link;
        link.play_with(guest.audio());
        auto sender = media::start_host_audio(link.fanout, host.audio());
        ASSERT_TRUE(sender);
        Recorder at_host(host.audio());
        Recorder at_guest(guest.audio());
        ASSERT_TRUE(eventually([&] { return at_host.size() > 4800 && at_guest.size() > 4800; }));

        // Something plays the test sound into the host's output device, with a deep buffer of
        // its own so that a busy machine does not break it up before it is captured.
        ombrafell_test::TempDir dir;
        const auto sound = test_sound();
        std::string bytes(sound.size() * sizeof(float), '\0');
        std::copy(sound.begin(), sound.end(), reinterpret_cast<float*>(bytes.data()));
        ombrafell_test::write_file(dir.path() + "/tone.raw", bytes);
        ombrafell_test::ProcessResult played;
        std::jthread source([&] {
            played = ombrafell_test::run_process(
                "/usr/bin/pacat", {"--playback", "--server=" + host.address(), "--device=ombrafell_test", "--raw",
                                   "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=200",
                                   dir.path() + "/tone.raw"});
        });
        ASSERT_TRUE(eventually([&] {
            const auto g = onsets(at_guest.left());
            if (g.size() < bursts + 2) return false;
            return at_guest.size() > g.back() + static_cast<std::size_t>(1.2 * rate);
        }));
        link.fanout->set_stopped(true);
        sender->join();
        source.join();
        ASSERT_EQ(played.exit_status, 0) << played.err;

        const auto host_left = at_host.left();
        const auto guest_left = at_guest.left();
        const auto h = onsets(host_left);
        const auto g = onsets(guest_left);
        if (h.size() != bursts + 2u && attempt < 3) {
            std::printf("the test sound broke up at the host's device (%zu starts): playing it again\n", h.size());
            continue;
        }
        ASSERT_EQ(h.size(), bursts + 2u);

        // Delay of each burst's start (and the steady tone's), from the host's device to the
        // guest's: the first start at the guest after the one at the host.
        std::vector<double> delays;
        std::size_t steady = 0;
        for (int i = 1; i <= bursts + 1; ++i) {
            const Instant at_host_device = at_host.time_of(h[i], rate);
            for (std::size_t j : g) {
                const double ms = std::chrono::duration<double, std::milli>(at_guest.time_of(j, rate) - at_host_device).count();
                if (ms < 0 || ms > 200) continue;
                delays.push_back(ms);
                if (i == bursts + 1) steady = j;
                break;
            }
        }
        if ((delays.size() < bursts / 2u || steady == 0) && attempt < 3) {
            // On a machine busy enough to hold the link's threads back for more than 200 ms
            // the starts cannot be paired: such a run is played again too.
            std::printf("the starts at the guest could not be paired with the host's (%zu of %d): playing it again\n",
                        delays.size(), bursts + 1);
            continue;
        }
        ASSERT_GE(delays.size(), bursts / 2u);
        ASSERT_NE(steady, 0u);
        std::sort(delays.begin(), delays.end());
        const double median = delays[delays.size() / 2];
        std::printf("sound delay from the host's device to the guest's: median %.1f ms, min %.1f, max %.1f (%zu starts)\n",
                    median, delays.front(), delays.back(), delays.size());
        RecordProperty("sound_delay_median_ms", std::to_string(median));

        // The steady tone, after its first 100 ms: 1 kHz within 1 %, measured over its periods.
        // Its longest gap is reported: it depends on how busy the machine is.
        std::size_t end = guest_left.size();
        while (end > 0 && std::abs(guest_left[end - 1]) <= loud) --end;
        const std::size_t begin = steady + 4800;
        ASSERT_GT(end, begin + 24000);
        std::size_t quiet = 0, longest = 0;
        std::size_t last_crossing = 0, periods = 0, period_samples = 0;
        for (std::size_t i = begin; i < end; ++i) {
            quiet = std::abs(guest_left[i]) <= loud ? quiet + 1 : 0;
            longest = std::max(longest, quiet);
            if (guest_left[i - 1] < 0 && guest_left[i] >= 0) {
                // Periods between rising zero crossings; a crossing next to a glitch is not one.
                const std::size_t period = i - last_crossing;
                if (last_crossing != 0 && period > 40 && period < 56) {
                    ++periods;
                    period_samples += period;
                }
                last_crossing = i;
            }
        }
        ASSERT_GT(periods, 500u);
        const double hz = rate * static_cast<double>(periods) / static_cast<double>(period_samples);
        std::printf("steady tone at the guest: %.2f Hz over %.0f ms, longest gap %.2f ms\n", hz, (end - begin) / 48.0,
                    longest / 48.0);
        RecordProperty("sound_longest_gap_ms", std::to_string(longest / 48.0));
        EXPECT_NEAR(hz, 1000.0, 10.0);
        break;
    }
}

TEST_F(SoundTest, HostSoundWaitsForAServerAndComesBackAfterLosingIt) {
    logging::Capture log;
    PulseServer host;
    SoundLink link;
    auto record = std::make_shared<server::synthetic::SyntheticMedia>();
    record->audio = host.audio();
    auto handle = server::synthetic::synthetic_starter(record)(server::StartRequest{360, 30, 1000, codec::Codec::h264},
                                                               link.fanout);
    ASSERT_TRUE(handle);

    // No server: the capture is retried, and the pictures go on.
    const char* retry = "sound capture interrupted, retrying";
    ASSERT_TRUE(eventually([&] { return log.find(retry).size() >= 2 && link.video() > 0; }));
    const auto first = log.find(retry)[0];
    EXPECT_EQ(first.level, logging::Level::warn);
    EXPECT_EQ(first.target, "ombrafell_stream::media");
    EXPECT_EQ(first.field("error")->rfind("opening audio: ", 0), 0u) << *first.field("error");
    EXPECT_TRUE(link.numbers().empty());

    // A server appears: sound within one more retry.
    host.start();
    const auto retries = log.find(retry).size();
    ASSERT_TRUE(eventually([&] { return link.numbers().size() >= 20; }));
    EXPECT_LE(log.find(retry).size(), retries + 1);

    // It goes away and comes back: the numbers carry on where they were.
    const auto warned = log.find(retry).size();
    host.stop();
    ASSERT_TRUE(eventually([&] { return log.find(retry).size() > warned; }));
    const auto before = link.numbers().size();
    host.start();
    ASSERT_TRUE(eventually([&] { return link.numbers().size() >= before + 20; }));

    link.fanout->set_stopped(true);
    handle->stop();
    const auto numbers = link.numbers();
    EXPECT_EQ(numbers.front(), 0u);
    for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
    EXPECT_FALSE(log.contains("sound is not shared"));
}

// A recording that holds a packet when the server goes away ends with an error, and the
// packet's client can still be let go: nothing waits for the other.
TEST_F(SoundTest, APacketHeldWhenTheServerGoesAwayEndsTheRecording) {
    PulseServer server;
    server.start();
    auto audio = server.audio();
    auto client = windows::audio::activate(*audio);
    ASSERT_TRUE(client);
    const windows::stand_in::WaveFormat format{windows::stand_in::WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0, {}};
    ASSERT_EQ((*client)->initialize(windows::stand_in::AUDCLNT_SHAREMODE_SHARED,
                                    windows::stand_in::AUDCLNT_STREAMFLAGS_LOOPBACK, 200000, 0, format),
              windows::stand_in::S_OK);
    std::unique_ptr<windows::stand_in::AudioCaptureClient> capture;
    ASSERT_EQ((*client)->get_capture_client(capture), windows::stand_in::S_OK);
    ASSERT_EQ((*client)->start(), windows::stand_in::S_OK);
    std::uint32_t next = 0;
    ASSERT_TRUE(eventually([&] { return !windows::stand_in::failed(capture->get_next_packet_size(next)) && next > 0; }));
    const std::uint8_t* data = nullptr;
    std::uint32_t frames = 0, flags = 0;
    ASSERT_EQ(capture->get_buffer(data, frames, flags), windows::stand_in::S_OK);
    ASSERT_GT(frames, 0u);

    server.stop();
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        while (!windows::stand_in::failed(capture->get_next_packet_size(next))) std::this_thread::sleep_for(5ms);
        capture.reset();
        client->reset();
        ended = true;
    });
    const bool in_time = eventually([&] { return ended.load(); });
    if (!in_time) reader.detach();  // stuck for good: the test fails without waiting for it
    else reader.join();
    EXPECT_TRUE(in_time) << "the recording did not end after its server went away";
}

TEST_F(SoundTest, GuestPlaybackWaitsForAServerAndComesBackAfterLosingIt) {
    logging::Capture log;
    PulseServer guest;
    auto player = windows::audio::Player::start(guest.audio());
    ASSERT_TRUE(player);
    const char* retry = "audio playback interrupted, retrying";
    ASSERT_TRUE(eventually([&] { return log.contains(retry); }));
    EXPECT_EQ(log.find(retry)[0].field("error")->rfind("opening audio: ", 0), 0u);

    // A steady tone keeps arriving, as from the host.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        std::uint64_t n = 0;
        while (feeding) {
            std::vector<float> packet(960);
            for (std::size_t i = 0; i < 960; i += 2, ++n) {
                packet[i] = packet[i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / rate));
            }
            player->push(packet);
            std::this_thread::sleep_for(10ms);
        }
    });
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        guest.start();
        ASSERT_TRUE(eventually([&] { return log.find("playing sound").size() >= static_cast<std::size_t>(round); }));
        Recorder at_guest(guest.audio());
        EXPECT_TRUE(eventually([&] { return at_guest.heard(); }));
        const auto retries = log.find(retry).size();
        guest.stop();
        ASSERT_TRUE(eventually([&] { return log.find(retry).size() > retries; }));
    }
    feeding = false;
    feeder.join();
}

}  // namespace
}  // namespace ombrafell_stream

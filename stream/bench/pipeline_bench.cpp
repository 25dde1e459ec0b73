// The host's whole video pipeline on a changing X screen at 60 frames per second: capture,
// copy, conversion, libx264 and the sender, with a guest on 127.0.0.1 reading every packet.
// Each run streams for 10 s and reports the frame rate held, the frames late (a gap of more
// than one and a half intervals since the previous one), and the median time from a
// picture's capture to its last packet arriving at the guest (the fan-out's hand-over plus
// the loopback delivery). The baseline, measured in the same run afterwards: libx264 alone
// encoding the same pictures at the same size and settings.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "stream-proto/packet.hpp"
#include "stream/ffmpeg/encoder.hpp"
#include "stream/host/pipeline.hpp"
#include "stream/server/fanout.hpp"
#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/x_painter.hpp"
#include "stream/tests/support/xvfb.hpp"
#include "stream/tuning.hpp"

namespace {

using namespace ombrafell_stream;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t fps = 60;
// At 60 frames per second a 10 s run is about 600 frames.
constexpr auto run_for = std::chrono::seconds(10);

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // For an even count this takes the upper middle: {1, 2, 3, 4} gives 3.
    return v[v.size() / 2];
}

// A guest on 127.0.0.1: every video packet opened, and per frame its capture time and when
// its last packet arrived, both on the fan-out's clock.
class Guest {
public:
    // Binds to port 0 on loopback and reads the port the system chose back with getsockname, so
    // the session can be pointed at it; the receive buffer asked for is 32 << 20, 32 MiB.
    explicit Guest(server::Fanout& fanout) : fanout_(fanout) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int buffer = 32 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        address_ = net::socket::Address(asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port));
        // The fan-out seals with these keys through session() and the opener opens with to_guest,
        // so both sides hold the same pair.
        net::crypto::Key to_guest{}, to_host{};
        to_guest.fill(7);
        to_host.fill(9);
        keys_ = net::crypto::MediaKeys(to_guest, to_host);
        opener_ = std::make_unique<net::crypto::Opener>(keys_.to_guest);
        // Started last, after the socket, address and opener exist, since receive uses them.
        thread_ = std::thread([this] { receive(); });
    }
    ~Guest() {
        // receive polls with a 50 ms limit, so it sees done_ and ends within about that long.
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::shared_ptr<server::SessionMedia> session() const {
        return std::make_shared<server::SessionMedia>(address_, server::PadChannel::make(), keys_);
    }
    struct Frame {
        std::uint64_t capture_us = 0;
        std::uint64_t last_arrival_us = 0;
    };
    std::map<std::uint32_t, Frame> frames() {
        std::lock_guard lock(mutex_);
        // A copy is returned under the lock, so the caller can read it while receive keeps adding.
        return frames_;
    }

private:
    void receive() {
        std::vector<std::uint8_t> buffer(2048);
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0) continue;
            // The arrival is taken right after recv and on the fan-out's clock, so it compares
            // directly with the packet's capture time.
            const auto arrival = fanout_.at_us(Clock::now());
            auto opened = opener_->open(std::span(buffer.data(), static_cast<std::size_t>(n)));
            if (!opened || opened->kind != net::crypto::Kind::Video) continue;
            auto packet = ombrafell_stream_proto::packet::PacketHeader::decode(opened->payload);
            if (!packet) continue;
            std::lock_guard lock(mutex_);
            // Every packet of a frame lands in one entry; the arrival kept is the latest one seen,
            // so it marks the frame's last packet.
            auto& f = frames_[packet->header.frame_number];
            f.capture_us = packet->header.capture_us;
            f.last_arrival_us = std::max(f.last_arrival_us, arrival);
        }
    }

    server::Fanout& fanout_;
    int fd_ = -1;
    net::socket::Address address_;
    net::crypto::MediaKeys keys_;
    std::unique_ptr<net::crypto::Opener> opener_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::map<std::uint32_t, Frame> frames_;
    std::thread thread_;
};

void BM_PipelineVsLibx264(benchmark::State& state) {
    const auto width = static_cast<std::uint32_t>(state.range(0)), height = static_cast<std::uint32_t>(state.range(1));
    std::unique_ptr<ombrafell_test::Xvfb> xvfb;
    try {
        xvfb = ombrafell_test::Xvfb::start(static_cast<int>(width), static_cast<int>(height));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    // Start either throws or returns null; both skip the run.
    if (!xvfb) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    // A picture for every frame of one second, painted over and over.
    std::vector<std::vector<std::uint32_t>> pictures;
    // Sixty pictures, one per frame of a second, t from 0 to 59.
    for (std::uint32_t t = 0; t < fps; ++t) pictures.push_back(ombrafell_test::moving_desktop(width, height, static_cast<int>(t)));

    const auto bitrate = tuning::first_bitrate_kbps(tuning::Tuning::defaults().bitrate, codec::Codec::h264, true, height, fps);
    auto pipeline = host::Pipeline::create(0, server::StartRequest{height, fps, bitrate, codec::Codec::h264});
    if (!pipeline) {
        state.SkipWithError(pipeline.error().to_string().c_str());
        return;
    }
    auto fanout = std::make_shared<server::Fanout>(Clock::now(), 10);
    auto socket = net::socket::SharedSocket::bind(net::socket::Address(asio::ip::make_address("127.0.0.1"), 0),
                                                  [](auto, const auto&) {});
    if (!socket) {
        state.SkipWithError(socket.error().to_string().c_str());
        return;
    }
    fanout->set_socket(*socket);
    // The guest holds a reference to the fan-out and is declared after it, so it is destroyed
    // first and its thread stops before the fan-out goes.
    Guest guest(*fanout);
    fanout->add_session(guest.session());

    std::map<std::uint32_t, Guest::Frame> frames;
    // With Iterations(1) this body runs once.
    for (auto _ : state) {
        std::atomic<bool> painting{true};
        std::thread painter([&] {
            ombrafell_test::XPainter x(xvfb->display());
            // Deadlines grow by a fixed 16,666,666 ns from the start, so a late paint does not
            // push later ones back.
            const auto step = std::chrono::nanoseconds(1'000'000'000 / fps);
            auto next = Clock::now();
            for (std::size_t t = 0; painting; ++t) {
                x.put(pictures[t % pictures.size()], 0, 0, static_cast<int>(width), static_cast<int>(height));
                next += step;
                std::this_thread::sleep_until(next);
            }
        });
        Status ran;
        std::thread streaming([&] { ran = (*pipeline)->run(*fanout); });
        std::this_thread::sleep_for(run_for);
        // The pipeline stops first and the painter after it, so the screen keeps changing for as
        // long as anything is captured.
        fanout->set_stopped(true);
        streaming.join();
        painting = false;
        painter.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last packets arrive
        if (!ran) {
            state.SkipWithError(ran.error().to_string().c_str());
            return;
        }
        frames = guest.frames();
    }
    (*socket)->close();

    // The first second warms the encoder and the shaders up: it is not counted.
    std::vector<double> latency_ms;
    std::uint64_t counted = 0, late = 0, first_us = 0, last_us = 0;
    const double step_us = 1e6 / fps;
    std::uint64_t previous = 0;
    // Frames of the first second only update previous, so the first counted frame's gap is
    // measured from the last warm-up frame.
    const std::uint64_t warm_until = frames.empty() ? 0 : frames.begin()->second.capture_us + 1'000'000;
    for (const auto& [number, f] : frames) {
        if (f.capture_us < warm_until) {
            previous = f.capture_us;
            continue;
        }
        if (counted == 0) first_us = f.capture_us;
        last_us = f.capture_us;
        ++counted;
        // At 60 fps the limit is 1.5 × 16,667 = 25,000 µs: one missing frame makes a gap of about
        // 33,333 µs and counts as late.
        if (previous != 0 && double(f.capture_us - previous) > 1.5 * step_us) ++late;
        previous = f.capture_us;
        latency_ms.push_back(double(f.last_arrival_us - f.capture_us) / 1000.0);
    }

    // The baseline: libx264 alone on the same pictures at the stream's size and settings.
    const std::uint32_t sw = (*pipeline)->width(), sh = (*pipeline)->height();
    // The pipeline is released before the baseline, so its encoder is not running alongside
    // libx264.
    pipeline->reset();
    auto x264 = ffmpeg::open_software_encoder(codec::Codec::h264, sw, sh, fps, bitrate);
    if (!x264) {
        state.SkipWithError(x264.error().to_string().c_str());
        return;
    }
    AVPacket* packet = av_packet_alloc();
    std::vector<AVFrame*> encoder_pictures;
    for (const auto& p : pictures) {
        // The desktop picture is converted to the stream's size, which can differ from the
        // screen's.
        const auto nv12 = ombrafell_test::nv12_of_desktop(p, width, height, sw, sh);
        AVFrame* f = av_frame_alloc();
        f->format = AV_PIX_FMT_NV12;
        f->width = static_cast<int>(sw);
        f->height = static_cast<int>(sh);
        av_frame_get_buffer(f, 0);
        // Rows are copied one by one because linesize may be wider than sw; the chroma plane has
        // half the rows, each sw bytes wide.
        for (std::uint32_t y = 0; y < sh; ++y) std::copy_n(&nv12.luma[std::size_t{y} * sw], sw, f->data[0] + y * f->linesize[0]);
        for (std::uint32_t y = 0; y < sh / 2; ++y) std::copy_n(&nv12.chroma[std::size_t{y} * sw], sw, f->data[1] + y * f->linesize[1]);
        encoder_pictures.push_back(f);
    }
    std::vector<double> x264_ms;
    // Four seconds of frames, 240, with pts rising by one; the first 60 are warm-up and are not
    // recorded.
    for (std::int64_t n = 0; n < std::int64_t{fps} * 4; ++n) {
        AVFrame* f = encoder_pictures[static_cast<std::size_t>(n) % encoder_pictures.size()];
        f->pts = n;
        const auto t0 = Clock::now();
        avcodec_send_frame(x264->context, f);
        while (avcodec_receive_packet(x264->context, packet) == 0) av_packet_unref(packet);
        if (n >= fps) x264_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    av_packet_free(&packet);
    for (auto* f : encoder_pictures) av_frame_free(&f);
    avcodec_free_context(&x264->context);

    // Frames counted over the span between first and last capture: 541 frames over 9 s gives 540 /
    // 9 = 60 fps.
    const double seconds = counted > 1 ? double(last_us - first_us) / 1e6 : 0;
    state.counters["stream_w"] = sw;
    state.counters["stream_h"] = sh;
    state.counters["fps"] = seconds > 0 ? double(counted - 1) / seconds : 0;
    state.counters["late_pct"] = counted > 0 ? 100.0 * double(late) / double(counted) : 0;
    state.counters["capture_to_sent_ms"] = median(latency_ms);
    state.counters["libx264_ms"] = median(x264_ms);
    state.counters["ratio"] = median(x264_ms) > 0 ? median(latency_ms) / median(x264_ms) : 0;
}

// Two sizes, one iteration each, timed by wall clock since most of the work happens on other
// threads.
BENCHMARK(BM_PipelineVsLibx264)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

// The host's video pipeline: one screen captured, copied into the shared surface, converted
// to NV12 on the GPU, encoded and handed to the video sender, one picture per step of the
// stream's frame rate. It lives on the "host-pipeline" thread, which makes, runs and destroys
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/codec.hpp"
#include "stream/error.hpp"
#include "stream/ffmpeg/frame_pool.hpp"
#include "stream/geometry.hpp"
#include "stream/host/screen.hpp"
#include "stream/media/video.hpp"
#include "stream/server/media.hpp"
#include "stream/video/encoder.hpp"
#include "stream/vk/convert.hpp"
#include "stream/vk/device.hpp"
#include "stream/windows/capture.hpp"
#include "stream/windows/d3d.hpp"
#include "stream/windows/share.hpp"
#include "stream/windows/wifi.hpp"

namespace ombrafell_stream::host {

// The three lines that say whether the engine's priorities were raised, in order: GPU
// scheduling, GPU thread, processor.
std::vector<std::string> raise_priorities();

// The widest picture a codec's encoder takes: 2048 for HEVC, no limit for the others.
std::optional<std::uint32_t> max_width(codec::Codec codec);

class Pipeline final : public media::Video {
public:
    // Opens screen `screen` and everything that turns it into encoded pictures for `request`.
    static Result<std::unique_ptr<Pipeline>> create(std::uint32_t screen, const server::StartRequest& request);
    static Result<std::unique_ptr<Pipeline>> create(const System& system, std::uint32_t screen,
                                                    const server::StartRequest& request);
    ~Pipeline() override;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    Status run(server::Fanout& fanout) override;
    std::string encoder_name() const override { return encoder_->name(); }
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    std::uint32_t fps() const { return fps_; }
    std::uint32_t bitrate_kbps() const { return bitrate_kbps_; }
    // Called on the pipeline's thread in every pass, right after the pass has followed the
    // height and bit rate the server asks for: tests look at the fan-out there.
    void on_followed(std::function<void()> hook) { followed_ = std::move(hook); }

private:
    Pipeline() = default;
    // Follows the height the server wants: a new size rebuilds pool, encoder and converter.
    Status follow_resolution(std::uint32_t wanted);
    // Follows the bit rate the server wants: PyroWave takes it in place, FFmpeg reopens.
    Status follow_bitrate(std::uint32_t wanted);

    // Declared in the reverse of the order they are released in: the encoder goes first,
    // the Wi-Fi quieting last.
    std::optional<windows::wifi::QuietWifi> wifi_;
    std::vector<std::uint8_t> luma_;
    std::vector<std::uint8_t> chroma_;
    std::unique_ptr<vk::device::Vulkan> vulkan_;
    std::unique_ptr<windows::capture::Capture> capture_;
    windows::d3d::CaptureDevice device_;
    std::unique_ptr<windows::d3d::SharedSurface> surface_;
    std::unique_ptr<windows::share::Imported> imported_;
    std::unique_ptr<vk::convert::Converter> converter_;
    std::optional<ffmpeg::FramePool> pool_;
    std::optional<video::VideoEncoder> encoder_;

    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t target_height_ = 0;
    std::uint32_t fps_ = 1;
    std::uint32_t bitrate_kbps_ = 0;
    codec::Codec codec_ = codec::Codec::h264;
    const pyrowave::Library* pyrowave_ = nullptr;  // the library PyroWave encoders come from
    std::function<void()> followed_;
};

}  // namespace ombrafell_stream::host

/*
 * Drives the run-time loaded PyroWave library to compress NV12 pictures into frame containers and
 * to turn containers back into planar pictures. An Encoder is fixed to one size; encode gives the
 * library the picture and a clamped byte budget, asks how many packets the result splits into,
 * packetizes into a reused bitstream buffer and wraps the packets with write_header and
 * write_packet. A Decoder makes its library decoder on demand, remaking it when a container's size
 * changes, pushes each packet read_frame finds and copies a finished picture into its own planes.
 */
#include "stream/pyrowave/codec.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "stream/pyrowave/frame.hpp"

namespace ombrafell_stream::pyrowave {
namespace {

Error failed(const char* what, std::int32_t status) {
    return Error(std::string(what) + " (error " + std::to_string(status) + ")");
}

}  // namespace

// For 1920 x 1080: picture = 3110400, packets = 3110400 / 16384 + 1 = 190, budget = 3110400 + 8 +
// 190 * 4 = 3111168 bytes; the + 1 rounds the packet count up.
std::uint64_t largest_budget(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t picture = std::uint64_t{width} * height * 3 / 2;
    const std::uint64_t packets = picture / max_packet_size + 1;
    return picture + frame_header_size + packets * packet_header_size;
}

Result<Device> Device::create() { return create(pyrowave::library()); }

Result<Device> Device::create(const Library* library) {
    if (library == nullptr) return Error("the PyroWave library is not available");
    Handle handle = 0;
    const std::int32_t status = library->create_default_device(&handle);
    // A zero status with a zero handle is still a failure, since 0 is never a valid handle.
    if (status != 0 || handle == 0) return failed("PyroWave found no suitable GPU", status);
    return Device(library, handle);
}

Result<Encoder> Encoder::create(std::uint32_t width, std::uint32_t height) { return create(pyrowave::library(), width, height); }

Result<Encoder> Encoder::create(const Library* library, std::uint32_t width, std::uint32_t height) {
    auto device = OMB_TRY(Device::create(library));
    const PyroWaveCodecInfo info{device.handle(), static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), 0};
    Handle handle = 0;
    const std::int32_t status = library->encoder_create(&info, &handle);
    if (status != 0 || handle == 0) return failed("PyroWave could not create an encoder", status);
    return Encoder(std::move(device), handle, width, height);
}

Result<std::vector<std::uint8_t>> Encoder::encode(std::span<const std::uint8_t> luma,
                                                  std::span<const std::uint8_t> chroma, std::uint64_t target) {
    const std::uint64_t luma_size = std::uint64_t{width_} * height_;
    // Planes may be longer than needed; only width x height luma bytes and half that of chroma are
    // described to the library, e.g. 2073600 and 1036800 for 1920 x 1080.
    if (luma.size() < luma_size || chroma.size() < luma_size / 2) {
        return Error("the picture is smaller than the encoder's size");
    }
    const Library& library = device_.library();
    // The target is clamped to the range from max_packet_size to largest_budget: a 1000-byte
    // target becomes 16384, and 50 MB at 1920 x 1080 becomes 3111168; `budget` is passed by
    // address, and its value after the call sizes the bitstream buffer.
    std::uint64_t budget = std::max<std::uint64_t>(std::min(target, largest_budget(width_, height_)), max_packet_size);
    // The library's picture takes non-const plane pointers; NV12 uses two planes, so the third
    // pointer, line size and size are zero.
    const PyroWavePicture picture{{const_cast<std::uint8_t*>(luma.data()), const_cast<std::uint8_t*>(chroma.data()), nullptr},
                                  {width_, width_, 0},
                                  {luma_size, luma_size / 2, 0},
                                  width_,
                                  height_,
                                  layout_nv12};
    if (auto status = library.encoder_encode_cpu(handle_.get(), &picture, &budget); status != 0) {
        return failed("PyroWave encoding failed", status);
    }
    std::uint64_t count = 0;
    if (auto status = library.encoder_compute_num_packets(handle_.get(), max_packet_size, &count); status != 0) {
        return failed("PyroWave counting packets failed", status);
    }
    packets_.resize(count);
    // The packet table is reused between calls, so stale offsets and sizes are zeroed before
    // packetizing.
    std::fill(packets_.begin(), packets_.end(), PyroWavePacket{0, 0});
    bitstream_.resize(budget + count * 64 + 4096);
    std::uint64_t written = 0;
    if (auto status = library.encoder_packetize(handle_.get(), packets_.data(), max_packet_size, &written, bitstream_.data(),
                                                bitstream_.size());
        status != 0) {
        return failed("PyroWave packetizing failed", status);
    }
    // Keeps only as many packets as the library reports writing.
    if (written < packets_.size()) packets_.resize(written);

    std::uint64_t total = frame_header_size;
    for (const auto& packet : packets_) {
        // Each offset and size is checked against the buffer, in a form that cannot overflow,
        // before any subspan is taken from it.
        if (packet.offset > bitstream_.size() || packet.size > bitstream_.size() - packet.offset) {
            return Error("PyroWave returned a packet outside its bitstream");
        }
        total += packet_header_size + packet.size;
    }
    std::vector<std::uint8_t> container;
    container.reserve(total);
    write_header(container, width_, height_, static_cast<std::uint32_t>(packets_.size()));
    for (const auto& packet : packets_) write_packet(container, std::span(bitstream_).subspan(packet.offset, packet.size));
    return container;
}

Result<Decoder> Decoder::create() { return create(pyrowave::library()); }

Result<Decoder> Decoder::create(const Library* library) { return Decoder(OMB_TRY(Device::create(library))); }

Result<std::optional<Picture>> Decoder::decode(std::span<const std::uint8_t> bytes) {
    // Every size is checked before anything is made or allocated for it.
    auto frame = OMB_TRY(read_frame(bytes));
    const Library& library = device_.library();
    // A decoder is made on the first frame and remade when the size changes; resetting first
    // destroys the old handle, so a failed create leaves none and the next call tries again.
    if (handle_.get() == 0 || width_ != frame.width || height_ != frame.height) {
        handle_.reset();
        const PyroWaveDecoderInfo info{device_.handle(), static_cast<std::int32_t>(frame.width),
                                       static_cast<std::int32_t>(frame.height), 0, 0};
        Handle handle = 0;
        const std::int32_t status = library.decoder_create(&info, &handle);
        if (status != 0 || handle == 0) return failed("PyroWave could not create a decoder", status);
        handle_ = Owned(handle, library.decoder_destroy);
        width_ = frame.width;
        height_ = frame.height;
    }
    // Chroma planes are a quarter of luma: 1920 x 1080 gives 2073600 luma bytes and 518400 per
    // chroma plane, exact because read_frame refuses odd sizes.
    const std::size_t luma_size = std::size_t{width_} * height_;
    luma_.resize(luma_size);
    blue_.resize(luma_size / 4);
    red_.resize(luma_size / 4);

    for (const auto& packet : frame.packets) {
        if (auto status = library.decoder_push_packet(handle_.get(), packet.data(), packet.size()); status != 0) {
            return failed("PyroWave reading a packet failed", status);
        }
    }
    if (library.decoder_decode_is_ready(handle_.get(), 0) == 0) return std::optional<Picture>();
    const PyroWavePicture picture{{luma_.data(), blue_.data(), red_.data()},
                                  {width_, width_ / 2, width_ / 2},
                                  {luma_.size(), blue_.size(), red_.size()},
                                  width_,
                                  height_,
                                  layout_planar};
    if (auto status = library.decoder_decode_cpu_buffer_synchronous(handle_.get(), &picture); status != 0) {
        return failed("PyroWave decoding failed", status);
    }
    return std::optional<Picture>(Picture{luma_, blue_, red_, width_, height_});
}

}  // namespace ombrafell_stream::pyrowave

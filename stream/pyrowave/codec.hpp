// The engine's wrappers over the PyroWave library: a device, and an encoder and a decoder that
// each own a device of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "stream/error.hpp"
#include "stream/pyrowave/library.hpp"

namespace ombrafell_stream::pyrowave {

// A handle of the library together with the call that destroys it.
class Owned {
public:
    using Destroy = void (*)(Handle);
    Owned() = default;
    Owned(Handle handle, Destroy destroy) : handle_(handle), destroy_(destroy) {}
    ~Owned() { reset(); }
    Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, 0)), destroy_(other.destroy_) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, 0);
            destroy_ = other.destroy_;
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    Handle get() const { return handle_; }
    void reset() {
        if (handle_ != 0) destroy_(std::exchange(handle_, 0));
    }

private:
    Handle handle_ = 0;
    Destroy destroy_ = nullptr;
};

// The most bytes one picture of `width` x `height` can need: its packed NV12 size, and the
// frame container's own bytes for that many bytes of packets. A larger target would only
// have the encoder reserve memory that no picture fills.
std::uint64_t largest_budget(std::uint32_t width, std::uint32_t height);

class Device {
public:
    // A device of the process's library.
    static Result<Device> create();
    // A device of `library`; none is the library missing.
    static Result<Device> create(const Library* library);

    const Library& library() const { return *library_; }
    Handle handle() const { return handle_.get(); }

private:
    Device(const Library* library, Handle handle) : library_(library), handle_(handle, library->device_destroy) {}

    const Library* library_ = nullptr;
    Owned handle_;
};

class Encoder {
public:
    static Result<Encoder> create(std::uint32_t width, std::uint32_t height);
    static Result<Encoder> create(const Library* library, std::uint32_t width, std::uint32_t height);
    Encoder(Encoder&&) noexcept = default;
    Encoder& operator=(Encoder&&) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Compresses one packed NV12 picture of the encoder's size, aiming at `target` bytes (at
    // least 16384, at most the picture's largest budget), into one frame container.
    Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> luma, std::span<const std::uint8_t> chroma,
                                             std::uint64_t target);

private:
    Encoder(Device device, Handle handle, std::uint32_t width, std::uint32_t height)
        : device_(std::move(device)),
          handle_(handle, device_.library().encoder_destroy),
          width_(width),
          height_(height) {}

    // Dropped in reverse: the encoder, its buffers, then its device.
    Device device_;
    std::vector<PyroWavePacket> packets_;
    std::vector<std::uint8_t> bitstream_;
    Owned handle_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

// A decoded picture: three planes in the decoder's buffers, valid until its next decode. Luma
// has rows of `width` bytes, each chroma plane rows of `width / 2`.
struct Picture {
    std::span<const std::uint8_t> luma, blue, red;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class Decoder {
public:
    static Result<Decoder> create();
    static Result<Decoder> create(const Library* library);
    Decoder(Decoder&&) noexcept = default;
    Decoder& operator=(Decoder&&) = delete;

    // Decodes one frame container; none while the library has no complete picture yet.
    Result<std::optional<Picture>> decode(std::span<const std::uint8_t> bytes);

private:
    explicit Decoder(Device device) : device_(std::move(device)) {}

    // Dropped in reverse: the decoder handle, the buffers, then the device.
    Device device_;
    std::vector<std::uint8_t> luma_, blue_, red_;
    Owned handle_;
    std::uint32_t width_ = 0;  // the size the handle was made for
    std::uint32_t height_ = 0;
};

}  // namespace ombrafell_stream::pyrowave

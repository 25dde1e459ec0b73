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

class Device {
public:
    // A device of the process's library.
    static Result<Device> create();
    // A device of `library`; none is the library missing.
    static Result<Device> create(const Library* library);
    ~Device();
    Device(Device&& other) noexcept
        : library_(other.library_), handle_(std::exchange(other.handle_, 0)) {}
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const Library& library() const { return *library_; }
    Handle handle() const { return handle_; }

private:
    Device(const Library* library, Handle handle) : library_(library), handle_(handle) {}

    const Library* library_ = nullptr;
    Handle handle_ = 0;
};

class Encoder {
public:
    static Result<Encoder> create(std::uint32_t width, std::uint32_t height);
    static Result<Encoder> create(const Library* library, std::uint32_t width, std::uint32_t height);
    ~Encoder();
    Encoder(Encoder&& other) noexcept;
    Encoder& operator=(Encoder&& other) noexcept;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Compresses one packed NV12 picture of the encoder's size, aiming at `target` bytes (at
    // least 16384), into one frame container.
    Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> luma, std::span<const std::uint8_t> chroma,
                                             std::uint64_t target);

private:
    Encoder(Device device, Handle handle, std::uint32_t width, std::uint32_t height)
        : device_(std::move(device)), handle_(handle), width_(width), height_(height) {}
    void release();

    std::optional<Device> device_;
    Handle handle_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::vector<PyroWavePacket> packets_;
    std::vector<std::uint8_t> bitstream_;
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
    ~Decoder();
    Decoder(Decoder&& other) noexcept;
    Decoder& operator=(Decoder&& other) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes one frame container; none while the library has no complete picture yet.
    Result<std::optional<Picture>> decode(std::span<const std::uint8_t> bytes);

private:
    explicit Decoder(Device device) : device_(std::move(device)) {}
    void release();
    void forget_handle();

    std::optional<Device> device_;
    Handle handle_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::vector<std::uint8_t> luma_, blue_, red_;
};

}  // namespace ombrafell_stream::pyrowave

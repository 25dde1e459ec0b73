/*
 * Encodes and decodes control-stream frames: a four-byte little-endian length followed by the
 * body. read_frame reads the length first and checks it against max_frame_body before it allocates
 * or reads the body. write_frame checks the size, then writes the length and the body as separate
 * writes.
 */
#include "stream/net/framing.hpp"

#include <array>
#include <limits>

namespace ombrafell_stream::net::control {

namespace {

constexpr std::string_view closed_context = "the other side closed the connection";

}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(endpoint::Stream stream) {
    std::array<std::uint8_t, 4> length_bytes{};
    if (auto read = co_await stream.read_exact(length_bytes); !read) {
        co_return std::move(read).error().context(std::string(closed_context));
    }
    // Byte 0 is least significant: bytes 10 01 00 00 give 0x110, a length of 272.
    const std::uint32_t length = static_cast<std::uint32_t>(length_bytes[0]) |
                                 static_cast<std::uint32_t>(length_bytes[1]) << 8 |
                                 static_cast<std::uint32_t>(length_bytes[2]) << 16 |
                                 static_cast<std::uint32_t>(length_bytes[3]) << 24;
    // Checked before the allocation below, so a hostile length never allocates a buffer and the
    // body bytes stay unread on the stream.
    if (length > max_frame_body) {
        co_return Error("control message too large (" + std::to_string(length) + " bytes)");
    }
    std::vector<std::uint8_t> body(length);
    // A zero length skips the read and returns an empty body.
    if (length > 0) {
        if (auto read = co_await stream.read_exact(body); !read) {
            co_return std::move(read).error().context(std::string(closed_context));
        }
    }
    co_return body;
}

asio::awaitable<Status> write_frame(endpoint::Stream stream, std::span<const std::uint8_t> body) {
    // Rejected before anything is written, so an oversized body leaves the stream untouched.
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        co_return Error("frame too large");
    }
    const auto length = static_cast<std::uint32_t>(body.size());
    const std::array<std::uint8_t, 4> length_bytes{
        static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    // The length and the body are two writes: if the second fails, a length with no body has
    // already gone out.
    if (auto written = co_await stream.write_all(length_bytes); !written) co_return written;
    if (!body.empty()) {
        if (auto written = co_await stream.write_all(body); !written) co_return written;
    }
    co_return Status{};
}

}  // namespace ombrafell_stream::net::control

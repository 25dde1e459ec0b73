/*
 * Makes and parses PINs. generate fills digits from 8-byte batches of a random source, by default
 * getrandom through system_random, and parse checks typed input.
 */
#include "core/pin.hpp"

#include <cerrno>

#include <sys/random.h>

#include "core/text.hpp"

namespace ombrafell_core::pin {
namespace {

Status system_random(std::span<std::uint8_t, 8> batch) {
    std::size_t filled = 0;
    while (filled < batch.size()) {
        // getrandom may fill fewer bytes than asked, so the loop goes on from where it stopped;
        // EINTR retries, and any other error ends as Io.
        ssize_t n = ::getrandom(batch.data() + filled, batch.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return CoreError::io_errno(errno);
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Result<Pin> Pin::generate() { return generate(system_random); }

Result<Pin> Pin::generate(const Source& source) {
    Pin pin;
    std::size_t count = 0;
    std::array<std::uint8_t, 8> batch{};
    // A batch whose bytes are all 250 and up adds no digit, and another batch is drawn.
    while (count < pin.digits_.size()) {
        OMB_TRY(source(batch));
        for (std::uint8_t byte : batch) {
            // 250 is the largest multiple of 10 not above 256, so each digit comes from exactly 25
            // byte values; e.g. byte 249 gives '9', and byte 250 is dropped.
            if (byte >= 250) continue;
            pin.digits_[count++] = static_cast<char>('0' + byte % 10);
            if (count == pin.digits_.size()) break;
        }
    }
    return pin;
}

Result<Pin> Pin::parse(std::string_view input) {
    const auto text = text::trim(input);
    // The size is counted in bytes after trimming, so a non-ASCII character inside fails either
    // this check or the digit check.
    if (text.size() != 6) return CoreError(error::InvalidPin{});
    Pin pin;
    for (std::size_t i = 0; i < 6; ++i) {
        if (text[i] < '0' || text[i] > '9') return CoreError(error::InvalidPin{});
        pin.digits_[i] = text[i];
    }
    return pin;
}

}  // namespace ombrafell_core::pin

/*
 * Opens the sound path and implements the lock-free key frame request and Shared's clock and take
 * helpers. KeyframeRequest keeps the wanted bit, the any bit and a 32-bit frame number in one
 * atomic word. Compare-and-swap loops change that word, so raises and ends from different threads
 * never overwrite each other. The take functions swap out the frame queue or the period under
 * their mutex, and the other side keeps filling a fresh one.
 */
#include "stream/guest/shared.hpp"

#include <utility>

#include "stream/ffmpeg/audio_decoder.hpp"

namespace ombrafell_stream::guest {

Result<Sound> open_sound() {
    auto decoder = std::make_shared<ffmpeg::AudioDecoder>(OMB_TRY(ffmpeg::AudioDecoder::create()));
    auto player = std::make_shared<windows::audio::Player>(OMB_TRY(windows::audio::Player::start()));
    Sound sound;
    sound.decode = [decoder](std::span<const std::uint8_t> packet, std::vector<float>& out) {
        return decoder->decode(packet, out);
    };
    // Read before the player moves into the untyped slot, since after that move its queue can no
    // longer be reached.
    sound.queue = player->queue();
    sound.player = std::move(player);
    return sound;
}

namespace {

// Whether frame number `a` comes after `b`, numbers wrapping around.
bool later(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace

void KeyframeRequest::raise(std::uint32_t number) {
    std::uint64_t state = state_.load();
    for (;;) {
        std::uint32_t from = number;
        // Example: with a request standing at 50, raise(40) keeps 50 and raise(60) sets 60.
        // Wrapping counts 2 as later than 0xFFFFFFFE. A set any bit is dropped by the new state.
        if ((state & wanted_bit) != 0 && (state & any_bit) == 0 && later(static_cast<std::uint32_t>(state), from)) {
            from = static_cast<std::uint32_t>(state);
        }
        if (state_.compare_exchange_weak(state, wanted_bit | from)) return;
    }
}

bool KeyframeRequest::end_with(std::uint32_t number) {
    std::uint64_t state = state_.load();
    for (;;) {
        if ((state & wanted_bit) == 0) return true;
        // With a request at 50, key frame 49 leaves it standing, while 50 or 51 ends it.
        const bool mends = (state & any_bit) != 0 || !later(static_cast<std::uint32_t>(state), number);
        if (!mends) return false;
        if (state_.compare_exchange_weak(state, 0)) return true;
    }
}

Shared::Shared(windows::window::WakeEvent wake_event, std::optional<Sound> sound_parts)
    : clock_origin(Clock::now()), sound(std::move(sound_parts)), wake(std::move(wake_event)) {
    period.start = clock_origin;
}

std::uint64_t Shared::local_us(Instant at) const {
    if (at <= clock_origin) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - clock_origin).count();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::deque<Received> Shared::take_frames() {
    std::lock_guard guard(frames_mutex);
    return std::exchange(frames, {});
}

Period Shared::take_period(Instant now) {
    std::lock_guard guard(period_mutex);
    Period taken = std::move(period);
    period = Period{};
    period.start = now;
    return taken;
}

}  // namespace ombrafell_stream::guest

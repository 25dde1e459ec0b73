#include "stream/tests/support/sound_recorder.hpp"

#include <algorithm>
#include <cmath>

#include "stream/windows/audio.hpp"

namespace ombrafell_test {

SoundRecorder::SoundRecorder(std::shared_ptr<ombrafell_stream::windows::stand_in::AudioSystem> audio)
    : thread_([this, audio] {
          while (!stop_) {
              auto captured = ombrafell_stream::windows::audio::capture(
                  *audio, [this] { return stop_.load(); }, [this](std::span<const float> s) { keep(s); });
              // A failed capture is retried every 20 ms rather than in a busy loop.
              if (!captured) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
      }) {}

// Setting stop_ makes capture's stop predicate return true, so the capture call and then the loop
// end and join can return.
SoundRecorder::~SoundRecorder() {
    stop_ = true;
    thread_.join();
}

std::size_t SoundRecorder::size() const {
    std::lock_guard lock(mutex_);
    return left_.size();
}

bool SoundRecorder::heard() const {
    std::lock_guard lock(mutex_);
    return std::any_of(left_.begin(), left_.end(), [](float x) { return std::abs(x) > loud; });
}

std::vector<float> SoundRecorder::left() const {
    std::lock_guard lock(mutex_);
    return left_;
}

// Each run is stored as (end index, arrival time), with the end exclusive; upper_bound finds the
// first run ending after index. Example: runs end at 4 and 10, index 5, rate 48000. The run ending
// at 10 is chosen, 5 samples follow, and 5 / 48000 s ≈ 104 µs is subtracted from that run's
// arrival.
SoundRecorder::Instant SoundRecorder::time_of(std::size_t index, double rate) const {
    std::lock_guard lock(mutex_);
    auto run = std::upper_bound(runs_.begin(), runs_.end(), index,
                                [](std::size_t i, const auto& r) { return i < r.first; });
    const auto after = static_cast<double>(run->first - index);
    return run->second - std::chrono::microseconds(static_cast<std::int64_t>(after / rate * 1e6));
}

void SoundRecorder::keep(std::span<const float> s) {
    // The time is taken before the lock, so waiting for a reader does not count as arrival delay.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // Interleaved pairs: only the first sample of each pair, the left channel, is kept.
    for (std::size_t i = 0; i < s.size(); i += 2) left_.push_back(s[i]);
    runs_.emplace_back(left_.size(), now);  // end of run, arrival time
}

}  // namespace ombrafell_test

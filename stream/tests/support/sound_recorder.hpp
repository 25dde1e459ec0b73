// Records what a sound server's default output device plays (its left channel), with the time
// at which each sample was handed over, from a thread of its own until it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "stream/windows/stand_in/audio.hpp"

namespace ombrafell_test {

class SoundRecorder {
public:
    using Instant = std::chrono::steady_clock::time_point;
    // Samples louder than this count as heard.
    static constexpr float loud = 0.1f;

    explicit SoundRecorder(std::shared_ptr<ombrafell_stream::windows::stand_in::AudioSystem> audio);
    ~SoundRecorder();
    SoundRecorder(const SoundRecorder&) = delete;
    SoundRecorder& operator=(const SoundRecorder&) = delete;

    std::size_t size() const;
    bool heard() const;
    std::vector<float> left() const;
    // When sample `index` reached this device's output: the time its run was handed over, less
    // the samples that followed it in the run (at `rate` samples per second).
    Instant time_of(std::size_t index, double rate) const;

private:
    void keep(std::span<const float> s);

    mutable std::mutex mutex_;
    std::vector<float> left_;
    std::vector<std::pair<std::size_t, Instant>> runs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ombrafell_test

// A media pipeline that needs no screen and no encoder: it sends made-up frames of the
// requested size and rate through the real packetizer and the fan-out, so that a stream can
// be run and checked end to end where the screen cannot be captured or encoded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "stream/server/media.hpp"
#include "stream/windows/stand_in/audio.hpp"

namespace ombrafell_stream::server::synthetic {

// What the synthetic pipeline did, shared between the starter, its handles and whoever
// watches it.
struct SyntheticMedia {
    std::mutex mutex;
    std::vector<StartRequest> requests;
    std::vector<std::uint32_t> keyframe_numbers;  // frames sent as key frames, in order
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> keyframes{0};
    std::atomic<std::uint64_t> packets{0};
    std::atomic<int> running{0};  // pipelines whose thread has not ended
    bool refuse = false;          // the next starts fail
    // Where the host's sound is captured, sent beside the frames by a "host-audio" thread;
    // no sound when empty.
    std::shared_ptr<windows::stand_in::AudioSystem> audio;
};

// Picture: `height` rows and 16:9 columns rounded down to even. Frame n holds
// `frame_size(bitrate, fps)` bytes, byte i being `frame_byte(n, i)`; frames are numbered from
// 0, stamped with the fan-out's clock, packetized at the fan-out's parity and sent as video,
// a key frame whenever the fan-out asks for one. The thread ends once the fan-out's
// `stopped` is set, and so does the sound thread.
MediaStarter synthetic_starter(std::shared_ptr<SyntheticMedia> record);

std::uint8_t frame_byte(std::uint32_t frame_number, std::size_t index);
std::size_t frame_size(std::uint32_t bitrate_kbps, std::uint32_t fps);

}  // namespace ombrafell_stream::server::synthetic

// Test stand-ins for the host server's two seams: a media starter that sends synthetic
// frames of the requested size and rate through the real packetizer and the fan-out, and
// an input handler that records what it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "stream/server/fanout.hpp"
#include "stream/server/input_handler.hpp"
#include "stream/server/media.hpp"

namespace ombrafell_test {

// What the synthetic pipeline did, shared between the starter, its handles and the test.
struct SyntheticMedia {
    std::mutex mutex;
    std::vector<ombrafell_stream::server::StartRequest> requests;
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> keyframes{0};
    std::atomic<std::uint64_t> packets{0};
    std::atomic<int> running{0};  // pipelines whose thread has not ended
    bool refuse = false;          // the next starts fail
};

// Picture: `height` rows and 16:9 columns rounded down to even. Each frame is
// bitrate ÷ 8 ÷ fps bytes (at least one), stamped with the fan-out's clock, packetized at
// the fan-out's parity and sent as video; a key frame when the fan-out asks for one. The
// thread ends once the fan-out's `stopped` is set.
ombrafell_stream::server::MediaStarter synthetic_starter(std::shared_ptr<SyntheticMedia> record);

// Records every call; `feedback` hands out the events queued for that guest.
class RecordingInputHandler final : public ombrafell_stream::server::InputHandler {
public:
    struct Delivered {
        ombrafell_stream::server::SessionId guest;
        ombrafell_stream::input::InputEvent event;
    };

    void input(ombrafell_stream::server::SessionId guest, const ombrafell_stream::input::InputEvent& event) override;
    void guest_left(ombrafell_stream::server::SessionId guest) override;
    std::vector<ombrafell_stream::net::control::HostEvent> feedback(ombrafell_stream::server::SessionId guest) override;

    void queue_feedback(ombrafell_stream::server::SessionId guest, ombrafell_stream::net::control::HostEvent event);
    std::vector<Delivered> delivered() const;
    std::vector<ombrafell_stream::server::SessionId> left() const;
    std::uint64_t feedback_calls() const;

private:
    mutable std::mutex mutex_;
    std::vector<Delivered> delivered_;
    std::vector<ombrafell_stream::server::SessionId> left_;
    std::map<ombrafell_stream::server::SessionId, std::vector<ombrafell_stream::net::control::HostEvent>> pending_;
    std::uint64_t feedback_calls_ = 0;
};

}  // namespace ombrafell_test

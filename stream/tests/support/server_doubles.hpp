// Test stand-ins for the host server's two seams: the synthetic media starter, and an input
// handler that records what it is given.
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
#include "stream/server/synthetic_media.hpp"

namespace ombrafell_test {

using ombrafell_stream::server::synthetic::SyntheticMedia;
using ombrafell_stream::server::synthetic::synthetic_starter;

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

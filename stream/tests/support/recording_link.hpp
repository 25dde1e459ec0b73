// A stand-in for the stream that the guest's threads talk through: it keeps every event
// and ping it is given, with when.
#pragma once

#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "stream/guest/link.hpp"
#include "stream/guest/shared.hpp"

namespace ombrafell_test {

class RecordingLink final : public ombrafell_stream::guest::Link {
public:
    using GuestEvent = ombrafell_stream::net::control::GuestEvent;
    using Instant = ombrafell_stream::guest::Instant;

    struct Sent {
        Instant at;
        std::optional<GuestEvent> event;  // none for a ping
        std::uint64_t ping_us = 0;
    };

    void send(const GuestEvent& event) override {
        std::lock_guard guard(mutex_);
        sent_.push_back({ombrafell_stream::guest::Clock::now(), event, 0});
    }
    void ping(std::uint64_t us) override {
        std::lock_guard guard(mutex_);
        sent_.push_back({ombrafell_stream::guest::Clock::now(), std::nullopt, us});
    }

    std::vector<Sent> sent() const {
        std::lock_guard guard(mutex_);
        return sent_;
    }
    template <class Kind>
    std::vector<Sent> of_kind() const {
        std::vector<Sent> out;
        for (const auto& s : sent()) {
            if (s.event && std::holds_alternative<Kind>(s.event->value)) out.push_back(s);
        }
        return out;
    }
    std::vector<Sent> pings() const {
        std::vector<Sent> out;
        for (const auto& s : sent()) {
            if (!s.event) out.push_back(s);
        }
        return out;
    }
    // The input events sent, in order, whatever their envelope.
    std::vector<ombrafell_stream::input::InputEvent> inputs() const {
        std::vector<ombrafell_stream::input::InputEvent> out;
        for (const auto& s : sent()) {
            if (s.event) {
                if (const auto* e = s.event->input_event()) out.push_back(*e);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

}  // namespace ombrafell_test

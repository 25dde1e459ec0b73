// What the guest's threads need of a running stream: sending control and input events, and
// pinging the host for clock samples.
#pragma once

#include <cstdint>
#include <memory>

#include "stream/client/stream.hpp"
#include "stream/net/control.hpp"

namespace ombrafell_stream::guest {

class Link {
public:
    virtual ~Link() = default;
    // Never fails; an event that cannot be delivered is dropped.
    virtual void send(const net::control::GuestEvent& event) = 0;
    // One clock ping carrying the guest's time.
    virtual void ping(std::uint64_t guest_time_us) = 0;
};

// A link over the stream itself.
class StreamLink final : public Link {
public:
    explicit StreamLink(std::shared_ptr<client::Stream> stream) : stream_(std::move(stream)) {}
    void send(const net::control::GuestEvent& event) override { stream_->send(event); }
    void ping(std::uint64_t guest_time_us) override { stream_->ping(guest_time_us); }

private:
    std::shared_ptr<client::Stream> stream_;
};

}  // namespace ombrafell_stream::guest

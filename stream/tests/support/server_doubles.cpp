/*
 * Test double for the host's input handler: it records every input and departure under one mutex
 * and hands out feedback events queued by the test, one guest at a time. Accessors return copies,
 * so a test can read them while another thread keeps calling in.
 */
#include "stream/tests/support/server_doubles.hpp"

#include <algorithm>
#include <chrono>


namespace ombrafell_test {

using namespace ombrafell_stream;

void RecordingInputHandler::input(server::SessionId guest, const input::InputEvent& event) {
    std::lock_guard lock(mutex_);
    delivered_.push_back({guest, event});
}

void RecordingInputHandler::guest_left(server::SessionId guest) {
    std::lock_guard lock(mutex_);
    left_.push_back(guest);
}

// Counts every call, even one that finds nothing queued. It moves the guest's events out and
// erases the entry, so each queued event is handed out once and a second call returns empty.
std::vector<net::control::HostEvent> RecordingInputHandler::feedback(server::SessionId guest) {
    std::lock_guard lock(mutex_);
    ++feedback_calls_;
    auto found = pending_.find(guest);
    if (found == pending_.end()) return {};
    auto events = std::move(found->second);
    pending_.erase(found);
    return events;
}

// Events for the same guest are handed back by the next feedback call in the order they were
// queued.
void RecordingInputHandler::queue_feedback(server::SessionId guest, net::control::HostEvent event) {
    std::lock_guard lock(mutex_);
    pending_[guest].push_back(std::move(event));
}

std::vector<RecordingInputHandler::Delivered> RecordingInputHandler::delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
}

std::vector<server::SessionId> RecordingInputHandler::left() const {
    std::lock_guard lock(mutex_);
    return left_;
}

std::uint64_t RecordingInputHandler::feedback_calls() const {
    std::lock_guard lock(mutex_);
    return feedback_calls_;
}

}  // namespace ombrafell_test

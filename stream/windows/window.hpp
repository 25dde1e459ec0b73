// The guest's video window and what wakes its loop.
#pragma once

#include <chrono>

#include "stream/error.hpp"

namespace ombrafell_stream::windows::window {

// A flag another thread raises to wake the render loop: an eventfd that the loop can wait
// on together with the window system's connection. Setting it while it is already set
// keeps one wake-up pending.
class WakeEvent {
public:
    static Result<WakeEvent> create();
    ~WakeEvent();
    WakeEvent(WakeEvent&& other) noexcept;
    WakeEvent& operator=(WakeEvent&& other) noexcept;
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Raises the flag; safe from any thread.
    Status set() const;
    // Waits up to `limit` for the flag and lowers it. Whether it was raised.
    bool wait(std::chrono::milliseconds limit) const;
    // Lowers the flag without waiting; whether it was raised.
    bool take() const;
    // Readable while the flag is raised.
    int fd() const { return fd_; }

private:
    explicit WakeEvent(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ombrafell_stream::windows::window

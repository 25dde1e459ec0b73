#include "stream/windows/window.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace ombrafell_stream::windows::window {

Result<WakeEvent> WakeEvent::create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Error::from_errno(errno).context("creating the wake event");
    return WakeEvent(fd);
}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) ::close(fd_);
}

WakeEvent::WakeEvent(WakeEvent&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WakeEvent& WakeEvent::operator=(WakeEvent&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Status WakeEvent::set() const {
    const std::uint64_t one = 1;
    if (::write(fd_, &one, sizeof one) == sizeof one) return {};
    // A counter at its limit is still raised.
    if (errno == EAGAIN) return {};
    return Error::from_errno(errno).context("waking the render loop");
}

bool WakeEvent::take() const {
    std::uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == sizeof count;
}

bool WakeEvent::wait(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready <= 0) return false;
    return take();
}

}  // namespace ombrafell_stream::windows::window

/*
 * Runs the driver host program for a test and talks to one of its gamepad sockets. PadDriverHost
 * reads JSON event lines from the host's standard output through InteractiveProcess, and its first
 * line decides readiness. HidProgram sends each request as one packet holding a kind byte and its
 * bytes, then reads packets until the answer arrives. Packets that start with 0x01 are queued as
 * input reports, and answers are matched by the kind with its top bit set.
 */
#include "stream/tests/support/pad_driver_host.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace ombrafell_test {

using namespace std::chrono;
using ombrafell_stream::json::Value;

PadDriverHost::PadDriverHost(const std::string& folder)
    : socket_(folder + "/pad-driver"),
      process_(OMBRAFELL_PAD_DRIVER_EXE, {"--socket", folder + "/pad-driver", "--hid-dir", folder + "/pads"}, {}) {
    // Only the very first output line counts: anything but a parseable ready event, or no line
    // within 30 seconds, leaves ready_ false.
    auto line = process_.read_line(seconds(30));
    if (!line) return;
    auto event = ombrafell_stream::json::parse(*line);
    ready_ = event.ok() && (*event)["event"] == "ready";
}

std::optional<Value> PadDriverHost::next_event(std::string_view kind, milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Each read gets only the time left, so skipped lines cannot stretch the overall limit.
        auto line = process_.read_line(left);
        if (!line) return std::nullopt;
        auto event = ombrafell_stream::json::parse(*line);
        if (event.ok() && (*event)["event"] == kind) return *event;
    }
}

std::optional<int> PadDriverHost::stop() {
    process_.signal(SIGTERM);
    return process_.wait(seconds(30));
}

HidProgram::HidProgram(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the closing NUL that the zeroed address supplies; a longer path
    // leaves the program unconnected.
    if (path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

HidProgram::~HidProgram() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<HidProgram::Bytes> HidProgram::receive(milliseconds limit) {
    if (limit.count() <= 0) return std::nullopt;
    pollfd fd{fd_, POLLIN, 0};
    // The socket is SOCK_SEQPACKET, so each recv returns one whole message, cut to 1024 bytes if
    // it is longer.
    if (fd_ < 0 || ::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes message(1024);
    const ssize_t got = ::recv(fd_, message.data(), message.size(), 0);
    if (got <= 0) return std::nullopt;
    message.resize(static_cast<std::size_t>(got));
    return message;
}

std::optional<HidProgram::Answer> HidProgram::request(std::uint8_t kind, const Bytes& bytes, milliseconds limit) {
    Bytes message{kind};
    message.insert(message.end(), bytes.begin(), bytes.end());
    // MSG_NOSIGNAL makes a closed peer give a failed send instead of SIGPIPE.
    if (fd_ < 0 || ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        return std::nullopt;
    }
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        auto got = receive(duration_cast<milliseconds>(deadline - steady_clock::now()));
        if (!got) return std::nullopt;
        if ((*got)[0] == 0x01) {
            reports_.emplace_back(got->begin() + 1, got->end());
            continue;
        }
        // Answers to other kinds, and packets shorter than a kind byte plus a 4-byte status, are
        // skipped; for kind 0x02 the answer starts with 0x82.
        if ((*got)[0] != (kind | 0x80) || got->size() < 5) continue;
        Answer answer;
        // The status is little-endian: bytes 10 00 00 00 give 16.
        answer.status = static_cast<std::uint32_t>((*got)[1]) | static_cast<std::uint32_t>((*got)[2]) << 8 |
                        static_cast<std::uint32_t>((*got)[3]) << 16 | static_cast<std::uint32_t>((*got)[4]) << 24;
        answer.bytes.assign(got->begin() + 5, got->end());
        return answer;
    }
}

std::optional<HidProgram::Bytes> HidProgram::next_report(milliseconds limit) {
    if (!reports_.empty()) {
        Bytes first = std::move(reports_.front());
        reports_.erase(reports_.begin());
        return first;
    }
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        auto got = receive(duration_cast<milliseconds>(deadline - steady_clock::now()));
        if (!got) return std::nullopt;
        // Messages that are not input reports are dropped while this waits.
        if ((*got)[0] == 0x01) return Bytes(got->begin() + 1, got->end());
    }
}

}  // namespace ombrafell_test

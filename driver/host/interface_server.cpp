/*
 * Serves the device interface on a Unix stream socket, and each accepted connection becomes one
 * framework file object. run polls a stop descriptor, the listener and the connections in one
 * loop. serve unframes requests (code, input length, output length, input bytes), passes them to
 * the framework's device control, and queues a reply of status, byte count and output. Closing a
 * connection, on error, peer hang-up or destruction, closes its file object.
 */
#include "driver/host/interface_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "stream/log.hpp"
#include "stream/windows/stand_in/pad_socket.hpp"

namespace ombrafell_driver::host {
namespace {

namespace envelope = ombrafell_stream::windows::stand_in::pad_socket;
using ombrafell_stream::Error;
using ombrafell_stream::logging::field;

constexpr const char* log_target = "ombrafell_driver::host";
// Reads errno, so it must be called straight after the failing system call.
Error system_error(const std::string& context) {
    return Error::from_code(std::error_code(errno, std::generic_category())).context(context);
}

}  // namespace

// Closing each connection also closes its file object in the framework. The socket file is removed
// only when a listener was opened.
InterfaceServer::~InterfaceServer() {
    for (auto& connection : connections_) close(connection);
    connections_.clear();
    if (listen_ >= 0) {
        ::close(listen_);
        ::unlink(path_.c_str());
    }
}

ombrafell_stream::Status InterfaceServer::listen(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps a terminating zero after the copied path, which the length check
    // leaves room for.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return Error("the device interface's socket path is empty or too long: " + path);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto* at = reinterpret_cast<const sockaddr*>(&address);

    struct stat info{};
    // A leftover socket is probed with a connect. If the connect succeeds another host is live and
    // the path is left alone; otherwise the stale file is removed so bind can succeed.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) return Error("something other than a socket is at " + path);
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool served = probe >= 0 && ::connect(probe, at, sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (served) return Error("another driver host serves " + path);
        ::unlink(path.c_str());
    }

    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_ < 0) return system_error("making the device interface's socket");
    // Only this user may open the device.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(listen_, at, sizeof address);
    ::umask(previous);
    if (bound != 0 || ::listen(listen_, 16) != 0) return system_error("listening at " + path);
    path_ = path;
    return {};
}

void InterfaceServer::run(int stop_fd) {
    for (;;) {
        // Rebuilt each pass: slot 0 is the stop descriptor, slot 1 the listener, and slot i ≥ 2 is
        // connections_[i - 2]. A connection with an unsent reply waits for writability only, so no
        // new request is read until the reply is out.
        std::vector<pollfd> fds{{stop_fd, POLLIN, 0}, {listen_, POLLIN, 0}};
        for (const auto& c : connections_) {
            fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            ombrafell_stream::logging::error(log_target, "waiting on the device interface failed",
                                             {field("error", std::strerror(errno))});
            return;
        }
        // Any event on the stop descriptor ends the loop, and open connections stay until the
        // destructor.
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                // Each connection gets a fresh file number. When the framework refuses the file,
                // the client's socket is simply closed.
                Connection connection{fd, next_file_++, {}, {}};
                if (succeeded(framework_.file_create(connection.file))) {
                    // Appended at the end, so the slots of earlier connections keep their indices.
                    // The new connection is first polled on the next pass.
                    connections_.push_back(std::move(connection));
                } else {
                    ::close(fd);
                }
            } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                ombrafell_stream::logging::warn(log_target, "a client's handle could not be opened",
                                                {field("error", std::strerror(errno))});
            }
        }
        std::vector<framework::FileObject> ended;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Connection& c = connections_[i - 2];
            bool alive = true;
            // Hang-up and error events arrive here too, and the send or recv then reports them.
            // recv returning 0 means the peer closed.
            if (!c.out.empty()) {
                const ssize_t sent = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (sent > 0) {
                    c.out.erase(c.out.begin(), c.out.begin() + sent);
                } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    alive = false;
                }
            } else {
                std::uint8_t buffer[4096];
                const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0) {
                    c.in.insert(c.in.end(), buffer, buffer + got);
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    alive = false;
                }
            }
            // Runs after every read or send, so requests already buffered are served once the
            // previous reply has drained.
            if (alive) alive = serve(c);
            if (!alive) ended.push_back(c.file);
        }
        // Removal waits until the scan ends and goes by file number, so the slot-to-connection
        // indices stay valid during the scan.
        for (auto file : ended) {
            auto it = std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) { return c.file == file; });
            close(*it);
            connections_.erase(it);
        }
    }
}

bool InterfaceServer::serve(Connection& c) {
    // Requests are served one at a time, in order: the loop goes on only while the previous reply
    // has been fully sent.
    while (c.out.empty() && c.in.size() >= envelope::request_header_size) {
        const std::uint32_t code = envelope::get_u32(c.in.data());
        const std::uint32_t input_length = envelope::get_u32(c.in.data() + 4);
        const std::uint32_t output_length = envelope::get_u32(c.in.data() + 8);
        // Either length above the envelope's limit closes the handle rather than waiting for that
        // much data.
        if (input_length > envelope::max_buffer || output_length > envelope::max_buffer) {
            ombrafell_stream::logging::warn(log_target, "a client sent an oversized request; its handle is closed",
                                            {field("input", input_length), field("output", output_length)});
            return false;
        }
        // The input is not complete yet; the bytes stay buffered for the next read.
        if (c.in.size() < envelope::request_header_size + input_length) return true;
        std::vector<std::uint8_t> input(c.in.begin() + envelope::request_header_size,
                                        c.in.begin() + envelope::request_header_size + input_length);
        c.in.erase(c.in.begin(), c.in.begin() + envelope::request_header_size + input_length);
        // The output buffer is zero-filled at the length the client asked for.
        std::vector<std::uint8_t> output(output_length, 0);
        const auto done = framework_.device_control(c.file, code, input, output);
        // The reply never carries more than the client asked for: 40 bytes reported against 16
        // requested returns 16.
        const std::uint32_t information = std::min<std::uint32_t>(done.information, output_length);
        c.out.resize(envelope::reply_header_size);
        envelope::put_u32(c.out.data(), static_cast<std::uint32_t>(done.status));
        envelope::put_u32(c.out.data() + 4, information);
        c.out.insert(c.out.end(), output.begin(), output.begin() + information);
        // Sent at once. Whatever the socket does not take stays in out, and run then polls for
        // writability.
        const ssize_t sent = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) c.out.erase(c.out.begin(), c.out.begin() + sent);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return true;
}

void InterfaceServer::close(Connection& connection) {
    // Marking fd as -1 makes a second call do nothing, so the framework sees one file_close per
    // connection.
    if (connection.fd < 0) return;
    ::close(connection.fd);
    connection.fd = -1;
    framework_.file_close(connection.file);
}

}  // namespace ombrafell_driver::host

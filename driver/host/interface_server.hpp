// The driver's device interface on a local stream socket: each connection is one open
// handle (a file object of the driver), and its requests reach the driver's device-control
// queue one at a time across all connections, in the envelope of
// stream/windows/stand_in/pad_socket.hpp. A connection's end closes its file object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/host/linux_framework.hpp"
#include "stream/error.hpp"

namespace ombrafell_driver::host {

class InterfaceServer {
public:
    explicit InterfaceServer(LinuxFramework& framework) : framework_(framework) {}
    // Closes every connection's file object and removes the socket.
    ~InterfaceServer();
    InterfaceServer(const InterfaceServer&) = delete;
    InterfaceServer& operator=(const InterfaceServer&) = delete;

    // Listens at `path`, readable and writable by this user only. A stale socket is
    // replaced; one that another host still serves is an error.
    ombrafell_stream::Status listen(const std::string& path);

    // Serves until `stop_fd` becomes readable.
    void run(int stop_fd);

private:
    struct Connection {
        int fd = -1;
        framework::FileObject file = 0;
        std::vector<std::uint8_t> in;
        std::vector<std::uint8_t> out;
    };

    // Serves the connection's complete requests while nothing waits to be sent; false when
    // the connection broke the envelope's rules.
    bool serve(Connection& connection);
    void close(Connection& connection);

    LinuxFramework& framework_;
    std::string path_;
    int listen_ = -1;
    framework::FileObject next_file_ = 1;
    std::vector<Connection> connections_;
};

}  // namespace ombrafell_driver::host

/*
 * Implements DeviceIo over a Unix stream socket that the driver host serves. The interface list
 * holds the socket's path only while a socket file exists there, and create_file connects to that
 * path. Each device_io_control sends one request (code, input length, output capacity, then the
 * input bytes) and reads one reply header (status, byte count) followed by that many output bytes.
 * A handle is the socket descriptor plus one, and a negative status becomes an error_code in the
 * driver status category. An exchange that breaks part way shuts the socket down, so later
 * requests on that handle fail.
 */
#include "stream/windows/stand_in/device_io.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "stream/utf8.hpp"
#include "stream/windows/stand_in/pad_socket.hpp"

namespace ombrafell_stream::windows::stand_in {
namespace {

// How long one request may wait on the driver host before the handle counts as broken.
constexpr int request_timeout_seconds = 5;

// The value is read back as an unsigned 32-bit status. Any status the switch does not list gets
// the generic refusal text, and every message ends with the code as eight hex digits.
class DriverStatusCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "driver status"; }
    std::string message(int value) const override {
        const auto status = static_cast<std::uint32_t>(value);
        const char* text = "the driver refused the request";
        switch (status) {
            case 0x8000001A: text = "no more entries"; break;
            case 0x80000011: text = "the device is busy"; break;
            case 0xC0000008: text = "invalid handle"; break;
            case 0xC000000D: text = "invalid parameter"; break;
            case 0xC0000010: text = "invalid device request"; break;
            case 0xC0000022: text = "access denied"; break;
            case 0xC0000023: text = "buffer too small"; break;
            case 0xC00000A3: text = "the device is not ready"; break;
            case 0xC00000BB: text = "not supported"; break;
            case 0xC0000120: text = "cancelled"; break;
            case 0xC0000206: text = "invalid buffer size"; break;
            case 0xC0000225: text = "not found"; break;
            default: break;
        }
        // Sixteen bytes hold "0x", eight digits and the NUL.
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", status);
        return std::string(text) + " (" + code + ")";
    }
};

// A code point at or above 0x10000 becomes a surrogate pair. For example, U+1F600 is 0xF600 after
// the subtraction, giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
std::u16string to_utf16(const std::string& text) {
    std::u16string out;
    for (char32_t c : utf8::code_points(text)) {
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// A high surrogate followed by a low one is joined into one code point: 0xD83D,0xDE00 gives
// 0x1F600 and the bytes F0 9F 98 80. A surrogate without its partner falls into the three-byte
// branch and is written as it stands.
std::string to_utf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Must be called straight after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Handles partial sends by looping, and retries on EINTR. MSG_NOSIGNAL turns a closed peer into an
// EPIPE failure instead of a SIGPIPE. Once the send timeout is set, a peer that stalls makes send
// fail after that time.
bool send_all(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// A peer that closes makes recv return 0, which is not an errno failure. This sets ECONNRESET so
// that last_error reports a connection error for it.
bool receive_all(int fd, std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const ssize_t got = ::recv(fd, data, length, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = ECONNRESET;
        if (got <= 0) return false;
        data += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// The driver's device interface behind the driver host's socket.
class SocketDevices final : public DeviceIo {
public:
    // Lists only the given path.
    explicit SocketDevices(std::string path) : fixed_(std::move(path)) {}
    // Reads pad_socket::path() at every listing, so a socket that appears later, or at another
    // path, is still found.
    SocketDevices() : from_environment_(true) {}

    // Both list calls build the list afresh. A socket that appears between the size call and the
    // fill call can therefore make the fill return CR_BUFFER_SMALL.
    std::uint32_t interface_list_size(std::uint32_t& units, const Guid&, std::uint32_t) override {
        units = static_cast<std::uint32_t>(list().size());
        return CR_SUCCESS;
    }

    std::uint32_t interface_list(const Guid&, std::span<char16_t> buffer, std::uint32_t) override {
        const auto units = list();
        if (buffer.size() < units.size()) return CR_BUFFER_SMALL;
        std::copy(units.begin(), units.end(), buffer.begin());
        return CR_SUCCESS;
    }

    DeviceHandle create_file(std::u16string_view path, std::error_code& error) override {
        const std::string name = to_utf8(path);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path also needs the terminating NUL, which the zeroed address already supplies, so
        // the name must be strictly shorter than sun_path. An empty name is refused as well.
        if (name.empty() || name.size() >= sizeof address.sun_path) {
            error = std::make_error_code(std::errc::filename_too_long);
            return invalid_handle_value;
        }
        std::memcpy(address.sun_path, name.data(), name.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = last_error();
            return invalid_handle_value;
        }
        // Bounds each send and recv of a request by request_timeout_seconds, so a host that stops
        // answering fails the request instead of blocking it.
        timeval limit{request_timeout_seconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error = last_error();
            ::close(fd);
            return invalid_handle_value;
        }
        // Descriptor 0 yields handle 1, which keeps 0 free as the no-device value.
        // device_io_control and close_handle subtract the one again.
        return static_cast<DeviceHandle>(fd) + 1;
    }

    bool device_io_control(DeviceHandle handle, std::uint32_t code, std::span<const std::uint8_t> input,
                           std::span<std::uint8_t> output, std::uint32_t& returned, std::error_code& error) override {
        returned = 0;
        // Sizes above pad_socket::max_buffer are refused before anything is sent.
        if (handle == 0 || handle == invalid_handle_value || input.size() > pad_socket::max_buffer ||
            output.size() > pad_socket::max_buffer) {
            error = std::make_error_code(std::errc::invalid_argument);
            return false;
        }
        const int fd = static_cast<int>(handle - 1);
        std::vector<std::uint8_t> request(pad_socket::request_header_size + input.size());
        pad_socket::put_u32(request.data(), code);
        pad_socket::put_u32(request.data() + 4, static_cast<std::uint32_t>(input.size()));
        pad_socket::put_u32(request.data() + 8, static_cast<std::uint32_t>(output.size()));
        std::copy(input.begin(), input.end(), request.begin() + pad_socket::request_header_size);
        std::uint8_t reply[pad_socket::reply_header_size];
        if (!send_all(fd, request.data(), request.size()) || !receive_all(fd, reply, sizeof reply)) {
            error = last_error();
            // A half-done exchange leaves the stream out of step: nothing more goes over it.
            ::shutdown(fd, SHUT_RDWR);
            return false;
        }
        const std::uint32_t status = pad_socket::get_u32(reply);
        const std::uint32_t information = pad_socket::get_u32(reply + 4);
        // A reply that claims more bytes than the caller's output can hold is a protocol error.
        // Those bytes are never read, so the stream is out of step and is shut down.
        if (information > output.size() || !receive_all(fd, output.data(), information)) {
            error = std::make_error_code(std::errc::protocol_error);
            ::shutdown(fd, SHUT_RDWR);
            return false;
        }
        returned = information;
        // The output bytes and returned are kept even when the status fails. A status counts as a
        // failure only when its top bit is set.
        if (static_cast<std::int32_t>(status) < 0) {
            error = driver_status_error(status);
            return false;
        }
        return true;
    }

    // Closing the descriptor is still needed after a failed exchange's shutdown, because shutdown
    // does not release the descriptor.
    bool close_handle(DeviceHandle handle) override {
        if (handle == 0 || handle == invalid_handle_value) return false;
        return ::close(static_cast<int>(handle - 1)) == 0;
    }

private:
    // The interface list: the socket's path when a socket is there, then the closing NUL.
    std::vector<char16_t> list() const {
        const std::string path = from_environment_ ? pad_socket::path() : fixed_;
        std::vector<char16_t> units;
        struct stat info{};
        // Only a socket file counts. A missing path, an ordinary file or an empty path leaves just
        // the final NUL, a list of one unit; a path like "/tmp/pad" gives 8 units plus two NULs,
        // 10 in all.
        if (!path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            const auto wide = to_utf16(path);
            units.assign(wide.begin(), wide.end());
            units.push_back(u'\0');
        }
        units.push_back(u'\0');
        return units;
    }

    std::string fixed_;
    bool from_environment_ = false;
};

}  // namespace

// A function-local static gives one category object, so codes made by different calls share the
// same category.
const std::error_category& driver_status_category() {
    static const DriverStatusCategory category;
    return category;
}

// The 32-bit status is stored as an int, and the category casts it back to unsigned, so statuses
// above 0x7FFFFFFF keep their value.
std::error_code driver_status_error(std::uint32_t status) {
    return {static_cast<int>(status), driver_status_category()};
}

std::shared_ptr<DeviceIo> system_device_io() {
    // Every caller shares this one instance, which reads the socket path at each listing.
    static const auto devices = std::make_shared<SocketDevices>();
    return devices;
}

// Each call makes a new instance bound to `path`.
std::shared_ptr<DeviceIo> socket_device_io(std::string path) { return std::make_shared<SocketDevices>(std::move(path)); }

}  // namespace ombrafell_stream::windows::stand_in

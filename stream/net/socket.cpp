/*
 * Wraps one UDP socket shared by QUIC and media traffic on Linux. A single receive thread, started
 * by bind, reads each datagram: those is_quic recognises go to a QuicQueue that the QUIC side
 * drains through poll and a waker, and the rest go to the media handler. Sends and receives take
 * peer_mutex_ shared and hear_only takes it exclusively, so connecting never overlaps them.
 * Batches go out by kernel segmentation while it is accepted, then by sendmmsg. close stops the
 * thread through running_ and an eventfd, and runs before the destructor closes the descriptors.
 */
#include "stream/net/socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "stream/log.hpp"
#include "stream/net/ipv6_text.hpp"
#include "stream/threads.hpp"

namespace ombrafell_stream::net::socket {
namespace {

constexpr const char* target = "ombrafell_stream::net::socket";

// len is clamped to the Address's capacity, so a longer sockaddr is cut rather than overflowing
// the copy.
Address from_sockaddr(const sockaddr_storage& ss, socklen_t len) {
    Address a;
    if (len > a.capacity()) len = static_cast<socklen_t>(a.capacity());
    std::memcpy(a.data(), &ss, len);
    a.resize(len);
    return a;
}

// The socket whose receive thread this is, if any.
thread_local const void* receiving_for = nullptr;
#ifndef UDP_SEGMENT
// Used only when the system headers lack the option; a kernel that refuses it makes
// send_media_batch fall back to sendmmsg.
#define UDP_SEGMENT 103
#endif

// Segments and bytes one segmented send may carry.
constexpr std::size_t max_segments = 64;
constexpr std::size_t max_segmented_bytes = 65487;
// Messages handed to one sendmmsg call.
constexpr std::size_t max_messages = 64;

// Errors with which the kernel refuses segmentation offload itself (not the datagrams): a
// device without checksum offload, a socket or route that cannot segment, a kernel
// without the option.
bool segmentation_refused(int err) {
    return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// One sendmsg of `bytes` that the kernel cuts into datagrams of `size`; errno on failure.
int send_segmented(int fd, const Address& to, const std::uint8_t* bytes, std::size_t length, std::size_t size) {
    iovec iov{const_cast<std::uint8_t*>(bytes), length};
    // Room for exactly one control message holding a 16-bit segment size, aligned so that the CMSG
    // macros may address it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(size);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL) < 0 ? errno : 0;
}

// sendmmsg of the datagrams, `size` bytes each (the last may be shorter). A datagram the
// system refuses is skipped, as a loop of sends would skip it.
void send_messages(int fd, const Address& to, const std::uint8_t* bytes, std::size_t length, std::size_t size) {
    mmsghdr messages[max_messages];
    iovec iovs[max_messages];
    std::size_t offset = 0;
    while (offset < length) {
        std::size_t count = 0;
        // For example, length 3000 and size 1200 give three messages at offsets 0, 1200 and 2400,
        // of 1200, 1200 and 600 bytes.
        for (std::size_t at = offset; at < length && count < max_messages; at += size, ++count) {
            iovs[count] = iovec{const_cast<std::uint8_t*>(bytes + at), std::min(size, length - at)};
            messages[count] = mmsghdr{};
            messages[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
            messages[count].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            messages[count].msg_hdr.msg_iov = &iovs[count];
            messages[count].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
        // On a partial send the loop resumes at the first unsent datagram; a failure or a result
        // of zero counts one datagram as done, so the loop always advances.
        const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 1;
        offset += done * size;
    }
}

bool ignored_receive_error(int err) {
    // These are passed over without a log or pause. On Linux, ECONNREFUSED and ECONNRESET on a UDP
    // socket can report an ICMP error left by an earlier send.
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNREFUSED || err == ECONNRESET;
}

}  // namespace

Address unmapped(const Address& address) {
    const auto ip = address.address();
    if (!ip.is_v6()) return address;
    const auto v6 = ip.to_v6();
    if (!v6.is_v4_mapped()) return address;
    return Address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), address.port());
}

std::string address_text(const Address& address) {
    const auto ip = address.address();
    if (ip.is_v4()) return fmt::format("{}:{}", ip.to_v4().to_string(), address.port());
    const auto v6 = ip.to_v6();
    // A nonzero scope id, as link-local addresses carry, follows a percent sign inside the
    // brackets: [address%scope]:port.
    if (v6.scope_id() != 0) return fmt::format("[{}%{}]:{}", ipv6_text(v6.to_bytes()), v6.scope_id(), address.port());
    return fmt::format("[{}]:{}", ipv6_text(v6.to_bytes()), address.port());
}

// ---- QuicQueue

bool QuicQueue::push(const Address& from, std::span<const std::uint8_t> bytes) {
    // The waker is taken under the lock but called after the lock is released, so a waker that
    // calls poll does not block on the same mutex.
    Waker waker;
    bool kept = false;
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() < limit_) {
            entries_.push_back(Entry{from, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
            kept = true;
        }
        // The waker is one-shot and fires even when a full queue dropped the datagram; kept tells
        // the caller which happened.
        waker = std::move(waker_);
        waker_ = nullptr;
    }
    if (waker) waker();
    return kept;
}

std::optional<std::size_t> QuicQueue::poll(std::span<const std::span<std::uint8_t>> buffers,
                                            std::span<RecvMeta> metas, Waker waker) {
    // Declared before the lock, so it is destroyed after the lock is released: the waker it
    // replaces is dropped outside the mutex.
    Waker released;
    std::lock_guard lock(mutex_);
    if (entries_.empty()) {
        released = std::move(waker_);
        waker_ = std::move(waker);
        return std::nullopt;
    }
    const std::size_t room = std::min(buffers.size(), metas.size());
    std::size_t taken = 0;
    while (taken < room && !entries_.empty()) {
        Entry& e = entries_.front();
        // A datagram longer than its buffer is cut to fit, and the meta records the copied length.
        const std::size_t n = std::min(e.bytes.size(), buffers[taken].size());
        std::memcpy(buffers[taken].data(), e.bytes.data(), n);
        metas[taken] = RecvMeta{e.from, n, n};
        entries_.pop_front();
        ++taken;
    }
    return taken;
}

std::size_t QuicQueue::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// ---- SharedSocket

Result<std::shared_ptr<SharedSocket>> SharedSocket::bind(const Address& address, MediaHandler handler) {
    const int family = address.protocol().family();
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return Error::from_errno(errno).context("binding UDP " + address_text(address));
    // Owns the descriptor until the socket object takes it.
    struct Guard {
        int fd;
        ~Guard() {
            if (fd >= 0) ::close(fd);
        }
    } guard{fd};

    // Cleared only for the unspecified IPv6 address, so that this one socket also receives IPv4
    // traffic, as mapped addresses.
    if (family == AF_INET6 && address.address().is_unspecified()) {
        // Both families on one socket, whatever the system's default.
        const int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            return Error::from_errno(errno).context("binding UDP " + address_text(address));
        }
    }
    if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) {
        return Error::from_errno(errno).context("binding UDP " + address_text(address));
    }
    // Any failure from here to the eventfd returns early, and the guard closes the socket
    // descriptor.
    const int buffer = kernel_buffer_bytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0) return Error::from_errno(errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer) != 0) return Error::from_errno(errno);
    timeval tv{};
    tv.tv_sec = 0;
    tv.tv_usec = static_cast<suseconds_t>(std::chrono::microseconds(read_timeout).count());
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Error::from_errno(errno);

    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return Error::from_errno(errno);

    std::shared_ptr<SharedSocket> self(new SharedSocket(fd, wake_fd, family == AF_INET6));
    // From here self owns both descriptors; clearing guard.fd keeps them from being closed twice.
    guard.fd = -1;
    try {
        // The thread holds no reference: close() waits for it instead.
        self->thread_ = threads::named_thread(
            "udp-receive", [socket = self.get(), handler = std::move(handler)]() mutable {
                socket->receive_loop(std::move(handler));
            });
    } catch (const std::system_error& e) {
        // Returning drops self, whose destructor closes both descriptors; close() finds no thread
        // to join.
        return Error::from_code(e.code());
    }
    return self;
}

SharedSocket::~SharedSocket() {
    // close() joins the receive thread, unless this destructor runs on that very thread.
    close();
    // Only when the last reference went on the receive thread itself (with its handler):
    // the thread touches nothing of this object any more.
    if (thread_.joinable()) thread_.detach();
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

Address SharedSocket::outgoing(const Address& to) const {
    if (ipv6_ && to.address().is_v4()) {
        return Address(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
    }
    return to;
}

void SharedSocket::send_media(std::span<const std::uint8_t> datagram, const Address& to) {
    const Address dest = outgoing(to);
    // Shared: sends run alongside each other and alongside receives, and only hear_only's connect
    // waits for them. Errors from sendto are ignored.
    std::shared_lock peer(peer_mutex_);
    (void)::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, dest.data(),
                   static_cast<socklen_t>(dest.size()));
}

std::size_t batch_limit(std::size_t size) {
    // Example: size 1200 gives 65487 / 1200 = 54 datagrams per segmented send; size 100 gives 654,
    // clamped to 64; a size above 65487 gives 0, raised to 1.
    if (size == 0) return max_segments;
    return std::clamp<std::size_t>(max_segmented_bytes / size, 1, max_segments);
}

void SharedSocket::send_media_batch(std::span<const std::uint8_t> datagrams, std::size_t size, const Address& to) {
    if (datagrams.empty() || size == 0) return;
    const Address dest = outgoing(to);
    const std::uint8_t* bytes = datagrams.data();
    const std::size_t length = datagrams.size();
    std::size_t offset = 0;
    std::shared_lock peer(peer_mutex_);
    // Segmentation is tried only for more than one datagram, and only while no earlier batch found
    // it refused.
    if (size < length && segmentation()) {
        const std::size_t step = batch_limit(size) * size;
        for (; offset < length; offset += std::min(step, length - offset)) {
            const std::size_t chunk = std::min(step, length - offset);
            // With size 1200 and 64900 bytes, for example, the first 64800 bytes go out segmented
            // and the last 100 go through send_messages.
            if (chunk <= size) break;  // one datagram left: no segmenting needed
            // Any other error lets offset advance, so that chunk is dropped as a lost datagram
            // would be.
            const int err = send_segmented(fd_, dest, bytes + offset, chunk, size);
            if (err != 0 && segmentation_refused(err)) {
                // exchange lets only the call that turns the flag off log it; every later batch
                // skips segmentation.
                if (segmentation_.exchange(false, std::memory_order_relaxed)) {
                    logging::debug(target, "UDP segmentation offload refused, sending batches by message",
                                   {logging::field("error", std::strerror(err))});
                }
                // Breaking before offset advances leaves the refused chunk to send_messages,
                // together with the rest.
                break;
            }
        }
    }
    if (offset < length) send_messages(fd_, dest, bytes + offset, length - offset, size);
}

Result<Address> SharedSocket::local_addr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Error::from_errno(errno);
    return from_sockaddr(ss, len);
}

Status SharedSocket::hear_only(const Address& peer) {
    const Address to = outgoing(peer);
    // Exclusive: connect runs only while no send or receive holds the shared lock. Afterwards the
    // kernel delivers only datagrams from that peer.
    std::unique_lock alone(peer_mutex_);
    if (::connect(fd_, to.data(), static_cast<socklen_t>(to.size())) != 0) {
        return Error::from_errno(errno).context("hearing only " + address_text(peer));
    }
    return {};
}

void SharedSocket::close() {
    // running_ is cleared before the wake-up, so the loop sees it as soon as it is woken and
    // leaves.
    running_.store(false, std::memory_order_release);
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    // On the receive thread itself, for example from the handler, joining would wait on its own
    // thread; the loop ends by itself once this call returns.
    if (receiving_for == this) return;
    // join_mutex_ keeps two concurrent close() calls from joining the same thread; a later call
    // finds it no longer joinable.
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
}

QuicSocket SharedSocket::quic() { return QuicSocket(shared_from_this()); }

void SharedSocket::receive_loop(MediaHandler handler) {
    std::vector<std::uint8_t> buffer(receive_buffer_bytes, 0);
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_oversize_warning;
    std::uint64_t oversized_since_warning = 0;
    SharedSocket* const self = this;
    // Marks this thread, so that close() called from the handler does not try to join it.
    receiving_for = this;
    // Waits for a datagram or for close(); the read timeout still bounds each wait.
    const auto wait_readable = [self] {
        pollfd fds[2] = {{self->fd_, POLLIN, 0}, {self->wake_fd_, POLLIN, 0}};
        (void)::poll(fds, 2, static_cast<int>(read_timeout.count()));
    };

    while (self->running_.load(std::memory_order_acquire)) {
        sockaddr_storage ss{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &ss;
        msg.msg_namelen = sizeof ss;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // MSG_TRUNC makes the result the datagram's real length. Reads go on without waiting
        // while datagrams are queued, and wait only when none is.
        ssize_t n = 0;
        int err = 0;
        {
            // The shared lock is held across this one recvmsg only, so hear_only can take it
            // exclusively between reads.
            std::shared_lock peer(self->peer_mutex_);
            n = ::recvmsg(self->fd_, &msg, MSG_TRUNC | MSG_DONTWAIT);
            err = errno;
        }
        if (n < 0) {
            if (err == EAGAIN || err == EWOULDBLOCK) {
                wait_readable();
                continue;
            }
            if (ignored_receive_error(err)) continue;
            logging::warn(target, "UDP receive failed", {logging::field("error", std::strerror(err))});
            // A short pause keeps a persistent error from spinning the thread and flooding the
            // log.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::size_t>(n) > buffer.size()) {
            // A datagram longer than anything either side sends: drop it at once. Warn at most
            // once a second so that a stranger's flood costs neither time nor log space.
            ++oversized_since_warning;
            const auto now = Clock::now();
            // The first oversized datagram is logged at once with dropped 1; those within the next
            // second are only counted, and reported together by the next warning.
            if (!last_oversize_warning || now - *last_oversize_warning >= std::chrono::seconds(1)) {
                logging::warn(target, "UDP datagram too large, dropped",
                              {logging::field("bytes", n), logging::field("dropped", oversized_since_warning),
                               logging::field("from", address_text(from_sockaddr(ss, msg.msg_namelen)))});
                last_oversize_warning = now;
                oversized_since_warning = 0;
            }
            continue;
        }
        const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
        const Address from = self->ipv6_ ? unmapped(from_sockaddr(ss, msg.msg_namelen))
                                         : from_sockaddr(ss, msg.msg_namelen);
        if (is_quic(datagram)) {
            // push's result is ignored: when the queue is full, the datagram is dropped.
            self->queue_.push(from, datagram);
        } else {
            // The handler runs on this thread with a span into the reused buffer, valid only until
            // it returns.
            handler(datagram, from);
        }
    }
    // Releasing the handler may release this socket (when the handler held its last
    // reference): nothing of it is touched after this line.
    handler = nullptr;
}

// ---- QuicSocket

Status QuicSocket::try_send(std::span<const std::uint8_t> datagram, const Address& to) const {
    const Address dest = socket_->outgoing(to);
    std::shared_lock peer(socket_->peer_mutex_);
    const ssize_t n = ::sendto(socket_->fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, dest.data(),
                               static_cast<socklen_t>(dest.size()));
    if (n < 0) {
        const int err = errno;
        // A full send buffer counts as sent: the datagram is lost, as it could be on the network.
        if (err == EAGAIN || err == EWOULDBLOCK) return {};
        return Error::from_errno(err);
    }
    return {};
}

}  // namespace ombrafell_stream::net::socket

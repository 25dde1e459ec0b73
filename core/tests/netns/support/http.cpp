/*
 * Runs the HTTP server: the constructor listens on the given address at a port the system picks
 * and starts an acceptor thread, which gives each connection its own thread running serve. serve
 * reads one request up to its announced body length, calls the handler, then waits, answers, hangs
 * or closes early as the response asks. stopping_, open_fds_ and threads_ are shared under mutex_.
 * The destructor sets stopping_ and shuts every open socket and the listener so blocked threads
 * return. It then joins the acceptor before the connection threads, because only the acceptor adds
 * to threads_.
 */
#include "core/tests/netns/support/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace ombrafell_test {

namespace {

// Loops because send may take only part of the data, for example 10 bytes sent as 6 and then 4.
// MSG_NOSIGNAL turns a peer that has gone into a false return rather than a SIGPIPE that would end
// the process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Header names are stored through this so that lookups such as content-length match whatever case
// the client used. The cast to unsigned char keeps bytes above 127 valid for tolower.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives only the reason phrase of the status line. Statuses not listed, such as 402, still go out
// with their own number and the word Status.
std::string_view reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

}  // namespace

HttpServer::HttpServer(Handler handler, const std::string& address) : handler_(std::move(handler)), address_(address) {
    // SOCK_CLOEXEC keeps the listening socket out of programs started by exec, such as the ip
    // command.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so sin_port is 0 and bind lets the system choose a free port, which getsockname
    // reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // inet_pton returns 1 only for a dotted IPv4 address; anything else, a host name included,
    // throws here.
    if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("address");
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once listen_fd_ and port_ are set, since accept_loop uses them at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Shutting the open connections makes their recv return 0, so serve stops reading without
        // waiting for its next poll.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes any serve thread sleeping in pause; its predicate now sees stopping_ and returns, so
    // delayed and hanging answers stop.
    wake_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The shutdown of the listener makes accept4 fail, and accept_loop sees stopping_ and returns.
    // After this join, nothing more is added to threads_.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock and joined outside it, because each serve thread takes mutex_
        // as it finishes and could not do so while a join held the lock.
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
}

std::string HttpServer::url(const std::string& path) const {
    return fmt::format("http://{}:{}{}", address_, port_, path);
}

bool HttpServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // Returns true only when the whole wait ran out without a stop. A zero delay returns true at
    // once unless the server is already stopping.
    return !wake_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void HttpServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failure while stopping ends the loop. EINTR and ECONNABORTED are retried, and any
        // other error ends accepting.
        if (fd < 0) {
            if (stopping_) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        // Checked again under the lock, so a connection accepted as the destructor sets stopping_
        // is closed and not served.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Recorded so the destructor can shut it; serve removes it again as it closes it.
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpServer::serve(int fd) {
    std::string data;
    HttpRequest request;
    std::size_t head_end = std::string::npos;
    std::size_t body_length = 0;
    char buffer[4096];
    for (;;) {
        // Reading stops once the head and the whole announced body are in; head_end is the start
        // of the blank line, hence the extra 4 bytes. For example, a blank line at 100 with
        // Content-Length 20 needs 124 bytes.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
        pollfd p{fd, POLLIN, 0};
        // Polls in 100 ms steps so that a client that sends nothing still lets the thread notice
        // stopping_ soon.
        int ready = ::poll(&p, 1, 100);
        if (stopping_) break;
        if (ready <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        // The head is parsed once, on the first read that holds the blank line; later reads only
        // add body bytes.
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            std::size_t line_end = data.find("\r\n");
            std::string first = data.substr(0, line_end);
            std::size_t a = first.find(' ');
            // The path is the text between the first and second spaces of the request line.
            std::size_t b = first.find(' ', a + 1);
            request.method = first.substr(0, a);
            request.path = first.substr(a + 1, b - a - 1);
            std::size_t at = line_end + 2;
            while (at < head_end) {
                std::size_t end = data.find("\r\n", at);
                std::string line = data.substr(at, end - at);
                std::size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string value = line.substr(colon + 1);
                    // Leading spaces and tabs after the colon are dropped; a repeated header keeps
                    // its last value.
                    value.erase(0, value.find_first_not_of(" \t"));
                    request.headers[lower(line.substr(0, colon))] = value;
                }
                at = end + 2;
            }
            if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
                // A missing length leaves body_length at 0, and an unreadable one makes strtoul
                // return 0, so the request ends at the head.
                body_length = std::strtoul(it->second.c_str(), nullptr, 10);
            }
        }
    }
    // An incomplete request, because the peer closed early or the server is stopping, gets no
    // answer, only the close below.
    bool complete = head_end != std::string::npos && data.size() >= head_end + 4 + body_length;
    if (complete && !stopping_) {
        request.body = data.substr(head_end + 4, body_length);
        HttpResponse response;
        try {
            response = handler_(request);
        } catch (const std::exception& e) {
            response = {500, "text/plain", e.what()};  // a request the script cannot read
        }
        // The scripted delay passes before anything is sent; a stop during it skips the answer
        // entirely.
        if (pause(response.delay)) {
            // A hanging answer announces 1000000 bytes, so the client keeps waiting for a body
            // that comes one space a second.
            std::size_t announced = response.hang ? 1000000 : response.body.size();
            std::string head = fmt::format(
                "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                response.status, reason(response.status), response.content_type, announced);
            if (send_all(fd, head) && !response.close_early) {
                if (response.hang) {
                    // Ends only when the server stops or a send to the client fails.
                    while (pause(std::chrono::seconds(1)) && send_all(fd, " ")) {
                    }
                } else {
                    send_all(fd, response.body);
                }
            }
        }
    }
    // The lock is taken before the close so that the destructor never shuts a descriptor number
    // already closed here and perhaps reused by a new connection.
    std::lock_guard lock(mutex_);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

}  // namespace ombrafell_test

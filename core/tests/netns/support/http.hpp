// A small HTTP/1.1 server on loopback for tests: one request per connection, answered by a
// handler, with scripted delays, answers that never end and connections closed early.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrafell_test {

struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::chrono::milliseconds delay{0};  // before anything is sent
    bool close_early = false;            // close after the head, before the body it announces
    bool hang = false;                   // send the head, then one byte a second, never finishing
};

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Listens on `address` (a loopback address) at a port of the system's choice.
    explicit HttpServer(Handler handler, const std::string& address = "127.0.0.1");
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

private:
    void accept_loop();
    void serve(int fd);
    // Sleeps up to `d`; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds d);

    Handler handler_;
    int listen_fd_ = -1;
    std::string address_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace ombrafell_test

// Web servers for the updater's tests: a certificate authority made with openssl, and a small
// HTTPS (or plain HTTP) server on a loopback address that serves a folder and misbehaving routes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "stream/tests/support/process.hpp"

namespace ombrafell_test {

// A P-256 certificate authority and a server certificate it signed for localhost and 127.0.0.1.
class TestCa {
public:
    TestCa();  // throws when openssl fails
    std::string ca_file() const { return dir_.path() + "/ca.pem"; }
    std::string cert_file() const { return dir_.path() + "/server.pem"; }
    std::string key_file() const { return dir_.path() + "/server.key"; }

private:
    TempDir dir_;
};

// The routes besides /files/NAME (the file NAME of the root folder), / (the file "index") and
// /download?id=N (the file "download-N"): /no-head never answers; /silent sends a head and then
// nothing; /trickle sends 2 bytes a second; /steady/NAME?bps=N sends NAME at N bytes a second;
// /truncated/NAME announces one byte more than it sends and closes; /held/NAME?part=N sends the
// first N bytes of NAME and the rest once the root folder holds "release-NAME";
// /redirect?to=ADDRESS; /status/CODE.
class TestServer {
public:
    // HTTPS when `ca` is given, plain HTTP otherwise. Clears the proxy variables of this process,
    // so requests go straight to the server.
    TestServer(const std::string& root, const TestCa* ca, const std::string& host = "127.0.0.1");
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    // "https://HOST:PORT" followed by `path`.
    std::string url(std::string_view path) const;
    // Every connection ("CONNECT ...") and request ("GET /path") so far, one a line.
    std::string log() const;

private:
    void stop();

    TempDir dir_;
    std::string host_;
    bool tls_;
    pid_t pid_ = 0;
    int out_ = -1;
    int err_ = -1;
    int in_ = -1;
    int port_ = 0;
};

}  // namespace ombrafell_test

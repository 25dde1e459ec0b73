/*
 * Provides the updater tests' servers. TestCa calls openssl three times in its own temporary
 * folder: a self-signed authority, then a key and request for localhost, then the server
 * certificate that the authority signs with the names from server.ext. TestServer starts a Python
 * script that serves `root` as a child process with piped standard streams. It reads the port the
 * script prints as its first line. stop() kills and reaps the child, whether it runs after a
 * failed start or from the destructor. The request log lives in the server's own temporary folder.
 */
#include "core/tests/support/update_server.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ombrafell_test {
namespace {

void openssl(const std::string& dir, const std::vector<std::string>& args) {
    ProcessOptions options;
    options.cwd = dir;
    // openssl gets a fixed PATH. Its relative file names (ca.key, server.csr and the rest) land in
    // dir through cwd.
    options.env = {{"PATH", "/usr/bin:/bin"}};
    auto result = run_process("/usr/bin/openssl", args, options);
    if (result.exit_status != 0) throw std::runtime_error("openssl failed: " + result.err);
}

}  // namespace

TestCa::TestCa() {
    const std::string& d = dir_.path();
    write_file(d + "/server.ext",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // The authority is marked critical as a CA allowed to sign certificates and revocation lists;
    // both certificates are valid for two days.
    openssl(d, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
                "-out", "ca.pem", "-days", "2", "-subj", "/CN=Ombrafell test CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl(d, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                "server.key", "-out", "server.csr", "-subj", "/CN=localhost"});
    openssl(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2", "-days",
                "2", "-extfile", "server.ext", "-out", "server.pem"});
}

TestServer::TestServer(const std::string& root, const TestCa* ca, const std::string& host)
    : host_(host), tls_(ca != nullptr) {
    // These are cleared for the whole test process, so the updater's client connects straight to
    // the loopback server instead of through a proxy.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
    std::vector<std::string> args{std::string(OMBRAFELL_CORE_TEST_SUPPORT) + "/update_server.py", "--root", root,
                                  "--host", host, "--log", dir_.path() + "/log"};
    if (ca) {
        args.insert(args.end(), {"--cert", ca->cert_file(), "--key", ca->key_file()});
    }
    // The log starts empty, so log() returns an empty text until the first connection is logged.
    write_file(dir_.path() + "/log", "");
    auto child = spawn_with_pipes("/usr/bin/python3", args, {{"PATH", "/usr/bin:/bin"}, {"PYTHONDONTWRITEBYTECODE", "1"}});
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
    err_ = child.err;
    // The first line is the port.
    std::string line;
    // Waits up to 30 seconds in total for a newline, reading at most 64 bytes at a time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        // A timeout, a poll error or a closed pipe ends the wait with whatever has arrived so far.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[64];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    // atoi gives 0 for an empty or non-numeric line, and that counts as a failed start.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        // A throwing constructor runs no destructor, so the child is killed and the pipes are
        // closed here before the throw.
        stop();
        throw std::runtime_error("the test server did not start: " + read_file(dir_.path() + "/log.err"));
    }
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }
    for (int* fd : {&in_, &out_, &err_}) {
        // Each descriptor is closed at most once and then set to -1, so stop may run any number of
        // times.
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::string TestServer::url(std::string_view path) const {
    return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_) + std::string(path);
}

std::string TestServer::log() const { return read_file(dir_.path() + "/log"); }

}  // namespace ombrafell_test

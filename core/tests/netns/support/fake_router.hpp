// A home router for tests: answers SSDP searches on loopback and the UPnP gateway actions the
// app uses from a scripted rule table, and logs every request with its arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/netns/support/http.hpp"

namespace ombrafell_test {

struct RouterRule {
    std::string remote_host;
    std::uint16_t external_port = 47910;
    std::string protocol = "UDP";
    std::uint16_t internal_port = 47910;
    std::string internal_client;
    bool enabled = true;
    std::string description;
    std::uint32_t lease = 0;
};

struct RouterScript {
    // The address its web server listens on, named in its search answers' LOCATION; the
    // answers themselves come from 127.0.0.1.
    std::string http_address = "127.0.0.1";
    // Wait before each search answer.
    std::chrono::milliseconds answer_delay{0};
    // Wait before the root description is sent.
    std::chrono::milliseconds description_delay{0};
    // The connection service's control address in the root description, and the description's
    // base address (none when empty).
    std::string control_url = "/ctl/IPConn";
    std::string url_base;
    std::string external_ip = "81.2.69.160";
    bool connected = true;
    std::vector<RouterRule> rules;
    // Refusal code of every request of an action ("AddPortMapping", ...).
    std::map<std::string, int> refuse;
    // Wait before answering an action.
    std::map<std::string, std::chrono::milliseconds> delay;
    // Actions whose answers never end.
    std::set<std::string> hang;
    // Longer descriptions are refused with 402; 0 for no limit.
    std::size_t description_limit = 0;
    // Stored descriptions are cut to this length; 0 keeps them whole.
    std::size_t stored_description_length = 0;
    // A lease other than 0 is refused with 725.
    bool permanent_leases_only = false;
};

struct RouterRequest {
    std::string action;
    std::map<std::string, std::string> args;
    std::chrono::steady_clock::time_point at;
};

class FakeRouter {
public:
    // Joins the SSDP group on loopback (port 1900: only inside a private namespace).
    explicit FakeRouter(RouterScript script = {});
    ~FakeRouter();
    FakeRouter(const FakeRouter&) = delete;
    FakeRouter& operator=(const FakeRouter&) = delete;

    void update(const std::function<void(RouterScript&)>& change);
    RouterScript script() const;
    std::vector<RouterRequest> requests() const;
    std::vector<RouterRequest> requests(const std::string& action) const;
    void clear_requests();
    // Actions in order, mapping actions only (Add, Delete and the rule reads).
    std::vector<std::string> mapping_actions() const;
    // When each request for its root description came.
    std::vector<std::chrono::steady_clock::time_point> description_requests() const;
    // An address on the router's web server.
    std::string url(const std::string& path) const { return http_->url(path); }
    // Calls `watch` with each action as it comes, before it is answered (on the router's thread).
    void observe(std::function<void(const std::string& action)> watch);

private:
    HttpResponse answer(const HttpRequest& request);
    void ssdp_loop();

    mutable std::mutex mutex_;
    RouterScript script_;
    std::vector<RouterRequest> log_;
    std::vector<std::chrono::steady_clock::time_point> description_log_;
    std::function<void(const std::string&)> watch_;
    std::unique_ptr<HttpServer> http_;
    int ssdp_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::thread ssdp_;
};

}  // namespace ombrafell_test

// A scripted stand-in for the web-view shell: records the windows made and closed, the
// events sent and the attention asked for, runs posted work on a loop thread of its own,
// and fails the operations a test names.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/ui/shell/shell.hpp"
#include "apps/ui/shell/tests/support/loop_thread.hpp"

namespace ombrafell_app_test {

class ShellDouble final : public ombrafell_app::shell::Shell {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    void post(std::function<void()> work) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = std::exchange(before_post_, nullptr);
        }
        if (hook) hook();
        loop_.post(std::move(work));
        if (hook) {
            std::lock_guard lock(mutex_);
            hooked_posts_ += 1;
        }
    }
    bool on_event_loop() const override { return loop_.on_loop(); }

    ombrafell_stream::Status create_window(const ombrafell_app::shell::WindowSpec& spec) override {
        std::lock_guard lock(mutex_);
        made_on_loop_ = made_on_loop_ && on_event_loop();
        if (failing_.count("create_window")) return ombrafell_stream::Error("the window could not be made");
        windows_.push_back(spec);
        return {};
    }
    ombrafell_stream::Status set_click_through(std::string_view label) override {
        std::lock_guard lock(mutex_);
        if (failing_.count("set_click_through")) return ombrafell_stream::Error("the input shape was refused");
        click_through_.insert(std::string(label));
        return {};
    }
    bool has_window(std::string_view label) const override {
        std::lock_guard lock(mutex_);
        return find(label) != nullptr;
    }
    bool close_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        for (auto it = windows_.begin(); it != windows_.end(); ++it) {
            if (it->label == label) {
                windows_.erase(it);
                closed_.emplace_back(label);
                return true;
            }
        }
        return false;
    }
    ombrafell_stream::Status emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        if (failing_.count("emit")) return ombrafell_stream::Error("the page is gone");
        events_.push_back({std::string(event), std::string(payload)});
        return {};
    }
    ombrafell_stream::Status request_attention(std::string_view label) override {
        std::lock_guard lock(mutex_);
        if (failing_.count("request_attention")) return ombrafell_stream::Error("no such window");
        attention_.emplace_back(label);
        return {};
    }
    ombrafell_stream::Result<ombrafell_app::shell::Monitor> primary_monitor() const override {
        std::lock_guard lock(mutex_);
        if (failing_.count("primary_monitor")) return ombrafell_stream::Error("no monitor");
        return monitor_;
    }

    void exit() override {
        std::lock_guard lock(mutex_);
        ++exits_;
    }

    // Makes the named operation fail from now on, or again succeed.
    void fail(std::string operation) {
        std::lock_guard lock(mutex_);
        failing_.insert(std::move(operation));
    }
    void heal(const std::string& operation) {
        std::lock_guard lock(mutex_);
        failing_.erase(operation);
    }
    // Runs `hook` once, on whichever thread posts work next, just before that work is queued.
    void before_next_post(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        before_post_ = std::move(hook);
    }
    // How many posts have run a hook and queued their work.
    int hooked_posts() const {
        std::lock_guard lock(mutex_);
        return hooked_posts_;
    }
    // The primary monitor in the shell's logical pixels.
    void monitor(ombrafell_app::shell::Monitor m) {
        std::lock_guard lock(mutex_);
        monitor_ = m;
    }

    std::vector<ombrafell_app::shell::WindowSpec> windows() const {
        std::lock_guard lock(mutex_);
        return windows_;
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> attention() const {
        std::lock_guard lock(mutex_);
        return attention_;
    }
    std::vector<std::string> closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    bool click_through(std::string_view label) const {
        std::lock_guard lock(mutex_);
        return click_through_.count(std::string(label)) > 0;
    }
    // How often the app was asked to end.
    int exits() const {
        std::lock_guard lock(mutex_);
        return exits_;
    }
    // Whether every window was made on the loop thread.
    bool made_on_loop() const {
        std::lock_guard lock(mutex_);
        return made_on_loop_;
    }

private:
    const ombrafell_app::shell::WindowSpec* find(std::string_view label) const {
        for (const auto& w : windows_) {
            if (w.label == label) return &w;
        }
        return nullptr;
    }

    mutable std::mutex mutex_;
    std::set<std::string> failing_;
    std::vector<ombrafell_app::shell::WindowSpec> windows_;
    std::vector<std::string> closed_;
    std::set<std::string> click_through_;
    std::vector<Event> events_;
    std::vector<std::string> attention_;
    ombrafell_app::shell::Monitor monitor_{0, 0, 1920, 1080, 1};
    bool made_on_loop_ = true;
    int exits_ = 0;
    std::function<void()> before_post_;
    int hooked_posts_ = 0;
    LoopThread loop_;  // last: starts once the rest is ready, ends first
};

}  // namespace ombrafell_app_test

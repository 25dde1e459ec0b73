// One lazily opened connection to an X display, shared by the stand-ins that talk to X.
// Every use of the connection happens under its lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

struct _XDisplay;

namespace ombrafell_stream::windows::stand_in {

class X11Display {
public:
    // `name` none: the display in DISPLAY.
    explicit X11Display(std::optional<std::string> name) : name_(std::move(name)) {}
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    // Runs `use` with the open connection under the lock, opening it at the first call; with
    // no connection when the display cannot be opened (tried once).
    template <class F>
    auto with(F&& use) {
        std::lock_guard lock(mutex_);
        if (!tried_) open();
        return use(display_);
    }

private:
    void open();

    std::optional<std::string> name_;
    std::mutex mutex_;
    bool tried_ = false;
    _XDisplay* display_ = nullptr;
};

}  // namespace ombrafell_stream::windows::stand_in

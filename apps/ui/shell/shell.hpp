// The narrow face of the desktop web-view shell that the app's code calls: windows by label,
// events to every page, the invoke handler, and work posted to the event-loop thread. The GTK
// and WebKitGTK implementation lives in gtk/; tests use a scripted double.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "stream/error.hpp"

namespace ombrafell_app::shell {

// How a command call ends, as the page receives it.
struct Reply {
    enum class Kind : std::uint8_t {
        value,    // `text` is the command's JSON value
        error,    // `text` is a `UiError` as JSON: the call rejects with the parsed record
        refused,  // the shell's own refusal: the call rejects with `text` as plain text
    };
    Kind kind;
    std::string text;

    friend bool operator==(const Reply&, const Reply&) = default;
};

// Answers one command call; may be called from any thread, once.
using Resolver = std::function<void(Reply)>;

// The invoke handler: the calling window's label, the command name and its arguments as JSON
// text. Runs on the event-loop thread.
using InvokeHandler = std::function<void(std::string_view window, std::string_view name, std::string_view args,
                                         Resolver resolve)>;

// A window to make.
struct WindowSpec {
    std::string label;
    std::string address;  // relative to the app's own origin
    std::string title;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool popup = false;  // undecorated, transparent, above, no taskbar button, never focused
};

struct Monitor {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1;
};

// Window and event work must happen on the event-loop thread; `post` gets it there.
class Shell {
public:
    virtual ~Shell() = default;

    // Runs `work` on the event-loop thread, later (also when called from that thread).
    virtual void post(std::function<void()> work) = 0;
    virtual bool on_event_loop() const = 0;
    // Sends `payload` (JSON text) to the listeners of `event` in every window. From any
    // thread; fails when the shell no longer runs its event loop.
    virtual ombrafell_stream::Status emit(std::string_view event, std::string_view payload) = 0;

    // These run on the event-loop thread.
    virtual ombrafell_stream::Status create_window(const WindowSpec& spec) = 0;
    // Lets clicks through the window to whatever lies under it.
    virtual ombrafell_stream::Status set_click_through(std::string_view label) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    // Whether there was such a window.
    virtual bool close_window(std::string_view label) = 0;
    // Asks the user to look at the window (critical kind).
    virtual ombrafell_stream::Status request_attention(std::string_view label) = 0;
    virtual ombrafell_stream::Result<Monitor> primary_monitor() const = 0;
    // Ends the app as when its last window is closed: every window closes and the event loop
    // stops, so the program ends through its normal exit.
    virtual void exit() = 0;

    // Runs `work` on the event-loop thread and gives its result: in place when already there,
    // otherwise posted and waited for.
    template <class F>
    auto call(F work) -> decltype(work()) {
        if (on_event_loop()) return work();
        using R = decltype(work());
        auto promise = std::make_shared<std::promise<R>>();
        auto result = promise->get_future();
        post([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
        return result.get();
    }
};

}  // namespace ombrafell_app::shell

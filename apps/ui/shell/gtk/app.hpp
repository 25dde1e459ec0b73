// The web-view shell on GTK 3 and WebKitGTK 4.1: windows holding web views of the app's
// own origin, the script bridge to the invoke handler, events to the pages and the window
// operations the pages call. Every GTK and WebKit call happens on the main thread, which
// runs the GTK main loop.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "apps/ui/shell/gtk/assets.hpp"
#include "apps/ui/shell/shell.hpp"
#include "stream/error.hpp"

namespace ombrafell_app::gtk {

// What the shell is built from: the fixed configuration, the embedded assets and the origin
// the bridge answers.
struct Context {
    std::string identifier = "app.ombrafell.desktop";
    std::string product = "Ombrafell";
    std::string version;
    std::string scheme = "ombrafell";
    std::string origin = "ombrafell://app/";
    std::string content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ipc:";
    std::map<std::string, const Asset*, std::less<>> assets;  // by path
    std::string main_label = "main";
    std::string main_title = "Ombrafell";
    int main_width = 1280;
    int main_height = 800;
    int min_width = 800;
    int min_height = 560;
};

// The configuration with the embedded assets. Fails when the front end is missing its page.
ombrafell_stream::Result<Context> build_context();

// Sends GLib, GDK, GTK and WebKit log messages to the app's logger (targets "gtk", "webkit").
void route_library_logs();

class App final : public shell::Shell {
public:
    // Opens the display and starts the web context; an error when the shell cannot run.
    static ombrafell_stream::Result<std::unique_ptr<App>> start(Context context);
    ~App() override;

    void set_invoke_handler(shell::InvokeHandler handler);
    // Opens the main window and runs the main loop until the last window has closed.
    ombrafell_stream::Status run();

    void post(std::function<void()> work) override;
    bool on_event_loop() const override;
    ombrafell_stream::Status emit(std::string_view event, std::string_view payload) override;
    ombrafell_stream::Status create_window(const shell::WindowSpec& spec) override;
    ombrafell_stream::Status set_click_through(std::string_view label) override;
    bool has_window(std::string_view label) const override;
    bool close_window(std::string_view label) override;
    ombrafell_stream::Status request_attention(std::string_view label) override;
    ombrafell_stream::Result<shell::Monitor> primary_monitor() const override;
    void exit() override;

    // Runs `body` as an async function in the window's page; `done` gets its value as JSON
    // text or the error. On the main thread.
    void evaluate(std::string_view label, std::string_view body,
                  std::function<void(ombrafell_stream::Result<std::string>)> done);

    struct Impl;

private:
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ombrafell_app::gtk

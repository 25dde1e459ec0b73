/*
 * Lets an external test drive a running app over the Unix socket named in OMBRAFELL_TEST_HOOK, and
 * points the updater at test-given sources. `start` binds the socket and hands it to a detached
 * thread. `serve` reads newline-ended JSON requests there, one connection at a time. `handle`
 * answers each request with {ok, value} or {ok: false, error}. Shell work is posted to the app,
 * and the serving thread blocks on a promise until the answer arrives.
 */
#include "apps/ui/shell/gtk/test_hooks.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/ui/shell/logging.hpp"
#include "apps/ui/shell/notify.hpp"
#include "apps/ui/shell/popup.hpp"
#include "apps/ui/shell/waits.hpp"

namespace ombrafell_app::gtk::test_hooks {
namespace {

using Json = nlohmann::json;

// Far longer than any test's script takes on a loaded machine, and short enough that a test
// polling a page can ask again: a script sent while its page navigates away may never answer.
constexpr std::chrono::seconds script_limit(20);

Json failed(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }
Json done(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }

// The request runs as if the main window had invoked it, and this thread waits for the reply.
// Value and error replies carry JSON text, which is parsed back; a refusal carries plain text.
Json invoke(App& app, const shell::InvokeHandler& handler, const Json& request) {
    auto answer = std::make_shared<std::promise<shell::Reply>>();
    auto result = answer->get_future();
    const std::string name = request.value("name", "");
    const std::string args = request.value("args", Json::object()).dump();
    app.post([&handler, name, args, answer] {
        handler("main", name, args, [answer](shell::Reply reply) { answer->set_value(std::move(reply)); });
    });
    const shell::Reply reply = result.get();
    switch (reply.kind) {
        case shell::Reply::Kind::value: return done(Json{{"kind", "value"}, {"value", Json::parse(reply.text)}});
        case shell::Reply::Kind::error: return done(Json{{"kind", "error"}, {"value", Json::parse(reply.text)}});
        case shell::Reply::Kind::refused: break;
    }
    return done(Json{{"kind", "refused"}, {"value", reply.text}});
}

Json handle(const std::shared_ptr<App>& shared, const shell::InvokeHandler& handler, const Json& request) {
    App& app = *shared;
    const std::string op = request.value("op", "");
    const std::string window = request.value("window", "main");
    if (op == "invoke") return invoke(app, handler, request);
    if (op == "eval") {
        auto answer = std::make_shared<std::promise<Json>>();
        auto result = answer->get_future();
        const std::string script = request.value("script", "");
        app.post([&app, window, script, answer] {
            app.evaluate(window, script, [answer](ombrafell_stream::Result<std::string> value) {
                if (!value) {
                    answer->set_value(failed(value.error().to_string()));
                } else {
                    // The answer is parsed without exceptions, so text that is not JSON becomes a
                    // discarded value rather than a thrown error.
                    answer->set_value(done(Json::parse(value.value(), nullptr, false)));
                }
            });
        });
        // A script whose answer never comes (a page gone mid-script, a promise never settled)
        // is reported to the test rather than holding the hook for good.
        if (result.wait_for(script_limit) != std::future_status::ready) {
            // With a 20-second limit, the text reads "the script gave no answer within 20 s".
            return failed("the script gave no answer within " + std::to_string(script_limit.count()) + " s");
        }
        return result.get();
    }
    if (op == "popup") {
        popup::Query query;
        // Each query entry is a key-value pair, e.g. [["id","7"]].
        for (const auto& pair : request.value("query", Json::array())) query.emplace_back(pair[0], pair[1]);
        // Missing fields give a 400×120 popup at 0,0, labelled and viewing "notice", that is not
        // click-through.
        auto opened = popup::open(app, request.value("label", "notice"), request.value("view", "notice"), query,
                                  request.value("x", 0.0), request.value("y", 0.0), request.value("width", 400.0),
                                  request.value("height", 120.0), request.value("clickThrough", false));
        if (!opened) return failed(opened.error().to_string());
        return done(opened.value());
    }
    if (op == "notice") {
        notify::show(shared, {request.value("title", ""), request.value("body", "")});
        return done(nullptr);
    }
    if (op == "attention") {
        auto status = app.call([&] { return app.request_attention(window); });
        return status ? done(nullptr) : failed(status.error().to_string());
    }
    if (op == "close") {
        return done(app.call([&] { return app.close_window(window); }));
    }
    if (op == "monitor") {
        auto monitor = app.call([&] { return app.primary_monitor(); });
        if (!monitor) return failed(monitor.error().to_string());
        const auto& m = monitor.value();
        return done(Json{{"x", m.x}, {"y", m.y}, {"width", m.width}, {"height", m.height}, {"scale", m.scale}});
    }
    if (op == "exit") {
        // The exit is posted, so the reply goes out before the main loop stops.
        app.post([&app] { app.exit(); });
        return done(nullptr);
    }
    if (op == "panic") {
        app.post([] { logging::fatal("a test asked for a fatal error"); });
        return done(nullptr);
    }
    return failed("unknown request");
}

void serve(const std::shared_ptr<App>& app, const shell::InvokeHandler& handler, int listener) {
    while (true) {
        int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) continue;
        std::string buffer;
        char chunk[4096];
        while (true) {
            // Complete lines are answered before any further read. Several requests in one chunk
            // therefore each get their own reply, in order.
            auto line_end = buffer.find('\n');
            if (line_end != std::string::npos) {
                Json request = Json::parse(buffer.substr(0, line_end), nullptr, false);
                buffer.erase(0, line_end + 1);
                std::string reply =
                    (request.is_object() ? handle(app, handler, request) : failed("not a JSON object")).dump() + "\n";
                // MSG_NOSIGNAL stops a vanished peer from raising SIGPIPE; a failed send ends the
                // connection.
                if (::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
                continue;
            }
            ssize_t n = ::recv(peer, chunk, sizeof chunk, 0);
            // On end of stream or a read error, an unfinished line left in the buffer is dropped.
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(peer);
    }
}

}  // namespace

void start(std::shared_ptr<App> app, shell::InvokeHandler invoke) {
    // A test on a busy machine may need the notice to stay longer than it does for people.
    if (const char* shown = std::getenv("OMBRAFELL_TEST_NOTICE_SHOWN_MS")) {
        auto waits = waits::current();
        // The value is in milliseconds, e.g. "5000" gives five seconds; atoll yields 0 for
        // non-numeric text.
        waits.notice_shown = std::chrono::milliseconds(std::atoll(shown));
        waits::set(waits);
    }
    const char* path = std::getenv("OMBRAFELL_TEST_HOOK");
    // The path needs room for its terminating NUL, so a path of sizeof(sun_path) bytes or more
    // disables the hook.
    if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return;
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Any stale file at the path is unlinked next, so bind does not fail on it.
    std::strcpy(address.sun_path, path);
    ::unlink(path);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        ::close(listener);
        return;
    }
    // The detached thread loops for the life of the process, holding the app and the handler.
    std::thread([app = std::move(app), invoke = std::move(invoke), listener] { serve(app, invoke, listener); }).detach();
}

// Nothing changes unless a manifest is given; the key and the CA file each override the source
// only when their own variable is set.
void update_source(updates::Source& source) {
    const char* manifest = std::getenv("OMBRAFELL_TEST_UPDATE_MANIFEST");
    if (manifest == nullptr) return;
    source.manifest_url = manifest;
    if (const char* key = std::getenv("OMBRAFELL_TEST_UPDATE_KEY")) source.public_key = key;
    if (const char* ca = std::getenv("OMBRAFELL_TEST_UPDATE_CA")) source.client.ca_file = ca;
    if (const char* hold = std::getenv("OMBRAFELL_TEST_UPDATE_HOLD")) {
        using ombrafell_core::update::ApplyStep;
        const std::filesystem::path folder = hold;
        // After the first item is replaced, the hook creates "held" in the folder, then polls
        // every 10 ms until "go" appears.
        ombrafell_core::update::set_apply_hook_for_tests([folder](std::size_t index, ApplyStep step) {
            if (index != 0 || step != ApplyStep::replaced) return;
            std::ofstream(folder / "held").flush();
            while (!std::filesystem::exists(folder / "go")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
    }
}

}  // namespace ombrafell_app::gtk::test_hooks

// Plays the app for the update tests: at start it removes the last update's backups and
// prints its version; given an update source it runs `update_check` and then `update_install`
// through the app's own commands, with a console shell that prints events as JSON lines.
//
//   ombrafell-app-update-probe [--manifest ADDRESS --key KEY --ca FILE [--kill-at INDEX:STEP]
//                               [--refuse-links ERRNO]]
//
// With --kill-at the replacement of the files is cut short: the probe kills itself when the
// file at INDEX (in the package's sorted list) has reached STEP ("copying-backup", "backed-up",
// "written" or "replaced"). With --refuse-links every hard link the replacement asks for is
// refused with that error number, as a file system without hard links refuses it.
//
// Every line on standard output is one JSON object: {"version", "pid"} first, then
// {"event", "payload"} per event, {"command", "kind", "text"} per answer and {"exit": true}
// when the app was asked to end. The log goes to standard error.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/ui/shell/commands.hpp"
#include "apps/ui/shell/tests/support/loop_thread.hpp"
#include "apps/ui/shell/updates.hpp"
#include "stream/log.hpp"
#include "stream/net/runtime.hpp"

namespace {

namespace app = ombrafell_app;
using Json = nlohmann::ordered_json;

std::mutex output;

void print(const Json& line) {
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(output);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A shell without windows: posted work runs on a loop thread of its own, events are printed.
class ConsoleShell final : public app::shell::Shell {
public:
    void post(std::function<void()> work) override { loop_.post(std::move(work)); }
    bool on_event_loop() const override { return loop_.on_loop(); }
    ombrafell_stream::Status create_window(const app::shell::WindowSpec&) override {
        return ombrafell_stream::Error("a console has no windows");
    }
    ombrafell_stream::Status set_click_through(std::string_view) override {
        return ombrafell_stream::Error("a console has no windows");
    }
    // The app's main window is there until the app is asked to end.
    bool has_window(std::string_view label) const override { return label == "main" && !ended_; }
    bool close_window(std::string_view) override { return false; }
    ombrafell_stream::Status emit(std::string_view event, std::string_view payload) override {
        Json line = Json::object();
        line["event"] = event;
        line["payload"] = Json::parse(payload, nullptr, false);
        print(line);
        return {};
    }
    ombrafell_stream::Status request_attention(std::string_view) override {
        return ombrafell_stream::Error("a console has no windows");
    }
    ombrafell_stream::Result<app::shell::Monitor> primary_monitor() const override {
        return ombrafell_stream::Error("a console has no monitor");
    }
    void exit() override {
        ended_ = true;
        print(Json{{"exit", true}});
    }

private:
    std::atomic<bool> ended_{false};
    ombrafell_app_test::LoopThread loop_;
};

std::map<std::string, std::string> options(int argc, char** argv) {
    std::map<std::string, std::string> out;
    for (int i = 1; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
    return out;
}

void call(const app::commands::Dispatcher& dispatcher, const std::string& name) {
    std::promise<app::shell::Reply> answered;
    auto reply = answered.get_future();
    dispatcher.invoke(name, "{}", [&answered](app::shell::Reply r) { answered.set_value(std::move(r)); });
    const app::shell::Reply r = reply.get();
    const char* kind = r.kind == app::shell::Reply::Kind::value   ? "value"
                       : r.kind == app::shell::Reply::Kind::error ? "error"
                                                                  : "refused";
    print(Json{{"command", name}, {"kind", kind}, {"text", r.text}});
}

}  // namespace

int main(int argc, char** argv) {
    const app::updates::Program program = app::updates::capture_program(argc, argv);
    app::updates::clean_up_last_update(program);
    ombrafell_stream::logging::init_from_env();
    print(Json{{"version", OMBRAFELL_TEST_APP_VERSION}, {"pid", ::getpid()}});

    auto given = options(argc, argv);
    if (!given.count("--manifest")) return 0;
    ConsoleShell shell;
    ombrafell_stream::net::runtime::Runtime runtime(2, 4);
    app::commands::Dispatcher dispatcher(runtime.executor());
    auto context = std::make_shared<app::updates::Context>();
    context->source.manifest_url = given["--manifest"];
    context->source.public_key = given["--key"];
    context->source.current_version = OMBRAFELL_TEST_APP_VERSION;
    context->source.client.ca_file = given["--ca"];
    context->program = program;
    context->shell = &shell;
    context->blocking = runtime.blocking_executor();
    app::updates::register_commands(dispatcher, context);
    if (given.count("--kill-at")) {
        const std::string at = given["--kill-at"];
        const std::size_t index = std::stoul(at.substr(0, at.find(':')));
        using ombrafell_core::update::ApplyStep;
        const std::string name = at.substr(at.find(':') + 1);
        const ApplyStep step = name == "copying-backup" ? ApplyStep::copying_backup
                               : name == "backed-up"      ? ApplyStep::backed_up
                               : name == "written"        ? ApplyStep::written
                                                          : ApplyStep::replaced;
        ombrafell_core::update::set_apply_hook_for_tests([index, step](std::size_t i, ApplyStep s) {
            if (i == index && s == step) ::kill(::getpid(), SIGKILL);
        });
    }

    if (given.count("--refuse-links")) {
        const int refusal = std::stoi(given["--refuse-links"]);
        ombrafell_core::update::set_link_for_tests(
            [refusal](const std::filesystem::path&, const std::filesystem::path&) { return refusal; });
    }

    call(dispatcher, "update_check");
    call(dispatcher, "update_install");
    return 0;
}

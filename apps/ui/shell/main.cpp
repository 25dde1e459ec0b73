// ombrafell-app: the desktop app. Its whole interface is the web front end in a window of
// the web-view shell; the shell answers the page's commands.
#include <pthread.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "apps/ui/shell/commands.hpp"
#include "apps/ui/shell/gtk/app.hpp"
#include "apps/ui/shell/logging.hpp"
#include "apps/ui/shell/notify.hpp"
#include "apps/ui/shell/updates.hpp"
#include "stream/log.hpp"
#include "stream/net/runtime.hpp"
#ifdef OMBRAFELL_APP_TEST_HOOKS
#include "apps/ui/shell/gtk/test_hooks.hpp"
#endif

namespace {

namespace app = ombrafell_app;
namespace log = ombrafell_stream::logging;

using Built = std::optional<ombrafell_stream::Result<app::gtk::Context>>;

void* build(void* out) {
    static_cast<Built*>(out)->emplace(app::gtk::build_context());
    return nullptr;
}

// Builds the shell context on a thread with an 8 MiB stack.
Built build_on_large_stack() {
    Built built;
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, 8 << 20) != 0 ||
        pthread_create(&thread, &attributes, build, &built) != 0) {
        app::logging::fatal("unable to create thread with 8MiB stack");
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    return built;
}

int could_not_start(const ombrafell_stream::Error& error) {
    log::error("ombrafell_app", "the app could not start", {log::field("error", error.to_string())});
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Read before anything can move the program's file: an update renames it.
    const app::updates::Program program = app::updates::capture_program(argc, argv);
    app::logging::init();
    app::gtk::route_library_logs();

    Built built = build_on_large_stack();
    if (!*built) {
        std::fprintf(stderr, "error while running the app: building the shell context failed during creation: %s\n",
                     built->error().to_string().c_str());
        return 101;
    }

    auto started = app::gtk::App::start(std::move(*built).value());
    if (!started) return could_not_start(started.error());
    // Threads that outlive a command (the pairing loop, the join thread, the join watcher,
    // a notice's closing) hold the app handle for as long as they run.
    std::shared_ptr<app::gtk::App> shell = std::move(started).value();
    app::gtk::App& window_shell = *shell;

    // The asynchronous run-time: two workers for the commands' tasks and a pool for the work
    // that blocks.
    ombrafell_stream::net::runtime::Runtime runtime(2, 8);
    app::commands::Setup setup;
    setup.app = shell;
    setup.pool = runtime.blocking_executor();
    app::commands::Dispatcher dispatcher(runtime.executor());
    auto updates = std::make_shared<app::updates::Context>();
    updates->program = program;
    updates->shell = &window_shell;
    updates->blocking = runtime.blocking_executor();
    setup.program = program.path;
    setup.updates = updates;
    app::commands::register_commands(dispatcher, setup);
    auto invoke = [&dispatcher](std::string_view, std::string_view name, std::string_view args,
                                app::shell::Resolver resolve) { dispatcher.invoke(name, args, std::move(resolve)); };
    window_shell.set_invoke_handler(invoke);
    // Set-up at start: the last update's backups go first, then the join notices.
    app::updates::clean_up_last_update(program);
    app::notify::setup(shell, setup.backends);

#ifdef OMBRAFELL_APP_TEST_HOOKS
    app::gtk::test_hooks::start(window_shell, invoke);
#endif
    auto ran = window_shell.run();
    if (!ran) return could_not_start(ran.error());
    return 0;
}

// ombrafell-app: the desktop app. Its whole interface is the web front end in a window of
// the web-view shell; the shell answers the page's commands.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "apps/ui/shell/commands.hpp"
#include "apps/ui/shell/gtk/app.hpp"
#include "apps/ui/shell/logging.hpp"
#include "apps/ui/shell/notify.hpp"
#include "apps/ui/shell/pool.hpp"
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
    int failed = pthread_attr_init(&attributes);
    if (failed == 0) failed = pthread_attr_setstacksize(&attributes, 8 << 20);
#ifdef OMBRAFELL_APP_TEST_HOOKS
    if (failed == 0 && std::getenv("OMBRAFELL_TEST_THREAD_FAILS") != nullptr) failed = EAGAIN;
#endif
    if (failed == 0) failed = pthread_create(&thread, &attributes, build, &built);
    if (failed != 0) {
        app::logging::fatal(
            fmt::format("unable to create thread with 8MiB stack: {} (os error {})", std::strerror(failed), failed));
    }
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
    return built;
}

// The window has closed while commands still work (a pairing attempt waiting on its host, an
// update downloading): the app ends now rather than when they are done. What they started
// ends by itself (an engine run at its own time limit), and an installed update does not start
// the app again.
[[noreturn]] void end_now(std::size_t unanswered) {
    log::info("ombrafell_app", "the app ends without waiting for its commands",
              {log::field("unanswered", unanswered)});
    std::fflush(nullptr);
    std::_Exit(0);
}

// Said on standard error too: a run without a log, or one started from a terminal, still
// tells why it ended.
int could_not_start(const ombrafell_stream::Error& error) {
    log::error("ombrafell_app", "the app could not start", {log::field("error", error.to_string())});
    std::fprintf(stderr, "error while running the app: the app could not start: %s\n", error.to_string().c_str());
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

    // The asynchronous run-time: two workers for the commands' tasks, and the pool for the work
    // that blocks.
    app::pool::Pool pool;
    ombrafell_stream::net::runtime::Runtime runtime(2);
    app::commands::Setup setup;
    setup.app = shell;
    setup.pool = pool.executor();
    app::commands::Dispatcher dispatcher(runtime.executor());
    auto updates = std::make_shared<app::updates::Context>();
    updates->program = program;
    updates->shell = &window_shell;
    updates->blocking = pool.executor();
#ifdef OMBRAFELL_APP_TEST_HOOKS
    app::gtk::test_hooks::update_source(updates->source);
#endif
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
    app::gtk::test_hooks::start(shell, invoke);
#endif
    auto ran = window_shell.run();
    if (!ran) return could_not_start(ran.error());
    // No call can come any more: the loop that takes them has ended. A replacement of the app's
    // files under way is done first.
    app::updates::finish_replacing();
    if (const std::size_t unanswered = dispatcher.unanswered(); unanswered > 0 || pool.busy() > 0) {
        end_now(unanswered);
    }
    return 0;
}

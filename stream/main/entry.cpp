#include "stream/main/entry.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stream/ffmpeg.hpp"
#include "stream/log.hpp"
#include "stream/main/cli.hpp"
#include "stream/main/run.hpp"
#include "stream/platform/events.hpp"
#include "stream/platform/memory.hpp"

namespace ombrafell_stream {

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = parse_command_line(args);
    if (!parsed.cli) {
        std::fputs(parsed.out.c_str(), stdout);
        std::fputs(parsed.err.c_str(), stderr);
        std::fflush(stdout);
        return parsed.exit_status;
    }

    // A closed standard output must not end the engine: writes then fail and are ignored.
    std::signal(SIGPIPE, SIG_IGN);
    memory::keep_freed_memory();
    logging::init_from_env();
    ffmpeg::log_ffmpeg_messages();

    auto result = run(*parsed.cli);
    if (result) return 0;

    auto message = result.error().to_string();
    logging::error("ombrafell_stream", message);
    events::emit({{"event", "error"}, {"message", message}});
    std::fflush(nullptr);
    std::_Exit(1);  // threads still running are not waited for
}

}  // namespace ombrafell_stream

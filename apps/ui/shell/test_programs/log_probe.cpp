// Starts the app's log as the app does, writes one line and then ends as asked: normally,
// by an uncaught exception, or by a broken assertion. A third argument is forwarded as a page's
// error text.
#include <stdexcept>
#include <string_view>

#include "apps/ui/shell/logging.hpp"
#include "stream/log.hpp"

int main(int argc, char** argv) {
    ombrafell_app::logging::init();
    const std::string_view marker = argc > 1 ? argv[1] : "";
    const std::string_view end = argc > 2 ? argv[2] : "";
    ombrafell_stream::logging::info("ombrafell_app", "probe", {ombrafell_stream::logging::field("marker", marker)});
    ombrafell_stream::logging::debug("ombrafell_app", "probe detail");
    ombrafell_stream::logging::info("gtk", "library chatter");
    ombrafell_app::logging::log_ui("error", "x is undefined");
    if (argc > 3) ombrafell_app::logging::log_ui("error", argv[3]);
    if (end == "throw") throw std::runtime_error("the probe gave up");
    OMB_APP_ASSERT(end != "assert");
    return 0;
}

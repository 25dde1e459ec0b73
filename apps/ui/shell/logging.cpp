#include "apps/ui/shell/logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "core/paths.hpp"
#include "stream/log.hpp"

namespace ombrafell_app::logging {
namespace {

namespace log = ombrafell_stream::logging;

constexpr std::size_t ui_message_limit = 4000;

// Writes each formatted line to the run's log file, which stays open for the process.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FdSink(ombrafell_core::paths::OwnedFd fd) : fd_(std::move(fd)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* at = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(fd_.get(), at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a line that cannot be written is dropped
            at += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void flush_() override {}

private:
    ombrafell_core::paths::OwnedFd fd_;
};

std::terminate_handler previous_handler = nullptr;
std::atomic<bool> panicking{false};
// What `fatal` says about itself before it ends the process.
std::string fatal_info;

void on_terminate() {
    if (!panicking.exchange(true)) {
        std::string info = fatal_info;
        if (info.empty()) {
            info = "terminate called";
            if (auto current = std::current_exception()) {
                try {
                    std::rethrow_exception(current);
                } catch (const std::exception& e) {
                    info = fmt::format("uncaught exception: {}", e.what());
                } catch (...) {
                    info = "uncaught exception of an unknown type";
                }
            }
        }
        log::error("ombrafell_app::logging", "panic", {log::field("info", info)});
    }
    if (previous_handler != nullptr) previous_handler();
    std::abort();
}

// The first character boundary at or after `limit` characters, or the text's end.
std::size_t prefix_bytes(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == limit) return i;
            ++chars;
        }
    }
    return text.size();
}

}  // namespace

void init() {
    auto file = ombrafell_core::paths::fresh_log_file("ombrafell-app");
    if (!file) {
        // No log for this run: nothing is written anywhere.
        log::set_filter(*log::Filter::parse("off"));
        return;
    }
    log::set_filter(*log::Filter::parse(filter_directives));
    log::set_sink(std::make_shared<FdSink>(std::move(file.value().file)));
    previous_handler = std::set_terminate(on_terminate);
}

void log_ui(std::string_view level, std::string_view message) {
    const std::string_view kept = message.substr(0, prefix_bytes(message, ui_message_limit));
    log::write(level == "error" ? log::Level::error : log::Level::warn, "ui", kept);
}

void fatal(std::string_view what, std::source_location where) {
    fatal_info = fmt::format("{} at {}:{}", what, where.file_name(), where.line());
    // Said on standard error too: a run without a log still tells why it ended.
    const std::string line = fmt::format("fatal error: {}\n", fatal_info);
    for (std::size_t at = 0; at < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    std::terminate();
}

}  // namespace ombrafell_app::logging

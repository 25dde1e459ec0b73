// Any bytes as the app's requests on standard input: every line is answered or refused and
// the loop ends cleanly, against a server that answers every operation.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/common.hpp"
#include "stream/platform/events.hpp"
#include "stream/platform/service.hpp"

using namespace ombrafell_stream;

namespace {

struct Answers : service::Operations {
    json::Value offer_pin(const std::string&) override { return {{"state", "waiting"}}; }
    bool answer_guest(bool) override { return false; }
    void clear_pin() override {}
    json::Value guests() override { return json::Value::array(); }
    Result<bool> remove_guest(const std::string&) override { return false; }
    json::Value status() override { return json::Value::object(); }
    void end_streams() override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ombrafell_fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)service::parse_request(ombrafell_fuzz::text(data, size));
    const int fd = ::memfd_create("requests", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data, size) == static_cast<ssize_t>(size) && ::lseek(fd, 0, SEEK_SET) == 0) {
        events::Capture capture;  // replies go here, not to standard output
        Answers answers;
        (void)service::run_loop(fd, answers);
    }
    ::close(fd);
    return 0;
}

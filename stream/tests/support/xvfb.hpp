// A private X server for tests: Xvfb on a display number of its own choosing, ended by
// the destructor.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace ombrafell_test {

class Xvfb {
public:
    // Starts Xvfb with one screen of the given size; none when Xvfb is not installed.
    // Throws when it is installed but does not start.
    static std::unique_ptr<Xvfb> start(int width, int height);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N".
    const std::string& display() const { return display_; }

private:
    Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

}  // namespace ombrafell_test

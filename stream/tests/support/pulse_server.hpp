// A private PulseAudio server for tests: one null sink in a runtime folder of its own, ended
// by the destructor. It can be stopped and started again on the same socket, as a sound
// server that goes away and comes back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "stream/tests/support/process.hpp"
#include "stream/windows/stand_in/audio.hpp"

namespace ombrafell_test {

class PulseServer {
public:
    struct Options {
        std::uint32_t rate = 48000;
        std::uint32_t channels = 2;
    };

    // A server that is not running yet: `audio()` already names its socket.
    explicit PulseServer(Options options);
    PulseServer() : PulseServer(Options{}) {}
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Whether the server program is installed.
    static bool available();

    // Starts the server and waits until it answers. Throws when it does not.
    void start();
    // Ends it by its process id and waits for it.
    void stop();
    bool running() const { return pid_ > 0; }

    // The libpulse server string of its socket.
    const std::string& address() const { return address_; }
    // The audio devices as the engine sees them on this server.
    std::shared_ptr<ombrafell_stream::windows::stand_in::AudioSystem> audio() const;

private:
    Options options_;
    TempDir dir_;
    std::string address_;
    pid_t pid_ = 0;
};

}  // namespace ombrafell_test

/*
 * Runs a private pulseaudio server as a child process, with its socket, runtime folder, home and
 * log inside the object's temporary folder. The address is fixed in the constructor, so clients
 * can be made before start. start launches the server and waits until a client finds its default
 * device. stop ends it so that start can run again on the same socket.
 */
#include "stream/tests/support/pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/stop_child.hpp"

namespace ombrafell_test {
namespace {

constexpr const char* program = "/usr/bin/pulseaudio";

}  // namespace

PulseServer::PulseServer(Options options) : options_(options) { address_ = "unix:" + dir_.path() + "/native"; }

// Stopping in the destructor body ends the server before the dir_ member removes its folder.
PulseServer::~PulseServer() { stop(); }

bool PulseServer::available() { return access(program, X_OK) == 0; }

std::shared_ptr<ombrafell_stream::windows::stand_in::AudioSystem> PulseServer::audio() const {
    return ombrafell_stream::windows::stand_in::pulse_audio(address_);
}

void PulseServer::start() {
    if (pid_ > 0) return;
    const std::string socket = dir_.path() + "/native";
    // -n skips the default configuration script, leaving the modules loaded with -L: a unix socket
    // with anonymous access, and a float null sink with the chosen rate and channels.
    std::vector<std::string> args{
        program,
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--realtime=no",
        "--high-priority=no",
        "--disallow-exit",
        "--log-target=stderr",
        "-L",
        "module-native-protocol-unix auth-anonymous=1 socket=" + socket,
        "-L",
        "module-null-sink sink_name=ombrafell_test format=float32le rate=" + std::to_string(options_.rate) +
            " channels=" + std::to_string(options_.channels)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The runtime folder and home point into the temporary folder, away from the user's own.
    std::vector<std::string> env_text{"XDG_RUNTIME_DIR=" + dir_.path(), "HOME=" + dir_.path(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string log = dir_.path() + "/server.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the log of earlier runs after a restart. Descriptor 1 must be opened before
    // it is copied to 2, which joins stderr to the log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start the sound server");
    pid_ = pid;

    // Ready once a client finds its sink.
    auto system = audio();
    // The device check runs only once the socket file exists, since && short-circuits. A status of
    // 0 counts as success.
    const bool ready = eventually([&] { return std::filesystem::exists(socket); }) && eventually([&] {
        std::unique_ptr<ombrafell_stream::windows::stand_in::DeviceEnumerator> enumerator;
        std::unique_ptr<ombrafell_stream::windows::stand_in::AudioDevice> device;
        return system->create_enumerator(enumerator) == 0 && enumerator->get_default_audio_endpoint(device) == 0;
    });
    if (!ready) {
        stop();
        throw std::runtime_error("the sound server did not start: " + read_file(log));
    }
}

void PulseServer::stop() {
    if (pid_ <= 0) return;
    stop_child(pid_);
    pid_ = 0;
}

}  // namespace ombrafell_test

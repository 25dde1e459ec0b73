// The driver host: runs the virtual gamepad driver on Linux. It loads the driver the way
// the platform would (driver object, device, hardware prepared), serves the driver's device
// interface on a local socket for the engine, and gives each virtual gamepad a socket of
// its own for the programs that play the game's part. It writes one JSON line per event on
// standard output ("ready", "plugged", "unplugged") and logs to standard error. SIGINT or
// SIGTERM powers the device down: every pad is unplugged before the host ends.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "driver/device.hpp"
#include "driver/host/hid_folder.hpp"
#include "driver/host/interface_server.hpp"
#include "driver/host/linux_framework.hpp"
#include "stream/json.hpp"
#include "stream/log.hpp"
#include "stream/windows/stand_in/pad_socket.hpp"

namespace {

using namespace ombrafell_stream;
namespace host = ombrafell_driver::host;

int stop_pipe[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    (void)!::write(stop_pipe[1], &byte, 1);
}

std::mutex output_mutex;

void emit(const json::Value& event) {
    std::lock_guard lock(output_mutex);
    std::cout << json::dump(event) << '\n' << std::flush;
}

Status run(const std::string& socket_path, const std::string& hid_folder) {
    OMB_TRY(host::prepare_hid_folder(hid_folder));
    host::LinuxFramework framework(hid_folder, emit);
    if (auto s = ombrafell_driver::driver_entry(framework); !ombrafell_driver::succeeded(s)) {
        return Error("the driver did not load (status " + std::to_string(static_cast<std::uint32_t>(s)) + ")");
    }
    if (auto s = framework.add_device(); !ombrafell_driver::succeeded(s) || !framework.interface_registered()) {
        return Error("the driver's device was not added (status " + std::to_string(static_cast<std::uint32_t>(s)) + ")");
    }
    (void)framework.prepare_hardware();
    {
        host::InterfaceServer server(framework);
        OMB_TRY(server.listen(socket_path));
        emit({{"event", "ready"}, {"socket", socket_path}, {"hid", hid_folder}});
        logging::info("ombrafell_driver::host", "serving the virtual gamepad driver",
                      {logging::field("socket", socket_path), logging::field("hid", hid_folder)});
        server.run(stop_pipe[0]);
    }
    // Power-down: the platform releases the hardware, then cleans up the target.
    (void)framework.release_hardware();
    framework.target_cleanup();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    logging::init_from_env();
    std::string socket_path = windows::stand_in::pad_socket::path();
    std::string hid_folder;
    CLI::App app{"Runs the virtual gamepad driver and serves its device interface on a local socket."};
    app.add_option("--socket", socket_path, "The device interface's socket (default: $OMBRAFELL_PAD_DRIVER, else "
                                            "ombrafell-pad-driver in $XDG_RUNTIME_DIR)");
    app.add_option("--hid-dir", hid_folder, "The folder of the virtual gamepads' sockets, this user's alone (default: "
                                            "the socket's path with \"-hid\" added)");
    CLI11_PARSE(app, argc, argv);
    if (socket_path.empty()) {
        emit({{"event", "error"}, {"message", "no socket path: give --socket or set OMBRAFELL_PAD_DRIVER"}});
        return 1;
    }
    if (hid_folder.empty()) hid_folder = socket_path + "-hid";
    // The folder itself is checked and used, not what a link with a trailing slash names.
    while (hid_folder.size() > 1 && hid_folder.back() == '/') hid_folder.pop_back();

    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction action{};
    action.sa_handler = on_signal;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    auto result = run(socket_path, hid_folder);
    if (!result) {
        emit({{"event", "error"}, {"message", result.error().to_string()}});
        return 1;
    }
    return 0;
}

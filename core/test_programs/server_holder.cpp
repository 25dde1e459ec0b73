// Holds a running `serve` for the app's tests, as the app does while it hosts: started with
// the folder of the engine program and an app data folder, it starts the server, prints
// "ready" and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "core/child.hpp"
#include "core/own/process.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: ombrafell-server-holder ENGINE_FOLDER APP_DATA\n", stderr);
        return 2;
    }
    ombrafell_core::child::set_program_folder_for_tests(argv[1]);
    auto server = ombrafell_core::own::process::Server::start(argv[2], {"--port", "0"});
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().message().c_str());
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) ::pause();
}

// A stand-in for the streaming engine in the app's tests, installed as "ombrafell-stream" in
// a temporary program folder. It follows the script in the JSON file named by the variable
// OMBRAFELL_SCRIPT: an object whose members are subcommands ("serve", "paired", ...; "*" for
// any other), each a list of steps run in order. It appends what it saw to the file of the
// same name with ".record" added: its argument vector and open descriptors (step
// "record"), and each line it read on its standard input.
//
// Steps: {"out": text} or {"err": text} print a line ("times": N repeats the text on that
// line, "hex": true takes the text as hexadecimal bytes); {"sleep_ms": N}; {"exit": N};
// {"signal": N}; {"hang": true}; {"wait_file": path} waits until that file exists (reading
// nothing meanwhile); {"read_stdin": true} records all of its input; {"port": path}
// holds the lock on that file as a `serve` holds its port, or, when another run holds it,
// prints an `error` event and exits with status 1;
// {"serve": {command: [actions]}} answers requests line by line until its input ends.
// Each command's actions are used in turn, the last one again and again; an action is
// {"reply": members} (merged after "id" and "ok": true), with "no_id": true to leave the
// id out, "delay_ms": N to answer late, "hold": true to answer only after the next reply,
// "never": true not to answer, "before": [steps] to run first and "exit": N to exit after
// answering. Without actions a command is answered
// {"id", "ok": true}, and `quit` also ends the program with status 0.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

std::string record_path;
std::vector<std::string> argv_text;
std::vector<int> open_fds;

void record(const Json& entry) {
    std::ofstream out(record_path, std::ios::app | std::ios::binary);
    out << entry.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

std::vector<int> list_fds() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    return fds;
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

void print_line(std::FILE* to, const Json& step, const std::string& key) {
    std::string text = step[key].get<std::string>();
    if (step.value("hex", false)) text = from_hex(text);
    std::string line;
    for (int i = 0, n = step.value("times", 1); i < n; ++i) line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), to);
    std::fflush(to);
}

[[noreturn]] void die_by(int signal) {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    std::_Exit(128 + signal);
}

void run_steps(const Json& steps);

void serve(const Json& commands) {
    std::map<std::string, std::size_t> used;
    std::vector<Json> held;
    std::string line;
    while (std::getline(std::cin, line)) {
        record(Json{{"line", line}});
        const Json request = Json::parse(line, nullptr, false);
        const std::string cmd = request.is_object() ? request.value("cmd", "") : "";
        Json action = Json::object();
        if (commands.contains(cmd) && !commands[cmd].empty()) {
            const auto& list = commands[cmd];
            action = list[std::min(used[cmd]++, list.size() - 1)];
        } else if (cmd == "quit") {
            action = Json{{"exit", 0}};
        }
        if (action.contains("before")) run_steps(action["before"]);
        if (action.value("never", false)) continue;
        if (action.contains("delay_ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(action["delay_ms"].get<int>()));
        }
        Json reply = Json::object();
        if (!action.value("no_id", false) && request.is_object() && request.contains("id")) reply["id"] = request["id"];
        reply["ok"] = true;
        if (action.contains("reply")) {
            for (const auto& [k, v] : action["reply"].items()) reply[k] = v;
        }
        if (action.value("hold", false)) {
            held.push_back(reply);
            continue;
        }
        std::cout << reply.dump() << std::endl;
        for (const auto& late : held) std::cout << late.dump() << std::endl;
        held.clear();
        if (action.contains("exit")) std::exit(action["exit"].get<int>());
    }
}

void run_steps(const Json& steps) {
    for (const auto& step : steps) {
        if (step.contains("record")) {
            record(Json{{"argv", argv_text}, {"fds", open_fds}});
        } else if (step.contains("out")) {
            print_line(stdout, step, "out");
        } else if (step.contains("err")) {
            print_line(stderr, step, "err");
        } else if (step.contains("sleep_ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
        } else if (step.contains("exit")) {
            std::exit(step["exit"].get<int>());
        } else if (step.contains("signal")) {
            die_by(step["signal"].get<int>());
        } else if (step.contains("hang")) {
            for (;;) ::pause();
        } else if (step.contains("wait_file")) {
            const std::string path = step["wait_file"].get<std::string>();
            while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else if (step.contains("port")) {
            const int fd = ::open(step["port"].get<std::string>().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                std::cout << R"({"event":"error","message":"the port is in use"})" << std::endl;
                std::exit(1);
            }
            // Held until the program ends.
        } else if (step.contains("read_stdin")) {
            std::stringstream all;
            all << std::cin.rdbuf();
            record(Json{{"stdin", all.str()}});
        } else if (step.contains("serve")) {
            serve(step["serve"]);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    open_fds = list_fds();
    for (int i = 0; i < argc; ++i) argv_text.emplace_back(argv[i]);
    const char* script_path = std::getenv("OMBRAFELL_SCRIPT");
    if (!script_path) {
        std::fputs("OMBRAFELL_SCRIPT is not set\n", stderr);
        return 2;
    }
    record_path = std::string(script_path) + ".record";
    std::ifstream in(script_path);
    const Json script = Json::parse(in, nullptr, false);
    if (!script.is_object()) {
        std::fputs("the script is not a JSON object\n", stderr);
        return 2;
    }
    // The subcommand: the first argument that is neither an option nor its value.
    std::string subcommand;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--data-dir") {
            ++i;
        } else if (a.rfind("--", 0) != 0) {
            subcommand = a;
            break;
        }
    }
    const Json& steps = script.contains(subcommand) ? script[subcommand] : script.value("*", Json::array());
    run_steps(steps);
    return 0;
}

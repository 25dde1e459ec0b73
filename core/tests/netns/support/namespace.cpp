/*
 * Detects the launcher's private network namespace and runs the ip tool. in_private_namespace
 * needs OMBRAFELL_NETNS to be exactly 1 and every listed interface to be lo, so a stray variable
 * on a normal host is not enough.
 */
#include "core/tests/netns/support/namespace.hpp"

#include <ifaddrs.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <set>

extern char** environ;

namespace ombrafell_test {

bool in_private_namespace() {
    const char* flag = std::getenv("OMBRAFELL_NETNS");
    if (flag == nullptr || std::strcmp(flag, "1") != 0) return false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::set<std::string> links;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_name != nullptr) links.insert(it->ifa_name);
    }
    freeifaddrs(list);
    // getifaddrs lists an interface once per address, so the names are put into a set before
    // comparing.
    return links == std::set<std::string>{"lo"};
}

bool ip_command(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"ip"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ombrafell_test

// A child process whose standard input and output stay open for a conversation: write a
// line, read the reply line, and so on. Standard error is collected on the side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <mutex>
#include <vector>

namespace ombrafell_test {

class InteractiveProcess {
public:
    // Starts the program with exactly this environment (sanitizer settings are passed on).
    InteractiveProcess(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env);
    // Kills the child if it still runs.
    ~InteractiveProcess();
    InteractiveProcess(const InteractiveProcess&) = delete;
    InteractiveProcess& operator=(const InteractiveProcess&) = delete;

    // Writes all the bytes to the child's standard input; false when it cannot.
    bool write(const std::string& bytes);
    // Ends the child's standard input.
    void close_stdin();
    // Sends the signal to the child while it runs.
    void signal(int number);
    // The next line of standard output without its line feed; none when the output ends
    // or nothing complete comes within the limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Everything the child writes to standard output from now until it closes it (or the
    // limit passes).
    std::string read_rest(std::chrono::milliseconds limit);
    // The exit status once the child has ended; -1 when it was killed by a signal; none when
    // it is still running after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // What the child wrote to standard error so far.
    std::string err() const;

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_fd_ = -1;
    std::string pending_;
    bool out_ended_ = false;
    std::optional<int> status_;
    std::thread err_reader_;
    mutable std::mutex err_mutex_;
    std::string err_text_;
};

}  // namespace ombrafell_test

/*
 * Tests the supervisor's run and kill. run starts a named helper with a time limit, collects its
 * stdout and stderr as text, and logs "running" and "finished" records, or "stopping" when it has
 * to end the child. The cases cover large output on both pipes, invalid UTF-8, a missing program,
 * and a child whose state cannot be read. They also cover a child that outlives the limit together
 * with a background grandchild. test::children confirms afterwards that the test process has no
 * child left.
 */
#include "core/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include <chrono>
#include <string>

#include "core/tests/support/engines.hpp"
#include "core/tests/support/wait_failures.hpp"
#include "core/text.hpp"
#include "stream/log.hpp"
#include "stream/tests/support/eventually.hpp"

namespace ombrafell_core::supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace logging = ombrafell_stream::logging;

// Wraps a script in /bin/sh -c so cases can use redirection, pipes and background jobs.
child::Command shell(const std::string& script) { return {"/bin/sh", {"-c", script}}; }

TEST(Supervisor, CollectsWhatChildrenPrint) {
    struct Case {
        const char* name;
        std::string script;
        std::string out;
        std::string err;
        int status;
    };
    // A mebibyte on each pipe is far more than a pipe buffer holds, so run must drain both while
    // the child runs or the child would block on a full pipe.
    const std::string mib(1 << 20, 'a');
    const Case cases[] = {
        {"ends before the first poll", "printf 'one\\ntwo'; printf 'warn\\n' >&2; exit 3", "one\ntwo", "warn\n", 3},
        {"a mebibyte on both pipes",
         "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' a >&2", mib, mib, 0},
        {"white space kept", "printf '  spaced out \\n\\n'; printf '\\t\\n' >&2", "  spaced out \n\n", "\t\n", 0},
        {"invalid UTF-8", "printf 'a\\377b\\300'", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logging::Capture log;
        const auto start = Clock::now();
        auto output = run("test helper", shell(c.script), 30s);
        ASSERT_TRUE(output.ok()) << output.error().message();
        EXPECT_EQ(output->status.code, c.status);
        EXPECT_EQ(output->stdout_text, c.out);
        EXPECT_EQ(output->stderr_text, c.err);
        // Even the mebibyte case must end well inside the 30-second limit.
        EXPECT_LT(Clock::now() - start, 10s);
        const auto finished = log.find("finished");
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0].target, "ombrafell_core::supervisor");
        EXPECT_EQ(finished[0].field("helper"), "test helper");
        // The finished record holds the trimmed output as fields; only short outputs are compared.
        if (c.out.size() < 100) {
            EXPECT_EQ(finished[0].field("stdout"), std::string(text::trim(c.out)));
        }
        if (c.err.size() < 100) {
            EXPECT_EQ(finished[0].field("stderr"), std::string(text::trim(c.err)));
        }
        EXPECT_EQ(log.find("running").size(), 1u);
        // A child that ends on its own is never stopped.
        EXPECT_FALSE(log.contains("stopping"));
    }
}

TEST(Supervisor, MissingProgramIsAnIoError) {
    auto output = run("missing", {"/nonexistent/ombrafell-helper", {}}, 30s);
    ASSERT_FALSE(output.ok());
    const auto* io = output.error().get<error::Io>();
    ASSERT_NE(io, nullptr) << output.error().message();
    EXPECT_EQ(io->detail, "No such file or directory (os error 2)");
    // A failed start leaves no child process behind.
    EXPECT_TRUE(test::children().empty());
}

// The child's state cannot be read: `Io` at once, and no attempt to stop a child that cannot
// be seen (dropping its handle ends it).
TEST(Supervisor, StateThatCannotBeReadIsIo) {
    {
        SCOPED_TRACE("the system reaps children as they end, so none is left to ask about");
        // Ignoring SIGCHLD makes the system reap children itself, so waiting on the child fails
        // with ECHILD.
        struct sigaction reap{};
        reap.sa_handler = SIG_IGN;
        struct sigaction before{};
        ASSERT_EQ(::sigaction(SIGCHLD, &reap, &before), 0);
        logging::Capture log;
        const auto start = Clock::now();
        auto output = run("lost", shell("sleep 0.2"), 30s);
        const auto took = Clock::now() - start;
        ::sigaction(SIGCHLD, &before, nullptr);
        ASSERT_FALSE(output.ok());
        const auto* io = output.error().get<error::Io>();
        ASSERT_NE(io, nullptr) << output.error().message();
        EXPECT_EQ(io->code, ECHILD);
        EXPECT_LT(took, 5s);
        EXPECT_FALSE(log.contains("stopping"));
        EXPECT_TRUE(test::children().empty());
    }
    {
        SCOPED_TRACE("the first ask fails while the child runs");
        logging::Capture log;
        const auto start = Clock::now();
        // Set up so that the first wait fails with EINVAL. The child sleeps for 30 s, so a result
        // within 5 s shows that run returns at that failure.
        test::fail_wait(1, EINVAL);
        auto output = run("unseen", shell("sleep 30"), 30s);
        // Turns the wait failures off again before any assertion.
        test::fail_wait(0, 0);
        ASSERT_FALSE(output.ok());
        const auto* io = output.error().get<error::Io>();
        ASSERT_NE(io, nullptr) << output.error().message();
        EXPECT_EQ(io->code, EINVAL);
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_FALSE(log.contains("stopping"));
        EXPECT_TRUE(test::children().empty());
    }
}

TEST(Supervisor, KillLeavesAnEndedChildAlone) {
    auto child = child::Child::start({"/bin/true", {}}, child::Input::null);
    ASSERT_TRUE(child.ok());
    // Waits until try_wait reports an exit state, so the child has surely ended before kill is
    // called.
    ASSERT_TRUE(ombrafell_test::eventually([&] {
        auto state = child->try_wait();
        return state && state->has_value();
    }));
    logging::Capture log;
    kill(*child, "ended");
    // kill on an ended child logs nothing.
    EXPECT_TRUE(log.records().empty());
}

// At full length: the limit the host set-up gives its helpers.
TEST(Supervisor, ChildThatNeverEndsIsStoppedAtTheLimitWithItsGrandchildren) {
    ombrafell_test::TempDir dir;
    const std::string pid_file = dir.path() + "/grandchild";
    logging::Capture log;
    const auto start = Clock::now();
    // The shell starts a background sleep, writes its pid to the file and then replaces itself
    // with another sleep. The supervised child therefore never ends and has a grandchild of its
    // own.
    auto output = run("firewall rule check", shell("sleep 1000 & echo $! > " + pid_file + "; exec sleep 1000"), 30s);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().kind(), error::Kind::timeout);
    EXPECT_EQ(output.error().message(), "firewall rule check did not finish within 30s");
    std::printf("supervisor time-out after %.3f s\n", std::chrono::duration<double>(took).count());
    EXPECT_GE(took, 30s);
    // The stop must come at the limit and at most two seconds after it.
    EXPECT_LT(took, 32s);
    const auto stopping = log.find("stopping");
    ASSERT_EQ(stopping.size(), 1u);
    EXPECT_EQ(stopping[0].field("helper"), "firewall rule check");

    EXPECT_TRUE(test::children().empty()) << "the child is reaped";
    const pid_t grandchild = std::stoi(ombrafell_test::read_file(pid_file));
    // The grandchild is not a child of this process, so it is checked by pid and must eventually
    // be gone, showing the stop reaches the child's descendants.
    EXPECT_TRUE(ombrafell_test::eventually([&] { return !test::exists(grandchild); }));
}

}  // namespace
}  // namespace ombrafell_core::supervisor

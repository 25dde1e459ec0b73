/*
 * Tests the shell's command dispatcher, which runs named commands with JSON argument text and
 * hands each a Reply through a callback. Inline commands answer before invoke returns, which the
 * fixture's call helper relies on. Blocking jobs answer later from pool threads, so those tests
 * gather replies in an Answers object under a mutex and poll for them. Each reply is a kind
 * (value, error or refused) plus text: values and errors carry JSON, refusals carry plain text.
 */
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "apps/ui/shell/commands.hpp"
#include "stream/log.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/process.hpp"

namespace {

namespace commands = ombrafell_app::commands;
namespace log = ombrafell_stream::logging;
using ombrafell_app::shell::Reply;
using Kind = Reply::Kind;

// Collects the answers of calls, from whichever thread they come.
class Answers {
public:
    // Captures this, so the Answers object must outlive every call still pending with its
    // resolver.
    ombrafell_app::shell::Resolver resolver(std::string id) {
        return [this, id](Reply reply) {
            std::lock_guard lock(mutex_);
            // emplace leaves an existing entry alone, so if one id is answered twice the first
            // reply is the one kept.
            got_.emplace(id, std::move(reply));
        };
    }
    std::optional<Reply> get(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = got_.find(id);
        if (it == got_.end()) return std::nullopt;
        return it->second;
    }
    Reply wait(const std::string& id) const {
        // Fails the test if no answer shows up while eventually polls, but still carries on to the
        // return.
        EXPECT_TRUE(ombrafell_test::eventually([&] { return get(id).has_value(); })) << id;
        // The refused placeholder lets the caller's comparisons fail cleanly instead of throwing
        // on an empty optional.
        return get(id).value_or(Reply{Kind::refused, "no answer"});
    }

private:
    // Mutable so the const get and wait can lock it; pool threads write through resolver while the
    // test thread reads.
    mutable std::mutex mutex_;
    std::map<std::string, Reply> got_;
};

class Dispatch : public ::testing::Test {
protected:
    // Members are built in declaration order, so runtime_ exists before dispatcher_ takes its
    // executor and dir_ exists before the body uses its path.
    Dispatch() : runtime_(2, 4), dispatcher_(runtime_.executor()) {
        // The test binary's folder holds no licences file.
        commands::register_commands(dispatcher_, {std::filesystem::path(dir_.path()) / "ombrafell-app"});
    }

    // Only for commands that answer during invoke: answer lives on this frame and is read right
    // after invoke returns.
    Reply call(const std::string& name, const std::string& args = "{}") {
        std::optional<Reply> answer;
        dispatcher_.invoke(name, args, [&](Reply r) { answer = std::move(r); });
        EXPECT_TRUE(answer) << name << " answered later";
        return answer.value_or(Reply{Kind::refused, "no answer"});
    }

    // The program path given to register_commands sits inside this folder, so licences are looked
    // up at dir_/licences/licences.json.
    ombrafell_test::TempDir dir_;
    ombrafell_stream::net::runtime::Runtime runtime_;
    commands::Dispatcher dispatcher_;
};

TEST_F(Dispatch, InlineCommandsAnswerTheirTextsByteForByte) {
    // Exact text comparison: key order and spacing of the JSON are part of what is tested.
    EXPECT_EQ(call("app_info"), (Reply{Kind::value, R"({"version":"0.0.2","demo":false})"}));
    EXPECT_EQ(call("router_ports"),
              (Reply{Kind::value,
                     R"j({"streaming":[{"protocol":"udp","port":47910,"purpose":"Everything: control, video, sound and input (encrypted)"}]})j"}));
    log::Capture capture;
    // log_ui answers the JSON null and writes one record with target "ui"; its level and length
    // rules are tested in logging_test.cpp.
    EXPECT_EQ(call("log_ui", R"({"level":"error","message":"x is undefined"})"), (Reply{Kind::value, "null"}));
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].target, "ui");
}

TEST_F(Dispatch, LicencesFileReadFromTheProgramsFolder) {
    log::Capture capture;
    // No licences folder yet, so this call must fail with a failed code, an I/O error message and
    // one "command failed" log line.
    Reply missing = call("licences");
    EXPECT_EQ(missing.kind, Kind::error);
    EXPECT_EQ(missing.text.rfind(R"({"code":"failed","message":"I/O error: )", 0), 0u) << missing.text;
    EXPECT_EQ(capture.find("command failed").size(), 1u);

    std::filesystem::create_directories(std::filesystem::path(dir_.path()) / "licences");
    ombrafell_test::write_file(dir_.path() + "/licences/licences.json", "[{\"name\":\"Ombrafell\"}]\n");
    // The file's text comes back as a JSON string, with its quotes and trailing newline escaped.
    EXPECT_EQ(call("licences"), (Reply{Kind::value, R"("[{\"name\":\"Ombrafell\"}]\n")"}));

    // File contents the test expects to fail reading; only the error kind and its I/O prefix are
    // checked.
    ombrafell_test::write_file(dir_.path() + "/licences/licences.json", "\xFF\xFE");
    Reply broken = call("licences");
    EXPECT_EQ(broken.kind, Kind::error);
    EXPECT_NE(broken.text.find("I/O error: "), std::string::npos);

    // A second dispatcher whose program path is bare, with no folder part, which gives its own I/O
    // error message.
    commands::Dispatcher bare(runtime_.executor());
    commands::register_commands(bare, {std::filesystem::path("ombrafell-app")});
    std::optional<Reply> no_folder;
    // Also answered inline, so the reply is ready on the next line.
    bare.invoke("licences", "{}", [&](Reply r) { no_folder = r; });
    EXPECT_EQ(no_folder, (Reply{Kind::error, R"({"code":"failed","message":"I/O error: the program's folder is unknown"})"}));
}

TEST_F(Dispatch, RefusesUnknownNamesAndBadArgumentsAsPlainTextWithoutLogging) {
    log::Capture capture;
    // Names match exactly, with case and trailing space counting, and log_ui rejects a missing
    // message, a number, a null level, an array and malformed JSON.
    const std::pair<std::string, std::string> refused[] = {
        {"App_info", "{}"},
        {"app_info ", "{}"},
        {"log_ui", R"({"level":"error"})"},
        {"log_ui", R"({"level":"error","message":42})"},
        {"log_ui", R"({"level":null,"message":"m"})"},
        {"log_ui", R"(["error","m"])"},
        {"log_ui", "{not json"},
    };
    for (const auto& [name, args] : refused) {
        Reply r = call(name, args);
        EXPECT_EQ(r.kind, Kind::refused) << name << " " << args;
        EXPECT_FALSE(r.text.empty());
        // Refusals are plain text, never a JSON object, which keeps them apart from error replies.
        EXPECT_NE(r.text.front(), '{');
    }
    EXPECT_EQ(call("App_info").text, "command App_info not found");
    EXPECT_EQ(call("log_ui", R"({"level":"warn","message":42})").text,
              "invalid argument `message` for command `log_ui`: expected a text, got a number");
    // No refusal reaches the log, unlike command failures.
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(Dispatch, BlockingJobsAnswerTheirResultOrInternalWhenTheyThrow) {
    auto pool = runtime_.blocking_executor();
    // A thrown exception inside the blocking job becomes an internal error whose message wraps the
    // exception text.
    dispatcher_.add_task("throws", [pool](commands::Args) -> asio::awaitable<commands::Answer> {
        co_return co_await commands::blocking(pool, []() -> commands::UiResult<commands::Json> {
            throw std::runtime_error("the disk went away");
        });
    });
    // A core error is passed on as the answer; its code follows the error kind, and it is the only
    // case here that logs "command failed".
    dispatcher_.add_task("core_fails", [pool](commands::Args) -> asio::awaitable<commands::Answer> {
        auto r = co_await commands::blocking(pool, []() -> ombrafell_core::Result<int> {
            return ombrafell_core::CoreError(ombrafell_core::error::Cancelled{});
        });
        if (!r) co_return std::move(r).error();
        co_return commands::Json(r.value());
    });
    dispatcher_.add_task("echo", [pool](commands::Args args) -> asio::awaitable<commands::Answer> {
        // A non-text value makes this task refuse; the "refused" invoke below checks that.
        const std::string text = args.text("text");
        auto work = [text]() -> commands::UiResult<commands::Json> { return commands::Json(text); };
        co_return co_await commands::blocking(pool, std::move(work));
    });
    Answers answers;
    log::Capture capture;
    // All four are started before any wait, so they run on the pool at the same time and answer in
    // any order.
    dispatcher_.invoke("throws", "{}", answers.resolver("throws"));
    dispatcher_.invoke("core_fails", "{}", answers.resolver("core_fails"));
    dispatcher_.invoke("echo", R"({"text":"é"})", answers.resolver("echo"));
    dispatcher_.invoke("echo", R"({"text":true})", answers.resolver("refused"));
    EXPECT_EQ(answers.wait("throws"),
              (Reply{Kind::error, R"({"code":"internal","message":"background task failed: the disk went away"})"}));
    EXPECT_EQ(answers.wait("core_fails"), (Reply{Kind::error, R"({"code":"cancelled","message":"cancelled"})"}));
    EXPECT_EQ(answers.wait("echo"), (Reply{Kind::value, "\"é\""}));
    EXPECT_EQ(answers.wait("refused").kind, Kind::refused);
    EXPECT_EQ(capture.find("command failed").size(), 1u);  // only the core error's
}

// The test fixture's runtime_ has a separate blocking pool; with two jobs held there, inline
// commands must still answer at once.
TEST_F(Dispatch, InlineCommandAnswersWhileBlockingJobsHoldThePool) {
    auto pool = runtime_.blocking_executor();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    // Each job counts itself as started and then blocks until the shared future is released.
    dispatcher_.add_task("sleep", [pool, released, &started](commands::Args) -> asio::awaitable<commands::Answer> {
        auto work = [released, &started]() -> commands::UiResult<commands::Json> {
            started.fetch_add(1);
            released.wait();
            return commands::Json(nullptr);
        };
        co_return co_await commands::blocking(pool, std::move(work));
    });
    Answers answers;
    dispatcher_.invoke("sleep", "{}", answers.resolver("a"));
    dispatcher_.invoke("sleep", "{}", answers.resolver("b"));
    // Waiting for both to start makes sure the pool really is occupied before timing app_info.
    ASSERT_TRUE(ombrafell_test::eventually([&] { return started.load() == 2; }));

    const auto start = std::chrono::steady_clock::now();
    Reply info = call("app_info");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(info.kind, Kind::value);
    // The 50 ms bound is the test's limit for an answer that does not wait on the held jobs.
    EXPECT_LT(took, std::chrono::milliseconds(50));
    EXPECT_FALSE(answers.get("a") || answers.get("b"));  // both jobs still held

    // Releasing lets both jobs return null; without it the waits below would time out.
    release.set_value();
    EXPECT_EQ(answers.wait("a"), (Reply{Kind::value, "null"}));
    EXPECT_EQ(answers.wait("b"), (Reply{Kind::value, "null"}));
}

}  // namespace

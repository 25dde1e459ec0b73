// Pairing end to end: `serve` driven over its stdin, and `pair` / `paired` run as a second
// process against it on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "stream/json.hpp"
#include "stream/net/identity.hpp"
#include "stream/tests/support/interactive.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_stream {
namespace {

using namespace std::chrono_literals;
using ombrafell_test::engine_path;
using ombrafell_test::InteractiveProcess;
using ombrafell_test::ProcessOptions;
using ombrafell_test::ProcessResult;
using ombrafell_test::read_file;
using ombrafell_test::run_process;
using ombrafell_test::TempDir;

// Generous: the engines run under sanitizers on a loaded machine.
constexpr auto patience = 30s;
constexpr const char* pin = "123456";

// A host running `serve` in its own data folder, with the stdin conversation.
class Host {
public:
    explicit Host(const std::string& name = "Host")
        : engine_(engine_path(), {"--data-dir", data(), "serve", "--port", "0", "--name", name}, env()) {
        auto ready = engine_.read_line(patience);
        if (!ready) return;
        auto v = json::parse(*ready);
        if (!v) return;
        port_ = v->value("port", std::uint16_t{0});
        fingerprint_ = v->value("fingerprint", "");
    }
    ~Host() {
        engine_.write(R"({"id":0,"cmd":"quit"})" "\n");
        engine_.wait(patience);
    }

    std::uint16_t port() const { return port_; }
    const std::string& fingerprint() const { return fingerprint_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string data() const { return dir_.path() + "/data"; }
    std::string err() const { return engine_.err(); }

    // Sends one command and returns the reply.
    json::Value command(json::Value request) {
        request["id"] = ++id_;
        if (!engine_.write(json::dump(request) + "\n")) return {};
        auto line = engine_.read_line(patience);
        if (!line) return {};
        auto v = json::parse(*line);
        return v ? *v : json::Value{};
    }
    json::Value offer(const std::string& p) { return command({{"cmd", "pin"}, {"pin", p}})["pin"]; }

    // Offers the PIN until its state is `state`; the last state seen.
    json::Value offer_until(const std::string& p, const std::string& state) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        json::Value seen;
        while (std::chrono::steady_clock::now() < deadline) {
            seen = offer(p);
            if (seen.value("state", "") == state) break;
            std::this_thread::sleep_for(50ms);
        }
        return seen;
    }

private:
    // The synthetic pipeline: pairing needs no screen.
    std::map<std::string, std::string> env() const { return {{"HOME", dir_.path()}, {"OMBRAFELL_MEDIA", "synthetic"}}; }
    TempDir dir_;
    InteractiveProcess engine_;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
    std::uint64_t id_ = 0;
};

// A guest device: its own data folder, each command one run of the engine.
struct GuestDevice {
    TempDir dir;
    ProcessResult run(const std::vector<std::string>& args) const {
        ProcessOptions options;
        options.env = {{"HOME", dir.path()}};
        options.timeout = 60s;
        std::vector<std::string> all = {"--data-dir", dir.path() + "/data"};
        all.insert(all.end(), args.begin(), args.end());
        return run_process(engine_path(), all, options);
    }
    std::future<ProcessResult> pair(const std::string& host, const std::string& p,
                                    const std::string& name = "Den's PC") const {
        return std::async(std::launch::async, [this, host, p, name] { return run({"pair", host, "--pin", p, "--name", name}); });
    }
    std::string fingerprint() const {
        return net::identity::Fingerprint::of(read_file(dir.path() + "/data/identity.der")).to_string();
    }
};

std::vector<std::string> stored_fingerprints(const std::string& guests_json) {
    std::vector<std::string> out;
    auto v = json::parse(guests_json);
    if (!v) return out;
    const auto& list = v->is_array() ? *v : (*v)["guests"];
    for (const auto& g : list) out.push_back(g.value("fingerprint", ""));
    return out;
}

TEST(PairEngine, AllowedGuestIsStoredOnBothSides) {
    Host host;
    ASSERT_NE(host.port(), 0) << host.err();
    EXPECT_EQ(host.offer(pin), json::Value({{"state", "waiting"}}));

    GuestDevice guest;
    auto pairing = guest.pair(host.address(), pin);
    EXPECT_EQ(host.offer_until(pin, "asking"), json::Value({{"state", "asking"}, {"guest", "Den's PC"}}))
        << host.err();
    EXPECT_EQ(host.command({{"cmd", "answer"}, {"allow", true}}).value("answered", false), true);

    auto paired = pairing.get();
    EXPECT_EQ(paired.exit_status, 0) << paired.err;
    EXPECT_EQ(paired.out, R"({"event":"paired","host":"Host"})" "\n");
    EXPECT_THAT(stored_fingerprints(read_file(host.data() + "/guests.json")),
                ::testing::ElementsAre(guest.fingerprint()));
    EXPECT_EQ(host.offer(pin), json::Value({{"state", "paired"}, {"guest", "Den's PC"}}));
    // The PIN never reaches the log.
    EXPECT_THAT(host.err(), ::testing::Not(::testing::HasSubstr(pin)));

    auto checked = guest.run({"paired", host.address()});
    EXPECT_EQ(checked.exit_status, 0) << checked.err;
    EXPECT_EQ(checked.out, R"({"event":"pairing","paired":true})" "\n");
}

TEST(PairEngine, RefusedGuestIsToldAndNotStored) {
    Host host;
    ASSERT_NE(host.port(), 0) << host.err();
    host.offer(pin);
    GuestDevice guest;
    auto pairing = guest.pair(host.address(), pin);
    EXPECT_EQ(host.offer_until(pin, "asking").value("state", ""), "asking") << host.err();
    EXPECT_EQ(host.command({{"cmd", "answer"}, {"allow", false}}).value("answered", false), true);

    auto refused = pairing.get();
    EXPECT_NE(refused.exit_status, 0);
    EXPECT_EQ(refused.out.find(R"("event":"paired")"), std::string::npos) << refused.out;
    EXPECT_THAT(refused.out + refused.err,
                ::testing::HasSubstr("The host did not allow this device. Ask them for a new PIN."));
    EXPECT_TRUE(stored_fingerprints(read_file(host.data() + "/guests.json")).empty());
    EXPECT_EQ(host.offer(pin), json::Value({{"state", "renew"}}));

    auto checked = guest.run({"paired", host.address()});
    EXPECT_EQ(checked.out, R"({"event":"pairing","paired":false})" "\n") << checked.err;
}

// Names arrive from the other device as it sends them; control characters and the escape
// sequences they start are kept out of what each side stores and shows.
TEST(PairEngine, NamesAreStoredWithoutControlCharacters) {
    Host host("Attic\x1b]0;pwned\x07\r\n");
    ASSERT_NE(host.port(), 0) << host.err();
    host.offer(pin);
    GuestDevice guest;
    auto pairing = guest.pair(host.address(), pin, "Den\x1b[2J\x1b[31m PC\t");
    EXPECT_EQ(host.offer_until(pin, "asking"), json::Value({{"state", "asking"}, {"guest", "Den[2J[31m PC"}}))
        << host.err();
    EXPECT_EQ(host.command({{"cmd", "answer"}, {"allow", true}}).value("answered", false), true);
    auto paired = pairing.get();
    EXPECT_EQ(paired.exit_status, 0) << paired.err;
    EXPECT_EQ(paired.out, R"({"event":"paired","host":"Attic]0;pwned"})" "\n");
    EXPECT_EQ(host.command({{"cmd", "guests"}})["guests"],
              json::Value::array({{{"fingerprint", guest.fingerprint()}, {"name", "Den[2J[31m PC"}}}));
    const auto hosts = json::parse(read_file(guest.dir.path() + "/data/hosts.json"));
    ASSERT_TRUE(hosts.ok());
    EXPECT_EQ((*hosts)[0].value("name", ""), "Attic]0;pwned");
}

// Two `pair` runs at once in one guest folder, each with its own host: both hosts are kept.
TEST(PairEngine, TwoPairingsAtOnceInOneFolderKeepBothHosts) {
    Host attic, cellar;
    ASSERT_NE(attic.port(), 0) << attic.err();
    ASSERT_NE(cellar.port(), 0) << cellar.err();
    attic.offer(pin);
    cellar.offer(pin);
    GuestDevice guest;
    auto first = guest.pair(attic.address(), pin);
    auto second = guest.pair(cellar.address(), pin);
    // Both runs have read hosts.json by the time their hosts ask; neither has written it yet.
    EXPECT_EQ(attic.offer_until(pin, "asking").value("state", ""), "asking") << attic.err();
    EXPECT_EQ(cellar.offer_until(pin, "asking").value("state", ""), "asking") << cellar.err();
    EXPECT_EQ(attic.command({{"cmd", "answer"}, {"allow", true}}).value("answered", false), true);
    EXPECT_EQ(cellar.command({{"cmd", "answer"}, {"allow", true}}).value("answered", false), true);
    for (auto* run : {&first, &second}) {
        auto r = run->get();
        EXPECT_EQ(r.exit_status, 0) << r.err;
    }
    EXPECT_THAT(stored_fingerprints(read_file(guest.dir.path() + "/data/hosts.json")),
                ::testing::UnorderedElementsAre(attic.fingerprint(), cellar.fingerprint()));
}

// The host's user allows the guest but the host cannot store it: the guest is told so, in
// words it can tell from a refusal, and nothing is stored on either side.
TEST(PairEngine, AnAllowedPairingTheHostCannotSaveIsToldAsSuch) {
    Host host;
    ASSERT_NE(host.port(), 0) << host.err();
    // Nothing can be read or written where guests.json goes.
    std::filesystem::create_directories(host.data() + "/guests.json/in-the-way");
    host.offer(pin);
    GuestDevice guest;
    auto pairing = guest.pair(host.address(), pin);
    EXPECT_EQ(host.offer_until(pin, "asking").value("state", ""), "asking") << host.err();
    EXPECT_EQ(host.command({{"cmd", "answer"}, {"allow", true}}).value("answered", false), true);
    auto refused = pairing.get();
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.out, json::dump(json::Value{{"event", "error"},
                                                  {"message", "The host allowed this device but could not save the "
                                                              "pairing; the host's log says why. Pair again with a "
                                                              "new PIN once that is mended."}}) +
                               "\n");
    EXPECT_FALSE(std::filesystem::exists(guest.dir.path() + "/data/hosts.json"));
    EXPECT_THAT(host.err(), ::testing::HasSubstr("could not store the paired guest"));
    EXPECT_EQ(host.command({{"cmd", "guests"}})["guests"], json::Value::array());
}

TEST(PairEngine, ThreeWrongPinsPausePairing) {
    Host host;
    ASSERT_NE(host.port(), 0) << host.err();
    host.offer(pin);
    GuestDevice guest;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        auto wrong = guest.pair(host.address(), "654321").get();
        EXPECT_NE(wrong.exit_status, 0);
        EXPECT_EQ(wrong.out.find(R"("event":"paired")"), std::string::npos) << wrong.out;
    }
    auto paused = host.offer(pin);
    EXPECT_EQ(paused.value("state", ""), "paused") << paused;
    EXPECT_GT(paused.value("seconds", 0), 0) << paused;
    EXPECT_LE(paused.value("seconds", 0), 30) << paused;

    // During the lock-out even the right PIN is refused with the lock-out text.
    auto locked = guest.pair(host.address(), pin).get();
    EXPECT_NE(locked.exit_status, 0);
    EXPECT_THAT(locked.out + locked.err, ::testing::HasSubstr("Too many wrong PINs."));
    EXPECT_THAT(host.err(), ::testing::HasSubstr("wrong PIN"));
    EXPECT_THAT(host.err(), ::testing::Not(::testing::HasSubstr("654321")));
    EXPECT_TRUE(stored_fingerprints(read_file(host.data() + "/guests.json")).empty());
}

}  // namespace
}  // namespace ombrafell_stream

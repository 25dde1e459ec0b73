// The gamepad driver's host program with real clients: the engine's driver client over the
// device interface's socket, programs in the game's part on the virtual gamepads' sockets,
// and, end to end, `serve` with the test guest holding a gamepad.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "stream/json.hpp"
#include "stream/tests/support/interactive.hpp"
#include "stream/tests/support/pad_driver_host.hpp"
#include "stream/tests/support/paired_folders.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/windows/gamepad.hpp"

namespace ombrafell_stream {
namespace {

using namespace std::chrono_literals;
using ombrafell_test::HidProgram;
using ombrafell_test::PadDriverHost;
using ombrafell_test::TempDir;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;
namespace gamepad = windows::gamepad;

constexpr auto patience = 30s;
constexpr std::uint8_t output_report = 0x02;
constexpr std::uint8_t get_input_report = 0x05;

// An Xbox rumble output report: strong motor 100 %, weak 50 %.
const Bytes xbox_rumble{0x03, 0x0F, 0, 0, 100, 50, 0, 0, 0};

// The Xbox Series input report of A held, left stick (1000, -2000), left trigger full.
const Bytes held_report{0x01, 0xE8, 0x83, 0xCF, 0x87, 0x00, 0x80, 0xFF, 0x7F,
                        0xFF, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};

std::string pad_path(const json::Value& plugged) { return plugged["socket"].get<std::string>(); }

// A driver host and the engine's client of it.
struct DriverOnHost {
    TempDir dir;
    PadDriverHost host{dir.path()};
    std::optional<gamepad::Driver> client;

    // Whether the host came up and the client opened the driver through its socket.
    bool open() {
        if (!host.ready()) return false;
        auto opened = gamepad::Driver::open(windows::stand_in::socket_device_io(host.socket()));
        if (opened.ok()) client.emplace(opened.take());
        return client.has_value();
    }
};

TEST(PadDriverHost, TheEnginesClientPlugsFeedsPollsAndUnplugsThroughTheSocket) {
    DriverOnHost on;
    ASSERT_TRUE(on.open()) << on.host.err();
    auto& host = on.host;
    {
        auto& driver = *on.client;
        EXPECT_EQ(driver.models(), 0x7Cu);

        ASSERT_TRUE(driver.create(3, 4).ok());
        auto plugged = host.next_event("plugged");
        ASSERT_TRUE(plugged) << host.err();
        EXPECT_EQ((*plugged)["instance"], "BrellmoorGamepad3");
        EXPECT_EQ((*plugged)["vendor"], 0x045E);
        EXPECT_EQ((*plugged)["product"], 0x0B12);
        EXPECT_EQ((*plugged)["container"], "{9A2F1C74-6B83-4D51-A70E-351DC6840003}");

        // A taken slot is the driver's refusal, in the client's words and the driver's.
        auto again = driver.create(3, 5);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().to_string(), "the virtual gamepad driver refused a request: the device is busy (0x80000011)");

        HidProgram game(pad_path(*plugged));
        ASSERT_TRUE(game.connected());
        input::PadState state;
        state.buttons = input::buttons::a;
        state.lx = 1000;
        state.ly = -2000;
        state.lt = 255;
        ASSERT_TRUE(driver.submit(3, state).ok());
        auto report = game.next_report();
        ASSERT_TRUE(report);
        EXPECT_EQ(*report, held_report);
        auto current = game.request(get_input_report, {0x01, 17, 0});
        ASSERT_TRUE(current);
        EXPECT_EQ(current->status, 0u);
        EXPECT_EQ(current->bytes, held_report);
        // Asked with room for more, the pad answers with its report alone.
        current = game.request(get_input_report, {0x00, 64, 0});
        ASSERT_TRUE(current);
        EXPECT_EQ(current->status, 0u);
        EXPECT_EQ(current->bytes, held_report);

        EXPECT_FALSE(driver.poll_rumble(3));
        auto written = game.request(output_report, xbox_rumble);
        ASSERT_TRUE(written);
        EXPECT_EQ(written->status, 0u);
        EXPECT_EQ(driver.poll_rumble(3), (gamepad::Rumble{65535, 32767}));
        EXPECT_FALSE(driver.poll_rumble(3));
        on.client.reset();
    }
    // The closed handle took its pad with it.
    auto unplugged = host.next_event("unplugged");
    ASSERT_TRUE(unplugged) << host.err();
    EXPECT_EQ((*unplugged)["instance"], "BrellmoorGamepad3");
    EXPECT_EQ(host.stop(), 0) << host.err();
}

// Powering down unplugs the pads that handles still hold, and the host ends cleanly.
TEST(PadDriverHost, PowerDownUnplugsEveryPad) {
    DriverOnHost on;
    ASSERT_TRUE(on.open()) << on.host.err();
    auto& host = on.host;
    auto& driver = *on.client;
    ASSERT_TRUE(driver.create(0, 5).ok());
    ASSERT_TRUE(driver.create(15, 6).ok());
    ASSERT_TRUE(host.next_event("plugged"));
    ASSERT_TRUE(host.next_event("plugged"));
    EXPECT_EQ(host.stop(), 0) << host.err();
    EXPECT_FALSE(fs::exists(host.socket()));
    EXPECT_TRUE(fs::is_empty(fs::path(on.dir.path()) / "pads"));
    // The engine's handle now fails its requests.
    EXPECT_FALSE(driver.submit(0, input::PadState{}).ok());
}

int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(PadDriverHost, NoSocketIsNoDriverAndARequestBeyondTheEnvelopesLimitEndsItsHandle) {
    TempDir dir;
    auto absent = gamepad::Driver::open(windows::stand_in::socket_device_io(dir.path() + "/pad-driver"));
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().to_string(), gamepad::not_installed_message);

    PadDriverHost host(dir.path());
    ASSERT_TRUE(host.ready()) << host.err();
    const int fd = connect_to(host.socket());
    ASSERT_GE(fd, 0);
    const std::uint8_t oversized[12] = {0x00, 0xE0, 0x22, 0x00, 0x01, 0x10, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00};
    ASSERT_EQ(::send(fd, oversized, sizeof oversized, MSG_NOSIGNAL), 12);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint8_t reply[8];
    EXPECT_EQ(::recv(fd, reply, sizeof reply, 0), 0);  // closed, unanswered
    ::close(fd);

    // The host still serves other handles, and a second host does not take its socket.
    EXPECT_TRUE(gamepad::Driver::open(windows::stand_in::socket_device_io(host.socket())).ok());
    auto second = ombrafell_test::run_process(OMBRAFELL_PAD_DRIVER_EXE, {"--socket", host.socket()});
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_NE(second.out.find("another driver host serves"), std::string::npos) << second.out;
}

// The host replaces whatever has a pad's name in the virtual gamepads' folder: a folder that
// is not its user's alone is refused before the driver loads.
TEST(PadDriverHost, RefusesAVirtualGamepadsFolderThatIsNotItsUsersAlone) {
    TempDir dir;
    const fs::path base(dir.path());
    fs::create_directory(base / "elsewhere");
    auto folder_with = [](fs::perms perms) {
        return [perms](const fs::path& at) {
            fs::create_directory(at);
            fs::permissions(at, perms);
            return at;
        };
    };
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& at)> make;  // the folder to name
        std::string fault;
    };
    const Case cases[] = {
        {"a symbolic link to a folder",
         [&](const fs::path& at) {
             fs::create_directory_symlink(base / "elsewhere", at);
             return at;
         },
         "it is a symbolic link"},
        {"a link named with a trailing slash",
         [&](const fs::path& at) {
             fs::create_directory_symlink(base / "elsewhere", at);
             return fs::path(at.string() + "/");
         },
         "it is a symbolic link"},
        {"a file",
         [](const fs::path& at) {
             ombrafell_test::write_file(at.string(), "pads");
             return at;
         },
         "it is not a folder"},
        {"writable by the group", folder_with(fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec),
         "other users can write to it"},
        {"writable by everyone", folder_with(fs::perms::all), "other users can write to it"},
        {"another user's",
         [](const fs::path& at) {
             // Only root can give a folder away; any other user finds the root folder is not theirs.
             if (::geteuid() != 0) return fs::path("/");
             fs::create_directory(at);
             EXPECT_EQ(::chown(at.c_str(), 65534, 65534), 0);
             return at;
         },
         "it belongs to another user"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = c.make(base / ("pads" + std::to_string(n++)));
        const std::string socket = (base / "pad-driver").string();
        auto host =
            ombrafell_test::run_process(OMBRAFELL_PAD_DRIVER_EXE, {"--socket", socket, "--hid-dir", folder.string()});
        EXPECT_EQ(host.exit_status, 1) << host.out << host.err;
        std::string named = folder.string();
        while (named.size() > 1 && named.back() == '/') named.pop_back();
        EXPECT_NE(host.out.find("the virtual gamepads' folder " + named + " is not safe to use: " + c.fault),
                  std::string::npos)
            << host.out;
        EXPECT_FALSE(fs::exists(socket)) << "the device interface is not served";
    }
}

// Named nothing, the host puts its socket and the gamepads' folder in the user's runtime
// folder, and takes the folder it made there when it starts again.
TEST(PadDriverHost, DefaultsToTheUsersRuntimeFolder) {
    TempDir dir;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ombrafell_test::InteractiveProcess host(OMBRAFELL_PAD_DRIVER_EXE, {}, {{"XDG_RUNTIME_DIR", dir.path()}});
        auto line = host.read_line(patience);
        ASSERT_TRUE(line) << host.err();
        auto ready = json::parse(*line);
        ASSERT_TRUE(ready.ok()) << *line;
        EXPECT_EQ((*ready)["event"], "ready") << *line;
        EXPECT_EQ((*ready)["socket"], dir.path() + "/ombrafell-pad-driver");
        EXPECT_EQ((*ready)["hid"], dir.path() + "/ombrafell-pad-driver-hid");
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait(patience), 0) << host.err();
    }
    EXPECT_EQ(fs::status(fs::path(dir.path()) / "ombrafell-pad-driver-hid").permissions(), fs::perms::owner_all);
}

// A guest holds a gamepad: the host's driver shows it as an Xbox Series pad whose reports
// carry the guest's state, a rumble from the game reaches the guest, and when the engine
// closes the pad is unplugged.
TEST(PadEndToEnd, AGuestsPadIsAVirtualControllerOnTheHost) {
    TempDir dir;
    const fs::path host_data = fs::path(dir.path()) / "host";
    const fs::path guest_data = fs::path(dir.path()) / "guest";
    ASSERT_TRUE(ombrafell_test::pair_folders(host_data, guest_data));
    PadDriverHost driver(dir.path());
    ASSERT_TRUE(driver.ready()) << driver.err();

    ombrafell_test::InteractiveProcess serve(
        ombrafell_test::engine_path(), {"--data-dir", host_data.string(), "serve", "--port", "0", "--name", "Host"},
        {{"HOME", dir.path()}, {"OMBRAFELL_MEDIA", "synthetic"}, {"OMBRAFELL_PAD_DRIVER", driver.socket()}});
    auto ready = serve.read_line(patience);
    ASSERT_TRUE(ready) << serve.err();
    auto ready_value = json::parse(*ready);
    ASSERT_TRUE(ready_value.ok()) << *ready;
    const auto port = ready_value->value("port", 0);

    ombrafell_test::InteractiveProcess guest(
        OMBRAFELL_TEST_GUEST_EXE,
        {"127.0.0.1:" + std::to_string(port), "--data-dir", guest_data.string(), "--seconds", "120", "--until-ended",
         "--pad", "4096,1000,-2000,0,0,255,0"},
        {{"HOME", dir.path()}});
    auto streaming = guest.read_line(patience);
    ASSERT_TRUE(streaming && streaming->find("\"streaming\"") != std::string::npos)
        << streaming.value_or("") << guest.err();

    auto plugged = driver.next_event("plugged");
    ASSERT_TRUE(plugged) << driver.err() << serve.err();
    EXPECT_EQ((*plugged)["instance"], "BrellmoorGamepad0");
    EXPECT_EQ((*plugged)["vendor"], 0x045E);
    EXPECT_EQ((*plugged)["product"], 0x0B12);
    HidProgram game(pad_path(*plugged));
    ASSERT_TRUE(game.connected());
    // The guest sends its state over and over: some report soon carries it.
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        auto report = game.next_report();
        ASSERT_TRUE(report) << serve.err();
        seen = *report == held_report;
    }
    EXPECT_TRUE(seen);

    auto written = game.request(output_report, xbox_rumble);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, 0u);
    std::optional<json::Value> rumble;
    while (!rumble) {
        auto line = guest.read_line(patience);
        ASSERT_TRUE(line) << guest.err();
        auto value = json::parse(*line);
        ASSERT_TRUE(value.ok()) << *line;
        if ((*value)["event"] == "rumble") rumble = *value;
    }
    EXPECT_EQ((*rumble)["pad"], 0);
    EXPECT_EQ((*rumble)["low"], 65535);
    EXPECT_EQ((*rumble)["high"], 32767);

    // The engine closes while the guest still streams: its pad goes with it.
    ASSERT_TRUE(serve.write("{\"id\":1,\"cmd\":\"quit\"}\n"));
    auto unplugged = driver.next_event("unplugged");
    ASSERT_TRUE(unplugged) << driver.err();
    EXPECT_EQ((*unplugged)["instance"], "BrellmoorGamepad0");
    EXPECT_EQ(serve.wait(patience), 0) << serve.err();
    EXPECT_EQ(guest.wait(patience), 0) << guest.err();
}

}  // namespace
}  // namespace ombrafell_stream

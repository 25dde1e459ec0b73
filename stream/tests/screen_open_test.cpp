// Finding the graphics card a screen is plugged into, opening its capture there, and the
// codecs a host offers for it: scripted adapters for the cases a single machine cannot show,
// and the real adapter list under a private X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "stream/host/screen.hpp"
#include "stream/tests/support/adapter_double.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/tests/support/xvfb.hpp"

namespace {

using namespace ombrafell_stream;
namespace si = ombrafell_stream::windows::stand_in;
using codec::Codec;

using ombrafell_test::AdapterSpec;

// Builds one Vulkan device entry for a scripted system. With no luid the field stays unset, which
// is how a driver reporting no LUID is modelled; otherwise the 64-bit value goes through
// host::luid_bytes into the byte form the device info holds.
vk::device::PhysicalDeviceInfo card(std::uint32_t index, std::string name, std::optional<std::uint64_t> luid,
                                    std::vector<Codec> encode) {
    vk::device::PhysicalDeviceInfo info;
    info.index = index;
    info.name = std::move(name);
    if (luid) info.luid = host::luid_bytes(*luid);
    info.encode = std::move(encode);
    return info;
}

// Forwards to the shared support helper. The defaults give no Vulkan devices, no PyroWave and a
// DXGI factory that is made successfully, so the open_screen cases need only their adapter list.
host::System scripted(std::vector<AdapterSpec> adapters, std::vector<vk::device::PhysicalDeviceInfo> cards = {},
                      bool pyrowave = false, si::HRESULT factory_result = si::S_OK) {
    return ombrafell_test::scripted_system(std::move(adapters), std::move(cards), pyrowave, factory_result);
}

// Reduces a result to one string to compare: the error text, or "(opened)" on success, so a case
// that should fail but opened shows a readable mismatch.
std::string error_of(const Result<host::Screen>& r) { return r ? std::string("(opened)") : r.error().to_string(); }

// Each case opens a screen on a fresh scripted system. A failure reads "could not capture screen
// N: " followed by each adapter's name and reason, joined by "; " in adapter order. An empty
// expected error means the open must succeed on the adapter with the case's luid.
TEST(OpenScreen, FailureLinesNameEachAdapterTriedInOrder) {
    // The COM error texts are built with the same formatter the code uses, so the expected
    // messages match word for word.
    const auto not_found = windows::d3d::com_error(si::DXGI_ERROR_NOT_FOUND).to_string();
    const auto denied = windows::d3d::com_error(si::E_ACCESSDENIED).to_string();
    struct Case {
        const char* what;
        std::vector<AdapterSpec> adapters;
        std::uint32_t screen;
        std::string error;  // empty: opens, on the adapter with `luid`
        std::uint64_t luid = 0;
    };
    // With no adapter, or only a software one, the message ends right after the prefix: a software
    // adapter is skipped without being named. In the "device that cannot be made" case the first
    // adapter's failure does not stop the search, and the second adapter (LUID 8) opens the
    // screen.
    const Case cases[] = {
        {"no adapter at all", {}, 0, "could not capture screen 0: "},
        {"a software adapter only", {{u"Basic Render", 1, si::DXGI_ADAPTER_FLAG_SOFTWARE, 1}}, 0,
         "could not capture screen 0: "},
        {"plugged into the second card",
         {{u"First", 0x1'0000'0001, 0, 0}, {u"Second", 0x2'0000'0002, 0, 1}},
         0,
         "",
         0x2'0000'0002},
        {"a screen index no card has",
         {{u"First", 1, 0, 1}, {u"Second", 2, 0, 2}},
         3,
         "could not capture screen 3: First: screen 3 is not connected to this graphics card: " + not_found +
             "; Second: screen 3 is not connected to this graphics card: " + not_found},
        {"a device that cannot be made, then one that works",
         {{u"Locked", 7, 0, 1, si::S_OK, si::E_ACCESSDENIED}, {u"Open", 8, 0, 1}},
         0,
         "",
         8},
        {"no device on the only card",
         {{u"Locked", 7, 0, 1, si::S_OK, si::E_ACCESSDENIED}},
         0,
         "could not capture screen 0: Locked: creating the Direct3D 11 capture device: " + denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // open_screen gets a new scripted system per case, so no adapter state carries from one
        // case to the next.
        auto opened = host::open_screen(scripted(c.adapters), c.screen);
        if (c.error.empty()) {
            ASSERT_TRUE(opened) << opened.error().to_string();
            EXPECT_EQ(opened->luid, c.luid);
            EXPECT_NE(opened->capture, nullptr);
            EXPECT_NE(opened->device.device, nullptr);
        } else {
            EXPECT_EQ(error_of(opened), c.error);
        }
    }
}

// Two failures end the call at once instead of being collected per adapter. A factory failure is
// prefixed with "creating DXGI: ", and a description failure is reported as the bare COM error.
TEST(OpenScreen, FactoryAndDescriptionFailuresEndTheCall) {
    // The fourth argument makes creating the DXGI factory return E_FAIL.
    auto no_factory = host::open_screen(scripted({}, {}, false, si::E_FAIL), 0);
    EXPECT_EQ(error_of(no_factory), "creating DXGI: " + windows::d3d::com_error(si::E_FAIL).to_string());

    // A description that cannot be read fails the whole call, even with a good card after it.
    auto no_desc = host::open_screen(scripted({{u"Broken", 1, 0, 1, si::E_OUTOFMEMORY}, {u"Good", 2, 0, 1}}), 0);
    // The expected text has no "could not capture screen" prefix and no adapter name, unlike the
    // per-adapter reasons in the test above.
    EXPECT_EQ(error_of(no_desc), windows::d3d::com_error(si::E_OUTOFMEMORY).to_string());
}

// hardware_adapters keeps the factory's order, drops the software adapter and gives each kept
// adapter its interface pointer, UTF-8 name and 64-bit LUID.
TEST(OpenScreen, HardwareAdaptersAreListedInOrderWithTheirNamesAndLuids) {
    // First has the high half 0xFFFFFFFE, which is negative as a signed HighPart. Second has the
    // low half 0x80000000, whose top bit is set. So both halves are checked for sign extension.
    auto factory = ombrafell_test::ScriptedFactory({{u"First", 0xFFFF'FFFE'0000'0001, 0, 1},
                                                    {u"Basic Render", 5, si::DXGI_ADAPTER_FLAG_SOFTWARE, 1},
                                                    {u"Second", 0x0000'0002'8000'0000, 0, 1}});
    auto adapters = host::hardware_adapters(factory);
    ASSERT_TRUE(adapters) << adapters.error().to_string();
    std::vector<std::pair<std::string, std::uint64_t>> listed;
    for (const windows::d3d::Adapter& a : *adapters) {
        EXPECT_NE(a.adapter, nullptr);
        listed.emplace_back(a.name, a.luid);
    }
    // A HighPart with its top bit set stays the upper half as it is.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::uint64_t>>{{"First", 0xFFFF'FFFE'0000'0001},
                                                                          {"Second", 0x0000'0002'8000'0000}}));
}

TEST(OpenScreen, AdapterNamesAndLuids) {
    // The array is zero-filled, so everything after the copied text is trailing NUL that
    // adapter_name drops.
    std::array<char16_t, 128> d{};
    const std::u16string text = u"Card \u00e9\u4e2d";
    std::copy(text.begin(), text.end(), d.begin());
    // "Card " is 5 bytes, the é takes 2 bytes in UTF-8 and the 中 takes 3, so the expected name is
    // 10 bytes.
    EXPECT_EQ(host::adapter_name(d), "Card \xc3\xa9\xe4\xb8\xad");
    // Index 5 held the é and index 6 the 中. The lone high surrogate must become U+FFFD (EF BF BD)
    // and the 中 is replaced by 'x'.
    d[5] = 0xD800;  // an unpaired surrogate
    d[6] = u'x';
    EXPECT_EQ(host::adapter_name(d), "Card \xef\xbf\xbdx");
    std::array<char16_t, 128> pair{};
    // A valid surrogate pair becomes one four-byte UTF-8 character. pair[2] stays NUL between it
    // and 'z'.
    pair[0] = 0xD83D;
    pair[1] = 0xDE00;
    pair[3] = u'z';  // a NUL inside the name stays; only trailing ones go
    EXPECT_EQ(host::adapter_name(pair), std::string("\xf0\x9f\x98\x80") + std::string(1, '\0') + "z");

    // luid_bytes stores LowPart 0x89ABCDEF in bytes 0 to 3 and HighPart 0x01234567 in bytes 4 to
    // 7, each little-endian. So byte 0 is 0xEF and byte 4 is 0x67, and luid_value must give back
    // the original value.
    const std::uint64_t luid = 0x0123'4567'89AB'CDEF;
    const auto bytes = host::luid_bytes(luid);
    EXPECT_EQ(bytes[0], 0xEF);  // LowPart first, little-endian
    EXPECT_EQ(bytes[4], 0x67);
    EXPECT_EQ(host::luid_value(bytes), luid);
}

// encodable takes the codec list of the Vulkan card whose LUID matches the screen's adapter,
// removes AV1, and appends PyroWave when the system has it. The expected lists derive from card B
// (LUID 0x20), not from A's h264 alone.
TEST(Encodable, TheScreensCardWithoutAv1ThenPyroWave) {
    const std::vector<AdapterSpec> adapters{{u"A", 0x10, 0, 0}, {u"B", 0x20, 0, 1}};
    const std::vector<vk::device::PhysicalDeviceInfo> cards{
        card(0, "A", 0x10, {Codec::h264}),
        card(1, "B", 0x20, {Codec::h264, Codec::hevc, Codec::av1}),
    };
    auto with = host::encodable(scripted(adapters, cards, true), 0);
    ASSERT_TRUE(with) << with.error().to_string();
    EXPECT_EQ(*with, (std::vector<Codec>{Codec::h264, Codec::hevc, Codec::pyrowave}));
    auto without = host::encodable(scripted(adapters, cards, false), 0);
    ASSERT_TRUE(without);
    EXPECT_EQ(*without, (std::vector<Codec>{Codec::h264, Codec::hevc}));

    // A card without Vulkan video encoding and no PyroWave: nothing to offer, and no error.
    auto none = host::encodable(scripted(adapters, {card(0, "B", 0x20, {Codec::av1})}, false), 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// A card without a LUID, or with a different one, gives the fixed "does not see" error. A failing
// device listing passes its own error through unchanged.
TEST(Encodable, NoVulkanCardWithTheScreensLuid) {
    const std::vector<AdapterSpec> adapters{{u"B", 0x20, 0, 1}};
    const char* unseen = "Vulkan does not see the graphics card the screen is plugged into";
    // A driver that reports no LUID matches nothing, nor does another card's.
    for (const auto& cards : {std::vector{card(0, "B", std::nullopt, {Codec::h264})},
                              std::vector{card(0, "C", 0x21, {Codec::h264})}}) {
        auto r = host::encodable(scripted(adapters, cards), 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), unseen);
    }
    // The lambda builds the scripted system and then replaces its physical_devices with one that
    // fails, so encodable meets a listing error before any matching.
    auto failed_listing = host::encodable(
        [&] {
            auto s = scripted(adapters);
            s.physical_devices = []() -> Result<std::vector<vk::device::PhysicalDeviceInfo>> {
                return Error("no Vulkan loader");
            };
            return s;
        }(),
        0);
    ASSERT_FALSE(failed_listing);
    EXPECT_EQ(failed_listing.error().to_string(), "no Vulkan loader");
}

// The real adapter list: the Vulkan devices (lavapipe here), each with the X display's screens.
class RealScreen : public ombrafell_test::VulkanTest {
protected:
    // The Vulkan setup runs first. Then a 320x200 Xvfb is started and DISPLAY is pointed at it,
    // overwriting any earlier value, so open_screen(0) captures that server. Without Xvfb the test
    // is skipped.
    void SetUp() override {
        VulkanTest::SetUp();
        xvfb_ = ombrafell_test::Xvfb::start(320, 200);
        if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed";
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    }
    // Owns the X server for the fixture's lifetime.
    std::unique_ptr<ombrafell_test::Xvfb> xvfb_;
};

TEST_F(RealScreen, TheCpuDeviceIsTheAdapterAndOffersTheSoftwareEncoders) {
    auto devices = vk::device::physical_devices();
    ASSERT_TRUE(devices) << devices.error().to_string();
    ASSERT_FALSE(devices->empty());

    // The screen must be on the first Vulkan device: its size is the Xvfb size, and its LUID is
    // the device's LUID converted with luid_value.
    auto screen = host::open_screen(0);
    ASSERT_TRUE(screen) << screen.error().to_string();
    EXPECT_EQ(screen->capture->width(), 320u);
    EXPECT_EQ(screen->capture->height(), 200u);
    ASSERT_TRUE(devices->front().luid);
    EXPECT_EQ(screen->luid, host::luid_value(*devices->front().luid));

    auto codecs = host::encodable(0);
    ASSERT_TRUE(codecs) << codecs.error().to_string();
    auto expected = devices->front().encode;
    // No PyroWave is added to the expected list, so the real system here must report none.
    std::erase(expected, Codec::av1);
    EXPECT_EQ(*codecs, expected);

    auto missing = host::open_screen(4);
    ASSERT_FALSE(missing);
    // The display has no screen 4. rfind with position 0 returning 0 checks that the message
    // starts with this prefix, naming the first device, whatever follows.
    EXPECT_EQ(missing.error().to_string().rfind("could not capture screen 4: " + devices->front().name +
                                                    ": screen 4 is not connected to this graphics card",
                                                0),
              0u)
        << missing.error().to_string();
}

}  // namespace

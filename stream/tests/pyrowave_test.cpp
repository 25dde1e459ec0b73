// The PyroWave loader, wrappers and frame container, with a stand-in library that has the same
// calls, loaded at run time.
#include <dlfcn.h>

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "stream/log.hpp"
#include "stream/pyrowave/available.hpp"
#include "stream/pyrowave/codec.hpp"
#include "stream/pyrowave/frame.hpp"
#include "stream/pyrowave/library.hpp"
#include "stream/tests/support/pictures.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/vulkan.hpp"
#include "stream/video/encoder.hpp"

namespace ombrafell_stream::pyrowave {
namespace {

using ombrafell_test::Bytes;

const std::string stand_in_dir = OMBRAFELL_PYROWAVE_STAND_IN_DIR;
const std::string stand_in = stand_in_dir + "/libpyrowave-shared-1.so";

// The reader's result and the writer's output are both checked against one fixed container, so
// read_frame, write_header and write_packet must agree on the layout.
TEST(PyroWaveFrame, ReadsTheGoldenBytes) {
    // 1280 x 720, two packets: three bytes, then none; a trailing byte is not looked at.
    const Bytes golden = {0x00, 0x05, 0xD0, 0x02, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                          0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x99};
    auto frame = read_frame(golden);
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->width, 1280u);
    EXPECT_EQ(frame->height, 720u);
    ASSERT_EQ(frame->packets.size(), 2u);
    EXPECT_EQ(Bytes(frame->packets[0].begin(), frame->packets[0].end()), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(frame->packets[1].empty());

    // Rebuilding the frame from what was read must give back the input without its final byte,
    // which read_frame skipped.
    Bytes written;
    write_header(written, 1280, 720, 2);
    write_packet(written, frame->packets[0]);
    write_packet(written, frame->packets[1]);
    EXPECT_EQ(written, Bytes(golden.begin(), golden.end() - 1));
    Bytes wide;
    // Sizes of 0x10000 + 4 and 0x20000 + 2 must come out as 4 and 2, their low 16 bits. With 0
    // packets, nothing follows the header.
    write_header(wide, 0x10000 + 4, 0x20000 + 2, 0);
    EXPECT_EQ(wide, (Bytes{0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00})) << "sizes are cut to 16 bits";
}

// Each case must fail with exactly its message. The cases cover short input, a zero width, a
// height of 721 where 720 is taken, packet counts and packet lengths that claim more bytes than
// are present, and sizes above what the decoder takes.
TEST(PyroWaveFrame, RefusesBadContainersBeforeAllocating) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* message;
    };
    const Case cases[] = {
        {"3 bytes", {0x00, 0x05, 0xD0}, "PyroWave frame is cut short"},
        {"7 bytes with a valid size", {0x00, 0x05, 0xD0, 0x02, 0x01, 0x00, 0x00}, "PyroWave frame is cut short"},
        {"0 x 720", {0x00, 0x00, 0xD0, 0x02, 0x00, 0x00, 0x00, 0x00}, "PyroWave frame has a bad size (0, 720)"},
        {"1280 x 721", {0x00, 0x05, 0xD1, 0x02, 0x00, 0x00, 0x00, 0x00}, "PyroWave frame has a bad size (1280, 721)"},
        {"3 packets claimed, 2 held",
         {0x00, 0x05, 0xD0, 0x02, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00},
         "PyroWave frame is cut short"},
        {"a packet longer than the rest", {0x00, 0x05, 0xD0, 0x02, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
         "PyroWave frame is cut short"},
        {"four billion packets claimed", {0x00, 0x05, 0xD0, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}, "PyroWave frame is cut short"},
        {"65534 x 65534", {0xFE, 0xFF, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x00},
         "PyroWave frame is larger than a decoder takes (65534, 65534)"},
        {"8194 x 720", {0x02, 0x20, 0xD0, 0x02, 0x00, 0x00, 0x00, 0x00},
         "PyroWave frame is larger than a decoder takes (8194, 720)"},
    };
    // ASSERT_FALSE stops the loop at the first case that is wrongly accepted, so a later message
    // is not checked against a successful result.
    for (const auto& c : cases) {
        auto frame = read_frame(c.bytes);
        ASSERT_FALSE(frame) << c.what;
        EXPECT_EQ(frame.error().to_string(), c.message) << c.what;
    }
    // 8192 on each side is accepted while 8194 wide is refused above, so the limit per side lies
    // between them.
    EXPECT_TRUE(read_frame(Bytes{0x00, 0x20, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00})) << "8192 x 8192 is taken";
}

TEST(PyroWaveLoader, ReportsWhatIsMissing) {
    auto absent = Library::load_file("/nonexistent/libpyrowave-shared-1.so");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().chain().front(), "loading /nonexistent/libpyrowave-shared-1.so");

    auto incomplete = Library::load_file(stand_in_dir + "/incomplete/libpyrowave-shared-1.so");
    ASSERT_FALSE(incomplete);
    // The error names the library by its file name only, together with the call it lacks.
    EXPECT_EQ(incomplete.error().chain().front(), "libpyrowave-shared-1.so has no pyrowave_decoder_destroy");

    auto loaded = Library::load_file(stand_in);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // A successful load fills in the function pointers that the encoder and decoder call through.
    EXPECT_NE(loaded->decoder_destroy, nullptr);
}

// Four queries give only two info lines. The first carries the real load failure with its path,
// and the second only says the library is not available. Device::create then fails with that same
// text and logs nothing more.
TEST(PyroWaveLoader, WithoutTheLibraryBesideTheProgramItIsNotAvailableAndSaysWhyOnce) {
    logging::Capture log;
    EXPECT_EQ(library(), nullptr);
    EXPECT_FALSE(available());
    EXPECT_FALSE(available());
    EXPECT_EQ(library(), nullptr);
    auto lines = log.find("PyroWave is not available");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, logging::Level::info);
        EXPECT_EQ(line.target, "ombrafell_stream::pyrowave");
    }
    const auto first = lines[0].field("error").value_or("");
    // rfind with a start position of 0 is a starts-with check: the error must begin with "loading
    // /".
    EXPECT_EQ(first.rfind("loading /", 0), 0u) << first;
    EXPECT_NE(first.find("/libpyrowave-shared-1.so: "), std::string::npos) << first;
    EXPECT_EQ(lines[1].field("error"), "the PyroWave library is not available");

    auto device = Device::create();
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().to_string(), "the PyroWave library is not available");
    EXPECT_EQ(log.find("PyroWave is not available").size(), 2u) << "no second attempt";
}

// The stand-in library, loaded for real, with its counters and its failure switch.
class PyroWaveStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = Library::load_file(stand_in);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        library_ = *loaded;
        counters_ = reinterpret_cast<void (*)(std::uint64_t*)>(::dlsym(library_.module, "pyrowave_stand_in_counters"));
        ASSERT_NE(counters_, nullptr);
    }
    // The failure switch is an environment variable. Clearing it here, even after an ASSERT left
    // the test early, keeps one test's failure from reaching the next test.
    void TearDown() override { ::unsetenv("PYROWAVE_STAND_IN_FAIL"); }
    struct Counters {
        std::uint64_t devices, decoders_created, decoders_destroyed, budget, bitstream, encoders;
    };
    // The buffer has room for nine values, but only the first six are named and returned.
    Counters counters() const {
        std::uint64_t c[9];
        counters_(c);
        return {c[0], c[1], c[2], c[3], c[4], c[5]};
    }
    // A setting has the form "call:code", and the named call then fails with that code, as the
    // failure cases below show.
    static void fail(const char* setting) { ::setenv("PYROWAVE_STAND_IN_FAIL", setting, 1); }

    Library library_;
    void (*counters_)(std::uint64_t*) = nullptr;
};

TEST_F(PyroWaveStandIn, EncodesTheContainerByteForByte) {
    // A 4 × 2 picture is encoded: 8 luma bytes and 4 chroma bytes, half as many.
    auto encoder = Encoder::create(&library_, 4, 2);
    ASSERT_TRUE(encoder) << encoder.error().to_string();
    const Bytes luma = {1, 2, 3, 4, 5, 6, 7, 8}, chroma = {9, 10, 11, 12};
    auto container = encoder->encode(luma, chroma, 1000);
    ASSERT_TRUE(container) << container.error().to_string();
    // One packet of 20 bytes: the stand-in's header (offset 0, 12 bytes in all) and the picture.
    const Bytes golden = {0x04, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x0C, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(*container, golden);
    // A target of 1000 bytes is raised to a budget of 16384 before the library sees it.
    EXPECT_EQ(counters().budget, 16384u) << "a target of 1000 bytes still gives the library 16384";
    // The bitstream buffer is the budget plus 64 bytes per packet plus 4096. With this single
    // packet that is 16384 + 64 + 4096 = 20544.
    EXPECT_EQ(counters().bitstream, 16384u + 64 + 4096);

    // Seven luma bytes are fewer than the 4 × 2 the encoder was made for, so encode refuses the
    // picture before calling the library.
    auto small = encoder->encode(Bytes(7), chroma, 1000);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().to_string(), "the picture is smaller than the encoder's size");
}

TEST_F(PyroWaveStandIn, A1080pFrameAt200MbitsAsksForItsShareOfTheRate) {
    auto encoder = Encoder::create(&library_, 1920, 1080);
    ASSERT_TRUE(encoder);
    // The picture is a flat grey: a full-size luma plane and a chroma plane of half that size.
    const Bytes luma(1920 * 1080, 100), chroma(1920 * 1080 / 2, 128);
    // 200000 kbit/s at 60 pictures a second: 200,000,000 / 8 / 60 = 416666.67 bytes, truncated to
    // 416666. This is above the 16384 floor, so the budget stays at that value.
    const auto target = video::pyrowave_target_bytes(200000, 60);
    EXPECT_EQ(target, 416666u);
    auto container = encoder->encode(luma, chroma, target);
    ASSERT_TRUE(container) << container.error().to_string();
    auto frame = read_frame(*container);
    ASSERT_TRUE(frame);
    const std::uint64_t count = frame->packets.size();
    EXPECT_EQ(count, 26u);
    EXPECT_EQ(counters().budget, 416666u);
    // With 26 packets this checks the same formula for the buffer as the small picture did: budget
    // + 64 × 26 + 4096.
    EXPECT_EQ(counters().bitstream, 416666u + 64 * count + 4096);
    for (const auto& packet : frame->packets) EXPECT_LE(packet.size(), max_packet_size);
}

// The decoder keeps one library handle, for the size of the last picture. A picture of the same
// size reuses it, and a new size destroys it and creates another. The sizes 720, 720, 1080, 720
// give created/destroyed counts of (1,0), (1,0), (2,1), (3,2): going back to 720 makes a third
// handle.
TEST_F(PyroWaveStandIn, DecodesAndKeepsOneHandlePerPictureSize) {
    auto decoder = Decoder::create(&library_);
    ASSERT_TRUE(decoder) << decoder.error().to_string();
    std::vector<Bytes> containers;
    for (auto [w, h] : {std::pair{1280u, 720u}, std::pair{1280u, 720u}, std::pair{1920u, 1080u}, std::pair{1280u, 720u}}) {
        auto encoder = Encoder::create(&library_, w, h);
        ASSERT_TRUE(encoder);
        auto picture = ombrafell_test::moving_picture(w, h, static_cast<int>(containers.size()));
        // Each container is made from a moving picture whose frame index is its position in the
        // list, and the target is w × h × 2 bytes.
        containers.push_back(encoder->encode(picture.luma, picture.chroma, std::uint64_t{w} * h * 2).take());
    }
    const auto before = counters();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> handles;  // created, destroyed after each
    for (const auto& c : containers) {
        auto picture = decoder->decode(c);
        ASSERT_TRUE(picture) << picture.error().to_string();
        ASSERT_TRUE(picture->has_value());
        handles.emplace_back(counters().decoders_created - before.decoders_created,
                             counters().decoders_destroyed - before.decoders_destroyed);
    }
    EXPECT_EQ(handles, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}, {1, 0}, {2, 1}, {3, 2}}));

    // The last picture's planes: luma as it was sent, chroma split in two planes.
    auto source = ombrafell_test::moving_picture(1280, 720, 3);
    auto last = decoder->decode(containers[3]).take();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->width, 1280u);
    EXPECT_TRUE(std::equal(last->luma.begin(), last->luma.end(), source.luma.begin()));
    // Each chroma plane of the output is a quarter of the luma: 1280 × 720 / 4 = 230400 values.
    ASSERT_EQ(last->blue.size(), 1280u * 720 / 4);
    // Chroma arrives interleaved: blue takes the even bytes and red the odd ones, so element 5
    // comes from chroma bytes 10 and 11.
    EXPECT_EQ(last->blue[5], source.chroma[10]);
    EXPECT_EQ(last->red[5], source.chroma[11]);

    // A size beyond the limits is refused before the library is asked for anything.
    const auto created = counters().decoders_created;
    // This is the header that the reader refused above as larger than a decoder takes.
    auto huge = decoder->decode(Bytes{0xFE, 0xFF, 0xFE, 0xFF, 0x00, 0x00, 0x00, 0x00});
    ASSERT_FALSE(huge);
    // Because no handle was created, the size check runs before any library call.
    EXPECT_EQ(counters().decoders_created, created);
}

TEST_F(PyroWaveStandIn, LibraryFailuresAreReportedAndLeaveTheCoderUsable) {
    // The count of devices is taken before anything fails, to compare against after the failed
    // encoder.
    const auto devices = counters().devices;
    struct Case {
        const char* setting;
        const char* message;
    };
    fail("device:9");
    auto no_device = Encoder::create(&library_, 64, 64);
    ASSERT_FALSE(no_device);
    EXPECT_EQ(no_device.error().to_string(), "PyroWave found no suitable GPU (error 9)");
    fail("encoder_create:7");
    auto no_encoder = Encoder::create(&library_, 64, 64);
    ASSERT_FALSE(no_encoder);
    EXPECT_EQ(no_encoder.error().to_string(), "PyroWave could not create an encoder (error 7)");
    // Encoder creation got as far as a device before failing. The count being back at its earlier
    // value means that device was released with the failed encoder.
    EXPECT_EQ(counters().devices, devices) << "the encoder's device is destroyed with it";
    ::unsetenv("PYROWAVE_STAND_IN_FAIL");

    auto encoder = Encoder::create(&library_, 64, 64);
    auto decoder = Decoder::create(&library_);
    ASSERT_TRUE(encoder && decoder);
    const auto picture = ombrafell_test::moving_picture(64, 64, 1);
    const Case encoding[] = {
        {"encode:3", "PyroWave encoding failed (error 3)"},
        {"count:4", "PyroWave counting packets failed (error 4)"},
        {"packetize:5", "PyroWave packetizing failed (error 5)"},
        {"outside:1", "PyroWave returned a packet outside its bitstream"},
    };
    for (const auto& c : encoding) {
        fail(c.setting);
        // Each setting breaks one stage of encoding in turn: the encode itself, counting packets,
        // packetizing, and a packet that points outside the bitstream.
        auto r = encoder->encode(picture.luma, picture.chroma, 0);
        ASSERT_FALSE(r) << c.setting;
        EXPECT_EQ(r.error().to_string(), c.message);
    }
    ::unsetenv("PYROWAVE_STAND_IN_FAIL");
    // With the switch cleared, the same encoder object works again, so a failed call leaves it
    // usable.
    auto container = encoder->encode(picture.luma, picture.chroma, 0);
    ASSERT_TRUE(container) << "the encoder still works";

    const Case decoding[] = {
        {"decoder_create:4", "PyroWave could not create a decoder (error 4)"},
        {"push:5", "PyroWave reading a packet failed (error 5)"},
        {"decode:6", "PyroWave decoding failed (error 6)"},
    };
    // These are the decode stages in turn: creating the handle, pushing a packet, and decoding.
    for (const auto& c : decoding) {
        fail(c.setting);
        auto r = decoder->decode(*container);
        ASSERT_FALSE(r) << c.setting;
        EXPECT_EQ(r.error().to_string(), c.message);
    }
    ::unsetenv("PYROWAVE_STAND_IN_FAIL");
    auto decoded = decoder->decode(*container);
    ASSERT_TRUE(decoded && decoded->has_value()) << "the decoder still works";
    // The decoded luma must equal the source, not merely be present.
    EXPECT_TRUE(std::equal(picture.luma.begin(), picture.luma.end(), (*decoded)->luma.begin()));
}

// 10,000 damaged containers in all, in four shards of their own so that they run side by side.
class PyroWaveDamage : public PyroWaveStandIn, public ::testing::WithParamInterface<int> {};

// The shard selects indices shard × 2500 to (shard + 1) × 2500 of the 10000. Every fourth index is
// pure garbage of up to 63 bytes. The others take a good container and apply one to six damages: a
// cut to any length, or a changed byte.
TEST_P(PyroWaveDamage, RandomAndMutatedContainersNeverCrashTheReaderOrTheDecoder) {
    constexpr int shards = 4, total = 10000;
    const int shard = GetParam();
    auto encoder = Encoder::create(&library_, 96, 64);
    auto decoder = Decoder::create(&library_);
    ASSERT_TRUE(encoder && decoder);
    const auto picture = ombrafell_test::moving_picture(96, 64, 2);
    const Bytes good = encoder->encode(picture.luma, picture.chroma, 0).take();
    // The seed is fixed but varies by shard, so each shard sees its own damage and a failure can
    // be reproduced.
    std::mt19937 random(0xC0FFEE + static_cast<unsigned>(shard));
    // pick(n) is uniform in [0, n − 1] and needs n > 0. The empty check before overwriting a byte,
    // and the + 1 on truncation, keep n from being 0.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    int read = 0;
    for (int i = shard * (total / shards); i < (shard + 1) * (total / shards); ++i) {
        Bytes bytes = good;
        if (i % 4 == 0) {
            // Every fourth container is random bytes of length 0 to 63, which is often shorter
            // than a header.
            bytes.resize(pick(64));
            for (auto& b : bytes) b = static_cast<std::uint8_t>(pick(256));
        } else {
            for (std::size_t n = 1 + pick(6); n > 0; --n) {
                if (pick(3) == 0) {
                    // This can cut the container to any length from 0 up to its current size,
                    // including leaving it unchanged.
                    bytes.resize(pick(bytes.size() + 1));
                } else if (!bytes.empty()) {
                    // Mostly the header and the packet sizes, where the damage matters most.
                    const std::size_t at = pick(4) == 0 ? pick(bytes.size()) : pick(std::min<std::size_t>(bytes.size(), 16));
                    bytes[at] = static_cast<std::uint8_t>(pick(256));
                }
            }
        }
        // The decode result is ignored; the only requirement is that neither the reader nor the
        // decoder crashes on this input.
        if (read_frame(bytes)) ++read;
        (void)decoder->decode(bytes);
    }
    // Some damaged containers must still parse, so the decoder is also exercised past the reader's
    // checks.
    EXPECT_GT(read, 0);
    // After all the damage, the same decoder must still decode the good container to its exact
    // luma.
    auto after = decoder->decode(good);
    ASSERT_TRUE(after && after->has_value());
    EXPECT_TRUE(std::equal(picture.luma.begin(), picture.luma.end(), (*after)->luma.begin()));
}

// Parameters 0 to 3 match shards = 4 in the test body.
INSTANTIATE_TEST_SUITE_P(Shards, PyroWaveDamage, ::testing::Range(0, 4));

TEST(PyroWaveProgram, LoadsTheLibraryFromItsOwnFolderAndStreamsThroughTheFronts) {
    ombrafell_test::TempDir dir;
    ombrafell_test::ProcessOptions options;
    options.env = ombrafell_test::validation_env(dir.path() + "/validation.log");
    auto r = ombrafell_test::run_process(stand_in_dir + "/ombrafell-pyrowave-probe", {}, options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out,
              "available: yes\n"
              "encoder: pyrowave\n"
              "encode_frame: PyroWave encodes pictures on the processor\n"
              "container: 256x128, 4 packets, key yes\n"
              "before: no picture\n"
              "decoded: true, 256x128, same pixels\n"
              "partial: false, last picture kept\n"
              "in place: yes\n")
        << r.err;
    // The probe must not have logged the unavailable message at any point.
    EXPECT_EQ(r.err.find("PyroWave is not available"), std::string::npos) << r.err;
    std::string log;
    if (std::filesystem::exists(dir.path() + "/validation.log")) log = ombrafell_test::read_file(dir.path() + "/validation.log");
    EXPECT_EQ(ombrafell_test::validation_errors(log), "");
}

}  // namespace
}  // namespace ombrafell_stream::pyrowave

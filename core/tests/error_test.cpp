/*
 * Tests `CoreError`: each alternative's kind and message, and its fmt formatting, checked in the
 * variant's own order. It also checks how a timeout's duration and an invalid address's text are
 * written into messages. The last test converts an errno value, a `std::error_code`, a failed file
 * read and a JSON parse error from the stream library into `CoreError`.
 */
#include "core/error.hpp"

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "stream/files.hpp"
#include "stream/json.hpp"

namespace ombrafell_core::error {
namespace {

using namespace std::chrono_literals;

// The table follows the variant's alternatives in order, so each case also pins its index.
TEST(CoreErrorMessage, EveryKindInOrder) {
    struct Case {
        CoreError error;
        Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {InvalidAddress{"bad host!", "only letters, digits, '-' and '.' are allowed"}, Kind::invalid_address,
         "invalid host address \"bad host!\": only letters, digits, '-' and '.' are allowed"},
        {InvalidPin{}, Kind::invalid_pin, "a PIN must be exactly 6 digits"},
        {Unsupported{"hosting"}, Kind::unsupported, "hosting is not supported on this platform yet"},
        {ConsentDenied{"installing the virtual gamepad driver"}, Kind::consent_denied,
         "cancelled: installing the virtual gamepad driver"},
        {Unreachable{"192.168.1.20"}, Kind::unreachable,
         "could not reach a Ombrafell host at 192.168.1.20. Check the address, that both devices are on the same "
         "network or VPN, and that the host is running"},
        {Cancelled{}, Kind::cancelled, "cancelled"},
        {Timeout{"the streaming program", 20s}, Kind::timeout, "the streaming program did not finish within 20s"},
        {Failed{"ombrafell-stream", "no GPU"}, Kind::failed, "ombrafell-stream failed: no GPU"},
        {Controllers{"no answer from the streaming program"}, Kind::controllers,
         "could not list controllers: no answer from the streaming program"},
        {NotPaired{}, Kind::not_paired,
         "this device isn't paired with the host yet: enter the PIN shown on the host"},
        {Pairing{"the host refused"}, Kind::pairing, "pairing failed: the host refused"},
        {NoDataDir{}, Kind::no_data_dir, "could not find a user data directory"},
        {Json{"expected value at line 1 column 1"}, Kind::json, "JSON error: expected value at line 1 column 1"},
        {Io{"disk full", std::nullopt}, Kind::io, "I/O error: disk full"},
    };
    std::size_t index = 0;
    for (const auto& c : cases) {
        // `index()` must equal the position, so reordering the variant or the table fails here.
        EXPECT_EQ(c.error.index(), index) << c.message;
        EXPECT_EQ(c.error.kind(), c.kind) << c.message;
        EXPECT_EQ(c.error.message(), c.message);
        // Formatting with "{}" gives exactly `message()`.
        EXPECT_EQ(fmt::format("{}", c.error), c.message);
        ++index;
    }
    // Adding an alternative to `Variant` fails this check until a case is added for it.
    EXPECT_EQ(index, std::variant_size_v<CoreError::Variant>);
}

TEST(CoreErrorMessage, SlotForms) {
    struct Case {
        CoreError error;
        std::string message;
    };
    const Case cases[] = {
        {Timeout{"x", 1500ms}, "x did not finish within 1.5s"},
        {Timeout{"x", 500ms}, "x did not finish within 500ms"},
        {Timeout{"x", 2500us}, "x did not finish within 2.5ms"},
        {Timeout{"x", 180s}, "x did not finish within 180s"},
        {Timeout{"x", 1s + 5ms}, "x did not finish within 1.005s"},
        {InvalidAddress{"", "empty"}, "invalid host address \"\": empty"},
        {InvalidAddress{"a\"b\\c", "r"}, "invalid host address \"a\\\"b\\\\c\": r"},
        {InvalidAddress{" tab\there\n", "r"}, "invalid host address \" tab\\u{9}here\\u{a}\": r"},
        {InvalidAddress{"\x7f\xc2\x85 \xe3\x80\x80", "r"}, "invalid host address \"\\u{7f}\\u{85} \xe3\x80\x80\": r"},
        {InvalidAddress{"\xff\xc3", "r"}, "invalid host address \"\\x{ff}\\x{c3}\": r"},
        // Payload texts go in unchanged, braces included.
        {Failed{"{label}", "{}"}, "{label} failed: {}"},
    };
    // One line per case; a failure prints both strings.
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(CoreErrorConversions, SystemAndJsonErrors) {
    // Takes the system's text for the errno, adds "(os error N)", and keeps the raw code in
    // `Io::code`.
    auto from_errno = CoreError::io_errno(ENOENT);
    EXPECT_EQ(from_errno.message(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(from_errno.get<Io>()->code, ENOENT);

    std::error_code code;
    // /proc/version is a file, so creating a directory under it fails and yields a real error
    // code.
    std::filesystem::create_directories("/proc/version/x", code);
    ASSERT_TRUE(code);
    // The message is built from the code's own text and value, whatever they are on this system.
    EXPECT_EQ(CoreError::io(code).message(),
              fmt::format("I/O error: {} (os error {})", code.message(), code.value()));

    // Reading a missing file fails, and converting that error keeps ENOENT and the same message as
    // `io_errno`.
    auto read = ombrafell_stream::files::read_all("/nonexistent/settings.json");
    ASSERT_FALSE(read);
    auto io = CoreError::io(read.error());
    EXPECT_EQ(io.kind(), Kind::io);
    EXPECT_EQ(io.message(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(io.get<Io>()->code, ENOENT);

    // The stream library's parser rejects a duplicate key; `CoreError::json` prefixes its message
    // with "JSON error: ".
    auto parsed = ombrafell_stream::json::parse("{\"a\":1,\"a\":2}");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(CoreError::json(parsed.error()).message(), "JSON error: duplicate field `a`");
}

}  // namespace
}  // namespace ombrafell_core::error

/*
 * Checks three things. UiError::from must map each CoreError alternative to a UI code, carry the
 * core message unchanged, and write exactly one info log line per conversion. The other
 * constructors must log nothing. json_text must write its keys in a fixed order, adding a consent
 * object only for consent errors. The table of cases is indexed by the error's variant position,
 * so adding or reordering a core alternative makes the first test fail instead of leaving that
 * alternative unchecked.
 */
#include <gtest/gtest.h>

#include "apps/ui/shell/error.hpp"
#include "stream/log.hpp"

namespace {

using ombrafell_app::error::UiError;
using ombrafell_core::CoreError;
namespace core_error = ombrafell_core::error;
namespace log = ombrafell_stream::logging;

// One row per CoreError alternative. An empty `message` means the test does not pin the core text
// and only checks that the UI message equals whatever the core produced.
struct FromCase {
    CoreError error;
    std::string_view code;
    std::string message;
};

TEST(UiErrorFrom, MapsEveryCoreKindWithItsMessageAndOneLogLine) {
    using namespace std::chrono_literals;
    const FromCase cases[] = {
        {core_error::InvalidAddress{" x ", "it is empty"}, "invalid-address", ""},
        {core_error::InvalidPin{}, "invalid-pin", ""},
        {core_error::Unsupported{"hosting"}, "unsupported", ""},
        {core_error::ConsentDenied{"an action needing consent"}, "consent-denied",
         "cancelled: an action needing consent"},
        {core_error::Unreachable{"10.0.0.2"}, "unreachable", ""},
        {core_error::Cancelled{}, "cancelled", "cancelled"},
        {core_error::Timeout{"the streaming program", 20s}, "timeout", ""},
        {core_error::Failed{"ombrafell-stream", "boom"}, "failed", ""},
        {core_error::Controllers{"no SDL"}, "failed", ""},
        {core_error::NotPaired{}, "failed", ""},
        {core_error::Pairing{"wrong PIN"}, "pairing-failed", ""},
        {core_error::NoDataDir{}, "failed", ""},
        {core_error::Json{"bad"}, "failed", ""},
        {CoreError::io_errno(ENOENT), "failed", "I/O error: No such file or directory (os error 2)"},
    };
    // Fourteen rows for fourteen alternatives; together with the index check below, every
    // alternative is covered exactly once and in variant order.
    ASSERT_EQ(std::size(cases), 14u);
    for (std::size_t kind = 0; kind < std::size(cases); ++kind) {
        const auto& c = cases[kind];
        SCOPED_TRACE(kind);
        // The row's position must equal the error's index(), so a row placed in the wrong slot
        // fails here rather than testing a different kind.
        ASSERT_EQ(c.error.index(), kind);
        const std::string core_text = c.error.message();
        if (!c.message.empty()) {
            EXPECT_EQ(core_text, c.message);
        }
        // A fresh capture per iteration, made just before `from`, so the single-line check counts
        // only this conversion's log output.
        log::Capture capture;
        UiError ui = UiError::from(c.error);
        EXPECT_EQ(ui.code, c.code);
        EXPECT_EQ(ui.message, core_text);
        // `from` never sets consent, even for ConsentDenied; only needs_consent does.
        EXPECT_FALSE(ui.consent);
        auto lines = capture.records();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log::Level::info);
        EXPECT_EQ(lines[0].target, "ombrafell_app::error");
        EXPECT_EQ(lines[0].message, "command failed");
        EXPECT_EQ(lines[0].field("code"), std::string(c.code));
        EXPECT_EQ(lines[0].field("error"), core_text);
    }
}

// Only `from` logs; the three direct constructors must leave the capture empty.
TEST(UiErrorFrom, OtherConstructorsLogNothing) {
    log::Capture capture;
    ombrafell_core::backend::Consent consent{ombrafell_core::backend::Consent::Step::firewall, false};
    EXPECT_EQ(UiError::needs_consent(consent).code, "needs-consent");
    EXPECT_EQ(UiError::internal("Unknown network action").code, "internal");
    EXPECT_EQ(UiError::invalid_settings("fps must be at most 360").code, "invalid-settings");
    EXPECT_TRUE(capture.records().empty());
}

TEST(UiErrorJson, PlainErrorHasCodeThenMessageOnly) {
    EXPECT_EQ(UiError::internal("background task failed: boom").json_text(),
              R"({"code":"internal","message":"background task failed: boom"})");
}

// The consent explanation appears both as the message and inside the consent object. ordered_json
// keeps the expected keys in insertion order, so comparing dumps also checks key order.
// Step::firewall maps to "open-firewall" and Step::driver to "install-driver".
TEST(UiErrorJson, ConsentErrorCarriesTheExplanationTwice) {
    ombrafell_core::backend::Consent consent{ombrafell_core::backend::Consent::Step::firewall, true};
    const std::string e = consent.explanation();
    UiError ui = UiError::needs_consent(consent);
    nlohmann::ordered_json expected = {
        {"code", "needs-consent"}, {"message", e}, {"consent", {{"id", "open-firewall"}, {"explanation", e}}}};
    EXPECT_EQ(ui.json_text(), expected.dump());
    // A textual prefix check: beyond equal JSON, the output must literally begin with code, then
    // message.
    EXPECT_NE(ui.json_text().find(R"({"code":"needs-consent","message":")"), std::string::npos);

    ombrafell_core::backend::Consent driver{ombrafell_core::backend::Consent::Step::driver, false};
    EXPECT_EQ(UiError::needs_consent(driver).consent->id, "install-driver");
}

}  // namespace

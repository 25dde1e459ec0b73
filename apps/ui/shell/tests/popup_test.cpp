/*
 * Tests popup::encode's percent-encoding and popup::open against a ShellDouble. The open tests
 * cover the window's address, title, position and size; that the window work is done on the loop
 * thread even when open is called from another thread; and how each of the shell's errors comes
 * back.
 */
#include <thread>

#include <gtest/gtest.h>

#include "apps/ui/shell/popup.hpp"
#include "apps/ui/shell/tests/support/shell_double.hpp"

namespace {

namespace popup = ombrafell_app::popup;
using ombrafell_app_test::ShellDouble;

TEST(PopupEncode, PercentEncodesEveryByteButTheUnreserved) {
    // Only letters, digits and - _ . ~ pass through unchanged. Every other byte, including NUL,
    // each byte of a multi-byte UTF-8 character, and % itself, becomes %XX with upper-case hex.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Living room & kids' PC", "Living%20room%20%26%20kids%27%20PC"},
        {"a-b_c.d~e", "a-b_c.d~e"},
        {"", ""},
        {"a b", "a%20b"},
        {"\xC3\xA9", "%C3%A9"},
        {"A/z?0=9#%+", "A%2Fz%3F0%3D9%23%25%2B"},
        {std::string_view("\0\xFF", 2), "%00%FF"},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(popup::encode(text), encoded) << text;
}

TEST(PopupOpen, MakesAnUndecoratedWindowOnTheLoopThreadAtItsAddress) {
    ShellDouble shell;
    std::optional<ombrafell_stream::Result<std::string>> opened;
    // Called from a thread that is not the loop: the window work is handed over and waited for.
    std::thread caller([&] {
        // Arguments as the checks below read them: label, view, query pairs, x, y, width, height,
        // click-through. The label comes back as the result.
        opened.emplace(popup::open(shell, "notice", "notice", {{"title", "Laptop joined"}, {"body", "Hi"}}, 1500,
                                   940, 400, 120, true));
    });
    caller.join();
    ASSERT_TRUE(opened && *opened) << opened->error().to_string();
    EXPECT_EQ(opened->value(), "notice");
    auto windows = shell.windows();
    ASSERT_EQ(windows.size(), 1u);
    // The query starts with the view and then lists the pairs in the order given, each value
    // encoded.
    EXPECT_EQ(windows[0].address, "index.html?view=notice&title=Laptop%20joined&body=Hi");
    EXPECT_EQ(windows[0].title, "Ombrafell");
    EXPECT_TRUE(windows[0].popup);
    EXPECT_EQ(windows[0].x, 1500);
    EXPECT_EQ(windows[0].y, 940);
    EXPECT_EQ(windows[0].width, 400);
    EXPECT_EQ(windows[0].height, 120);
    EXPECT_TRUE(shell.made_on_loop());
    EXPECT_TRUE(shell.click_through("notice"));
}

TEST(PopupOpen, ReportsTheShellsErrors) {
    ShellDouble shell;
    shell.fail("set_click_through");
    // Click-through is set after the window is made, so when the shell refuses it, open fails but
    // the window stays.
    auto refused = popup::open(shell, "notice", "notice", {}, 0, 0, 400, 120, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "the input shape was refused");
    EXPECT_TRUE(shell.has_window("notice"));  // already shown, it stays

    shell.fail("create_window");
    // When the window cannot be created, open fails and leaves no window behind.
    auto failed = popup::open(shell, "other", "notice", {}, 0, 0, 400, 120, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "the window could not be made");
    EXPECT_FALSE(shell.has_window("other"));
}

}  // namespace

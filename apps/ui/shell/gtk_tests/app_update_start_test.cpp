#include <gtest/gtest.h>

#include <filesystem>

#include "apps/ui/shell/gtk_tests/app_process.hpp"
#include "stream/tests/support/process.hpp"
#include "stream/tests/support/xvfb.hpp"

namespace {

namespace fs = std::filesystem;

// The app removes the last update's backups beside it at start, and the shell's own exit,
// which a restart after an update goes through, ends it normally.
TEST(AppUpdateStart, BackupsGoAtStartAndTheShellsExitEndsTheApp) {
    auto xvfb = ombrafell_test::Xvfb::start(1280, 800);
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    ombrafell_test::TempDir home;
    ombrafell_test::TempDir folder;
    const fs::path program = fs::path(folder.path()) / "ombrafell-app";
    fs::copy_file(OMBRAFELL_APP_HOOKED_EXE, program);
    fs::create_directories(fs::path(folder.path()) / "licences");
    for (const char* name : {"ombrafell-app.old", "licences/licences.json.old", "keep.txt"}) {
        ombrafell_test::write_file(folder.path() + "/" + name, name);
    }

    // The hook answers once the set-up at start is done.
    ombrafell_app_test::RunningApp app(program.string(), ombrafell_app_test::app_environment(home.path(), xvfb->display()),
                                       home.path());
    EXPECT_FALSE(fs::exists(program.string() + ".old"));
    EXPECT_FALSE(fs::exists(fs::path(folder.path()) / "licences" / "licences.json.old"));
    EXPECT_TRUE(fs::exists(fs::path(folder.path()) / "keep.txt"));

    app.send_only({{"op", "exit"}});
    std::string err;
    EXPECT_EQ(app.wait_exit(&err), 0) << err;
}

}  // namespace

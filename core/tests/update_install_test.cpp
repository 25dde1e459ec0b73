/*
 * Exercises the update path end to end against a local HTTPS test server and temporary folders:
 * naming and downloading an archive, checking its size and digest, unpacking it, finding the
 * package root, and replacing installed files with backups and a journal that can be rolled back.
 * The download tests publish bytes under the server's root and compare what lands in the work
 * folder. The unpack and backup tests build ZIPs or source folders and compare snapshot maps of
 * the install folder before and after. Hooks set with set_link_for_tests and
 * set_apply_hook_for_tests are process-wide, so each test clears them before it ends or in
 * TearDown.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <string>

#include "core/tests/support/update_fixtures.hpp"
#include "core/tests/support/update_server.hpp"
#include "core/update.hpp"
#include "stream/log.hpp"
#include "stream/tests/support/eventually.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_core::update {
namespace {

namespace fs = std::filesystem;
using ombrafell_test::read_file;
using ombrafell_test::sha256_hex;
using ombrafell_test::TempDir;
using ombrafell_test::TestCa;
using ombrafell_test::TestKey;
using ombrafell_test::TestServer;
using ombrafell_test::write_file;
using ombrafell_test::write_zip;
using ombrafell_test::ZipEntry;

// Seeded, so each test gets the same bytes on every run; each byte is the low eight bits of one
// generator output.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// lstat reports a link itself rather than its target; the 07777 mask keeps the permission bits
// plus setuid, setgid and sticky, so 0104777 stays visible.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Parent folders are created first so callers can name files at any depth; the chmod comes after
// the write so the mode does not depend on the umask.
void write_with_mode(const fs::path& p, const std::string& bytes, unsigned mode) {
    fs::create_directories(p.parent_path());
    write_file(p.string(), bytes);
    ::chmod(p.c_str(), mode);
}

// Every entry under the folder: files with their bytes and mode, folders with their mode.
std::map<std::string, std::string> snapshot(const fs::path& folder, const std::vector<std::string>& skip = {}) {
    // A map keyed by relative path, so two snapshots compare equal regardless of directory
    // iteration order.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(folder).string();
        // Skip names are whole relative paths, so "staged" only matches the top-level entry; the
        // skipped folder's contents are not descended into either.
        if (std::find(skip.begin(), skip.end(), rel) != skip.end()) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string mode = std::to_string(mode_of(it->path()));
        // Links are recorded by target only, without a mode.
        if (it->is_symlink()) {
            out[rel] = "link " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "folder " + mode;
        } else {
            out[rel] = "file " + mode + " " + read_file(it->path().string());
        }
    }
    return out;
}

// How a folder made with the default mode shows in a snapshot.
std::string folder() {
    // umask can only be read by setting it, so it is set to 0 and the old mask is put straight
    // back; with a mask of 022 this gives "folder 493", since 0755 is 493 in decimal.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return "folder " + std::to_string(0777 & ~mask);
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    // The error_code overload means a missing folder gives an empty list instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    return out;
}

class UpdateDownload : public ::testing::Test {
protected:
    // work_ is only named here, not created, so tests can check that download makes it.
    void SetUp() override {
        server_ = std::make_unique<TestServer>(root_.path(), &ca_);
        settings_.ca_file = ca_.ca_file();
        work_ = fs::path(base_.path()) / "updates";
    }

    // The returned package points at the server's "/files/" address and carries the true size and
    // SHA-256, which tests then alter to make bad cases.
    Package publish(const std::string& name, const std::string& bytes) {
        write_file(root_.path() + "/" + name, bytes);
        return Package{server_->url("/files/" + name), bytes.size(), sha256_hex(bytes)};
    }

    TestCa ca_;
    TempDir root_;
    TempDir base_;
    fs::path work_;
    std::unique_ptr<TestServer> server_;
    ClientSettings settings_;
};

// Only a last path segment ending in lower-case ".zip", with no query and no backslash or colon,
// is used as the file name; everything else falls back to update.zip.
TEST(UpdateArchive, NamesComeFromTheAddressOnlyWhenPlain) {
    EXPECT_EQ(archive_name("https://h/a/pkg.zip"), "pkg.zip");
    EXPECT_EQ(archive_name("https://h/download?id=3"), "update.zip");
    EXPECT_EQ(archive_name("https://h/"), "update.zip");
    EXPECT_EQ(archive_name("https://h/pkg.ZIP"), "update.zip");
    EXPECT_EQ(archive_name("https://h/x?a=b:c.zip"), "update.zip");
    EXPECT_EQ(archive_name("https://h/a\\b.zip"), "update.zip");
    EXPECT_EQ(archive_name("https://h/pkg.zip?v=2"), "update.zip");
}

TEST_F(UpdateDownload, SavesTheExactBytesWithProgressPerChunk) {
    const std::string bytes = random_bytes(300'000, 1);
    Package package = publish("pkg.zip", bytes);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto saved = download(package, work_, [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); },
                          settings_);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, work_ / "pkg.zip");
    EXPECT_EQ(read_file(saved->string()), bytes);
    // 300,000 bytes in chunks of at most 65,536 need at least 5 reads, since 4 chunks hold only
    // 262,144.
    ASSERT_GE(calls.size(), 5u);  // chunks of at most 65,536 bytes
    std::uint64_t last = 0;
    for (auto [done, total] : calls) {
        EXPECT_EQ(total, bytes.size());
        // Progress must rise strictly and end exactly at the published size, with each step no
        // larger than one chunk.
        EXPECT_GT(done, last);
        EXPECT_LE(done - last, 65'536u);
        last = done;
    }
    EXPECT_EQ(last, bytes.size());

    // A digest written in upper case matches; addresses without a ".zip" name save update.zip.
    fs::remove_all(work_);
    // The same bytes are written under two more names so that the two addresses below have content
    // to serve.
    write_file(root_.path() + "/download-3", bytes);
    write_file(root_.path() + "/index", bytes);
    for (const std::string path : {"/download?id=3", "/"}) {
        Package other{server_->url(path), bytes.size(), sha256_hex(bytes)};
        // Upper-casing the hex digest checks that the comparison ignores case.
        for (auto& c : other.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        auto again = download(other, work_, {}, settings_);
        ASSERT_TRUE(again) << path << ": " << again.error().message();
        EXPECT_EQ(*again, work_ / "update.zip");
        EXPECT_EQ(read_file(again->string()), bytes);
    }
}

TEST_F(UpdateDownload, TheArchiveIsMadeOnlyOnceTheRequestHasGoneOut) {
    const std::string bytes = random_bytes(100'000, 4);
    Package package = publish("held.zip", bytes);
    package.url = server_->url("/held/held.zip?part=0");  // the head, then nothing until released
    auto downloading = std::async(std::launch::async, [&] { return download(package, work_, {}, settings_); });
    // Polling the server log confirms the request arrived before anything in the work folder is
    // inspected.
    ASSERT_TRUE(ombrafell_test::eventually([&] { return server_->log().find("GET /held/held.zip") != std::string::npos; }));
    // The server has the request and holds its answer: the work folder is there, the archive not.
    EXPECT_TRUE(fs::is_directory(work_));
    // At this point the folder must exist but be empty, meaning the archive file is only created
    // once data starts to be saved.
    EXPECT_EQ(names_in(work_), std::vector<std::string>{});
    // Writing this file lets the held response finish; without it the future below would not
    // return.
    write_file(root_.path() + "/release-held.zip", "");
    auto saved = downloading.get();
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(read_file(saved->string()), bytes);
}

TEST_F(UpdateDownload, AnythingButThePublishedBytesLeavesNoArchive) {
    const std::string bytes = random_bytes(100'000, 2);
    const Package good = publish("pkg.zip", bytes);
    const std::uint64_t n = bytes.size();
    std::string changed = bytes;
    // XOR with 0x20 flips one bit in the middle, keeping the size identical so only the digest can
    // catch it.
    changed[n / 2] ^= 0x20;
    const Package changed_byte = publish("changed.zip", changed);
    std::string wrong_digest = good.sha256;
    // Swapping between '0' and '1' guarantees the digest differs from the real one whatever
    // character was there.
    wrong_digest[10] = wrong_digest[10] == '0' ? '1' : '0';
    struct Case {
        Package package;
        // With 100,000 bytes, the second case's reason is "100000 of 100001 bytes": all bytes
        // arrived but one fewer than declared. The first case declares one too few, so the stream
        // runs past the size.
        std::string reason;  // empty: a Network error
        bool bad_download;
    } cases[] = {
        {{good.url, n - 1, good.sha256}, "larger than published", true},
        {{good.url, n + 1, good.sha256}, fmt::format("{} of {} bytes", n, n + 1), true},
        {{good.url, n, wrong_digest}, "wrong checksum", true},
        {{changed_byte.url, n, good.sha256}, "wrong checksum", true},
        {{server_->url("/truncated/pkg.zip"), n + 1, good.sha256}, "", false},
        {{server_->url("/status/500"), n, good.sha256}, "", false},
    };
    for (const auto& c : cases) {
        // A leftover archive of an earlier attempt goes as well.
        fs::create_directories(work_);
        // An "old" file under the name this address would save to checks that a failed download
        // also removes stale archives.
        write_file((work_ / archive_name(c.package.url)).string(), "old");
        auto result = download(c.package, work_, {}, settings_);
        ASSERT_FALSE(result) << c.package.url;
        if (c.bad_download) {
            ASSERT_TRUE(result.error().is<BadDownload>()) << result.error().message();
            EXPECT_EQ(result.error().detail(), c.reason);
        } else {
            EXPECT_TRUE(result.error().is<Network>()) << result.error().message();
        }
        EXPECT_EQ(names_in(work_), std::vector<std::string>{}) << c.package.url;
    }
    // A plain HTTP address is refused before any request, with the address in the detail.
    auto plain = download({"http://example.com/pkg.zip", n, good.sha256}, work_, {}, settings_);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().detail(), "not an HTTPS address: http://example.com/pkg.zip");
}

// Hostile packages go the whole way a real one does: signed manifest, download, extraction.
TEST_F(UpdateDownload, HostilePackagesAreRefusedWithoutTouchingAnythingOutside) {
    // The canary x.dll sits directly in base, one level above install, which is where the
    // "../x.dll" style entries would land if extraction let them escape.
    TestKey key;
    const fs::path base = base_.path();
    const fs::path staged = base / "staged";
    const fs::path install = base / "install";
    write_with_mode(base / "x.dll", "canary", 0644);
    write_with_mode(install / "x.dll", "installed x", 0755);
    write_with_mode(install / "a" / "x", "installed a/x", 0644);
    const ZipEntry ok{"ok.dll", "fine", std::nullopt};
    const std::string crc_payload = "CRC-CHECKED-PAYLOAD-0123456789";
    struct Case {
        std::vector<ZipEntry> entries;  // empty: the archive is not a ZIP
        std::string reason;
        bool io = false;
        bool break_crc = false;
    } cases[] = {
        {{ok, {"../x.dll", "evil"}}, "unsafe path ../x.dll"},
        {{ok, {"C:/x.dll", "evil"}}, "unsafe path C:/x.dll"},
        {{ok, {"c:x.dll", "evil"}}, "unsafe path c:x.dll"},
        {{ok, {"/etc/x", "evil"}}, "unsafe path /etc/x"},
        {{ok, {"..\\x.dll", "evil"}}, "unsafe path ..\\x.dll"},
        {{ok, {"\\\\server\\share\\x.dll", "evil"}}, "unsafe path \\\\server\\share\\x.dll"},
        {{ok, {"a/../../x.dll", "evil"}}, "unsafe path a/../../x.dll"},
        {{ok, {"./", ""}}, "unsafe path ./"},
        {{ok, {"x.dll", "../x.dll", 0120777}}, "link in zip: x.dll"},
        {{}, "not a zip: Not a zip archive"},
        {{ok, {"data.bin", crc_payload, 0100644, false, true}}, "could not unpack data.bin: CRC error", true, true},
    };
    for (const auto& c : cases) {
        // staged and updates are excluded because extraction and download are expected to write
        // there; everything else in base must stay byte- and mode-identical.
        const auto before = snapshot(base, {"staged", "updates"});
        std::string bytes;
        if (c.entries.empty()) {
            // Starts with a ZIP local header signature yet is not a valid archive, so the check
            // has to go beyond the first four bytes.
            bytes = "PK\x03\x04 this is not a zip archive";
        } else {
            bytes = write_zip(root_.path() + "/build.zip", c.entries);
        }
        // find only works because the payload appears verbatim in the built archive bytes;
        // overwriting three of them keeps the size but breaks the CRC, which surfaces as an Io
        // error on unpacking rather than a BadDownload.
        if (c.break_crc) bytes.replace(bytes.find(crc_payload), 3, "XYZ");
        const Package package = publish("pkg.zip", bytes);
        // The manifest names version 0.0.3 and is signed, so check_at below, told the current
        // version is 0.0.2, reports an update and the hostile archive passes the size and digest
        // checks exactly like a real one.
        const std::string manifest =
            fmt::format(R"({{"version":"0.0.3","date":"today","packages":{{"windows":{{"url":"{}","size":{},"sha256":"{}"}}}}}})",
                        package.url, package.size, package.sha256);
        write_file(root_.path() + "/latest.json", manifest);
        write_file(root_.path() + "/latest.json.sig", key.sign(manifest));
        auto found = check_at(server_->url("/files/latest.json"), "windows", key.public_text(), "0.0.2", settings_);
        ASSERT_TRUE(found) << found.error().message();
        ASSERT_TRUE(found->has_value());
        auto archive = download((*found)->package, work_, {}, settings_);
        ASSERT_TRUE(archive) << archive.error().message();

        // Only extraction is expected to reject these; every earlier stage must succeed.
        auto result = extract(*archive, staged);
        ASSERT_FALSE(result) << c.reason;
        if (c.io) {
            ASSERT_TRUE(result.error().is<Io>()) << result.error().message();
        } else {
            ASSERT_TRUE(result.error().is<BadDownload>()) << result.error().message();
        }
        EXPECT_EQ(result.error().detail(), c.reason);
        EXPECT_EQ(snapshot(base, {"staged", "updates"}), before) << c.reason;
    }
}

class UpdateUnpack : public ::testing::Test {
protected:
    // Every path these tests use lives under one temporary folder per test.
    fs::path at(const char* name) const { return fs::path(dir_.path()) / name; }

    // Extraction, root and replacement as an installation runs them.
    Status install(const std::vector<ZipEntry>& entries, const fs::path& install_folder) {
        // OMB_TRY returns early from install with the first failing step's error, so a bad
        // extraction never reaches apply.
        write_zip(at("pkg.zip").string(), entries);
        OMB_TRY(extract(at("pkg.zip"), at("staged")));
        const fs::path root = OMB_TRY(package_root(at("staged")));
        return apply(root, install_folder);
    }

    TempDir dir_;
};

TEST_F(UpdateUnpack, NamesModesAndFolders) {
    // Whatever an earlier attempt left is cleared first.
    write_with_mode(at("staged") / "leftover" / "file", "old", 0644);
    write_zip(at("pkg.zip").string(), {{"a/../b.dll", "b"},
                                       {"./c//d.dll", "d"},
                                       {"tool", "t", 0104777},
                                       {"shared.txt", "s", 0100666},
                                       {"plain.txt", "p"},
                                       {"sub\\inner.txt", "i"},
                                       {"empty/", "", 040755, true}});
    // Expected: "a/../b.dll" collapses to b.dll, "./c//d.dll" to c/d.dll, and a backslash becomes
    // a folder separator. Modes are reduced so 0104777 becomes 0755 (493) and 0666 or no mode
    // becomes 0644 (420). A folder entry ends up with the default folder mode whatever its stored
    // mode.
    auto result = extract(at("pkg.zip"), at("staged"));
    ASSERT_TRUE(result) << result.error().message();
    const auto files = snapshot(at("staged"));
    const std::map<std::string, std::string> expected{
        {"b.dll", "file 420 b"},     {"c", folder()},         {"c/d.dll", "file 420 d"},
        {"tool", "file 493 t"},      {"shared.txt", "file 420 s"}, {"plain.txt", "file 420 p"},
        {"sub", folder()},       {"sub/inner.txt", "file 420 i"}, {"empty", folder()},
    };
    EXPECT_EQ(files, expected);
}

TEST_F(UpdateUnpack, TopFolderAndFlatPackagesInstallAlike) {
    const fs::path with_top = at("install-top");
    const fs::path flat = at("install-flat");
    // A single top folder "app/" is stripped by package_root, so both installs must give identical
    // snapshots.
    auto a = install({{"app/", "", std::nullopt, true},
                      {"app/ombrafell-app", "program", 0100755},
                      {"app/lib/libx.so", "library", 0100755},
                      {"app/readme.txt", "text"}},
                     with_top);
    ASSERT_TRUE(a) << a.error().message();
    auto b = install({{"ombrafell-app", "program", 0100755}, {"lib/libx.so", "library", 0100755}, {"readme.txt", "text"}},
                     flat);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(snapshot(with_top), snapshot(flat));
    // The four entries are ombrafell-app, readme.txt, lib and lib/libx.so.
    EXPECT_EQ(snapshot(flat).size(), 4u);  // three files and lib

    // A top folder beside another top-level entry is installed as a folder.
    const fs::path both = at("install-both");
    // With extra.txt beside app/, there is no single root to strip, so app stays a folder in the
    // install.
    auto c = install({{"app/", "", std::nullopt, true}, {"app/a", "a"}, {"extra.txt", "e"}}, both);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(read_file((both / "app" / "a").string()), "a");
    EXPECT_EQ(read_file((both / "extra.txt").string()), "e");
}

TEST_F(UpdateUnpack, FolderInTheWayPutsEverythingBack) {
    const fs::path source = at("source");
    const fs::path target = at("install");
    // In sorted order 0new.dll and a.dll are replaced before b.dll fails, so passing requires
    // undoing both, removing the new file and restoring a.dll with its 0755 mode.
    write_with_mode(source / "0new.dll", "new file", 0644);
    write_with_mode(source / "a.dll", "new a", 0644);
    write_with_mode(source / "b.dll", "new b", 0644);
    write_with_mode(source / "c.dll", "new c", 0644);
    write_with_mode(target / "a.dll", "old a", 0755);
    write_with_mode(target / "b.dll" / "inner", "in the way", 0644);
    write_with_mode(target / "c.dll", "old c", 0644);
    // Equality afterwards also proves no .old backups are left behind.
    const auto before = snapshot(target);

    auto result = apply(source, target);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<Io>());
    EXPECT_EQ(result.error().message(), "could not replace b.dll: a folder is in the way");
    EXPECT_EQ(snapshot(target), before);
}

TEST_F(UpdateUnpack, ReplacementKeepsBackupsAndModes) {
    const fs::path source = at("source");
    const fs::path target = at("install");
    write_with_mode(source / "x.dll", "v3", 0644);
    // The install's existing 0755 carries over to run (493), while tool keeps its own 0750 (488).
    write_with_mode(source / "run", "new program", 0644);  // zipped without Unix modes
    write_with_mode(source / "tool", "new tool", 0750);
    write_with_mode(source / "sub" / "new.txt", "new", 0644);
    write_with_mode(target / "x.dll", "v2", 0644);
    // A stale backup is overwritten by the backup of the current v2 file.
    write_with_mode(target / "x.dll.old", "v1 left from before", 0644);
    write_with_mode(target / "run", "old program", 0755);
    write_with_mode(target / "tool", "old tool", 0755);

    auto result = apply(source, target);
    ASSERT_TRUE(result) << result.error().message();
    const std::map<std::string, std::string> expected{
        {"x.dll", "file 420 v3"},          {"x.dll.old", "file 420 v2"},
        {"run", "file 493 new program"},   {"run.old", "file 493 old program"},
        {"tool", "file 488 new tool"},     {"tool.old", "file 493 old tool"},
        {"sub", folder()},             {"sub/new.txt", "file 420 new"},
    };
    EXPECT_EQ(snapshot(target), expected);
}

TEST_F(UpdateUnpack, RunningProgramIsReplacedWhileItRuns) {
    const fs::path target = at("install");
    const fs::path program = target / "ombrafell-update-test-app";
    // The test app and its shared library are copied into the install so the running process uses
    // files apply will replace.
    const fs::path library = target / fs::path(OMBRAFELL_UPDATE_TEST_LIBRARY).filename();
    fs::create_directories(target);
    fs::copy_file(OMBRAFELL_UPDATE_TEST_APP, program);
    fs::copy_file(OMBRAFELL_UPDATE_TEST_LIBRARY, library);
    const std::string old_program = read_file(program.string());

    auto child = ombrafell_test::spawn_with_pipes(program.string(), {}, {});
    // Writes one number per line to the child's stdin and reads its stdin-matching answer up to a
    // newline from its stdout.
    auto ask = [&](int question) {
        const std::string line = std::to_string(question) + "\n";
        EXPECT_EQ(::write(child.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string answer;
        char c = 0;
        while (::read(child.out, &c, 1) == 1 && c != '\n') answer.push_back(c);
        return answer;
    };
    EXPECT_EQ(ask(20), "41");

    const fs::path source = at("source");
    write_with_mode(source / program.filename(), "the new program", 0644);
    write_with_mode(source / library.filename(), "the new library", 0644);
    // Replacement happens while the child has both files open and mapped.
    auto result = apply(source, target);
    ASSERT_TRUE(result) << result.error().message();

    // The running process still answers correctly after its program and library names point at new
    // bytes.
    EXPECT_EQ(ask(21), "43");  // still running, still calling into its library
    EXPECT_EQ(read_file(program.string()), "the new program");
    // The new program had 0644 in source but keeps an execute bit from the one it replaced.
    EXPECT_NE(mode_of(program) & 0111, 0u);
    // The running program's old bytes remain reachable under its backup name.
    EXPECT_EQ(read_file(old_path(program).string()), old_program);
    EXPECT_EQ(read_file(library.string()), "the new library");
    EXPECT_TRUE(fs::exists(old_path(library)));

    ::close(child.in);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(child.out);
    ::close(child.err);
}

// Ends a replacement where the test says, as a killed process would stop: nothing after that
// point runs, and nothing is undone.
struct CutShort {};

using Step = std::pair<std::size_t, ApplyStep>;

// Indexes names by the enum's numeric value, so this order must match ApplyStep's; for example,
// step {1, ApplyStep::written} prints "1 written".
std::string step_text(const Step& step) {
    static constexpr const char* names[] = {"copying its backup", "backed up", "written", "replaced"};
    return std::to_string(step.first) + " " + names[static_cast<std::size_t>(step.second)];
}

// How the install folder's file system answers a hard link for a backup: it makes it, or it
// refuses with the error number a file system without hard links gives.
struct LinkCase {
    const char* name;
    int refusal;  // 0: the link is made
};

// Lets gtest print the case name instead of raw bytes in parameterized test output.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class UpdateBackups : public UpdateUnpack, public ::testing::WithParamInterface<LinkCase> {
protected:
    // A zero refusal leaves the real link call in place; otherwise every backup link fails with
    // that error number.
    void SetUp() override {
        if (const int refusal = GetParam().refusal) {
            set_link_for_tests([refusal](const fs::path&, const fs::path&) { return refusal; });
        }
    }
    // Both hooks are global, so they are cleared here even if an assertion ended the test early.
    void TearDown() override {
        set_link_for_tests(nullptr);
        set_apply_hook_for_tests(nullptr);
    }
};

TEST_P(UpdateBackups, AReplacementCutShortAnywhereIsRolledBackToTheOldFiles) {
    // When links are refused, the backup for each existing file is made by copying.
    const bool copies = GetParam().refusal != 0;
    const fs::path source = at("source");
    const fs::path target = at("install");
    // In the sorted order: a changed file, a changed program in a folder, a new file beside it,
    // a new file last.
    write_with_mode(source / "a.dll", "new a", 0644);
    // Files sort as a.dll (0), lib/b.so (1), lib/c.so (2), z.txt (3); only the first two exist in
    // the install, so only they get backups.
    write_with_mode(source / "lib" / "b.so", "new b", 0755);
    write_with_mode(source / "lib" / "c.so", "new c", 0644);
    write_with_mode(source / "z.txt", "new z", 0644);
    write_with_mode(target / "a.dll", "old a", 0644);
    write_with_mode(target / "lib" / "b.so", "old b", 0755);
    write_with_mode(target / "lib" / "b.so.old", "left from an earlier update", 0644);
    write_with_mode(target / "keep.txt", "kept", 0600);
    const auto before = snapshot(target);
    auto old_files = before;
    old_files.erase("lib/b.so.old");  // the start removes leftover backups after any roll-back
    const auto put_old_files = [&] {
        fs::remove_all(target);
        for (const auto& [name, entry] : before) {
            if (entry.rfind("file ", 0) != 0) continue;
            const auto mode_end = entry.find(' ', 5);
            // Entries store the mode in decimal, so "file 420 old a" gives mode_end 8, mode 420
            // (0644) and bytes "old a"; b.so.old is restored too because it is in before.
            write_with_mode(target / name, entry.substr(mode_end + 1), std::stoi(entry.substr(5, mode_end - 5)));
        }
    };
    // Wherever it stops, a file that was there is there, whole: its old bytes or its new ones.
    const auto whole = [&] {
        for (const auto& [name, entry] : old_files) {
            if (entry.rfind("file ", 0) != 0) continue;
            const fs::path file = target / name;
            EXPECT_TRUE(fs::exists(file)) << name;
            if (!fs::exists(file)) continue;
            const std::string bytes = read_file(file.string());
            const std::string new_bytes =
                fs::exists(source / name) ? read_file((source / name).string()) : entry.substr(entry.find(' ', 5) + 1);
            EXPECT_TRUE(bytes == entry.substr(entry.find(' ', 5) + 1) || bytes == new_bytes) << name << ": " << bytes;
        }
    };

    // Not cut short: the new files, a backup of each old one with its bytes and mode, no journal,
    // and the way the backups took in the log. Each file's steps, a copy begun for each file that
    // was there where the file system has no hard links.
    std::vector<Step> steps;
    // The hook records every step, in order, so the loop below can stop at each one.
    set_apply_hook_for_tests([&](std::size_t i, ApplyStep s) { steps.emplace_back(i, s); });
    ombrafell_stream::logging::Capture log;
    auto applied = apply(source, target);
    set_apply_hook_for_tests(nullptr);
    ASSERT_TRUE(applied) << applied.error().message();
    std::vector<Step> expected_steps;
    for (std::size_t i = 0; i < 4; ++i) {
        // 12 steps with hard links, 14 with copies, because files 0 and 1 each start a copy first.
        if (copies && i < 2) expected_steps.emplace_back(i, ApplyStep::copying_backup);
        for (const ApplyStep s : {ApplyStep::backed_up, ApplyStep::written, ApplyStep::replaced}) {
            expected_steps.emplace_back(i, s);
        }
    }
    EXPECT_EQ(steps, expected_steps);
    EXPECT_FALSE(fs::exists(target / replacement_journal));
    const std::map<std::string, std::string> installed{
        {"a.dll", "file 420 new a"},  {"keep.txt", "file 384 kept"}, {"lib", folder()},
        {"lib/b.so", "file 493 new b"}, {"lib/c.so", "file 420 new c"}, {"z.txt", "file 420 new z"},
    };
    auto with_backups = installed;
    with_backups.insert({{"a.dll.old", "file 420 old a"}, {"lib/b.so.old", "file 493 old b"}});
    EXPECT_EQ(snapshot(target), with_backups);
    // The choice of backup method is logged once, on the first file backed up, with the link error
    // text when it fell back to copies.
    const auto told = log.find(copies ? "update backups are copies: the file system has no hard links"
                                      : "update backups are hard links");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].field("file"), "a.dll");
    if (copies) {
        EXPECT_EQ(told[0].field("error"), UpdateError::errno_text(GetParam().refusal));
    }
    EXPECT_FALSE(log.contains(copies ? "update backups are hard links"
                                     : "update backups are copies: the file system has no hard links"));
    // After a finished replacement, roll_back finds nothing to undo and returns false.
    auto rolled = roll_back(target);
    ASSERT_TRUE(rolled);
    EXPECT_FALSE(*rolled);
    remove_old(target);
    EXPECT_EQ(snapshot(target), installed);

    // Cut short at each of those steps.
    for (const Step& cut : steps) {
        SCOPED_TRACE(step_text(cut));
        put_old_files();
        // The hook captures cut by reference, which stays valid because it is only used within
        // this iteration.
        set_apply_hook_for_tests([&](std::size_t i, ApplyStep s) {
            if (Step(i, s) == cut) throw CutShort{};
        });
        // The throw skips everything apply would do after that step, leaving the journal on disk
        // as a killed process would.
        EXPECT_THROW((void)apply(source, target), CutShort);
        set_apply_hook_for_tests(nullptr);
        EXPECT_TRUE(fs::exists(target / replacement_journal));
        whole();

        // A second installation does not start over a replacement that is still to be undone.
        auto refused = apply(source, target);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  "could not replace the files: an interrupted update is still to be undone; start the app again");

        auto rolled = roll_back(target);
        ASSERT_TRUE(rolled) << rolled.error().message();
        EXPECT_TRUE(*rolled);
        remove_old(target);
        // roll_back plus remove_old must restore the original files exactly, minus the stale
        // lib/b.so.old backup.
        EXPECT_EQ(snapshot(target), old_files);
        auto again = roll_back(target);
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);  // nothing left to undo
    }
}

// FAT and exFAT refuse a hard link with EPERM; some FUSE and network file systems with
// EOPNOTSUPP or ENOSYS.
INSTANTIATE_TEST_SUITE_P(FileSystems, UpdateBackups,
                         ::testing::Values(LinkCase{"HardLinks", 0}, LinkCase{"NoHardLinksEPERM", EPERM},
                                           LinkCase{"NoHardLinksEOPNOTSUPP", EOPNOTSUPP},
                                           LinkCase{"NoHardLinksENOSYS", ENOSYS}));

// A hard link that fails for another reason fails the replacement, saying so, with nothing
// changed.
TEST_F(UpdateUnpack, ABackupLinkThatFailsForAnotherReasonNamesIt) {
    const fs::path source = at("source");
    const fs::path target = at("install");
    write_with_mode(source / "a.dll", "new a", 0644);
    write_with_mode(source / "b.dll", "new b", 0644);
    write_with_mode(target / "a.dll", "old a", 0644);
    write_with_mode(target / "b.dll", "old b", 0644);
    const auto before = snapshot(target);
    // a.dll gets a real hard link while b.dll fails with EIO, which is not one of the no-hard-link
    // errors, so there is no fallback to copying.
    set_link_for_tests([](const fs::path& file, const fs::path& backup) {
        if (file.filename() != "b.dll") return ::link(file.c_str(), backup.c_str()) == 0 ? 0 : errno;
        return EIO;
    });
    auto result = apply(source, target);
    set_link_for_tests(nullptr);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<Io>());
    EXPECT_EQ(result.error().message(),
              "could not replace b.dll: could not make its backup b.dll.old as a hard link: " +
                  UpdateError::errno_text(EIO));
    // a.dll was already replaced and is put back, with its backup removed.
    EXPECT_EQ(snapshot(target), before);
}

TEST_F(UpdateUnpack, AFileThatCannotGoBackAfterAFailureLeavesTheJournalForTheNextStart) {
    const fs::path source = at("source");
    const fs::path target = at("install");
    write_with_mode(source / "a.dll", "new a", 0644);
    write_with_mode(source / "lib" / "b.so", "new b", 0644);
    write_with_mode(target / "a.dll", "old a", 0644);
    fs::create_directories(target / "lib" / "b.so");  // a folder in the way of the second file
    // Once the first file is in place, something takes its name, so its backup cannot go back.
    set_apply_hook_for_tests([&](std::size_t i, ApplyStep s) {
        if (i != 0 || s != ApplyStep::replaced) return;
        fs::remove(target / "a.dll");
        write_with_mode(target / "a.dll" / "held", "", 0644);
    });
    auto applied = apply(source, target);
    set_apply_hook_for_tests(nullptr);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), "could not replace lib/b.so: a folder is in the way");
    // The failed undo leaves the journal and a.dll.old in place so the next start can finish it.
    EXPECT_TRUE(fs::exists(target / replacement_journal));
    EXPECT_EQ(read_file((target / "a.dll.old").string()), "old a");

    // The next start, once the name is free again.
    fs::remove_all(target / "a.dll");
    auto rolled = roll_back(target);
    ASSERT_TRUE(rolled) << rolled.error().message();
    EXPECT_TRUE(*rolled);
    remove_old(target);
    // lib/b.so stays a folder because it was never replaced.
    EXPECT_EQ(snapshot(target), (std::map<std::string, std::string>{
                                    {"a.dll", "file 420 old a"}, {"lib", folder()}, {"lib/b.so", folder()}}));
}

TEST_F(UpdateUnpack, AJournalCutShortInItsLastLineUndoesTheFilesBeforeIt) {
    const fs::path target = at("install");
    write_with_mode(target / "a.dll", "new a", 0644);
    write_with_mode(target / "a.dll.old", "old a", 0644);
    // A real line break in a file name checks that the journal escapes it as "\n".
    write_with_mode(target / "new\nname.txt", "new", 0644);
    write_with_mode(target / "b.dll", "old b, never moved", 0644);
    // "a.dll" was moved and replaced, the file with a line break in its name was new, and the
    // writer stopped in the line of "b.dll", before moving it.
    write_file((target / replacement_journal).string(), "1\ta.dll\n0\tnew\\nname.txt\n1\tb.d");
    auto rolled = roll_back(target);
    ASSERT_TRUE(rolled) << rolled.error().message();
    EXPECT_TRUE(*rolled);
    // The new file is deleted, a.dll gets its backup back, and the journal itself is gone.
    EXPECT_EQ(snapshot(target), (std::map<std::string, std::string>{{"a.dll", "file 420 old a"},
                                                                    {"b.dll", "file 420 old b, never moved"}}));
}

TEST_F(UpdateUnpack, RemoveOldDeletesBackupsAtAnyDepthOnly) {
    const fs::path t = at("install");
    // "..old" counts as a backup because something precedes ".old"; a bare ".old" does not.
    for (const char* name : {"a.old", "app.exe.old", "sub/b.dll.old", "sub/deep/c.old", "..old"}) {
        write_with_mode(t / name, "backup", 0644);
    }
    // The match is case-sensitive and only applies to the name's end; a folder named f.old and its
    // contents stay.
    for (const char* name : {"a.dll", "x.OLD", ".old", "old", "a.old.txt", "f.old/keep", "sub/deep/keep.dll"}) {
        write_with_mode(t / name, "keep", 0644);
    }
    // A link whose name ends in ".old" is removed too, since it is absent from the expected map,
    // while its target a.dll stays.
    fs::create_symlink("a.dll", t / "link.old");
    remove_old(t);
    const std::map<std::string, std::string> expected{
        {"a.dll", "file 420 keep"},   {"x.OLD", "file 420 keep"},       {".old", "file 420 keep"},
        {"old", "file 420 keep"},     {"a.old.txt", "file 420 keep"},   {"f.old", folder()},
        {"f.old/keep", "file 420 keep"}, {"sub", folder()},           {"sub/deep", folder()},
        {"sub/deep/keep.dll", "file 420 keep"},
    };
    EXPECT_EQ(snapshot(t), expected);
    remove_old(at("missing"));  // never fails
}

}  // namespace
}  // namespace ombrafell_core::update

/*
 * Tests that Identity::load_or_create makes a certificate and key in a folder on the first call
 * and loads the same pair on later calls. Each fingerprint is checked against the sha256sum tool's
 * digest of identity.der. Other tests cover the key file's mode, what happens when the key is
 * missing or a path is unreadable or cannot be created, and the fingerprint's hex text. Every test
 * works in its own TempDir.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "stream/net/identity.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_stream::net::identity {
namespace {

using ombrafell_test::read_file;
using ombrafell_test::run_process;
using ombrafell_test::TempDir;
using ombrafell_test::write_file;
namespace fs = std::filesystem;

// sha256sum prints the 64 hex digits of the digest first and then the file name, so only those
// first 64 characters are kept.
std::string sha256sum(const std::string& path) {
    auto r = run_process("/usr/bin/sha256sum", {path});
    return r.out.substr(0, 64);
}

TEST(Identity, CreatedOnceThenLoaded) {
    TempDir dir;
    const auto folder = dir.path() + "/a/b/stream";  // parents are created too
    auto first = Identity::load_or_create(folder);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->fingerprint.to_string(), sha256sum(folder + "/identity.der"));
    EXPECT_EQ(read_file(folder + "/identity.der"), first->cert);
    EXPECT_EQ(read_file(folder + "/identity.key"), first->key);

    struct stat st {};
    ASSERT_EQ(stat((folder + "/identity.key").c_str(), &st), 0);
    // The mask drops the file-type bits from st_mode, leaving the permissions: only the owner may
    // read and write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = Identity::load_or_create(folder);
    ASSERT_TRUE(second);
    // Loading the existing files gives the same fingerprint, so nothing was made anew.
    EXPECT_EQ(second->fingerprint, first->fingerprint);
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

TEST(Identity, MissingKeyGivesAWholeNewIdentity) {
    TempDir dir;
    auto first = Identity::load_or_create(dir.path());
    ASSERT_TRUE(first);
    // Without its key the old certificate is not reused: a new pair is written, and identity.der's
    // digest then matches the new fingerprint.
    fs::remove(dir.path() + "/identity.key");
    auto second = Identity::load_or_create(dir.path());
    ASSERT_TRUE(second);
    EXPECT_NE(second->fingerprint, first->fingerprint);
    EXPECT_EQ(second->fingerprint.to_string(), sha256sum(dir.path() + "/identity.der"));
}

TEST(Identity, UnreadableFileIsAnErrorAndNothingIsOverwritten) {
    TempDir dir;
    auto first = Identity::load_or_create(dir.path());
    ASSERT_TRUE(first);
    // A folder where the key should be: present, but not readable as a file.
    fs::remove(dir.path() + "/identity.key");
    fs::create_directory(dir.path() + "/identity.key");
    auto again = Identity::load_or_create(dir.path());
    ASSERT_FALSE(again);
    // The chain's first entry names the step that failed, with its path.
    EXPECT_EQ(again.error().chain().front(), "reading " + dir.path() + "/identity.key");
    EXPECT_EQ(read_file(dir.path() + "/identity.der"), first->cert);
}

TEST(Identity, AnyCertificateBytesAreLoadedAsTheyAre) {
    TempDir dir;
    // Bytes that are neither a certificate nor a key are still taken; the fingerprint is the
    // digest of the file as stored.
    write_file(dir.path() + "/identity.der", "not a certificate");
    write_file(dir.path() + "/identity.key", "not a key");
    auto id = Identity::load_or_create(dir.path());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->cert, "not a certificate");
    EXPECT_EQ(id->fingerprint.to_string(), sha256sum(dir.path() + "/identity.der"));
}

TEST(Identity, FolderThatCannotBeCreated) {
    TempDir dir;
    // A regular file where a parent folder should be makes creating file/stream fail.
    write_file(dir.path() + "/file", "x");
    auto id = Identity::load_or_create(dir.path() + "/file/stream");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().chain().front(), "creating " + dir.path() + "/file/stream");
}

TEST(Fingerprint, TextFormKeepsLeadingZeros) {
    std::array<std::uint8_t, 32> digest{};
    // Each byte becomes two lowercase hex digits, so 0x0a gives "0a" and the 30 zero bytes between
    // give 60 zeros.
    digest[0] = 0x0a;
    digest[31] = 0xf0;
    auto text = Fingerprint(digest).to_string();
    EXPECT_EQ(text, "0a" + std::string(60, '0') + "f0");
    // SHA-256 of the empty string, a known vector.
    EXPECT_EQ(Fingerprint::of(std::string_view()).to_string(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace ombrafell_stream::net::identity

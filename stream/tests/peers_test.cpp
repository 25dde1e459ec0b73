/*
 * Tests Peers, the list of paired devices stored as a JSON array of name and fingerprint entries.
 * Loading a missing file gives an empty list and creates nothing; invalid files fail with an error
 * chain that starts with "reading <path>". add and remove each read the file as it is now, change
 * it and save it under the folder's lock, so a Peers loaded earlier neither loses another's
 * changes nor drifts from the file. A failed save leaves both the file and the list in memory as
 * they were.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

#include "stream/files.hpp"
#include "stream/net/peers.hpp"
#include "stream/tests/support/file_size_limit.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_stream::net::peers {
namespace {

using identity::Fingerprint;
using ombrafell_test::read_file;
using ombrafell_test::TempDir;
using ombrafell_test::write_file;
namespace fs = std::filesystem;

// All 32 bytes take one value, so different fills give different fingerprints.
Fingerprint fp(std::uint8_t fill) {
    std::array<std::uint8_t, 32> d{};
    d.fill(fill);
    return Fingerprint(d);
}

TEST(Peers, MissingFileThenFirstSave) {
    TempDir dir;
    // The "deep" folder does not exist yet; save creates it, as reading "[]" afterwards shows.
    const auto path = dir.path() + "/deep/guests.json";
    auto peers = Peers::load(path);
    ASSERT_TRUE(peers);
    EXPECT_TRUE(peers->list().empty());
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(peers->save());
    EXPECT_EQ(read_file(path), "[]");
}

TEST(Peers, ExactLayoutAndReplacement) {
    TempDir dir;
    auto peers = Peers::load(dir.path() + "/hosts.json").take();
    ASSERT_TRUE(peers.add("Desk \"1\"", fp(0xab)));
    ASSERT_TRUE(peers.add("Laptop", fp(0x01)));
    // An existing fingerprint replaces its entry and moves it to the end, so the quoted name is
    // gone and Laptop is listed first.
    ASSERT_TRUE(peers.add("Desk renamed", fp(0xab)));  // replaces, moves to the end
    // Two-space indentation, name before fingerprint, and no newline after the closing bracket.
    const std::string expected = "[\n  {\n    \"name\": \"Laptop\",\n    \"fingerprint\": \"" + fp(0x01).to_string() +
                                 "\"\n  },\n  {\n    \"name\": \"Desk renamed\",\n    \"fingerprint\": \"" +
                                 fp(0xab).to_string() + "\"\n  }\n]";
    EXPECT_EQ(read_file(dir.path() + "/hosts.json"), expected);

    auto reloaded = Peers::load(dir.path() + "/hosts.json").take();
    EXPECT_EQ(reloaded.list(), peers.list());
    EXPECT_EQ(reloaded.find(fp(0xab))->name, "Desk renamed");
    EXPECT_FALSE(reloaded.find(fp(0x02)));
}

TEST(Peers, FindAndRemoveCompareTextExactly) {
    TempDir dir;
    const auto path = dir.path() + "/guests.json";
    auto upper = fp(0xab).to_string();
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // An unknown "extra" field does not stop the load.
    write_file(path, "[{\"name\":\"U\",\"fingerprint\":\"" + upper + "\",\"extra\":1}]");
    auto peers = Peers::load(path).take();
    // find matches the stored text exactly, so an upper-cased fingerprint does not match.
    EXPECT_FALSE(peers.find(fp(0xab)));
    const auto before = read_file(path);
    // A removal that finds nothing returns false and leaves the file byte for byte as it was.
    EXPECT_FALSE(*peers.remove(fp(0xab).to_string()));
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(*peers.remove(upper));
    EXPECT_EQ(read_file(path), "[]");
}

TEST(Peers, InvalidFiles) {
    struct Case {
        const char* text;
        const char* error;  // the cause after "reading {path}: "
    };
    // The nullptr cases (text after the array, an empty file, a byte order mark) check only that
    // loading fails and where the chain starts.
    const Case cases[] = {
        {"{}", "expected an array of paired devices, found an object"},
        {"[{\"name\":\"A\"}]", "entry 1: missing field `fingerprint`"},
        {"[{\"name\":1,\"fingerprint\":\"x\"}]", "entry 1: `name` is an integer, expected a string"},
        {"[{\"name\":\"A\",\"name\":\"B\",\"fingerprint\":\"x\"}]", "duplicate field `name`"},
        {"[\"A\"]", "entry 1: expected an object, found a string"},
        {"[] x", nullptr},
        {"", nullptr},
        {"\xEF\xBB\xBF[]", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        const auto path = dir.path() + "/guests.json";
        write_file(path, c.text);
        auto peers = Peers::load(path);
        ASSERT_FALSE(peers);
        // The first link of the chain names the file and the last gives the cause.
        EXPECT_EQ(peers.error().chain().front(), "reading " + path);
        if (c.error) {
            EXPECT_EQ(peers.error().chain().back(), c.error);
        }
    }
}

// A change that cannot be saved leaves the file as it was, and the list in memory says what
// the file holds.
TEST(Peers, FailedSaveKeepsMemoryAndFileInStep) {
    struct Case {
        std::string what;
        // With a folder at the path, the change fails while reading, so the chain starts with
        // "reading"; a size limit fails while writing.
        bool full_disk;           // else a folder stands in the file's place
        std::string chain_front;  // before the path
    };
    for (const auto& c : {Case{"a full disk", true, "writing "}, Case{"a folder in the file's place", false, "reading "}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = dir.path() + "/guests.json";
        auto peers = Peers::load(path).take();
        ASSERT_TRUE(peers.add("A", fp(1)));
        std::optional<ombrafell_test::FileSizeLimit> full;
        if (c.full_disk) {
            // A file size limit of one byte makes the save fail while writing.
            full.emplace(1);
        } else {
            fs::remove(path);
            fs::create_directory(path);
        }
        auto added = peers.add("B", fp(2));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().chain().front(), c.chain_front + path);
        EXPECT_EQ(peers.list(), (std::vector<Peer>{{"A", fp(1).to_string()}}));
        // The removal fails the same way, and the entry stays in memory.
        auto removed = peers.remove(fp(1).to_string());
        ASSERT_FALSE(removed);
        EXPECT_EQ(peers.list(), (std::vector<Peer>{{"A", fp(1).to_string()}}));
        // Once the limit is lifted, reloading shows the file still holds just "A", matching
        // memory.
        full.reset();
        if (c.full_disk) {
            EXPECT_EQ(Peers::load(path)->list(), peers.list());
        }
    }
}

// Two lists of one file, loaded before either changes it (two `pair` runs, or `serve` and
// `guests --remove`): each change is made to what the file holds then, so none is lost.
TEST(Peers, ChangesAreMadeToTheFileAsItIsNow) {
    TempDir dir;
    const auto path = dir.path() + "/hosts.json";
    auto first = Peers::load(path).take();
    auto second = Peers::load(path).take();
    ASSERT_TRUE(first.add("Attic", fp(1)));
    // second reads the file that already holds Attic, so its add keeps it.
    ASSERT_TRUE(second.add("Den", fp(2)));
    const std::vector<Peer> both = {{"Attic", fp(1).to_string()}, {"Den", fp(2).to_string()}};
    EXPECT_EQ(Peers::load(path)->list(), both);
    EXPECT_EQ(second.list(), both);

    // first still holds only Attic; this removal finds nothing yet refreshes its list to both
    // entries.
    EXPECT_FALSE(*first.remove(fp(3).to_string()));
    EXPECT_EQ(first.list(), both) << "even a removal that finds nothing brings the list up to date";
    EXPECT_TRUE(*second.remove(fp(1).to_string()));
    // second has removed Attic, so the new entry is placed after Den.
    ASSERT_TRUE(first.add("Attic again", fp(1)));
    EXPECT_EQ(Peers::load(path)->list(),
              (std::vector<Peer>{{"Den", fp(2).to_string()}, {"Attic again", fp(1).to_string()}}));
}

// The read, change and save happen under the folder's lock: a change waits while another
// holder has it.
TEST(Peers, ChangesWaitForTheFoldersLock) {
    using namespace std::chrono_literals;
    TempDir dir;
    const auto path = dir.path() + "/hosts.json";
    auto peers = Peers::load(path).take();
    // Holding the folder lock on this thread makes the add on another thread wait.
    auto held = files::FolderLock::take(dir.path());
    ASSERT_TRUE(held);
    auto adding = std::async(std::launch::async, [&] { return peers.add("Attic", fp(1)); });
    // After 300 ms the add is still blocked and has written no file.
    EXPECT_EQ(adding.wait_for(300ms), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(path));
    { auto released = std::move(*held); }
    ASSERT_TRUE(adding.get());
    EXPECT_EQ(Peers::load(path)->list(), (std::vector<Peer>{{"Attic", fp(1).to_string()}}));
}

// Removing from a folder that does not exist finds nothing and creates nothing.
TEST(Peers, RemovingFromAMissingFolderCreatesNothing) {
    TempDir dir;
    const auto folder = dir.path() + "/absent";
    auto peers = Peers::load(folder + "/guests.json").take();
    // Returns success holding false: nothing was found, and no folder was created.
    auto removed = peers.remove(fp(1).to_string());
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_FALSE(*removed);
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace ombrafell_stream::net::peers

#include <gtest/gtest.h>

#include <filesystem>

#include "stream/net/peers.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_stream::net::peers {
namespace {

using identity::Fingerprint;
using ombrafell_test::read_file;
using ombrafell_test::TempDir;
using ombrafell_test::write_file;
namespace fs = std::filesystem;

Fingerprint fp(std::uint8_t fill) {
    std::array<std::uint8_t, 32> d{};
    d.fill(fill);
    return Fingerprint(d);
}

TEST(Peers, MissingFileThenFirstSave) {
    TempDir dir;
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
    ASSERT_TRUE(peers.add("Desk renamed", fp(0xab)));  // replaces, moves to the end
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
    write_file(path, "[{\"name\":\"U\",\"fingerprint\":\"" + upper + "\",\"extra\":1}]");
    auto peers = Peers::load(path).take();
    EXPECT_FALSE(peers.find(fp(0xab)));
    const auto before = read_file(path);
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
        EXPECT_EQ(peers.error().chain().front(), "reading " + path);
        if (c.error) {
            EXPECT_EQ(peers.error().chain().back(), c.error);
        }
    }
}

TEST(Peers, FailedSaveKeepsMemoryAndFileInStep) {
    TempDir dir;
    const auto path = dir.path() + "/guests.json";
    auto peers = Peers::load(path).take();
    ASSERT_TRUE(peers.add("A", fp(1)));
    // A folder in the file's place makes every save fail.
    fs::remove(path);
    fs::create_directory(path);
    auto added = peers.add("B", fp(2));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().chain().front(), "writing " + path);
    EXPECT_EQ(peers.list().size(), 1u);
    auto removed = peers.remove(fp(1).to_string());
    ASSERT_FALSE(removed);
    EXPECT_EQ(peers.list().size(), 1u);
}

}  // namespace
}  // namespace ombrafell_stream::net::peers

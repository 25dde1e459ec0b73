/*
 * Tests the updater's version parsing and ordering, its error texts, its address rules, its
 * manifest signature check and typed reading, and whole checks against a local server. The pure
 * checks call parse_version, is_newer, check_url and verify_manifest directly. The network fixture
 * makes a test CA, a served folder and a key for each test. It publishes latest.json with its
 * signature beside it, then runs check_at or fetch with settings that trust that CA. Reasons and
 * messages are compared as exact texts, so any change to an updater message needs a matching
 * change here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/tests/support/update_fixtures.hpp"
#include "core/tests/support/update_server.hpp"
#include "core/update.hpp"
#include "stream/json.hpp"

namespace ombrafell_core::update {
namespace {

using namespace std::chrono_literals;
using ombrafell_test::TempDir;
using ombrafell_test::TestCa;
using ombrafell_test::TestKey;
using ombrafell_test::TestServer;
using ombrafell_test::write_file;

// Sixty-four hex digits, the length of a SHA-256 digest, used wherever a package needs a
// well-formed checksum.
const std::string digest_a(64, 'a');

// A manifest text with one "windows" package and any extra members.
std::string manifest_text(std::string_view version, std::string_view extra_packages = "",
                          std::string_view extra = "") {
    // Doubled braces are literal braces for fmt. The packages object closes right after
    // extra_packages, and the top-level object closes after extra, so each must start with a comma
    // when it is not empty.
    return fmt::format(R"({{"version":"{}","date":"2026-12-01","notes":"https://example.com/notes",)"
                       R"("packages":{{"windows":{{"url":"https://example.com/pkg.zip","size":1000,"sha256":"{}"}}{}}}{}}})",
                       version, digest_a, extra_packages, extra);
}

// Returns the detail alone, without the fixed text that message() wraps around it.
std::string reason_of(const UpdateError& e) { return e.detail(); }

TEST(UpdateVersion, ParsesAndOrdersVersionTexts) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"0.0.3", true},       {"v0.0.3", true},         {"vv1.2.3", true},           {" 0.1.0\n", true},
        {"+1.+2.+3", true},    {"1.0.0-", true},         {"1.0.0-rc.1-x", true},      {"18446744073709551615.0.0", true},
        {"V1.2.3", false},     {"1.0", false},           {"0.0.3.1", false},          {"1..3", false},
        {"1.2.3+build", false}, {"++1.2.3", false},     {"+.1.2", false},            {"a.b.c", false},
        {"18446744073709551616.0.0", false},             {"", false},                 {"1.2.3 4", false},
    };
    // Accepted: any number of lowercase leading v, surrounding white space, a single + before each
    // number, and a pre-release after a hyphen, even an empty one. Refused: a capital V, two or
    // four parts, an empty part, build metadata, letters, inner spaces, and numbers above
    // 18446744073709551615.
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.valid) << c.text;
    // Parsing drops prefixes and leading zeros, so vv1.2.3 and +1.02.3 both equal 1.2.3.
    EXPECT_EQ(parse_version("vv1.2.3"), parse_version("1.2.3"));
    EXPECT_EQ(parse_version("+1.02.3"), parse_version("1.2.3"));

    struct Order {
        const char* current;
        const char* candidate;
        bool newer;
    } orders[] = {
        {"0.0.2", "0.0.3", true},        {"0.0.2", "v0.0.3", true},         {"0.0.2", "  0.1.0  ", true},
        {"0.0.2", "0.0.2", false},       {"0.0.2", "0.0.2-rc.1", false},    {"0.0.2", "0.0.3-rc.1", true},
        {"0.0.2", "0.0.3.1", false},     {"0.0.2", "1.0", false},           {"1.0.0-rc.2", "1.0.0", true},
        {"1.0.0-rc.10", "1.0.0-rc.2", true}, {"1.0.0", "1.0.0-", false},   {"1.0.0-", "1.0.0", true},
        {"1.0.0-rc", "1.0.0-rc.1", true}, {"1.9.9", "2.0.0", true},         {"garbage", "9.9.9", false},
        {"0.0.2", "0.0.10", true},
    };
    // Expected order: parts compare as numbers (0.0.10 is above 0.0.2), and a release is above its
    // own pre-releases. Pre-release parts also compare as numbers (rc.10 is above rc.2). With
    // equal shared parts, the longer pre-release is higher (rc.1 is above rc). An empty
    // pre-release is below the release. Any unparsable current or candidate version gives false.
    for (const auto& o : orders) EXPECT_EQ(is_newer(o.current, o.candidate), o.newer) << o.current << " -> " << o.candidate;
}

TEST(UpdateError, DisplayTexts) {
    // Each kind wraps its detail in a fixed text, while Io shows its detail alone. io_errno builds
    // the detail from the system's text for the code plus "(os error N)".
    EXPECT_EQ(UpdateError(Disabled{}).message(), "this build does not check for updates");
    EXPECT_EQ(UpdateError(Network{"timed out"}).message(), "could not reach the update server: timed out");
    EXPECT_EQ(UpdateError(NotGenuine{"bad checksum"}).message(),
              "the update information is not genuine (bad checksum); nothing was installed");
    EXPECT_EQ(UpdateError(BadDownload{"9 of 10 bytes"}).message(),
              "the download does not match the published update (9 of 10 bytes); nothing was installed");
    EXPECT_EQ(UpdateError(Io{"could not replace a.dll: a folder is in the way"}).message(),
              "could not replace a.dll: a folder is in the way");
    EXPECT_EQ(UpdateError::io_errno(ENOENT).message(), "No such file or directory (os error 2)");
}

TEST(UpdateCheck, BuildWithoutAddressIsDisabled) {
    // The default build carries no manifest address and no key.
    EXPECT_FALSE(manifest_url().has_value());
    // With no manifest address, check must give Disabled rather than a network error.
    auto result = check("windows");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<Disabled>());
}

TEST(UpdateHttp, DefaultLimits) {
    const ClientSettings s;
    EXPECT_EQ(s.connect_timeout, 10s);
    EXPECT_EQ(s.head_timeout, 20s);
    EXPECT_EQ(s.stall_bytes_per_second, 1024u);
    EXPECT_EQ(s.stall_time, 60s);
    EXPECT_EQ(s.max_redirects, 5);
    // An empty ca_file is the default; the untrusted check further down relies on this.
    EXPECT_TRUE(s.ca_file.empty());
}

TEST(UpdateAddress, AcceptsHttpsAndPortedLoopbackHttpOnly) {
    struct Case {
        const char* address;
        std::optional<Scheme> scheme;
    } cases[] = {
        {"https://updates.example/latest.json", Scheme::https},
        {"https://user:pw@updates.example/latest.json", Scheme::https},  // still HTTPS to updates.example
        {"http://localhost:8080/latest.json", Scheme::loopback_http},
        {"http://127.0.0.1:1/latest.json", Scheme::loopback_http},
        {"HTTPS://updates.example/latest.json", std::nullopt},
        {"Https://updates.example/latest.json", std::nullopt},
        {"http://localhost/latest.json", std::nullopt},
        {"http://127.0.0.1/latest.json", std::nullopt},
        {"http://localhost:/latest.json", std::nullopt},
        {"http://127.0.0.1:/x", std::nullopt},
        {"http://127.0.0.1:1@evil.example:8080/x", std::nullopt},
        {"http://localhost:@evil.example/", std::nullopt},
        {"http://localhost:pw@127.0.0.1:80/", std::nullopt},
        {"http://127.0.0.1:1@127.0.0.2:8080/latest.json", std::nullopt},
        {"http://updates.example:80/latest.json", std::nullopt},
        {"ftp://updates.example/latest.json", std::nullopt},
        {"https://", std::nullopt},
        {"", std::nullopt},
        {" https://updates.example/latest.json", std::nullopt},
    };
    for (const auto& c : cases) {
        auto result = check_url(c.address);
        if (c.scheme) {
            ASSERT_TRUE(result) << c.address << ": " << result.error().message();
            EXPECT_EQ(*result, *c.scheme) << c.address;
        } else {
            ASSERT_FALSE(result) << c.address;
            ASSERT_TRUE(result.error().is<NotGenuine>()) << c.address;
            // The reason repeats the whole address exactly as given.
            EXPECT_EQ(reason_of(result.error()), std::string("not an HTTPS address: ") + c.address);
        }
    }
}

TEST(UpdateManifest, SignatureCoversEveryByte) {
    TestKey key;
    const std::string manifest = manifest_text("0.0.3");
    const std::string signature = key.sign(manifest);
    ASSERT_TRUE(verify_manifest(manifest, signature, key.public_text()));
    // White space and line ends around the signature and the key are fine.
    for (const std::string& s : {" " + signature + "\n", "\r\n" + signature + "\r\n\t", signature + "\n\n"}) {
        EXPECT_TRUE(verify_manifest(manifest, s, "  " + key.public_text() + "\n")) << s;
    }
    // One changed byte anywhere, white space included, breaks it.
    for (std::size_t i = 0; i < manifest.size(); ++i) {
        std::string changed = manifest;
        // A space becomes a tab, so the change stays white space; any other byte flips its lowest
        // bit, for example '{' (0x7B) becomes 'z' (0x7A).
        changed[i] = changed[i] == ' ' ? '\t' : static_cast<char>(changed[i] ^ 0x01);
        auto result = verify_manifest(changed, signature, key.public_text());
        ASSERT_FALSE(result) << i;
        // The reason is a mismatch even when the change breaks the JSON, so the signature is
        // judged before the text is read.
        ASSERT_EQ(reason_of(result.error()), "the signature does not match") << i;
    }
    // A trailing space counts as a changed byte too, because trimming applies to the signature and
    // the key, not to the manifest.
    auto with_space = verify_manifest(manifest + " ", signature, key.public_text());
    ASSERT_FALSE(with_space);
    EXPECT_EQ(reason_of(with_space.error()), "the signature does not match");

    TestKey other;
    // Four base64 characters decode to three bytes; the case below expects a mismatch for this
    // key, not "bad public key".
    const std::string short_key = "AAAA";  // three bytes
    struct Case {
        std::string signature;
        std::string key;
        const char* reason;
    } cases[] = {
        {signature, other.public_text(), "the signature does not match"},
        {signature, "not base64!", "bad public key"},
        {signature, key.public_text().substr(0, 43), "bad public key"},  // padding missing
        {signature, short_key, "the signature does not match"},
        {signature.substr(0, 20) + " " + signature.substr(20), key.public_text(), "the signature is not base64"},
        {signature.substr(0, signature.size() - 2), key.public_text(), "the signature is not base64"},
        {"", key.public_text(), "the signature does not match"},
        {key.sign("another text"), key.public_text(), "the signature does not match"},
    };
    for (const auto& c : cases) {
        auto result = verify_manifest(manifest, c.signature, c.key);
        ASSERT_FALSE(result) << c.reason;
        EXPECT_TRUE(result.error().is<NotGenuine>());
        EXPECT_EQ(reason_of(result.error()), c.reason) << c.signature << " / " << c.key;
    }
}

TEST(UpdateManifest, ContentIsReadWithExactTypes) {
    TestKey key;
    // Signs each text with the test key, so only its content can make it fail.
    auto verify = [&](const std::string& text) { return verify_manifest(text, key.sign(text), key.public_text()); };
    const std::string good_package = fmt::format(R"({{"url":"https://example.com/a.zip","size":5,"sha256":"{}"}})", digest_a);
    struct Case {
        std::string text;
        const char* reason_prefix;  // nullptr: accepted
        // reason_prefix must begin the detail, and names must appear somewhere in it; an empty
        // names text is found in any reason.
        const char* names = "";     // text the reason must contain as well
    } cases[] = {
        {manifest_text("0.0.3"), nullptr},
        {manifest_text("0.0.3", fmt::format(R"(,"linux":{{"url":"https://example.com/b.zip","size":536870912,"sha256":"{}"}})",
                                            std::string(64, 'F'))),
         nullptr},
        {R"({"version":"0.0.3","date":"d","notes":null,"packages":{},"other":[1,2]})", nullptr},
        {R"({"version":"0.0.3","date":"d","packages":{}})", nullptr},
        {R"({"date":"d","packages":{}})", "unreadable manifest: ", "struct Manifest"},
        {R"({"version":3,"date":"d","packages":{}})", "unreadable manifest: ", "struct Manifest"},
        {R"({"version":"0.0.3","date":"d","notes":5,"packages":{}})", "unreadable manifest: ", "struct Manifest"},
        {R"({"version":"0.0.3","date":"d","packages":[]})", "unreadable manifest: ", "struct Manifest"},
        {R"([1])", "unreadable manifest: ", "struct Manifest"},
        {R"({"version":"0.0.3",)", "unreadable manifest: "},
        {R"({"version":"0.0.3","version":"0.0.4","date":"d","packages":{}})", "unreadable manifest: "},
        {R"({"version":"0.0.3","date":"d","packages":{"windows":"x"}})", "unreadable manifest: ", "struct Package"},
        {R"({"version":"0.0.3","date":"d","packages":{"windows":{"url":"https://e/a.zip","size":5}}})",
         "unreadable manifest: ", "struct Package"},
        {R"({"version":"0.0.3","date":"d","packages":{"windows":{"url":"https://e/a.zip","size":1.5,"sha256":""}}})",
         "unreadable manifest: ", "struct Package"},
        {R"({"version":"0.0.3","date":"d","packages":{"windows":{"url":"https://e/a.zip","size":-1,"sha256":""}}})",
         "unreadable manifest: ", "struct Package"},
        {R"({"version":"0.0.3","date":"d","packages":{"windows":{"url":"https://e/a.zip","size":"5","sha256":""}}})",
         "unreadable manifest: ", "struct Package"},
        {R"({"version":"0.0.3","date":"d","packages":{"windows":{"url":"https://e/a.zip","size":18446744073709551616,"sha256":""}}})",
         "unreadable manifest: ", "struct Package"},
        {manifest_text("0.0.3.1"), "bad version 0.0.3.1"},
        {manifest_text("1.0"), "bad version 1.0"},
        // Another platform's bad package spoils the whole manifest.
        {manifest_text("0.0.3", fmt::format(R"(,"aaa":{{"url":"https://e/a.zip","size":0,"sha256":"{}"}})", digest_a)),
         "bad size 0"},
        {manifest_text("0.0.3", fmt::format(R"(,"zzz":{{"url":"https://e/a.zip","size":536870913,"sha256":"{}"}})", digest_a)),
         "bad size 536870913"},
        {manifest_text("0.0.3", fmt::format(R"(,"linux":{{"url":"http://e/a.zip","size":5,"sha256":"{}"}})", digest_a)),
         "not an HTTPS address: http://e/a.zip"},
        {manifest_text("0.0.3", fmt::format(R"(,"linux":{{"url":"https://e/a.zip","size":5,"sha256":"{}"}})",
                                            std::string(63, 'a'))),
         "bad checksum"},
        {manifest_text("0.0.3", fmt::format(R"(,"linux":{{"url":"https://e/a.zip","size":5,"sha256":"{}g"}})",
                                            std::string(63, 'a'))),
         "bad checksum"},
    };
    (void)good_package;
    // Accepted: unknown members, null or missing notes, and an empty packages object. Wrong types
    // name the struct that failed. Broken JSON and duplicate keys give only the prefix. Version,
    // size, address and checksum rules then apply to every platform's package, not only windows.
    for (const auto& c : cases) {
        auto result = verify(c.text);
        if (!c.reason_prefix) {
            EXPECT_TRUE(result) << c.text << ": " << result.error().message();
            continue;
        }
        ASSERT_FALSE(result) << c.text;
        ASSERT_TRUE(result.error().is<NotGenuine>()) << c.text;
        const std::string reason = reason_of(result.error());
        EXPECT_TRUE(reason.starts_with(c.reason_prefix)) << c.text << " gave " << reason;
        EXPECT_NE(reason.find(c.names), std::string::npos) << c.text << " gave " << reason;
    }
    // 536870912 is the largest size accepted, since one byte more is refused above; a checksum of
    // 64 uppercase F digits is well formed.
    auto read = verify(manifest_text("0.0.3", fmt::format(R"(,"linux":{{"url":"https://e/b.zip","size":536870912,"sha256":"{}"}})",
                                                        std::string(64, 'F'))));
    ASSERT_TRUE(read);
    // Every platform's package is kept, not only the one checked.
    EXPECT_EQ(read->packages.size(), 2u);
    EXPECT_EQ(read->packages.at("linux").size, 536870912u);
    EXPECT_EQ(read->notes, "https://example.com/notes");
}

// A check against the test server, with the test's certificate authority and key.
class UpdateCheckNet : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own server and port, and settings_ trusts the CA that signed that
        // server's certificate.
        server_ = std::make_unique<TestServer>(root_.path(), &ca_);
        settings_.ca_file = ca_.ca_file();
    }

    // Publishes the manifest as latest.json, signed, unless a signature text is given.
    std::string publish(const std::string& manifest, std::optional<std::string> signature = std::nullopt) {
        // Both files are rewritten on each publish, so one test can publish several manifests in
        // turn at the same address.
        write_file(root_.path() + "/latest.json", manifest);
        write_file(root_.path() + "/latest.json.sig", signature ? *signature : key_.sign(manifest));
        // Only the manifest's address is returned; the signature is fetched from this address with
        // .sig appended.
        return server_->url("/files/latest.json");
    }
    Result<std::optional<Available>> run(const std::string& address, std::string_view current = "0.0.2") {
        // Checks for windows with the fixture's key, using 0.0.2 as the running version unless
        // another is given.
        return check_at(address, "windows", key_.public_text(), current, settings_);
    }

    // Members are destroyed in reverse order, so server_ stops before the folder and the CA it
    // uses are removed.
    TestCa ca_;
    TempDir root_;
    TestKey key_;
    std::unique_ptr<TestServer> server_;
    ClientSettings settings_;
};

TEST_F(UpdateCheckNet, NewerVersionIsAvailable) {
    auto result = run(publish(manifest_text("v0.0.3")));
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(result->has_value());
    // The version text is kept as published, v prefix included, and the package is the windows
    // one.
    const Available expected{"v0.0.3", "2026-12-01", "https://example.com/notes",
                             Package{"https://example.com/pkg.zip", 1000, digest_a}};
    EXPECT_EQ(**result, expected);

    // The same manifest is no update for a version at or above it, and a newer version
    // without this platform's package is none either.
    for (const char* current : {"0.0.3", "0.1.0"}) {
        auto same = run(publish(manifest_text("0.0.3")), current);
        ASSERT_TRUE(same) << same.error().message();
        EXPECT_FALSE(same->has_value()) << current;
    }
    // A platform missing from packages gives no update rather than an error.
    auto other = check_at(publish(manifest_text("0.0.3")), "macos", key_.public_text(), "0.0.2", settings_);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_value());

    // Without the test's authority the server is not trusted.
    auto untrusted = check_at(publish(manifest_text("0.0.3")), "windows", key_.public_text(), "0.0.2", {});
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().is<Network>()) << untrusted.error().message();
    EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos) << untrusted.error().message();
}

TEST_F(UpdateCheckNet, ManifestAndSignatureSizeLimits) {
    // A manifest padded with a member of its own to an exact size.
    auto sized = [&](std::size_t size) {
        const std::string base = manifest_text("0.0.3", "", R"(,"pad":"")");
        std::string text = base;
        // base ends with the empty pad string's closing quote and then the object's closing brace.
        // Inserting before those two characters fills the pad with p's until the text is exactly
        // `size` long.
        text.insert(text.size() - 2, std::string(size - base.size(), 'p'));
        EXPECT_EQ(text.size(), size);
        return text;
    };
    auto fits = run(publish(sized(65'535)));
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_TRUE(fits->has_value());
    // 65535 bytes is accepted and 65536 is refused during the fetch as a Network error.
    auto too_big = run(publish(sized(65'536)));
    ASSERT_FALSE(too_big);
    EXPECT_TRUE(too_big.error().is<Network>()) << too_big.error().message();

    const std::string manifest = manifest_text("0.0.3");
    const std::string signature = key_.sign(manifest);
    // Newlines pad the signature to 1023 bytes, which passes because white space around a
    // signature is trimmed; 1024 bytes is refused during the fetch.
    auto long_signature = run(publish(manifest, signature + std::string(1023 - signature.size(), '\n')));
    ASSERT_TRUE(long_signature) << long_signature.error().message();
    auto too_long = run(publish(manifest, signature + std::string(1024 - signature.size(), '\n')));
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().is<Network>()) << too_long.error().message();

    // A 0xff byte cannot be UTF-8 text, so the signature is refused with its own reason.
    auto not_text = run(publish(manifest, signature + "\xff"));
    ASSERT_FALSE(not_text);
    EXPECT_EQ(reason_of(not_text.error()), "the signature is not text");

    auto missing = run(server_->url("/files/absent.json"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<Network>());
    // A 404 comes back as a Network error whose message includes the status code.
    EXPECT_NE(missing.error().message().find("404"), std::string::npos) << missing.error().message();
}

TEST_F(UpdateCheckNet, PlainHttpOnlyToLoopbackWithPort) {
    const std::string manifest = manifest_text("0.0.3");
    publish(manifest);
    TestServer plain_loopback(root_.path(), nullptr, "127.0.0.1");
    auto loopback = run(plain_loopback.url("/files/latest.json"));
    ASSERT_TRUE(loopback) << loopback.error().message();
    EXPECT_TRUE(loopback->has_value());

    // User information before another loopback host: refused before any request.
    TestServer elsewhere(root_.path(), nullptr, "127.0.0.2");
    const std::string address =
        fmt::format("http://127.0.0.1:1@127.0.0.2:{}/files/latest.json", elsewhere.port());
    auto refused = run(address);
    ASSERT_FALSE(refused);
    EXPECT_EQ(reason_of(refused.error()), "not an HTTPS address: " + address);
    // An empty log shows that no connection ever reached 127.0.0.2.
    EXPECT_EQ(elsewhere.log(), "");
}

TEST_F(UpdateCheckNet, RedirectsOnlyToHttps) {
    const std::string manifest = manifest_text("0.0.3");
    publish(manifest);
    TestServer plain(root_.path(), nullptr, "127.0.0.1");
    // The .sig request goes through the same redirect route with ".sig" appended to its target.
    auto to_http = run(server_->url("/redirect?to=" + plain.url("/files/latest.json")));
    ASSERT_FALSE(to_http);
    EXPECT_TRUE(to_http.error().is<Network>()) << to_http.error().message();
    EXPECT_NE(to_http.error().message().find("Protocol \"http\" not supported"), std::string::npos)
        << to_http.error().message();
    EXPECT_EQ(plain.log(), "");

    // A redirect from the HTTPS server to itself is followed, and the body comes back unchanged
    // within the 65536-byte limit.
    auto fetched = fetch(Client{settings_}, server_->url("/redirect?to=" + server_->url("/files/latest.json")), 65'536);
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(*fetched, manifest);
    EXPECT_NE(server_->log().find("GET /files/latest.json"), std::string::npos);
}

// Elapsed wall time in seconds, as a double, for the printed timings and the bounds.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(UpdateCheckNet, SilentServersEndTheTransfer) {
    // Short limits keep each case down to a few seconds.
    settings_.head_timeout = 1s;
    settings_.stall_time = 2s;
    const Client client{settings_};
    {
        const auto start = std::chrono::steady_clock::now();
        auto result = fetch(client, server_->url("/no-head"), 65'536);
        const double took = seconds_since(start);
        std::cout << "no head: ended after " << took << " s\n";
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<Network>());
        EXPECT_EQ(reason_of(result.error()), "the server sent no response within 1s");
        // /no-head never answers, so the 1s head timeout must end the fetch in under 2 seconds.
        EXPECT_LT(took, 2.0);
    }
    for (const char* route : {"/silent", "/trickle"}) {
        const auto start = std::chrono::steady_clock::now();
        // The 10000000-byte limit is far above anything these routes send, so only the stall rule
        // can end the transfer.
        auto result = fetch(client, server_->url(route), 10'000'000);
        const double took = seconds_since(start);
        std::cout << route << ": ended after " << took << " s\n";
        ASSERT_FALSE(result) << route;
        EXPECT_TRUE(result.error().is<Network>());
        EXPECT_EQ(reason_of(result.error()), "the server stopped sending (less than 1024 bytes per second for 2s)")
            << route;
        // /silent sends nothing after its head, and /trickle sends 2 bytes a second; both are
        // below 1024 bytes a second. The run must end within the 2s stall window plus 6 seconds of
        // slack.
        EXPECT_LT(took, 2.0 + 6.0) << route;
    }
}

TEST_F(UpdateCheckNet, SteadyTransferAboveTheStallLimitCompletes) {
    settings_.head_timeout = 1s;
    settings_.stall_time = 1s;
    // 24 KiB of one repeated byte, so any lost or reordered chunk would show as a length mismatch.
    std::string body(24 * 1024, 's');
    write_file(root_.path() + "/steady.bin", body);
    // 8 KiB a second for three seconds: longer than both limits, faster than the stall rate.
    auto result = fetch(Client{settings_}, server_->url("/steady/steady.bin?bps=8192"), 1'000'000);
    ASSERT_TRUE(result) << result.error().message();
    // The whole body must arrive, so the stall rule judges the rate, not the total time.
    EXPECT_EQ(*result, body);
}

}  // namespace
}  // namespace ombrafell_core::update

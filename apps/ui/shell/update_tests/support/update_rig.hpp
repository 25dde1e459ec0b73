// What the update commands' tests share: an HTTPS test server with its certificate authority
// and signing key, signed manifests and ZIP packages published on it, a data folder of the
// test's own, and snapshots of install folders.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/support/update_fixtures.hpp"
#include "core/tests/support/update_server.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_app_test {

namespace fs = std::filesystem;

// A manifest's fields for this build's platform.
struct Release {
    std::string version = "0.0.3";
    std::string date = "2026-12-01";
    std::optional<std::string> notes;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    std::string platform = "linux-x86_64";
};

class UpdateRig {
public:
    UpdateRig();

    // The package on the server under `name`: its bytes, and a release that names it.
    Release publish_package(const std::string& name, const std::vector<ombrafell_test::ZipEntry>& entries);
    // Signs and serves latest.json with that one release; the manifest's address.
    std::string publish(const Release& release);
    // A file of the server's root, as /files/NAME serves it.
    void put(const std::string& name, const std::string& bytes);

    std::string public_key() const { return key_.public_text(); }
    std::string ca_file() const { return ca_.ca_file(); }
    ombrafell_test::TestServer& server() { return *server_; }
    const fs::path& root() const { return root_; }
    // A fresh folder below the test's own.
    fs::path folder(const std::string& name) const;

private:
    ombrafell_test::TestCa ca_;
    ombrafell_test::TestKey key_;
    ombrafell_test::TempDir dir_;
    fs::path root_;
    std::unique_ptr<ombrafell_test::TestServer> server_;
};

// Every entry under the folder: files as "file MODE BYTES", folders as "folder".
std::map<std::string, std::string> snapshot(const fs::path& folder);
// A file with its mode, parent folders made.
void write_with_mode(const fs::path& path, const std::string& bytes, unsigned mode);
// Random bytes, the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);

}  // namespace ombrafell_app_test

/*
 * Holds the shared update-test rig. A temporary folder's "www" subfolder is the HTTPS test
 * server's root, and ZIP packages and signed manifests are written there to be served under
 * /files/. The file also provides helpers that snapshot a folder into a comparable map, write
 * files with given modes, and make repeatable pseudo-random bytes. Packages must be published
 * before the manifest that names them, because the release's size and checksum come from the
 * written package.
 */
#include "apps/ui/shell/update_tests/support/update_rig.hpp"

#include <sys/stat.h>

#include <random>

#include <nlohmann/json.hpp>

namespace ombrafell_app_test {

using ombrafell_test::read_file;
using ombrafell_test::write_file;

// root_ uses dir_, which is declared earlier and so already exists. The server is created only
// after its root folder exists, and it takes the test CA.
UpdateRig::UpdateRig() : root_(fs::path(dir_.path()) / "www") {
    fs::create_directories(root_);
    server_ = std::make_unique<ombrafell_test::TestServer>(root_.string(), &ca_);
}

// The ZIP goes straight into the server root, so it is served at /files/NAME. Size and sha256 are
// computed from the exact bytes write_zip returns, so the release matches what the server sends.
Release UpdateRig::publish_package(const std::string& name, const std::vector<ombrafell_test::ZipEntry>& entries) {
    const std::string bytes = ombrafell_test::write_zip((root_ / name).string(), entries);
    Release release;
    release.url = server_->url("/files/" + name);
    release.size = bytes.size();
    release.sha256 = ombrafell_test::sha256_hex(bytes);
    return release;
}

// ordered_json keeps the keys in the order version, date, notes, packages, and notes is left out
// when absent. packages maps the release's single platform to its package, and the text is dumped
// with an indent of 2.
std::string UpdateRig::publish(const Release& release) {
    nlohmann::ordered_json package = {{"url", release.url}, {"size", release.size}, {"sha256", release.sha256}};
    nlohmann::ordered_json manifest = {{"version", release.version}, {"date", release.date}};
    if (release.notes) manifest["notes"] = *release.notes;
    manifest["packages"] = {{release.platform, package}};
    const std::string text = manifest.dump(2);
    put("latest.json", text);
    // The signature covers exactly `text`. Rewriting latest.json afterwards, or replacing the .sig
    // file as some tests do, makes verification fail.
    put("latest.json.sig", key_.sign(text) + "\n");
    return server_->url("/files/latest.json");
}

void UpdateRig::put(const std::string& name, const std::string& bytes) { write_file((root_ / name).string(), bytes); }

// create_directories leaves an existing folder alone, so calling this again with the same name
// returns the same path with its contents kept.
fs::path UpdateRig::folder(const std::string& name) const {
    const fs::path out = fs::path(dir_.path()) / name;
    fs::create_directories(out);
    return out;
}

// Keys are paths relative to `folder`, and std::map sorts them, so two snapshots compare equal
// regardless of iteration order. lstat reports an entry's own mode. The mode is masked to 07777
// and written in decimal, so 0644 becomes "420" and 0755 becomes "493".
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(folder).string();
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        if (it->is_directory()) {
            out[relative] = "folder";
        } else {
            out[relative] = "file " + std::to_string(st.st_mode & 07777) + " " + read_file(it->path().string());
        }
    }
    return out;
}

void write_with_mode(const fs::path& path, const std::string& bytes, unsigned mode) {
    fs::create_directories(path.parent_path());
    write_file(path.string(), bytes);
    ::chmod(path.c_str(), mode);
}

// A fixed-seed mt19937 yields the same sequence every run. Each char keeps the low 8 bits of a
// 32-bit draw, so equal `n` and `seed` rebuild identical contents for comparison.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

}  // namespace ombrafell_app_test

/*
 * Pairs a host data folder with a guest data folder for tests. Each folder gets its identity
 * loaded or created, then each side's peers file lists the other side's fingerprint: guests.json
 * in the host folder and hosts.json in the guest folder. If either identity fails, it writes
 * nothing and returns false.
 */
#include "stream/tests/support/paired_folders.hpp"

#include "stream/json.hpp"
#include "stream/net/identity.hpp"
#include "stream/tests/support/process.hpp"

namespace ombrafell_test {
namespace {

void write_peers(const std::filesystem::path& file, const std::string& name, const std::string& fingerprint) {
    using ombrafell_stream::json::Value;
    write_file(file.string(),
               ombrafell_stream::json::dump(Value::array({{{"fingerprint", fingerprint}, {"name", name}}})));
}

}  // namespace

bool pair_folders(const std::filesystem::path& host_data, const std::filesystem::path& guest_data) {
    using ombrafell_stream::net::identity::Identity;
    auto host = Identity::load_or_create(host_data);
    auto guest = Identity::load_or_create(guest_data);
    if (!host.ok() || !guest.ok()) return false;
    write_peers(host_data / "guests.json", "Test guest", guest->fingerprint.to_string());
    write_peers(guest_data / "hosts.json", "Host", host->fingerprint.to_string());
    return true;
}

}  // namespace ombrafell_test

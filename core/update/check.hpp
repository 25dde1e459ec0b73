// Finding a newer version: the signed manifest, its checks, and version comparison.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/update/error.hpp"
#include "core/update/http.hpp"

namespace ombrafell_core::update {

// The manifest and signature size caps: bodies must stay below these.
inline constexpr std::size_t manifest_limit = 65'536;
inline constexpr std::size_t signature_limit = 1'024;
// The largest package the updater takes.
inline constexpr std::uint64_t max_package_size = 536'870'912;

// One platform's download.
struct Package {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;  // 64 hexadecimal digits, either case
    bool operator==(const Package&) const = default;
};

// The published manifest (latest.json).
struct Manifest {
    std::string version;
    std::string date;
    std::optional<std::string> notes;
    std::map<std::string, Package> packages;  // by platform key, in byte order
};

// A newer version for this platform, copied out of the manifest.
struct Available {
    std::string version;
    std::string date;
    std::optional<std::string> notes;
    Package package;
    bool operator==(const Available&) const = default;
};

// A version as compared: numbers first, then a release before any pre-release of the same
// numbers, then the pre-release texts as raw bytes.
struct VersionKey {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    bool release = false;
    std::string pre_release;
    auto operator<=>(const VersionKey&) const = default;
};

// "MAJOR.MINOR.PATCH" with an optional "-pre-release", after leading "v"s and surrounding
// white space; none when the text is not of that form.
std::optional<VersionKey> parse_version(std::string_view text);
// Whether `candidate` is a greater version than `current`; false when either is invalid.
bool is_newer(std::string_view current, std::string_view candidate);

// The manifest address built in, trimmed; none when this build does not check for updates.
std::optional<std::string> manifest_url();
// The public key built in, as the build gave it (standard base64).
std::string_view public_key();

// Checks the signature over the manifest's exact bytes with the public key (base64), then
// reads the manifest and checks its version and every package.
Result<Manifest> verify_manifest(std::string_view manifest, std::string_view signature, std::string_view public_key);

// The whole check against the built-in address, key and version. `Disabled`, without any
// network use, when no address is built in.
Result<std::optional<Available>> check(std::string_view platform);
// The same with everything given.
Result<std::optional<Available>> check_at(std::string_view manifest_address, std::string_view platform,
                                          std::string_view public_key, std::string_view current_version,
                                          const ClientSettings& settings = {});

}  // namespace ombrafell_core::update

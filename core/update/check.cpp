/*
 * Finds an update by fetching a JSON manifest and a detached signature stored at the same address
 * plus ".sig". It verifies the Ed25519 signature over the raw manifest bytes with libsodium. Only
 * after that does it parse the manifest through Reader and check its version and every package.
 * check_at then compares the signed version with the running one and picks the package for the
 * requested platform. The manifest address and the public key are built in through the two macros,
 * and an empty address turns the updater off.
 */
#include "core/update/check.hpp"

#include <sodium.h>

#include <charconv>
#include <vector>

#include "core/text.hpp"
#include "stream/json.hpp"
#include "stream/utf8.hpp"

#ifndef OMBRAFELL_UPDATE_MANIFEST_URL
#define OMBRAFELL_UPDATE_MANIFEST_URL ""
#endif
#ifndef OMBRAFELL_UPDATE_PUBLIC_KEY
#define OMBRAFELL_UPDATE_PUBLIC_KEY ""
#endif

namespace ombrafell_core::update {
namespace {

namespace json = ombrafell_stream::json;

UpdateError not_genuine(std::string reason) { return NotGenuine{std::move(reason)}; }

// Standard base64 with canonical padding, nothing else around or inside it.
std::optional<std::string> base64_decode(std::string_view text) {
    // An upper bound on the decoded bytes plus slack, e.g. 88 characters give a 69-byte buffer.
    // The real length comes back in length.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // The null ignore set means no character is skipped, so spaces or newlines inside the text
    // fail. Callers trim the ends first.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// A non-empty run of decimal digits, with one optional leading "+", that fits in 64 bits.
std::optional<std::uint64_t> version_number(std::string_view text) {
    // A "+" on its own leaves an empty text and is refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    // The loop has already rejected signs and other characters, so from_chars adds only the
    // overflow check: 18446744073709551616 is refused.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reading the manifest's records with exact types; each error names the record it expected.
class Reader {
public:
    // Holds the first failure only. Any getter may set it, so callers check it after each step and
    // stop.
    std::optional<std::string> error;

    const json::Value* field(const json::Value& object, const char* name, const char* record, bool required) {
        auto it = object.find(name);
        // An optional field that is missing or null gives nullptr without an error. A missing
        // required field records one.
        if (it == object.end() || (!required && it->is_null())) {
            if (required) fail(fmt::format("missing field `{}` in struct {}", name, record));
            return nullptr;
        }
        return &*it;
    }

    std::string string(const json::Value& object, const char* name, const char* record) {
        // Yields an empty string on any failure, with the reason left in error.
        return text_of(field(object, name, record, true), name, record).value_or("");
    }

    std::optional<std::string> optional_string(const json::Value& object, const char* name, const char* record) {
        return text_of(field(object, name, record, false), name, record);
    }

    std::uint64_t unsigned_integer(const json::Value& object, const char* name, const char* record) {
        const json::Value* v = field(object, name, record, true);
        if (!v) return 0;
        // A fraction, a negative number or one past 64 bits is not rounded or wrapped into range.
        if (!v->is_number_unsigned()) {
            fail(fmt::format("invalid value: {} {} for field `{}`, expected an unsigned 64-bit integer in struct {}",
                             json::type_name(*v), json::dump(*v), name, record));
            return 0;
        }
        return v->get<std::uint64_t>();
    }

    Package package(const std::string& key, const json::Value& v) {
        Package p;
        if (!v.is_object()) {
            fail(fmt::format("invalid type: {} for package `{}`, expected struct Package", json::type_name(v), key));
            return p;
        }
        // Fields are read in a fixed order, so the reported error is the first one among url, size
        // and sha256.
        p.url = string(v, "url", "Package");
        if (error) return p;
        p.size = unsigned_integer(v, "size", "Package");
        if (error) return p;
        p.sha256 = string(v, "sha256", "Package");
        return p;
    }

    Manifest manifest(const json::Value& v) {
        Manifest m;
        if (!v.is_object()) {
            fail(fmt::format("invalid type: {}, expected struct Manifest", json::type_name(v)));
            return m;
        }
        m.version = string(v, "version", "Manifest");
        if (error) return m;
        m.date = string(v, "date", "Manifest");
        if (error) return m;
        // notes may be missing or null; any other value that is not a string still fails.
        m.notes = optional_string(v, "notes", "Manifest");
        if (error) return m;
        const json::Value* packages = field(v, "packages", "Manifest", true);
        if (!packages) return m;
        if (!packages->is_object()) {
            fail(fmt::format("invalid type: {} for field `packages`, expected a map of struct Package in struct Manifest",
                             json::type_name(*packages)));
            return m;
        }
        // Stops at the first bad package. Packages before it are already in m, but verify_manifest
        // discards m once error is set.
        for (const auto& [key, value] : packages->items()) {
            Package p = package(key, value);
            if (error) return m;
            m.packages.emplace(key, std::move(p));
        }
        return m;
    }

private:
    std::optional<std::string> text_of(const json::Value* v, const char* name, const char* record) {
        if (!v) return std::nullopt;
        if (!v->is_string()) {
            fail(fmt::format("invalid type: {} for field `{}`, expected a string in struct {}", json::type_name(*v),
                             name, record));
            return std::nullopt;
        }
        return v->get<std::string>();
    }

    void fail(std::string text) {
        if (!error) error = std::move(text);
    }
};

bool is_hex_digest(std::string_view text) {
    // 64 hex digits in either case, the length of a SHA-256 digest written in hex.
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

std::optional<VersionKey> parse_version(std::string_view text) {
    text = text::trim(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    VersionKey key;
    // Only the first dash splits, so "1.2.3-rc-1" gets the pre-release "rc-1", and dots after the
    // dash are not counted. release is set only when there is no dash at all, so "1.2.3-" is a
    // pre-release with an empty tag.
    const auto dash = text.find('-');
    std::string_view numbers = text;
    if (dash == std::string_view::npos) {
        key.release = true;
    } else {
        numbers = text.substr(0, dash);
        key.pre_release = std::string(text.substr(dash + 1));
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const auto dot = numbers.find('.', start);
        pieces.push_back(numbers.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() != 3) return std::nullopt;
    const auto major = version_number(pieces[0]);
    const auto minor = version_number(pieces[1]);
    const auto patch = version_number(pieces[2]);
    if (!major || !minor || !patch) return std::nullopt;
    key.major = *major;
    key.minor = *minor;
    key.patch = *patch;
    return key;
}

bool is_newer(std::string_view current, std::string_view candidate) {
    const auto a = parse_version(current);
    const auto b = parse_version(candidate);
    // A version that cannot be parsed on either side is never newer.
    return a && b && *b > *a;
}

std::optional<std::string> manifest_url() {
    const std::string_view built_in = text::trim(OMBRAFELL_UPDATE_MANIFEST_URL);
    if (built_in.empty()) return std::nullopt;
    return std::string(built_in);
}

std::string_view public_key() { return OMBRAFELL_UPDATE_PUBLIC_KEY; }

Result<Manifest> verify_manifest(std::string_view manifest, std::string_view signature, std::string_view public_key) {
    // A libsodium start-up failure is reported the same way as a bad signature.
    if (sodium_init() < 0) return not_genuine("the signature does not match");
    const auto key = base64_decode(text::trim(public_key));
    if (!key) return not_genuine("bad public key");
    const auto sig = base64_decode(text::trim(signature));
    if (!sig) return not_genuine("the signature is not base64");
    // The sizes are checked before verifying, so the verifier never reads past a short key or
    // signature.
    if (key->size() != crypto_sign_PUBLICKEYBYTES || sig->size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                    reinterpret_cast<const unsigned char*>(key->data())) != 0) {
        return not_genuine("the signature does not match");
    }

    // Parsing starts only after the signature holds, so the JSON reader only sees signed bytes.
    auto parsed = json::parse(manifest);
    if (!parsed) return not_genuine(fmt::format("unreadable manifest: {}", parsed.error().to_string()));
    Reader reader;
    Manifest m = reader.manifest(*parsed);
    if (reader.error) return not_genuine(fmt::format("unreadable manifest: {}", *reader.error));

    if (!parse_version(m.version)) return not_genuine(fmt::format("bad version {}", m.version));
    // Every platform's package must be sound, not only the caller's.
    for (const auto& [platform, package] : m.packages) {
        // check_url's own error is returned as it is.
        OMB_TRY(check_url(package.url));
        // Sizes run from 1 to max_package_size inclusive, so 0 is refused.
        if (package.size < 1 || package.size > max_package_size) {
            return not_genuine(fmt::format("bad size {}", package.size));
        }
        if (!is_hex_digest(package.sha256)) return not_genuine("bad checksum");
    }
    return m;
}

Result<std::optional<Available>> check(std::string_view platform) {
    const auto address = manifest_url();
    if (!address) return UpdateError(Disabled{});
    return check_at(*address, platform, public_key(), OMBRAFELL_VERSION);
}

Result<std::optional<Available>> check_at(std::string_view manifest_address, std::string_view platform,
                                          std::string_view public_key, std::string_view current_version,
                                          const ClientSettings& settings) {
    const Client client{settings};
    // The manifest and the signature are fetched with separate byte limits, manifest first, and
    // any fetch error ends the check.
    const std::string manifest = OMB_TRY(fetch(client, manifest_address, manifest_limit));
    const std::string signature = OMB_TRY(fetch(client, std::string(manifest_address) + ".sig", signature_limit));
    // Signature bytes that are not UTF-8 are refused before trimming and decoding.
    if (!ombrafell_stream::utf8::valid(signature)) return not_genuine("the signature is not text");
    Manifest m = OMB_TRY(verify_manifest(manifest, signature, public_key));

    // No newer version and no package for this platform both give an empty result, not an error.
    // The version is compared first.
    if (!is_newer(current_version, m.version)) return std::optional<Available>();
    auto it = m.packages.find(std::string(platform));
    if (it == m.packages.end()) return std::optional<Available>();
    return std::optional<Available>(Available{m.version, m.date, m.notes, it->second});
}

}  // namespace ombrafell_core::update

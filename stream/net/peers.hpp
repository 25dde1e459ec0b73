// The paired-devices file: "guests.json" on a host, "hosts.json" on a guest.
// A JSON array of {name, fingerprint}, in file order.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/error.hpp"
#include "stream/net/identity.hpp"

namespace ombrafell_stream::net::peers {

struct Peer {
    std::string name;
    std::string fingerprint;  // 64 lower-case hex digits in files this engine writes

    bool operator==(const Peer&) const = default;
};

class Peers {
public:
    // A missing file gives an empty list bound to `path`; nothing is created until a save.
    static Result<Peers> load(const std::filesystem::path& path);
    static Peers empty(std::filesystem::path path) { return Peers(std::move(path), {}); }

    // The first entry whose fingerprint text equals the fingerprint's, exactly.
    std::optional<Peer> find(const identity::Fingerprint& fingerprint) const;

    // `add` and `remove` change the list as the file holds it at that moment, under the lock
    // of the file's folder, so that a change another process saved since this list was loaded
    // is kept; the list in memory is then the file's. When the file cannot be read or saved,
    // nothing changes in the file, and the list in memory is what the file still holds.

    // Replaces any entry with this fingerprint by {name, fingerprint} at the end, and saves.
    Status add(std::string name, const identity::Fingerprint& fingerprint);

    // Removes every entry whose fingerprint equals the text byte for byte; saves only when
    // something was removed, and says whether something was.
    Result<bool> remove(std::string_view fingerprint);

    // Writes the whole list (crash-safe replacement of the file).
    Status save() const;

    const std::vector<Peer>& list() const { return list_; }
    const std::filesystem::path& path() const { return path_; }

    // The file's text: an indented array (two spaces per level), no final newline.
    static std::string to_text(const std::vector<Peer>& list);
    static Result<std::vector<Peer>> from_text(std::string_view text);

private:
    Peers(std::filesystem::path path, std::vector<Peer> list) : path_(std::move(path)), list_(std::move(list)) {}

    // Reads the file under its folder's lock, lets `change` edit that list (true when it
    // changed something) and saves it when it did; whether it did. The folder is created
    // first when `create_folder` says so.
    Result<bool> rewrite(const std::function<bool(std::vector<Peer>&)>& change, bool create_folder);

    std::filesystem::path path_;
    std::vector<Peer> list_;
};

}  // namespace ombrafell_stream::net::peers

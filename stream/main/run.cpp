/*
 * Carries out one parsed command line. It settles the data folder first, and returns
 * no_data_folder_message as the error when none is found, then dispatches on the command's
 * alternative. The guests, pair and paired subcommands run here and report only through events.
 * Every other alternative goes to platform, with the whole command and the folder. Each pairing
 * subcommand builds a client on the data folder and resolves the host before talking to it, so a
 * resolution failure ends it before any exchange.
 */
#include "stream/main/run.hpp"

#include <cstdlib>

#include "stream/client/client.hpp"
#include "stream/files.hpp"
#include "stream/net/peers.hpp"
#include "stream/platform/events.hpp"
#include "stream/platform/platform.hpp"
#include "stream/utf8.hpp"

namespace ombrafell_stream {
namespace {

const char* variable(const char* name) { return std::getenv(name); }

// A variable that is set and valid UTF-8.
std::optional<std::string> text_variable(const char* name) {
    const char* value = variable(name);
    // An unset variable and one whose bytes are not valid UTF-8 both count as absent, so
    // device_name moves on to its next source.
    if (value == nullptr || !utf8::valid(value)) return std::nullopt;
    return std::string(value);
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

json::Value peer_list(const std::vector<net::peers::Peer>& list) {
    json::Value array = json::Value::array();
    // Each peer becomes an object with the two keys fingerprint and name, in the order the list
    // gives.
    for (const auto& peer : list) array.push_back({{"fingerprint", peer.fingerprint}, {"name", peer.name}});
    return array;
}

Status guests(const std::filesystem::path& folder, const GuestsArgs& args) {
    auto peers = OMB_TRY(net::peers::Peers::load(folder / "guests.json"));
    if (args.remove) {
        // The removal's outcome (true or false) is emitted before the list, so a reader sees
        // "removed" first and then the guests that remain.
        bool removed = OMB_TRY(peers.remove(*args.remove));
        events::emit({{"event", "removed"}, {"removed", removed}});
    }
    events::emit({{"event", "guests"}, {"guests", peer_list(peers.list())}});
    return {};
}

// A client for the modes that only talk to a host: media datagrams are of no use to them.
Result<std::unique_ptr<client::Client>> talking_client(const std::filesystem::path& folder) {
    // The callback takes a byte and a buffer and drops both.
    return client::Client::create(folder, [](std::uint8_t, std::vector<std::uint8_t>) {});
}

Status pair(const std::filesystem::path& folder, const PairArgs& args) {
    auto guest = OMB_TRY(talking_client(folder));
    auto address = OMB_TRY(client::resolve(args.host));
    // The explicit or derived device name goes along with the PIN, and the returned host value is
    // passed unchanged into the "paired" event.
    auto host = OMB_TRY(guest->pair(address, device_name(args.name), args.pin));
    events::emit({{"event", "paired"}, {"host", host}});
    return {};
}

Status paired(const std::filesystem::path& folder, const PairedArgs& args) {
    auto guest = OMB_TRY(talking_client(folder));
    const auto address = OMB_TRY(client::resolve(args.host));
    const bool known = OMB_TRY(guest->is_paired(address));
    events::emit({{"event", "pairing"}, {"paired", known}});
    return {};
}


}  // namespace

std::optional<std::filesystem::path> data_folder(const std::optional<std::filesystem::path>& data_dir) {
    if (data_dir) return *data_dir;
    if (const char* local = variable("LOCALAPPDATA")) return std::filesystem::path(local) / "Ombrafell" / "stream";
    if (const char* xdg = variable("XDG_DATA_HOME")) return std::filesystem::path(xdg) / "Ombrafell" / "stream";
    if (const char* home = variable("HOME")) {
        return std::filesystem::path(home) / ".local" / "share" / "Ombrafell" / "stream";
    }
    return std::nullopt;
}

std::string device_name(const std::optional<std::string>& explicit_name) {
    if (explicit_name) return *explicit_name;
    if (auto name = text_variable("COMPUTERNAME")) return *name;
    if (auto name = text_variable("HOSTNAME")) return *name;
    // The file is used only when it can be read and is valid UTF-8. Surrounding blanks are
    // trimmed, so "box\n" gives "box", while a file of only whitespace falls through to the fixed
    // name.
    if (auto text = files::read_all("/etc/hostname"); text && utf8::valid(*text)) {
        std::string_view s = *text;
        while (!s.empty() && is_white(s.front())) s.remove_prefix(1);
        while (!s.empty() && is_white(s.back())) s.remove_suffix(1);
        if (!s.empty()) return std::string(s);
    }
    return "Ombrafell device";
}

Status run(const Cli& cli) {
    auto folder = data_folder(cli.data_dir);
    if (!folder) return Error(no_data_folder_message);
    // Alternatives are matched by type at compile time. Any type other than the three listed goes
    // to platform, so a new subcommand without its own branch lands there.
    return std::visit(
        [&](const auto& args) -> Status {
            using T = std::decay_t<decltype(args)>;
            if constexpr (std::is_same_v<T, GuestsArgs>) {
                return guests(*folder, args);
            } else if constexpr (std::is_same_v<T, PairArgs>) {
                return pair(*folder, args);
            } else if constexpr (std::is_same_v<T, PairedArgs>) {
                return paired(*folder, args);
            } else {
                return platform(cli.command, *folder);
            }
        },
        cli.command);
}

}  // namespace ombrafell_stream

#include "stream/net/peers.hpp"

#include <algorithm>

#include "stream/files.hpp"
#include "stream/json.hpp"

namespace ombrafell_stream::net::peers {

std::string Peers::to_text(const std::vector<Peer>& list) {
    json::Ordered array = json::Ordered::array();
    for (const auto& peer : list) {
        json::Ordered entry = json::Ordered::object();
        entry["name"] = peer.name;
        entry["fingerprint"] = peer.fingerprint;
        array.push_back(std::move(entry));
    }
    return json::dump_indented(array, 2);
}

Result<std::vector<Peer>> Peers::from_text(std::string_view text) {
    auto value = OMB_TRY(json::parse(text));
    if (!value.is_array()) {
        return Error("expected an array of paired devices, found " + std::string(json::type_name(value)));
    }
    std::vector<Peer> list;
    list.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& entry = value[i];
        auto where = "entry " + std::to_string(i + 1);
        if (!entry.is_object()) {
            return Error(where + ": expected an object, found " + std::string(json::type_name(entry)));
        }
        Peer peer;
        for (auto [key, target] : {std::pair{"name", &peer.name}, std::pair{"fingerprint", &peer.fingerprint}}) {
            auto it = entry.find(key);
            if (it == entry.end()) return Error(where + ": missing field `" + key + "`");
            if (!it->is_string()) {
                return Error(where + ": `" + key + "` is " + std::string(json::type_name(*it)) +
                             ", expected a string");
            }
            *target = it->get<std::string>();
        }
        list.push_back(std::move(peer));
    }
    return list;
}

Result<Peers> Peers::load(const std::filesystem::path& path) {
    auto text = files::read_all(path);
    if (!text) {
        if (text.error().is(std::errc::no_such_file_or_directory)) return Peers(path, {});
        return std::move(text).error().context("reading " + path.string());
    }
    auto list = OMB_TRY_CTX("reading " + path.string(), from_text(*text));
    return Peers(path, std::move(list));
}

std::optional<Peer> Peers::find(const identity::Fingerprint& fingerprint) const {
    auto text = fingerprint.to_string();
    for (const auto& peer : list_) {
        if (peer.fingerprint == text) return peer;
    }
    return std::nullopt;
}

Status Peers::add(std::string name, const identity::Fingerprint& fingerprint) {
    auto before = list_;
    auto text = fingerprint.to_string();
    std::erase_if(list_, [&](const Peer& p) { return p.fingerprint == text; });
    list_.push_back(Peer{std::move(name), std::move(text)});
    auto saved = save();
    if (!saved) list_ = std::move(before);
    return saved;
}

Result<bool> Peers::remove(std::string_view fingerprint) {
    auto before = list_;
    auto removed = std::erase_if(list_, [&](const Peer& p) { return p.fingerprint == fingerprint; });
    if (removed == 0) return false;
    auto saved = save();
    if (!saved) {
        list_ = std::move(before);
        return std::move(saved).error();
    }
    return true;
}

std::size_t Peers::forget(std::string_view fingerprint) {
    return std::erase_if(list_, [&](const Peer& p) { return p.fingerprint == fingerprint; });
}

Status Peers::save() const {
    if (path_.has_parent_path()) OMB_TRY(files::create_folders(path_.parent_path()));
    return files::write_atomic(path_, to_text(list_)).context("writing " + path_.string());
}

}  // namespace ombrafell_stream::net::peers

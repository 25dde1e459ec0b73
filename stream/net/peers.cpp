/*
 * Reads and writes the paired-devices list as JSON text and keeps an in-memory copy in step with
 * the file. from_text checks each entry's shape and reports the first bad one. add and remove go
 * through rewrite, which takes the folder lock, re-reads the file, applies the edit to it and
 * saves it atomically. save writes the in-memory list without that lock or re-read.
 */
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
        // Entries are numbered from 1 in messages; for example, a third entry without a name gives
        // "entry 3: missing field `name`".
        auto where = "entry " + std::to_string(i + 1);
        if (!entry.is_object()) {
            return Error(where + ": expected an object, found " + std::string(json::type_name(entry)));
        }
        Peer peer;
        // Only these two keys are read: any other field in an entry is ignored, and duplicate
        // fingerprints are kept as they stand.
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

namespace {

// The list the file holds; a missing file holds none.
Result<std::vector<Peer>> read_list(const std::filesystem::path& path) {
    auto text = files::read_all(path);
    if (!text) {
        // Only a missing file means an empty list; any other read failure, such as a permission
        // error, is returned with the path as context.
        if (text.error().is(std::errc::no_such_file_or_directory)) return std::vector<Peer>{};
        return std::move(text).error().context("reading " + path.string());
    }
    return OMB_TRY_CTX("reading " + path.string(), Peers::from_text(*text));
}

}  // namespace

Result<Peers> Peers::load(const std::filesystem::path& path) {
    auto list = OMB_TRY(read_list(path));
    return Peers(path, std::move(list));
}

std::optional<Peer> Peers::find(const identity::Fingerprint& fingerprint) const {
    auto text = fingerprint.to_string();
    for (const auto& peer : list_) {
        // Returns a copy of the first match; later entries with the same text are never reached.
        if (peer.fingerprint == text) return peer;
    }
    return std::nullopt;
}

Status Peers::add(std::string name, const identity::Fingerprint& fingerprint) {
    auto text = fingerprint.to_string();
    auto added = rewrite([&](std::vector<Peer>& list) {
        // Removing the old entry first moves a re-paired device to the end, under its new name.
        std::erase_if(list, [&](const Peer& p) { return p.fingerprint == text; });
        list.push_back(Peer{std::move(name), std::move(text)});
        return true;
    }, true);
    if (!added) return std::move(added).error();
    return {};
}

Result<bool> Peers::remove(std::string_view fingerprint) {
    return rewrite([&](std::vector<Peer>& list) {
        // erase_if returns the number removed, so the change reports true only when at least one
        // entry matched.
        return std::erase_if(list, [&](const Peer& p) { return p.fingerprint == fingerprint; }) > 0;
    }, false);
}

Result<bool> Peers::rewrite(const std::function<bool(std::vector<Peer>&)>& change, bool create_folder) {
    const auto folder = path_.parent_path();
    if (create_folder) OMB_TRY(files::create_folders(folder));
    auto lock = files::FolderLock::take(folder);
    if (!lock) {
        // A folder that does not exist holds no file, so nothing in it can be removed.
        if (!create_folder && lock.error().is(std::errc::no_such_file_or_directory)) {
            // The in-memory list is emptied to match the absent file.
            list_.clear();
            return false;
        }
        return std::move(lock).error().context("locking " + (folder.empty() ? std::string(".") : folder.string()));
    }
    // The file is re-read under the lock, so the edit applies to what other processes saved, not
    // to list_.
    auto list = OMB_TRY(read_list(path_));
    // The edit works on a copy, so that when it changes nothing or the save fails, list_ can take
    // the unchanged file list.
    auto changed = list;
    if (!change(changed)) {
        list_ = std::move(list);
        return false;
    }
    if (auto saved = files::write_atomic(path_, to_text(changed)); !saved) {
        list_ = std::move(list);
        return std::move(saved).error().context("writing " + path_.string());
    }
    list_ = std::move(changed);
    return true;
}

Status Peers::save() const {
    if (path_.has_parent_path()) OMB_TRY(files::create_folders(path_.parent_path()));
    return files::write_atomic(path_, to_text(list_)).context("writing " + path_.string());
}

}  // namespace ombrafell_stream::net::peers

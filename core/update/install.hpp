// Installing a verified update: the download checked against the signed manifest, the ZIP
// unpacked inside its folder, and the installed files replaced with backups kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/update/check.hpp"
#include "core/update/error.hpp"
#include "core/update/http.hpp"

namespace ombrafell_core::update {

// Called after every chunk with (bytes received so far, package size).
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The archive's file name in the work folder: the address's last "/" piece when it ends in
// ".zip" and holds no ":" or "\", otherwise "update.zip".
std::string archive_name(std::string_view url);

// Downloads the package into the work folder (created when missing), hashing it on the way,
// and gives the archive's path once its size and SHA-256 are the manifest's. After any
// failure no archive is left.
Result<std::filesystem::path> download(const Package& package, const std::filesystem::path& work_folder,
                                       const Progress& progress, const ClientSettings& settings = {});

// The entry name as a path inside the destination, read the Windows way ("/" and "\" both
// separate; a root, a drive or a climb above the top gives none); none as well when nothing
// is left of it.
std::optional<std::filesystem::path> enclosed_name(std::string_view name);

// Unpacks the archive into `destination`, which is emptied first. Entries whose names would
// leave it, and links, are refused.
Status extract(const std::filesystem::path& archive, const std::filesystem::path& destination);

// The package's top folder when `folder` holds exactly one entry and it is a folder, else `folder`.
Result<std::filesystem::path> package_root(const std::filesystem::path& folder);

// Appends every file under `folder`, relative to `root`, to `list`.
Status collect_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                     std::vector<std::filesystem::path>& list);

// Puts every file under `source_root` at the same place in `install_folder`, each existing
// file kept under its backup name as well: a second name of the file, or a whole copy where the
// file system has no hard links (the log says which). A file's name never goes without a whole
// file: the new copy is written beside it and renamed over it. If one cannot be replaced, all replaced
// before it are put back. While it works, the install folder holds `replacement_journal`, which lists each
// file before it is touched and goes once every file is in place, so that a replacement cut
// short (the process killed, the power gone) can be undone by `roll_back` at the next start.
// When a file cannot be put back after a failure, the journal stays for that start as well.
// An install folder that still holds a journal is refused.
Status apply(const std::filesystem::path& source_root, const std::filesystem::path& install_folder);

// The journal's name in the install folder.
inline constexpr std::string_view replacement_journal = ".update-under-way";

// Undoes a replacement that was cut short: with a journal in the install folder, every file it
// lists gets its backup back (or goes, when it was new), last first, and the journal goes.
// Whether there was one to undo. After a failure the journal stays, and so do the backups.
Result<bool> roll_back(const std::filesystem::path& install_folder);

// Where `apply` has got to, for tests that end it there: the file at `index` (in the sorted
// list) has its backup copy begun, empty (only where the file system has no hard links), has its
// backup name, has its new copy written beside it, or has the new copy in place.
enum class ApplyStep : std::uint8_t { copying_backup, backed_up, written, replaced };
using ApplyHook = std::function<void(std::size_t index, ApplyStep step)>;
void set_apply_hook_for_tests(ApplyHook hook);

// The call that gives a file its backup name as a hard link: 0, or the error number. Tests put
// one here that refuses as a file system without hard links does; an empty one is `::link`.
using LinkCall = std::function<int(const std::filesystem::path& file, const std::filesystem::path& backup)>;
void set_link_for_tests(LinkCall call);

// The backup name: the whole path with ".old" appended.
std::filesystem::path old_path(const std::filesystem::path& path);

// Deletes every "*.old" file at any depth under the folder; failures are ignored.
void remove_old(const std::filesystem::path& folder);

}  // namespace ombrafell_core::update

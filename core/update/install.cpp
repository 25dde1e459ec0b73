#include "core/update/install.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/paths.hpp"
#include "stream/files.hpp"
#include "stream/log.hpp"

namespace ombrafell_core::update {
namespace {

namespace fs = std::filesystem;
namespace logging = ombrafell_stream::logging;
using paths::OwnedFd;

constexpr std::size_t chunk_size = 65'536;
constexpr std::string_view log_target = "ombrafell_core::update";

UpdateError bad_download(std::string reason) { return BadDownload{std::move(reason)}; }

// Writes all of `bytes`; the system's error number on failure.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Closes the descriptor and reports a failed close (a delayed write error) as an error number.
int close_checked(OwnedFd& fd) {
    const int raw = fd.release();
    return ::close(raw) == 0 ? 0 : errno;
}

std::string hex_lower(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0xf]);
    }
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

struct ZipDeleter {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string zip_code_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Copies one entry's data into a new file at `target`.
Status unpack_entry(zip_file_t* entry, const std::string& name, const fs::path& target, mode_t mode) {
    OwnedFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return UpdateError::io_errno(errno);
    std::vector<char> buffer(chunk_size);
    while (true) {
        const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
        if (n < 0) return UpdateError(Io{fmt::format("could not unpack {}: {}", name, zip_file_strerror(entry))});
        if (n == 0) break;
        if (int err = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            return UpdateError::io_errno(err);
        }
    }
    if (::fchmod(out.get(), mode) != 0) return UpdateError::io_errno(errno);
    if (int err = close_checked(out)) return UpdateError::io_errno(err);
    return {};
}

bool is_ordinary(const fs::path& relative) {
    if (relative.empty() || relative.has_root_path()) return false;
    for (const auto& part : relative) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

// A new file at `target` (which must not exist) with the source's bytes, flushed. It gets the
// source's mode; a source without execute bits keeps those of the file it replaces (`old_mode`).
// `made` is called once the file is there, before any of its bytes.
std::optional<std::string> copy_fresh(const fs::path& source, const fs::path& target, mode_t old_mode,
                                      const std::function<void()>& made = {}) {
    OwnedFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return UpdateError::errno_text(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return UpdateError::errno_text(errno);
    mode_t mode = st.st_mode & 07777;
    if ((mode & 0111) == 0 && S_ISREG(old_mode)) mode |= old_mode & 0111;
    OwnedFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return UpdateError::errno_text(errno);
    if (made) made();
    std::vector<char> buffer(chunk_size);
    while (true) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return UpdateError::errno_text(errno);
        }
        if (n == 0) break;
        if (int err = write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            return UpdateError::errno_text(err);
        }
    }
    if (::fchmod(out.get(), mode) != 0) return UpdateError::errno_text(errno);
    if (::fsync(out.get()) != 0) return UpdateError::errno_text(errno);
    if (int err = close_checked(out)) return UpdateError::errno_text(err);
    return std::nullopt;
}

struct Replaced {
    fs::path target;
    bool existed;  // a file was there before and now has a backup
};

// Flushes a folder's entries (a file made, renamed or removed in it) to the disk.
std::optional<std::string> sync_folder(const fs::path& folder) {
    OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return UpdateError::errno_text(errno);
    if (::fsync(fd.get()) != 0) return UpdateError::errno_text(errno);
    return std::nullopt;
}

// A journal line: "1" when a file was there (and gets a backup) or "0" when the file
// is new, a tab, and the path relative to the install folder with "\" and line breaks escaped.
std::string journal_line(const fs::path& relative, bool existed) {
    std::string line = existed ? "1\t" : "0\t";
    for (char c : relative.string()) {
        if (c == '\\') {
            line += "\\\\";
        } else if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    return line + '\n';
}

// The entries of a journal's text, in order. A line cut short (the writer stopped in it) is
// no entry: nothing was touched for it.
std::vector<std::pair<fs::path, bool>> journal_entries(std::string_view text) {
    std::vector<std::pair<fs::path, bool>> out;
    while (true) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) break;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.size() < 3 || (line[0] != '0' && line[0] != '1') || line[1] != '\t') continue;
        std::string path;
        for (std::size_t i = 2; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                path += line[++i] == 'n' ? '\n' : line[i];
            } else {
                path += line[i];
            }
        }
        out.emplace_back(fs::path(path), line[0] == '1');
    }
    return out;
}

// The replacement's journal, kept on the disk: each file is listed, and the list flushed,
// before the file is touched.
class Journal {
public:
    static Result<Journal> create(const fs::path& folder) {
        const fs::path path = folder / replacement_journal;
        OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0) {
            if (errno == EEXIST) {
                return UpdateError(
                    Io{"could not replace the files: an interrupted update is still to be undone; start the app again"});
            }
            return UpdateError::io_errno(errno);
        }
        if (auto failure = sync_folder(folder)) {
            ::unlink(path.c_str());
            return UpdateError(Io{*failure});
        }
        return Journal(folder, std::move(fd));
    }

    std::optional<std::string> add(const fs::path& relative, bool existed) {
        if (int err = write_all(fd_.get(), journal_line(relative, existed))) return UpdateError::errno_text(err);
        if (::fdatasync(fd_.get()) != 0) return UpdateError::errno_text(errno);
        return std::nullopt;
    }

    // Every file is in place: the journal goes.
    std::optional<std::string> remove() {
        fd_ = OwnedFd();
        if (::unlink((folder_ / replacement_journal).c_str()) != 0) return UpdateError::errno_text(errno);
        return sync_folder(folder_);
    }

private:
    Journal(fs::path folder, OwnedFd fd) : folder_(std::move(folder)), fd_(std::move(fd)) {}
    fs::path folder_;
    OwnedFd fd_;
};

std::mutex hook_lock;
ApplyHook hook_for_tests;
LinkCall link_for_tests;

ApplyHook current_hook() {
    std::lock_guard guard(hook_lock);
    return hook_for_tests;
}

LinkCall current_link() {
    std::lock_guard guard(hook_lock);
    return link_for_tests;
}

// Whether a refused hard link means that the file system has none, rather than that this one
// failed: FAT and exFAT refuse with EPERM, some FUSE and network file systems with EOPNOTSUPP
// (ENOTSUP, the same number here) or ENOSYS.
bool no_hard_links_here(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// How one replacement gives the installed files their backup names: a second name of the same
// file, or, where the file system has no hard links, a whole copy. The log tells the way of the
// first backup and of each change of way after it.
class Backups {
public:
    explicit Backups(LinkCall link) : link_(std::move(link)) {}

    // Gives the file at `target` (`relative` in the install folder) its backup name `backup`,
    // whole, with the file's mode: on the disk once its folder is flushed. `copying` is called
    // once a copy's file is made, before any of its bytes. The text of what failed.
    std::optional<std::string> make(const fs::path& target, const fs::path& backup, const fs::path& relative,
                                    const std::function<void()>& copying) {
        const int err = link_ ? link_(target, backup) : (::link(target.c_str(), backup.c_str()) == 0 ? 0 : errno);
        if (err == 0) {
            taken(Way::link, relative, {});
            return std::nullopt;
        }
        if (!no_hard_links_here(err)) {
            return fmt::format("could not make its backup {} as a hard link: {}", backup.filename().string(),
                               UpdateError::errno_text(err));
        }
        if (auto failure = copy_fresh(target, backup, 0, copying)) {
            ::unlink(backup.c_str());
            return fmt::format("could not copy it to its backup {} (the file system has no hard links): {}",
                               backup.filename().string(), *failure);
        }
        taken(Way::copy, relative, UpdateError::errno_text(err));
        return std::nullopt;
    }

private:
    enum class Way : std::uint8_t { link, copy };

    void taken(Way way, const fs::path& relative, const std::string& refusal) {
        if (last_ == way) return;
        last_ = way;
        if (way == Way::link) {
            logging::info(log_target, "update backups are hard links", {logging::field("file", relative.string())});
        } else {
            logging::info(log_target, "update backups are copies: the file system has no hard links",
                          {logging::field("file", relative.string()), logging::field("error", refusal)});
        }
    }

    LinkCall link_;
    std::optional<Way> last_;
};

// The name a file's new copy is written under, beside it, before it takes the file's place.
// It ends in ".old", so that a copy left behind goes with the backups at the next start.
fs::path fresh_path(const fs::path& target) {
    fs::path out = target;
    out += ".new.old";
    return out;
}

// Puts the source's copy in the place of what is at `target`, which keeps its backup (a second
// name or a copy). The target's name always holds a whole file, the old one or the new one: the
// new copy is written and flushed beside it and then renamed over it. The backup is whole and on
// the disk before the journal lists the file, and the file is listed before its name is touched.
// The text of what failed.
std::optional<std::string> replace_one(const fs::path& source, const fs::path& target, const fs::path& relative,
                                       Journal& disk, std::vector<Replaced>& journal, Backups& backups,
                                       const ApplyHook& hook, std::size_t index) {
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return UpdateError::code_text(ec);
    }
    const fs::path folder = target.parent_path();
    const fs::file_status status = fs::symlink_status(target, ec);
    if (ec && status.type() != fs::file_type::not_found) return UpdateError::code_text(ec);
    if (fs::is_directory(status)) return std::string("a folder is in the way");
    const bool existed = status.type() != fs::file_type::not_found;
    mode_t old_mode = 0;
    const fs::path backup = old_path(target);
    const fs::path fresh = fresh_path(target);
    // What an earlier update left under these names goes, and its going reaches the disk before
    // the journal names the file: a roll-back must never take a stale backup for this file's.
    bool removed = false;
    for (const fs::path& stale : existed ? std::vector{fresh, backup} : std::vector{fresh}) {
        if (::unlink(stale.c_str()) == 0) {
            removed = true;
        } else if (errno != ENOENT) {
            return UpdateError::errno_text(errno);
        }
    }
    if (existed) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) old_mode = st.st_mode;
        // The backup is whole and on the disk before the journal lists the file. Cut short before
        // that, a backup (whole or not) is none to put back: the file is still as it was, and the
        // backup goes with the others at the next start.
        if (auto failure = backups.make(target, backup, relative, [&] {
                if (hook) hook(index, ApplyStep::copying_backup);
            })) {
            return failure;
        }
    }
    if (removed || existed) {
        if (auto failure = sync_folder(folder)) return failure;
    }
    if (auto failure = disk.add(relative, existed)) return failure;
    journal.push_back({target, existed});
    if (hook) hook(index, ApplyStep::backed_up);
    if (auto failure = copy_fresh(source, fresh, old_mode)) return failure;
    if (hook) hook(index, ApplyStep::written);
    // One step: the name holds the old file until it holds the new one. A program that is
    // running keeps its file, now under the backup name only; the new file is a new one, so
    // nothing that maps the old one sees it change.
    if (::rename(fresh.c_str(), target.c_str()) != 0) return UpdateError::errno_text(errno);
    if (hook) hook(index, ApplyStep::replaced);
    return std::nullopt;
}

// Puts one file back as it was before the replacement: its backup over it, or no file when it
// was new; a new copy not yet in place goes. A file whose backup is missing was never replaced.
// The text of what failed.
std::optional<std::string> restore(const fs::path& target, bool existed) {
    if (::unlink(fresh_path(target).c_str()) != 0 && errno != ENOENT) return UpdateError::errno_text(errno);
    if (!existed) {
        if (::unlink(target.c_str()) != 0 && errno != ENOENT) return UpdateError::errno_text(errno);
        return std::nullopt;
    }
    const fs::path backup = old_path(target);
    struct stat st {};
    if (::lstat(backup.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return UpdateError::errno_text(errno);
    }
    if (::rename(backup.c_str(), target.c_str()) != 0) return UpdateError::errno_text(errno);
    return std::nullopt;
}

// Flushes each folder; one that is not there (its making never reached the disk) holds
// nothing to flush. The text of the first failure.
std::optional<std::string> sync_folders(const std::set<fs::path>& folders) {
    for (const auto& folder : folders) {
        auto failure = sync_folder(folder);
        if (failure && fs::exists(folder)) return failure;
    }
    return std::nullopt;
}

// Puts the files back, last first, and flushes their folders, so that what was put back is on
// the disk before the journal that lists it goes. Whether every file went back.
bool undo(const std::vector<Replaced>& journal) {
    bool all = true;
    std::set<fs::path> folders;
    for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
        if (restore(it->target, it->existed)) all = false;
        folders.insert(it->target.parent_path());
    }
    return !sync_folders(folders) && all;
}

}  // namespace

std::string archive_name(std::string_view url) {
    const auto slash = url.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (last.empty() || last.find(':') != std::string_view::npos || last.find('\\') != std::string_view::npos ||
        !last.ends_with(".zip")) {
        return "update.zip";
    }
    return std::string(last);
}

Result<fs::path> download(const Package& package, const fs::path& work_folder, const Progress& progress,
                          const ClientSettings& settings) {
    OMB_TRY(check_url(package.url));
    std::error_code ec;
    fs::create_directories(work_folder, ec);
    if (ec) return UpdateError::io(ec);
    const fs::path archive = work_folder / archive_name(package.url);

    auto saved = [&]() -> Status {
        // The file is made once the request has gone out and its answer is being read.
        OwnedFd file;
        auto created = [&]() -> Status {
            if (file.get() >= 0) return {};
            file = OwnedFd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (file.get() < 0) return UpdateError::io_errno(errno);
            return {};
        };
        crypto_hash_sha256_state digest;
        crypto_hash_sha256_init(&digest);
        std::uint64_t total = 0;
        OMB_TRY(get(Client{settings}, package.url, [&](std::string_view chunk) -> Status {
            total += chunk.size();
            if (total > package.size) return bad_download("larger than published");
            OMB_TRY(created());
            crypto_hash_sha256_update(&digest, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
            if (int err = write_all(file.get(), chunk)) return UpdateError::io_errno(err);
            if (progress) progress(total, package.size);
            return {};
        }));
        OMB_TRY(created());  // an empty body
        if (total != package.size) return bad_download(fmt::format("{} of {} bytes", total, package.size));
        unsigned char sum[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&digest, sum);
        if (!equal_ignoring_ascii_case(hex_lower(sum, sizeof sum), package.sha256)) {
            return bad_download("wrong checksum");
        }
        if (int err = close_checked(file)) return UpdateError::io_errno(err);
        return {};
    }();
    if (!saved) {
        fs::remove(archive, ec);
        return std::move(saved).error();
    }
    return archive;
}

std::optional<fs::path> enclosed_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    std::vector<std::string_view> parts;
    bool first = true;
    while (true) {
        const auto sep = name.find_first_of("/\\");
        const std::string_view part = name.substr(0, sep);
        if (first && part.size() >= 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
            return std::nullopt;  // a drive, with or without a path after it
        }
        first = false;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (sep == std::string_view::npos) break;
        name.remove_prefix(sep + 1);
    }
    if (parts.empty()) return std::nullopt;
    fs::path out;
    for (auto part : parts) out /= fs::path(std::string(part));
    return out;
}

Status extract(const fs::path& archive, const fs::path& destination) {
    std::error_code ec;
    if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
        fs::remove_all(destination, ec);
        if (ec) return UpdateError::io(ec);
    }
    fs::create_directories(destination, ec);
    if (ec) return UpdateError::io(ec);

    OwnedFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return UpdateError::io_errno(errno);
    int code = 0;
    std::unique_ptr<zip_t, ZipDeleter> zip(zip_fdopen(fd.get(), 0, &code));
    if (!zip) return bad_download(fmt::format("not a zip: {}", zip_code_text(code)));
    fd.release();  // libzip owns it now

    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        std::unique_ptr<zip_file_t, ZipFileDeleter> entry(zip_fopen_index(zip.get(), index, 0));
        if (!entry) return bad_download(fmt::format("damaged zip: {}", zip_strerror(zip.get())));
        const char* raw_name = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
        if (!raw_name) return bad_download(fmt::format("unreadable name in zip: {}", zip_strerror(zip.get())));
        const std::string name = raw_name;
        const auto inside = enclosed_name(name);
        if (!inside) return bad_download(fmt::format("unsafe path {}", name));
        const fs::path target = destination / *inside;
        if (name.ends_with('/') || name.ends_with('\\')) {
            fs::create_directories(target, ec);
            if (ec) return UpdateError::io(ec);
            continue;
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        mode_t mode = 0644;
        if (zip_file_get_external_attributes(zip.get(), index, 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) {
            const auto unix_mode = static_cast<mode_t>(attributes >> 16);
            if ((unix_mode & 0xA000) == 0xA000) return bad_download(fmt::format("link in zip: {}", name));
            // No set-id or sticky bits, and nothing writable by others.
            mode = unix_mode & 0755;
        }
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path(), ec);
            if (ec) return UpdateError::io(ec);
        }
        OMB_TRY(unpack_entry(entry.get(), name, target, mode));
    }
    return {};
}

Result<fs::path> package_root(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return UpdateError::io(ec);
    std::optional<fs::directory_entry> only;
    std::size_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return UpdateError::io(ec);
        if (++count == 1) only = *it;
    }
    if (ec) return UpdateError::io(ec);
    if (count == 1) {
        const auto status = only->symlink_status(ec);
        if (ec) return UpdateError::io(ec);
        if (fs::is_directory(status)) return only->path();
    }
    return folder;
}

Status collect_files(const fs::path& root, const fs::path& folder, std::vector<fs::path>& list) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return UpdateError::io(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return UpdateError::io(ec);
        const auto status = it->symlink_status(ec);
        if (ec) return UpdateError::io(ec);
        if (fs::is_directory(status)) {
            OMB_TRY(collect_files(root, it->path(), list));
            continue;
        }
        fs::path relative = it->path().lexically_relative(root);
        if (is_ordinary(relative)) list.push_back(std::move(relative));
    }
    if (ec) return UpdateError::io(ec);
    return {};
}

Status apply(const fs::path& source_root, const fs::path& install_folder) {
    std::vector<fs::path> files;
    OMB_TRY(collect_files(source_root, source_root, files));
    std::sort(files.begin(), files.end());
    // The journal needs the folder it is kept in, which a first installation makes.
    std::error_code made;
    fs::create_directories(install_folder, made);
    if (made) return UpdateError::io_errno(made.value());
    Journal disk = OMB_TRY(Journal::create(install_folder));
    const ApplyHook hook = current_hook();
    Backups backups(current_link());
    std::vector<Replaced> journal;
    std::set<fs::path> folders;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path& relative = files[i];
        const fs::path target = install_folder / relative;
        if (auto failure = replace_one(source_root / relative, target, relative, disk, journal, backups, hook, i)) {
            // A file that could not go back keeps the journal, so the next start tries again.
            if (undo(journal)) (void)disk.remove();
            return UpdateError(Io{fmt::format("could not replace {}: {}", relative.string(), *failure)});
        }
        folders.insert(target.parent_path());
    }
    // The moves and the new files reach the disk before the journal that could undo them goes.
    std::optional<std::string> failure = sync_folders(folders);
    if (!failure) failure = disk.remove();
    if (failure) {
        if (undo(journal)) (void)disk.remove();
        return UpdateError(Io{fmt::format("could not finish replacing the files: {}", *failure)});
    }
    return {};
}

Result<bool> roll_back(const fs::path& install_folder) {
    const fs::path path = install_folder / replacement_journal;
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return false;
    auto text = ombrafell_stream::files::read_all(path);
    if (!text) return UpdateError(Io{text.error().to_string()});
    const auto entries = journal_entries(text.value());
    std::set<fs::path> folders;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!is_ordinary(it->first)) continue;
        const fs::path target = install_folder / it->first;
        if (auto failure = restore(target, it->second)) {
            return UpdateError(Io{fmt::format("could not put back {}: {}", it->first.string(), *failure)});
        }
        folders.insert(target.parent_path());
    }
    // What was put back reaches the disk before the journal that lists it goes.
    if (auto failure = sync_folders(folders)) {
        return UpdateError(Io{fmt::format("could not put back the files: {}", *failure)});
    }
    if (::unlink(path.c_str()) != 0) return UpdateError::io_errno(errno);
    if (auto failure = sync_folder(install_folder)) return UpdateError(Io{*failure});
    return true;
}

void set_apply_hook_for_tests(ApplyHook hook) {
    std::lock_guard guard(hook_lock);
    hook_for_tests = std::move(hook);
}

void set_link_for_tests(LinkCall call) {
    std::lock_guard guard(hook_lock);
    link_for_tests = std::move(call);
}

fs::path old_path(const fs::path& path) {
    fs::path out = path;
    out += ".old";
    return out;
}

void remove_old(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const auto status = it->symlink_status(ec);
        if (ec) continue;
        if (fs::is_directory(status)) {
            remove_old(it->path());
        } else if (it->path().extension() == ".old") {
            fs::remove(it->path(), ec);
        }
    }
}

}  // namespace ombrafell_core::update

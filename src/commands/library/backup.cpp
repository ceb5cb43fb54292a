#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "support/folders.hpp"
#include "support/json_text.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/time_local.hpp"

namespace tracklume::commands {

namespace fs = std::filesystem;

namespace {

fs::path home() {
    auto h = support::home_dir();
    if (!h) {
        throw AppError::other("no home dir");
    }
    return *h;
}

fs::path rekordbox_dir() {
    return home() / "Library" / "Pioneer" / "rekordbox";
}
fs::path backups_root() {
    return home() / "Documents" / "tracklume-backups";
}

bool exists_following_links(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Writes all of `in` to `out`; AppError::Io on the first failure.
void copy_contents(int in, int out) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw AppError::io_errno("", errno);
        }
        if (n == 0) {
            return;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw AppError::io_errno("", errno);
            }
            done += w;
        }
    }
}

// Copies the contents and permission bits of `source` to `target` (created or replaced).
// False, with nothing copied, when nothing exists at `source`. The copy is written under a
// temporary name beside `target` and takes the name only when complete, so a failing copy
// (a full disk) leaves no truncated file behind and an earlier complete one in place.
bool copy_file_if_exists(const fs::path& source, const fs::path& target) {
    if (!exists_following_links(source)) {
        return false;
    }
    // Opened without blocking: a FIFO or a device at the source must not hang the copy
    // before its type has been looked at.
    support::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        throw AppError::io_errno("", errno);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        throw AppError::io_errno("", errno);
    }
    if (!S_ISREG(st.st_mode)) {
        throw AppError::io(
            "the source path is neither a regular file nor a symlink to a regular file");
    }
    const fs::path partial = target.parent_path() / ("." + target.filename().native() + ".partial");
    // A leftover of an interrupted copy (or anything else of that name) is replaced; a
    // symbolic link there is removed, never written through.
    if (::unlink(partial.c_str()) != 0 && errno != ENOENT) {
        throw AppError::io_errno("", errno);
    }
    support::UniqueFd out(::open(
        partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
    if (!out) {
        throw AppError::io_errno("", errno);
    }
    try {
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
            throw AppError::io_errno("", errno);
        }
        copy_contents(in.get(), out.get());
        if (::close(out.release()) != 0) {
            throw AppError::io_errno("", errno);
        }
        // Replaces the entry at `target` itself: a link left there is not followed.
        if (::rename(partial.c_str(), target.c_str()) != 0) {
            throw AppError::io_errno("", errno);
        }
    } catch (...) {
        out.reset();
        ::unlink(partial.c_str());
        throw;
    }
    return true;
}

uint64_t copied_size(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        throw AppError::io_errno("", errno);
    }
    return static_cast<uint64_t>(st.st_size);
}

// The birth time of a folder where the kernel and the file system record it.
std::string created_at(const fs::path& p) {
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) {
        return "";
    }
    if ((sx.stx_mask & STATX_BTIME) == 0) {
        return "";
    }
    const auto t = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(sx.stx_btime.tv_sec) +
            std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
    return support::rfc3339_local(t);
}

struct BackupEntry {
    std::string dir;
    std::string name;
    std::string created_at;
    uint64_t size_bytes = 0;
};

[[noreturn]] void io_failure(const std::error_code& ec) {
    throw AppError::io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

// Calls visit(entry, its own status) for every entry directly inside `dir`, links not
// followed; any failure of the file system is AppError::Io.
template <typename Visit>
void for_each_entry(const fs::path& dir, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        io_failure(ec);
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            io_failure(ec);
        }
        const fs::file_status st = it->symlink_status(ec);
        if (ec) {
            io_failure(ec);
        }
        visit(*it, st);
    }
    if (ec) {
        io_failure(ec);
    }
}

// Sum of the sizes of the regular files directly inside `dir` (links and folders not counted).
uint64_t folder_size(const fs::path& dir) {
    uint64_t total = 0;
    for_each_entry(dir, [&](const fs::directory_entry& entry, const fs::file_status& st) {
        if (!fs::is_regular_file(st)) {
            return;
        }
        std::error_code ec;
        const uintmax_t size = entry.file_size(ec);
        if (ec) {
            io_failure(ec);
        }
        total += size;
    });
    return total;
}

}  // namespace

std::string backup_rekordbox(App&, const Args&) {
    const fs::path db_file = home() / "Library" / "Pioneer" / "rekordbox" / "master.db";
    if (!exists_following_links(db_file)) {
        throw AppError::other("Rekordbox database not found at " + support::quoted_path(db_file));
    }
    const fs::path source = rekordbox_dir();
    const std::string stamp = support::now_local_format("%Y-%m-%d_%H-%M-%S");
    const fs::path dir = backups_root() / ("rekordbox_" + stamp);
    std::error_code ec;
    const bool made = fs::create_directories(dir, ec);
    if (ec) {
        io_failure(ec);
    }

    std::vector<std::string> copied;
    uint64_t bytes = 0;
    try {
        for (const char* name : {"master.db", "master.db-wal", "master.db-shm"}) {
            if (!copy_file_if_exists(source / name, dir / name)) {
                continue;
            }
            bytes += copied_size(dir / name);
            copied.emplace_back(name);
        }
    } catch (const AppError&) {
        // The copies made before the failure stay; a folder this call made and left
        // empty would be listed as a backup, so it goes.
        if (made) {
            ::rmdir(dir.c_str());
        }
        throw;
    }

    std::string out = "{\"backup_dir\":";
    support::append_json_string(out, support::path_text(dir));
    out += ",\"copied\":[";
    for (size_t i = 0; i < copied.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        support::append_json_string(out, copied[i]);
    }
    out += "],\"bytes\":";
    support::append_json_uint(out, bytes);
    out += '}';
    return out;
}

std::string list_backups(App&, const Args&) {
    const fs::path root = backups_root();
    std::vector<BackupEntry> entries;
    if (!exists_following_links(root)) {
        return "[]";
    }
    for_each_entry(root, [&](const fs::directory_entry& entry, const fs::file_status& st) {
        const std::string name = support::lossy_utf8(entry.path().filename().native());
        if (!fs::is_directory(st) || !name.starts_with("rekordbox_")) {
            return;
        }
        BackupEntry e;
        e.dir = support::path_text(entry.path());
        e.name = name;
        e.size_bytes = folder_size(entry.path());
        e.created_at = created_at(entry.path());
        entries.push_back(std::move(e));
    });
    std::sort(entries.begin(), entries.end(),
              [](const BackupEntry& a, const BackupEntry& b) { return a.name > b.name; });

    std::string out = "[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += "{\"dir\":";
        support::append_json_string(out, entries[i].dir);
        out += ",\"name\":";
        support::append_json_string(out, entries[i].name);
        out += ",\"created_at\":";
        support::append_json_string(out, entries[i].created_at);
        out += ",\"size_bytes\":";
        support::append_json_uint(out, entries[i].size_bytes);
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace tracklume::commands

/*
 * Chooses and vets one per-user folder, and creates and reads files while refusing a symbolic link
 * in the last path component. scratch_dir makes the folder first and inspects it afterwards, so a
 * folder that was already there and one made a moment ago pass the same checks before the path is
 * handed out. The two file functions take any path and do not check its folder, so a caller gets
 * the folder's protection only by building paths under what scratch_dir returned.
 */
#include "ai/cli/scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "error.hpp"
#include "support/folders.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace tracklume::ai_provider {

namespace fs = std::filesystem;

namespace {

fs::path scratch_location() {
    // A relative or empty value is passed over, since it would make the folder depend on the
    // current directory.
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && rt[0] == '/') {
        return fs::path(rt) / "tracklume-ai";
    }
    return support::temp_dir() / ("tracklume-ai-" + std::to_string(::geteuid()));
}

std::string mode_text(mode_t mode) {
    // The mask leaves twelve bits, so the text is four octal digits and a terminator: 040755
    // becomes "0755".
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Why the folder at `dir` may not be used, or "" when it is ours alone.
std::string not_private(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        return "it is a symbolic link";
    }
    if (!S_ISDIR(st.st_mode)) {
        return "it is not a folder";
    }
    if (st.st_uid != ::geteuid()) {
        return "it belongs to another user (user id " + std::to_string(st.st_uid) + ")";
    }
    // One group or other bit is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
    if ((st.st_mode & 077) != 0) {
        return "others can reach it (mode " + mode_text(st.st_mode) + ")";
    }
    return {};
}

}  // namespace

fs::path scratch_dir() {
    fs::path dir = scratch_location();
    bool created = ::mkdir(dir.c_str(), 0700) == 0;
    if (!created && errno == ENOENT) {
        // Missing parents are made as any folder; the scratch folder itself stays private.
        std::error_code ec;
        fs::create_directories(dir.parent_path(), ec);
        if (ec) {
            throw AppError::io_errno("create " + support::path_text(dir.parent_path()), ec.value());
        }
        created = ::mkdir(dir.c_str(), 0700) == 0;
    }
    if (!created && errno != EEXIST) {
        throw AppError::io_errno("create " + support::path_text(dir), errno);
    }
    struct stat st {};
    // lstat describes the entry itself; stat would follow a link and the symbolic link test could
    // not match.
    if (::lstat(dir.c_str(), &st) != 0) {
        throw AppError::io_errno("look at " + support::path_text(dir), errno);
    }
    if (std::string why = not_private(st); !why.empty()) {
        throw AppError::io("the AI scratch folder " + support::path_text(dir) +
                           " is not private: " + why + ". Remove it and try again.");
    }
    return dir;
}

void create_private_file(const fs::path& path, std::string_view bytes) {
    support::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        throw AppError::io_errno("create " + support::path_text(path), errno);
    }
    while (!bytes.empty()) {
        // write may accept only part of the bytes, so the rest is offered again until none remain.
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw AppError::io_errno("write " + support::path_text(path), errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // release gives up ownership first, so the descriptor is not closed twice; close can still
    // report a failed write.
    if (::close(fd.release()) != 0) {
        throw AppError::io_errno("write " + support::path_text(path), errno);
    }
}

std::optional<std::string> read_private_file(const fs::path& path, size_t max,
                                             std::string_view what) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. fstat then checks the
    // opened file itself, not whatever the path names later.
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    // Read in pieces: the answer is small, and a buffer of the whole limit would be
    // allocated and cleared on every run.
    std::string s;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // a read error counts as the end: what was read is what there is
        }
        s.append(buf, static_cast<size_t>(n));
        // Exactly `max` bytes pass. The check follows the append, so at most one 64 KiB piece is
        // held beyond the limit.
        if (s.size() > max) {
            throw AppError::io(std::string(what) + " exceeds " + std::to_string(max >> 20) +
                               " MiB");
        }
    }
    return s;
}

}  // namespace tracklume::ai_provider

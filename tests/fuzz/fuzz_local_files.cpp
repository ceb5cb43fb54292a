// The local-file guard of the asset scheme and the asset lookup. A small tree is made once:
// the allowed folder with files, a link inside and links leading out, a file beside it and a
// sibling folder whose name starts like the allowed one. Whatever the request path: a file
// is served only when it is a regular file whose real path lies below the allowed folder;
// a path and its scheme URL get the same decision; the lookup answers only with keys of
// the table, and the server with the stream of that key.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.hpp"
#include "shell/assets.hpp"
#include "shell/local_files.hpp"

namespace tracklume::shell {
const AssetTable& fixture_assets();
}

namespace {

namespace fs = std::filesystem;
namespace shell = tracklume::shell;

struct Tree {
    fs::path base, root, real_root;
};

void write(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

Tree make_tree() {
    char pattern[] = "/tmp/tracklume-fuzz-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
        std::abort();
    }
    Tree t;
    t.base = made;
    t.root = t.base / "rekordbox";
    write(t.root / "track.mp3");
    write(t.root / "sub" / "deep file%41.wav");
    write(t.root / "Share" / "\xC3\xA9t\xC3\xA9.flac");
    write(t.base / "secret.txt");
    write(t.base / "rekordbox2" / "evil.mp3");
    fs::create_symlink("track.mp3", t.root / "link_in");
    fs::create_symlink("../secret.txt", t.root / "link_out");
    fs::create_directory_symlink("..", t.root / "up");
    fs::create_directory_symlink(t.base / "rekordbox2", t.root / "sibling");
    ::mkfifo((t.root / "fifo").c_str(), 0600);
    t.real_root = fs::canonical(t.root);
    return t;
}

const Tree& tree() {
    static const Tree t = [] {
        Tree made = make_tree();
        // Remove the tree when the run ends (removal of a path string copy at exit).
        static const std::string base = made.base.string();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(base, ec);
        });
        return made;
    }();
    return t;
}

void check_decision(const shell::LocalFileDecision& d) {
    if (!d.allowed) {
        FUZZ_CHECK(!d.reason.empty());
        return;
    }
    const std::string real = d.real.string();
    const std::string prefix = tree().real_root.string() + "/";
    FUZZ_CHECK(real.compare(0, prefix.size(), prefix) == 0);
    struct stat st {};
    FUZZ_CHECK(::lstat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode));
}

void check_local_path(std::string_view request) {
    shell::LocalFileDecision d = shell::check_local_file(request, tree().root);
    check_decision(d);

    // The URL the page builds for the decoded path leads to the same decision.
    std::string_view rest = request;
    if (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    const std::string decoded = shell::percent_decode(rest);
    const std::string url = shell::local_file_url(decoded);
    const std::string head = std::string(shell::kLocalFileScheme) + "://localhost";
    FUZZ_CHECK(url.compare(0, head.size(), head) == 0);
    std::string_view url_path = std::string_view(url).substr(head.size());
    FUZZ_CHECK(shell::percent_decode(url_path.substr(1)) == decoded);
    shell::LocalFileDecision again = shell::check_local_file(url_path, tree().root);
    FUZZ_CHECK(again.allowed == d.allowed);
    FUZZ_CHECK(again.real == d.real);
}

void check_asset(std::string_view request) {
    const shell::AssetTable& table = shell::fixture_assets();
    const shell::AssetEntry* e = shell::resolve_asset(table, request);
    static shell::AssetServer server(table, true);
    auto served = server.serve(request);
    FUZZ_CHECK((e == nullptr) == !served.has_value());
    if (e == nullptr) {
        return;
    }
    FUZZ_CHECK(e >= table.entries && e < table.entries + table.entry_count);
    FUZZ_CHECK(e->stream < table.stream_count);
    FUZZ_CHECK(served->key == e->key);
    const std::string body = shell::decompress_stream(table, e->stream);
    FUZZ_CHECK(body.size() == table.streams[e->stream].raw_size);
    FUZZ_CHECK(*served->body == body);
    FUZZ_CHECK(!served->content_type.empty());
}

}  // namespace

// The tree is what the checks assume: a file inside is served, a link leading out is not.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string root = tree().root.string();
    FUZZ_CHECK(shell::check_local_file("/" + root + "/track.mp3", tree().root).allowed);
    FUZZ_CHECK(shell::check_local_file("/" + root + "/link_in", tree().root).allowed);
    FUZZ_CHECK(!shell::check_local_file("/" + root + "/link_out", tree().root).allowed);
    FUZZ_CHECK(!shell::check_local_file("/" + root + "/sibling/evil.mp3", tree().root).allowed);
    FUZZ_CHECK(!shell::check_local_file("/" + root + "/fifo", tree().root).allowed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_asset(input);
    // As given, and as a path below the allowed folder (where the files are).
    check_local_path(input);
    check_local_path("/" + tree().root.string() + "/" + std::string(input));
    return 0;
}

// The guard of the local-file scheme: only real paths below the allowed folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/local_files.hpp"
#include "shell/permissions.hpp"

namespace fs = std::filesystem;
using tracklume::shell::check_local_file;
using tracklume::shell::local_file_url;

namespace {

std::string enc(const fs::path& p) {
    // What the web view hands over: "/" + encodeURIComponent(path).
    std::string url = local_file_url(p.native());
    // Cuts off scheme and host but keeps the slash after them: "/a b/c.jpg" becomes
    // "/%2Fa%20b%2Fc.jpg". The literal must have the same length as the prefix local_file_url
    // writes.
    return url.substr(std::string("tracklume-asset://localhost").size());
}

// Builds a fresh tree for each test: root_ is the allowed folder, with one picture deep inside it.
// The files in "outside" and next to root_ really exist, so refusing them cannot be put down to a
// missing file.
class LocalFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tracklume-local-XXXXXX";
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // is read only afterwards. A fatal failure here keeps gtest from running the test body.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        root_ = base_ / "home" / "Library" / "Pioneer" / "rekordbox";
        fs::create_directories(root_ / "share" / "PIONEER" / "Artwork");
        fs::create_directories(base_ / "outside");
        write(root_ / "share" / "PIONEER" / "Artwork" / "a.jpg", "\xff\xd8\xff art");
        write(base_ / "outside" / "secret.txt", "secret");
        write(base_ / "home" / "Library" / "Pioneer" / "other.txt", "sibling");
    }
    void TearDown() override { fs::remove_all(base_); }
    static void write(const fs::path& p, const std::string& s) {
        // The stream is a temporary, closed at the end of the statement, so the content is written
        // out before a check looks at the file. The parent folder must already exist.
        std::ofstream(p, std::ios::binary) << s;
    }

    fs::path base_, root_;
};

TEST_F(LocalFiles, FileInsideIsServed) {
    auto d = check_local_file(enc(root_ / "share/PIONEER/Artwork/a.jpg"), root_);
    EXPECT_TRUE(d.allowed) << d.reason;
    // The decision carries the resolved path. On macOS /tmp is itself a symbolic link, so the
    // expected value has to be resolved too and cannot be compared as base_ spells it.
    EXPECT_EQ(d.real, fs::canonical(root_ / "share/PIONEER/Artwork/a.jpg"));
}

TEST_F(LocalFiles, FileOutsideIsRefused) {
    EXPECT_FALSE(check_local_file(enc(base_ / "outside/secret.txt"), root_).allowed);
    EXPECT_FALSE(check_local_file(enc("/etc/passwd"), root_).allowed);
}

TEST_F(LocalFiles, SiblingWithACommonPrefixIsRefused) {
    fs::create_directories(base_ / "home/Library/Pioneer/rekordbox2");
    write(base_ / "home/Library/Pioneer/rekordbox2/x.jpg", "x");
    // As plain text ".../rekordbox2/x.jpg" starts with ".../rekordbox". The comparison must
    // therefore go by whole path components, or this neighbour would count as inside.
    EXPECT_FALSE(
        check_local_file(enc(base_ / "home/Library/Pioneer/rekordbox2/x.jpg"), root_).allowed);
}

TEST_F(LocalFiles, DotDotOutIsRefused) {
    // Leads from rekordbox up to Pioneer, where SetUp has put other.txt. The text still begins
    // with root_, so the ".." must be resolved before the comparison.
    EXPECT_FALSE(check_local_file(enc(root_.native() + "/../other.txt"), root_).allowed);
    EXPECT_FALSE(
        check_local_file(enc(root_.native() + "/share/../../../../outside/secret.txt"), root_)
            .allowed);
}

TEST_F(LocalFiles, DotDotStayingInsideIsServed) {
    // No folder "share/x" exists, so resolving the raw path on disk would fail at "x". It is
    // served only because "x/.." is folded away first.
    EXPECT_TRUE(
        check_local_file(enc(root_.native() + "/share/x/../PIONEER/Artwork/a.jpg"), root_).allowed);
}

TEST_F(LocalFiles, SymbolicLinkPointingOutIsRefused) {
    // Both links lie below root_ by name, so a check of the text alone would let them through. The
    // second one puts the link in the middle of the path, not at its end.
    fs::create_symlink(base_ / "outside/secret.txt", root_ / "link.jpg");
    fs::create_directory_symlink(base_ / "outside", root_ / "dirlink");
    EXPECT_FALSE(check_local_file(enc(root_ / "link.jpg"), root_).allowed);
    EXPECT_FALSE(check_local_file(enc(root_ / "dirlink/secret.txt"), root_).allowed);
}

TEST_F(LocalFiles, SymbolicLinkInsideIsServed) {
    fs::create_symlink(root_ / "share/PIONEER/Artwork/a.jpg", root_ / "alias.jpg");
    // Links are not refused as such: what counts is where the resolved target lies.
    EXPECT_TRUE(check_local_file(enc(root_ / "alias.jpg"), root_).allowed);
}

TEST_F(LocalFiles, PercentEncodedDotDotIsRefused) {
    // As the web view hands it over: the encoded separators and dots arrive verbatim.
    EXPECT_FALSE(check_local_file(enc(root_) + "%2F..%2Fother.txt", root_).allowed);
    // Four encoded ".." lead from rekordbox over Pioneer, Library and home to base_, and from
    // there to outside/secret.txt, which exists.
    EXPECT_FALSE(
        check_local_file(enc(root_) + "%2F%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Foutside%2Fsecret.txt",
                         root_)
            .allowed);
    // The first "/" is the one of the URL and the path brings its own. Here the separators are
    // plain and the dots use lower-case hex, yet the result has to be the same.
    EXPECT_FALSE(check_local_file("/" + root_.native() + "/%2e%2e/other.txt", root_).allowed);
    // Still inside after decoding: served.
    EXPECT_TRUE(
        check_local_file(enc(root_) + "%2Fshare%2F..%2Fshare%2FPIONEER%2FArtwork%2Fa.jpg", root_)
            .allowed);
}

TEST_F(LocalFiles, MissingFileIsRefused) {
    auto d = check_local_file(enc(root_ / "share/none.jpg"), root_);
    EXPECT_FALSE(d.allowed);
    // The reason must tell a missing file from one outside the folder, as both are refused.
    EXPECT_NE(d.reason.find("not found"), std::string::npos);
}

TEST_F(LocalFiles, FolderAndRelativePathsAreRefused) {
    // Being inside the allowed folder is not enough: an existing folder is refused, and so is the
    // root itself.
    EXPECT_FALSE(check_local_file(enc(root_ / "share"), root_).allowed);
    EXPECT_FALSE(check_local_file(enc(root_), root_).allowed);
    // After the slash of the URL is taken off, "relative/a.jpg" is left, which is not absolute.
    EXPECT_FALSE(check_local_file("/relative%2Fa.jpg", root_).allowed);
    // Empty input does not even have the leading slash and must be refused without reading past
    // its end.
    EXPECT_FALSE(check_local_file("", root_).allowed);
}

TEST_F(LocalFiles, MissingRootRefusesEverything) {
    // The file exists but the allowed folder does not. With no real root to compare against, the
    // answer has to be a refusal.
    EXPECT_FALSE(check_local_file(enc(base_ / "outside/secret.txt"), base_ / "nothing").allowed);
}

TEST(LocalFileUrl, EncodesLikeEncodeURIComponent) {
    EXPECT_EQ(local_file_url("/a b/c.jpg"), "tracklume-asset://localhost/%2Fa%20b%2Fc.jpg");
    // encodeURIComponent leaves these marks as they are, so they must stay unescaped here too.
    EXPECT_EQ(local_file_url("/x/(1)!~*'-_.jpg"),
              "tracklume-asset://localhost/%2Fx%2F(1)!~*'-_.jpg");
    // Characters outside ASCII are encoded byte by byte in UTF-8 with upper-case hex: C3 A9
    // becomes "%C3%A9".
    EXPECT_EQ(local_file_url("/\xc3\xa9"), "tracklume-asset://localhost/%2F%C3%A9");
}

TEST(Permissions, GrantedSetOfWindowMain) {
    using tracklume::shell::is_granted;
    for (const char* op :
         {"window:start_dragging", "window:toggle_maximize", "window:minimize", "window:maximize",
          "window:close", "window:set_position", "window:inner_size", "window:is_maximized",
          "event:listen", "event:unlisten", "event:emit", "event:emit_to", "opener:open_url",
          "opener:reveal_item_in_dir", "shell:open", "app:version", "path:join"}) {
        EXPECT_TRUE(is_granted(op)) << op;
    }
    // Mostly close relatives of granted names: "window:maximize" is granted, "window:unmaximize"
    // is not. An empty name or a bare "window" must not pass as a prefix of something granted.
    for (const char* op :
         {"window:set_title", "window:set_size", "window:unmaximize", "window:create",
          "webview:create_webview", "shell:execute", "shell:spawn", "shell:kill",
          "shell:stdin_write", "log:log", "opener:open_path", "webview:set_webview_size",
          "window:set_fullscreen", "", "window", "test:emit"}) {
        EXPECT_FALSE(is_granted(op)) << op;
    }
}

TEST(Permissions, OpenerUrlPatterns) {
    using tracklume::shell::url_allowed;
    EXPECT_TRUE(url_allowed("https://example.org/x"));
    EXPECT_TRUE(url_allowed("http://example.org"));
    EXPECT_TRUE(url_allowed("mailto:someone@example.org"));
    EXPECT_TRUE(url_allowed("tel:+123"));
    EXPECT_FALSE(url_allowed("file:///etc/passwd"));
    EXPECT_FALSE(url_allowed("javascript:alert(1)"));
    EXPECT_FALSE(url_allowed("ftp://x"));
    // The scheme is compared with regard to case, so callers have to pass it in lower case.
    EXPECT_FALSE(url_allowed("HTTPS://x"));
}

}  // namespace

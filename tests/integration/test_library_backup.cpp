/*
 * Runs backup_rekordbox and list_backups on real files below the harness's home folder. A backup
 * copies master.db and its -wal and -shm files into a new folder named after the local time, and
 * the listing reads those folders back. Tests lay out the source files, call a command, and then
 * compare both its answer and what is on disk. Since the folder name depends on the clock, they
 * match its pattern or prepare all names that may come up.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>

#include "integration/library_harness.hpp"

namespace test = tracklume::test;
namespace fs = std::filesystem;
using nlohmann::json;

class Backup : public test::LibraryTest {
  protected:
    fs::path rekordbox() const { return home() / "Library/Pioneer/rekordbox"; }
    fs::path root() const { return home() / "Documents/tracklume-backups"; }
};

TEST_F(Backup, MissingDatabaseFailsWithoutCreatingAFolder) {
    // Only the -wal file is present. Without master.db there is nothing to back up, and the check
    // comes before the backup folder is made.
    test::write_file(rekordbox() / "master.db-wal", "wal");
    EXPECT_EQ(call("backup_rekordbox").error(),
              "Rekordbox database not found at \"" + (rekordbox() / "master.db").string() + "\"");
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Backup, CopiesTheFilesThatExistInOrder) {
    struct Case {
        std::vector<std::string> present;
    } cases[] = {{{"master.db"}}, {{"master.db-shm", "master.db", "master.db-wal"}}};
    for (const auto& c : cases) {
        // Source and target are both cleared, so that files from the previous case are neither
        // copied nor counted.
        fs::remove_all(rekordbox());
        fs::remove_all(root());
        uint64_t total = 0;
        for (const auto& name : c.present) {
            test::write_file(rekordbox() / name, "content of " + name);
            // The text "content of master.db" has 20 bytes and the other two have 24 each, so the
            // second case adds up to 68.
            total += ("content of " + name).size();
        }
        ::chmod((rekordbox() / "master.db").c_str(), 0640);
        test::RawAnswer a = call("backup_rekordbox");
        ASSERT_TRUE(a.ok) << a.text;
        json r = a.value();
        // Parsing into json sorts the keys, so their order can only be checked on the raw text.
        EXPECT_TRUE(a.text.starts_with(R"({"backup_dir":")")) << a.text;
        EXPECT_NE(a.text.find(R"(","copied":[)"), std::string::npos);
        EXPECT_TRUE(std::regex_match(
            r["backup_dir"].get<std::string>(),
            std::regex(root().string() + R"(/rekordbox_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
        std::vector<std::string> expected;
        // The order of the answer is fixed as database, -wal, -shm. The second case creates -shm
        // first to show that the order of creation does not matter.
        for (const char* n : {"master.db", "master.db-wal", "master.db-shm"}) {
            if (std::find(c.present.begin(), c.present.end(), n) != c.present.end()) {
                expected.emplace_back(n);
            }
        }
        EXPECT_EQ(r["copied"], json(expected));
        EXPECT_EQ(r["bytes"], total);
        const fs::path copy = fs::path(r["backup_dir"].get<std::string>()) / "master.db";
        EXPECT_EQ(test::read_file(copy), "content of master.db");
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        // The mask removes the file type and keeps the permission bits. A new file would get 0644
        // under the common umask of 022, so 0640 shows that the mode was copied as well.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

TEST_F(Backup, ListsBackupFoldersNewestFirst) {
    // A backup root that does not exist yet gives an empty list and not an error.
    EXPECT_EQ(call("list_backups").text, "[]");

    test::write_file(root() / "rekordbox_2026-01-01_23-00-00/master.db", "abc");
    test::write_file(root() / "rekordbox_2026-01-01_23-00-00/master.db-wal", "defg");
    test::write_file(root() / "rekordbox_2026-01-01_23-00-00/nested/deep.bin", "not counted");
    // Neither this link nor the nested file adds to the size, which is 3 bytes of abc and 4 of
    // defg, so 7.
    fs::create_symlink(root() / "rekordbox_2026-01-01_23-00-00/master.db",
                       root() / "rekordbox_2026-01-01_23-00-00/link.db");
    fs::create_directories(root() / "rekordbox_2026-02-01_01-00-00");
    // This and the next three entries must stay out of the list: a plain file with a fitting name,
    // a folder with another name, one with a capital R, and a link to a folder that is listed
    // itself.
    test::write_file(root() / "rekordbox_2026-03-01_00-00-00", "a file named like a backup");
    fs::create_directories(root() / "other");
    fs::create_directories(root() / "Rekordbox_2026-04-01_00-00-00");
    fs::create_directory_symlink(root() / "rekordbox_2026-02-01_01-00-00",
                                 root() / "rekordbox_link");

    // The creation time is local, with the local offset.
    test::ScopedEnv tz("TZ", "Asia/Kathmandu");
    ::tzset();
    test::RawAnswer a = call("list_backups");
    ASSERT_TRUE(a.ok) << a.text;
    json list = a.value();
    ASSERT_EQ(list.size(), 2u) << a.text;
    EXPECT_EQ(list[0]["name"], "rekordbox_2026-02-01_01-00-00");
    EXPECT_EQ(list[0]["size_bytes"], 0);
    EXPECT_EQ(list[1]["name"], "rekordbox_2026-01-01_23-00-00");
    EXPECT_EQ(list[1]["dir"], (root() / "rekordbox_2026-01-01_23-00-00").string());
    EXPECT_EQ(list[1]["size_bytes"], 7);
    EXPECT_TRUE(a.text.starts_with(R"([{"dir":")"));
    EXPECT_NE(a.text.find(R"(","name":"rekordbox_2026-02-01_01-00-00","created_at":")"),
              std::string::npos);

    struct statx sx {};
    ASSERT_EQ(
        ::statx(AT_FDCWD, (root() / "rekordbox_2026-01-01_23-00-00").c_str(), 0, STATX_BTIME, &sx),
        0);
    // Not every file system records a creation time. The mask tells whether statx delivered one;
    // if not, the command has to answer with an empty text.
    if (sx.stx_mask & STATX_BTIME) {
        char expected[64];
        time_t t = sx.stx_btime.tv_sec;
        struct tm tm {};
        localtime_r(&t, &tm);
        strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", &tm);
        std::string created = list[1]["created_at"];
        EXPECT_TRUE(created.starts_with(expected)) << created;
        // The first 19 characters are the date and time compared above; a fraction of 3, 6 or 9
        // digits may follow. The offset +05:45 is no whole number of hours, so an offset cut down
        // to hours would not match.
        EXPECT_TRUE(
            std::regex_match(created, std::regex(R"(.{19}(\.(\d{3}|\d{6}|\d{9}))?\+05:45)")))
            << created;
    } else {
        EXPECT_EQ(list[1]["created_at"], "");
    }
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(Backup, FileSystemFailuresAreIoErrors) {
    // master.db exists but cannot be copied (a folder), and the copies made before stay.
    fs::create_directories(rekordbox() / "master.db");
    std::string err = call("backup_rekordbox").error();
    EXPECT_TRUE(err.starts_with("io error: ")) << err;
    ASSERT_TRUE(fs::exists(root()));

    // The backup root is a file: the folder cannot be made, and the listing cannot be read.
    fs::remove_all(root());
    fs::remove_all(rekordbox());
    test::write_file(rekordbox() / "master.db", "db");
    test::write_file(root(), "not a folder");
    EXPECT_EQ(call("backup_rekordbox").error(), "io error: Not a directory (os error 20)");
    // A root that exists but is no folder is an error, unlike a missing one.
    EXPECT_EQ(call("list_backups").error(), "io error: Not a directory (os error 20)");
}

TEST_F(Backup, LinkInsideAnExistingBackupFolderIsReplacedNotFollowed) {
    test::write_file(rekordbox() / "master.db", "fresh");
    const fs::path outside = home() / "elsewhere.txt";
    test::write_file(outside, "untouched");
    // The folders the backup may pick in the coming seconds already exist, each with a
    // link named master.db pointing outside.
    const auto now = std::chrono::system_clock::now();
    // The name is settled only when the command runs, so 32 folders are prepared, from one second
    // ago to 30 seconds ahead. They use local time, as the command does.
    for (int s = -1; s <= 30; ++s) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        std::tm tm{};
        localtime_r(&t, &tm);
        char name[64];
        std::strftime(name, sizeof name, "rekordbox_%Y-%m-%d_%H-%M-%S", &tm);
        fs::create_directories(root() / name);
        fs::create_symlink(outside, root() / name / "master.db");
    }
    json r = ok("backup_rekordbox");
    const fs::path copy = fs::path(r["backup_dir"].get<std::string>()) / "master.db";
    // Reading the copy is not enough: a followed link would give fresh too, with the outside file
    // overwritten.
    ASSERT_FALSE(fs::is_symlink(copy));
    EXPECT_EQ(test::read_file(copy), "fresh");
    EXPECT_EQ(test::read_file(outside), "untouched");
}

TEST_F(Backup, AFailingCopyLeavesNoPartialFileAndAFifoDoesNotBlockTheBackup) {
    // A file-size limit stands in for a full disk: writes beyond it fail (EFBIG).
    struct FileSizeLimit {
        rlimit old{};
        void (*old_handler)(int) = nullptr;
        explicit FileSizeLimit(rlim_t bytes) {
            ::getrlimit(RLIMIT_FSIZE, &old);
            // The default action of SIGXFSZ ends the process. With the signal ignored, the write
            // fails with EFBIG and the command can report it.
            old_handler = ::signal(SIGXFSZ, SIG_IGN);
            rlimit lim = old;
            // Only the soft limit is lowered, so the destructor can raise it again without special
            // rights.
            lim.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &old);
            ::signal(SIGXFSZ, old_handler);
        }
    };
    struct Case {
        const char* what;
        std::function<void()> prepare;
        rlim_t size_limit;  // 0: none
        std::string error;
        std::vector<std::string> left;  // files in the backup folder afterwards
    } cases[] = {
        {"a FIFO named master.db-wal",
         [&] {
             test::write_file(rekordbox() / "master.db", "db");
             // Opening a FIFO for reading blocks until somebody opens it for writing, and nobody
             // does here. The command has to refuse it by its type; master.db was copied before
             // that and stays.
             ASSERT_EQ(::mkfifo((rekordbox() / "master.db-wal").c_str(), 0600), 0);
         },
         0,
         "io error: the source path is neither a regular file nor a symlink to a regular file",
         {"master.db"}},
        {"a copy that runs out of space",
         [&] { test::write_file(rekordbox() / "master.db", std::string(1 << 20, 'd')); },
         64 << 10,
         "io error: File too large (os error 27)",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(rekordbox());
        fs::remove_all(root());
        c.prepare();
        std::string err;
        {
            // The limit applies to the whole test process, so it is set only where a case asks for
            // it and ends with this block.
            std::optional<FileSizeLimit> limit;
            if (c.size_limit != 0) {
                limit.emplace(c.size_limit);
            }
            err = call("backup_rekordbox").error();
        }
        EXPECT_EQ(err, c.error);
        std::vector<std::string> left;
        if (fs::exists(root())) {
            for (const auto& dir : fs::directory_iterator(root())) {
                for (const auto& f : fs::directory_iterator(dir.path())) {
                    left.push_back(f.path().filename().string());
                }
            }
        }
        EXPECT_EQ(left, c.left);
        // Only a folder that holds a complete copy is listed.
        EXPECT_EQ(ok("list_backups").size(), c.left.empty() ? 0u : 1u);
    }
}

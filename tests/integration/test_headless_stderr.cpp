// A helper script run to its end (the library reader, the XML writer) that floods its
// standard error: the host keeps only what the error message quotes.

#include <gtest/gtest.h>

#include <fstream>

#include "testing/headless.hpp"
#include "testing/temp_dir.hpp"

namespace test = tracklume::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The peak resident size of a running process, in KiB (VmHWM).
long peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

}  // namespace

TEST(HeadlessStderr, AReaderWritingHundredsOfMegabytesToStderrCostsTheHostNoMemory) {
    test::TempDir home, root, bin;
    fs::create_directories(root / "python/.venv/bin");
    fs::create_symlink("/usr/bin/python3", root / "python/.venv/bin/python");
    test::write_file(bin / "pgrep", "#!/bin/sh\nexit 1\n", true);
    // 320 MB on standard error in lines of 100 bytes, then a failure.
    test::write_file(root / "python/rekordbox_reader.py",
                     "import sys\n"
                     "e = sys.stderr.buffer\n"
                     "e.write(b'reader: cannot open master.db\\n')\n"
                     "block = (b'n' * 99 + b'\\n') * 10000\n"
                     "for _ in range(320): e.write(block)\n"
                     "sys.exit(3)\n");
    test::HeadlessHost host({{"HOME", home.path().string()},
                             {"XDG_DATA_HOME", (home / "xdg").string()},
                             {"TRACKLUME_PROJECT_ROOT", root.path().string()},
                             {"PATH", bin.path().string() + ":/usr/bin:/bin"}});
    std::string expected = "python: rekordbox_reader.py exited 3: reader: cannot open master.db";
    for (int i = 0; i < 7; ++i) {
        expected += " | " + std::string(99, 'n');
    }
    EXPECT_EQ(host.call("sync_rekordbox"), json({{"id", 1}, {"err", expected}}));
    const long peak = peak_rss_kib(host.pid());
    ASSERT_GT(peak, 0);
    // Well below the 320 MB the script wrote (the host itself, sanitizers included, is
    // a few tens of megabytes).
    EXPECT_LT(peak, 160L * 1024) << "peak resident size " << peak << " KiB";
    int code = -2;
    host.finish(&code);
    EXPECT_EQ(code, 0);
}

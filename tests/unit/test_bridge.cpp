/*
 * Checks how the Python bridge picks its interpreter, scripts and models folder, what environment
 * it gives a child, and how it runs scripts. The path tests use folders passed in or
 * TRACKLUME_PROJECT_ROOT. The run tests write small scripts into a temporary project root whose
 * interpreter links to the system's Python 3, then either capture the whole output with
 * run_capture or read it line by line with spawn_streaming. Several scripts write far more than a
 * pipe holds, so a bridge that serves its pipes one after the other would hang.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "error.hpp"
#include "python/bridge.hpp"
#include "testing/project_root.hpp"

using namespace tracklume;
using test::FakeProjectRoot;
using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs f and returns the text of the AppError it throws. A different kind is recorded as a failure
// but the text still comes back; other exception types pass through and fail the test. Without a
// throw the result is "<no error>", which matches none of the expected messages.
std::string python_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), AppError::Kind::Python) << e.display();
        return e.message();
    }
    return "<no error>";
}

}  // namespace

TEST(BridgePaths, ProjectRootIsThreeLevelsAboveTheExecutable) {
    EXPECT_EQ(python::root_above("/Applications/tracklume.app/Contents/MacOS/tracklume"),
              fs::path("/Applications/tracklume.app"));
    EXPECT_EQ(python::root_above("/work/main/build/dev/tracklume"), fs::path("/work/main"));
    // Going up from /a/b/c gives /a/b, /a and then /, so the third step just exists. From /a/b it
    // does not, and the current folder is the answer.
    EXPECT_EQ(python::root_above("/a/b/c"), fs::path("/"));
    EXPECT_EQ(python::root_above("/a/b"), fs::current_path());
    {
        // The override is taken as written: a folder that does not exist is accepted, and a
        // relative one is not made absolute.
        ScopedEnv env("TRACKLUME_PROJECT_ROOT", "/does/not/exist");
        EXPECT_EQ(python::project_root(), fs::path("/does/not/exist"));
    }
    ScopedEnv env("TRACKLUME_PROJECT_ROOT", "relative/root");
    EXPECT_EQ(python::project_root(), fs::path("relative/root"));
}

TEST(BridgePaths, ResourceFolderPiecesWinOnlyWhenPresent) {
    TempDir res;
    // This folder need not exist: the fallback paths are returned without a check.
    fs::path root = "/proj";
    // Nothing in the resource folder: both come from the project root.
    EXPECT_EQ(python::python_bin_in(res.path(), root), fs::path("/proj/python/.venv/bin/python"));
    EXPECT_EQ(python::script_path_in(res.path(), root, "x.py"), fs::path("/proj/python/x.py"));
    // Scripts there but no runtime: the interpreter still comes from the project root.
    test::write_file(res / "python/x.py", "");
    EXPECT_EQ(python::script_path_in(res.path(), root, "x.py"), res / "python/x.py");
    EXPECT_EQ(python::python_bin_in(res.path(), root), fs::path("/proj/python/.venv/bin/python"));
    // An empty file will do, because the choice rests on the file being there and not on whether
    // it can run.
    test::write_file(res / "python-runtime/bin/python3", "");
    EXPECT_EQ(python::python_bin_in(res.path(), root), res / "python-runtime/bin/python3");
    // No resource folder at all.
    EXPECT_EQ(python::python_bin_in(std::nullopt, root), fs::path("/proj/python/.venv/bin/python"));
    // The models folder follows the resource folder whether or not it exists.
    EXPECT_EQ(python::models_dir_in(fs::path("/nowhere"), root), fs::path("/nowhere/stem-models"));
    EXPECT_EQ(python::models_dir_in(std::nullopt, root), fs::path("/proj/stem-models"));
}

TEST(BridgeEnv, ChildEnvironmentInOrder) {
    // A fixed PATH makes the expected value below independent of the machine.
    ScopedEnv path("PATH", "/usr/bin:/bin");
    auto env = python::child_env();
    std::vector<std::string> names;
    for (const auto& [k, v] : env) {
        names.push_back(k);
    }
    // Only the end of the list is compared, because what comes before it depends on the machine:
    // FFMPEG and FPCALC are set only where the tools are found.
    std::vector<std::string> tail = {
        "PATH",           "TORCH_HOME", "HF_HOME", "HF_HUB_OFFLINE", "AUDIO_SEPARATOR_MODEL_DIR",
        "NUMBA_CACHE_DIR"};
    // Has to abort the test on failure: with fewer than six names the subtraction below would step
    // in front of the first element.
    ASSERT_GE(names.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), names.end() - static_cast<long>(tail.size())));
    auto value = [&](const std::string& k) {
        for (const auto& [n, v] : env) {
            if (n == k) {
                return v;
            }
        }
        return std::string("<unset>");
    };
    // The three extra folders go in front of the inherited PATH, so tools there win over those in
    // /usr/bin.
    EXPECT_EQ(value("PATH"), "/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:/usr/bin:/bin");
    EXPECT_EQ(value("HF_HUB_OFFLINE"), "1");
    EXPECT_EQ(value("FFMPEG"), fs::exists("/usr/local/bin/ffmpeg") ? "/usr/local/bin/ffmpeg"
                               : fs::exists("/usr/bin/ffmpeg")     ? "/usr/bin/ffmpeg"
                                                                   : "<unset>");
    // On Linux fpcalc is looked up in /usr/bin too, after the three other folders.
    std::string fpcalc = "<unset>";
    for (const char* p : {"/opt/homebrew/bin/fpcalc", "/usr/local/bin/fpcalc",
                          "/opt/local/bin/fpcalc", "/usr/bin/fpcalc"}) {
        if (fs::exists(p)) {
            fpcalc = p;
            break;
        }
    }
    EXPECT_EQ(value("FPCALC"), fpcalc);
    EXPECT_EQ(value("NUMBA_CACHE_DIR"), (fs::path("/tmp") / "tracklume-numba-cache").string());
}

class RunCaptureTest : public ::testing::Test {
  protected:
    // Sets TRACKLUME_PROJECT_ROOT for as long as the test runs. GoogleTest builds a new fixture
    // per test, so the two scripts named chatty.py never meet.
    FakeProjectRoot root;
};

TEST_F(RunCaptureTest, SuccessReturnsStdoutOnlyAndSeesTheEnvironment) {
    // Prints the working folder, one variable and whether standard input was empty. With no input
    // given, the read must end at once; an open, silent input would block the script.
    root.write_script("ok.py",
                      "import os, sys\n"
                      "sys.stderr.write('noise\\n')\n"
                      "print(os.getcwd(), os.environ['HF_HUB_OFFLINE'], sys.stdin.read() == '')\n");
    EXPECT_EQ(python::run_capture("ok.py", std::nullopt), root.path().string() + " 1 True\n");
}

TEST_F(RunCaptureTest, FailuresCarryNameCodeAndFirstEightStderrLines) {
    root.write_script("fail.py",
                      "import sys\n"
                      "for i in range(10): sys.stderr.write('line %d\\r\\n' % i)\n"
                      "sys.exit(3)\n");
    EXPECT_EQ(
        python_error([] { python::run_capture("fail.py", std::nullopt); }),
        "fail.py exited 3: line 0 | line 1 | line 2 | line 3 | line 4 | line 5 | line 6 | line 7");
    // A child ended by a signal has no exit code, so -1 is shown, and with nothing on standard
    // error the message stops after the colon and space.
    root.write_script("killed.py", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n");
    EXPECT_EQ(python_error([] { python::run_capture("killed.py", std::nullopt); }),
              "killed.py exited -1: ");
    // A missing script: the interpreter's own message.
    EXPECT_NE(python_error([] {
                  python::run_capture("missing.py", std::nullopt);
              }).find("missing.py exited 2: "),
              std::string::npos);
}

// Hundreds of megabytes on standard error: the message still quotes the first eight lines,
// and only what it quotes is kept (a line is cut at 64 KiB).
TEST_F(RunCaptureTest, HugeStandardErrorKeepsOnlyWhatTheMessageQuotes) {
    // Writes 200 blocks of 10,000 lines of 100 bytes, about 200 MB. The script reaches its exit
    // code only if the bridge goes on reading after it has the eight lines it quotes.
    root.write_script("chatty.py",
                      "import sys\n"
                      "e = sys.stderr.buffer\n"
                      "e.write(b'first\\n')\n"
                      "line = b'x' * 99 + b'\\n'\n"
                      "block = line * 10000\n"
                      "for _ in range(200): e.write(block)\n"
                      "sys.exit(2)\n");
    const std::string line(99, 'x');
    std::string expected = "chatty.py exited 2: first";
    // Seven lines, because "first" already takes one of the eight places.
    for (int i = 0; i < 7; ++i) {
        expected += " | " + line;
    }
    EXPECT_EQ(python_error([] { python::run_capture("chatty.py", std::nullopt); }), expected);
    // One line of 200 MiB without a newline, of which 64 << 10 = 65536 characters are kept.
    root.write_script("oneline.py",
                      "import sys\n"
                      "chunk = b'y' * (1 << 20)\n"
                      "for _ in range(200): sys.stderr.buffer.write(chunk)\n"
                      "sys.exit(5)\n");
    EXPECT_EQ(python_error([] { python::run_capture("oneline.py", std::nullopt); }),
              "oneline.py exited 5: " + std::string(64 << 10, 'y'));
}

TEST_F(RunCaptureTest, FiftyMegabytesBothWaysWithoutStalling) {
    // Echoes as it reads, so output fills the pipe long before the input has been written.
    root.write_script("echo.py",
                      "import sys\n"
                      "i, o = sys.stdin.buffer, sys.stdout.buffer\n"
                      "while True:\n"
                      "    b = i.read1(65536)\n"
                      "    if not b: break\n"
                      "    o.write(b); sys.stderr.buffer.write(b[:64])\n");
    std::string input(50 * 1024 * 1024, '\0');
    // The letters repeat every 26 bytes and 65536 % 26 is 16, so neighbouring 64 KiB blocks begin
    // with different letters and swapped blocks would be noticed even though the size is right.
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = static_cast<char>('a' + i % 26);
    }
    std::string out = python::run_capture("echo.py", std::string_view(input));
    EXPECT_EQ(out.size(), input.size());
    // Compared as a bool so that a mismatch does not print two strings of 50 MiB.
    EXPECT_TRUE(out == input);
}

TEST(RunCaptureErrors, MissingInterpreterAndMissingWorkingFolder) {
    ScopedEnv env("TRACKLUME_PROJECT_ROOT", "/does/not/exist");
    // run_capture reports a missing interpreter with its own hint, while spawn_streaming below
    // passes on the operating system's error. Callers see different texts for the same cause.
    EXPECT_EQ(python_error([] { python::run_capture("x.py", std::nullopt); }),
              "python interpreter not found at \"/does/not/exist/python/.venv/bin/python\". The "
              "bundled runtime is "
              "missing or dev venv isn't created.");
    EXPECT_EQ(python_error([] { python::spawn_streaming("x.py", std::nullopt); }),
              "spawn x.py: No such file or directory (os error 2)");
}

TEST_F(RunCaptureTest, StreamingDrainsAChattyStderrAndFeedsInput) {
    // Reads its input to the end, so the bridge must close the pipe after writing. It then writes
    // 800 * 65536 bytes, 50 MiB, to standard error before printing; if nobody drained that, the
    // first read_line below would wait forever.
    root.write_script("chatty.py",
                      "import sys\n"
                      "n = len(sys.stdin.read().splitlines())\n"
                      "for _ in range(800): sys.stderr.write('x' * 65536)\n"
                      "print('read', n)\n"
                      "print('done')\n");
    std::string input;
    for (int i = 0; i < 10000; ++i) {
        input += "line\n";
    }
    auto s = python::spawn_streaming("chatty.py", input);
    EXPECT_EQ(s.stdout_lines.read_line(), "read 10000");
    EXPECT_EQ(s.stdout_lines.read_line(), "done");
    // An empty result marks the end of output, which is told apart from an empty line.
    EXPECT_FALSE(s.stdout_lines.read_line());
    EXPECT_EQ(s.child.wait(), 0);
}

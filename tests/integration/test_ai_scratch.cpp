// The command-line engines' scratch folder is this user's alone: where it lies, the
// folders it refuses (through scratch_dir and through a generation), and the codex files
// that are made new without following anything planted under their names.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "ai/cli/scratch.hpp"
#include "error.hpp"
#include "integration/ai_harness.hpp"

namespace test = tracklume::test;
namespace ai = tracklume::ai_provider;
namespace fs = std::filesystem;
using nlohmann::json;
using tracklume::AppError;

namespace {

// Uses lstat, so a link planted at the path is described itself and not its target. If the call
// fails, the check records it and the caller gets an all-zero struct rather than stray bytes.
struct stat lstat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// XDG_RUNTIME_DIR for the life of the object; absent: unset.
class RuntimeDir {
  public:
    // An earlier value is not brought back: the destructor only unsets the variable. Two of these
    // must therefore not overlap, since the inner one's end would also undo the outer one.
    explicit RuntimeDir(const std::optional<fs::path>& dir) {
        if (dir) {
            ::setenv("XDG_RUNTIME_DIR", dir->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    ~RuntimeDir() { ::unsetenv("XDG_RUNTIME_DIR"); }
};

class AiScratchTest : public test::AiTest {};

TEST_F(AiScratchTest, PrivateFolderInTheRuntimeFolderElsePerUserInTheTemporaryFolder) {
    test::TempDir runtime, tmp;
    // Keeps the fallback inside a folder the test owns, apart from `runtime`, so the returned path
    // alone tells which branch was taken.
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path per_user = tmp / ("tracklume-ai-" + std::to_string(::geteuid()));
    // With user id 1000 the last two cases both expect tmp/tracklume-ai-1000, so the third one
    // finds the folder the second one made.
    const std::pair<std::optional<fs::path>, fs::path> cases[] = {
        {runtime.path(), runtime / "tracklume-ai"},
        {std::nullopt, per_user},
        {fs::path("relative/run"), per_user},  // a relative XDG_RUNTIME_DIR is no such folder
    };
    for (const auto& [xdg, expected] : cases) {
        RuntimeDir env(xdg);
        for (int call = 0; call < 2; ++call) {  // made once, then taken as it is
            EXPECT_EQ(ai::scratch_dir(), expected);
            struct stat st = lstat_of(expected);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            // The mask drops the file type bits, which S_ISDIR has already checked, and leaves the
            // permissions: everything for the owner, nothing for group or others.
            EXPECT_EQ(st.st_mode & 0777, 0700u) << expected;
        }
    }
    // Both tools run in it.
    RuntimeDir env(runtime.path());
    install_tool("claude");
    set_provider("claude");
    tool_file("claude", ".stdout", R"({"structured_output":{"name":"n"}})");
    seed_small_library();
    ASSERT_TRUE(call("generate_playlist", {{"req", test::kSmallGenerateReq}}).ok);
    // The generation gets the same folder that the first case made, so an existing private folder
    // is also accepted on this path.
    EXPECT_EQ(tool_seen("claude", ".cwd"), (runtime / "tracklume-ai").string());
}

// `make` gets the path that scratch_dir will pick and a spare path beside it, which only the link
// case uses.
struct Planted {
    const char* what;
    std::function<void(const fs::path& dir, const fs::path& elsewhere)> make;
    std::string why;  // the end of the error text
    bool needs_root = false;
};

TEST_F(AiScratchTest, AFolderThatIsNotOursAloneIsRefusedAndLeftAsItIs) {
    const Planted cases[] = {
        {"open to everyone",
         [](const fs::path& dir, const fs::path&) {
             // The mode is set by a separate chmod because the umask trims what create_directory
             // asks for: with umask 022 the folder would be 0755 and the text about mode 0777
             // would not match.
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0777);
         },
         "others can reach it (mode 0777). Remove it and try again."},
        {"readable by the group",
         [](const fs::path& dir, const fs::path&) {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0750);
         },
         "others can reach it (mode 0750). Remove it and try again."},
        {"another user's",
         [](const fs::path& dir, const fs::path&) {
             // The mode is the accepted 0700, so the owner is the one thing left to refuse.
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0700);
             // Giving a folder away takes root, hence the flag on this case. A failed ASSERT here
             // leaves only the lambda, not the test.
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         },
         "it belongs to another user (user id 65534). Remove it and try again.", true},
        {"a symbolic link to a private folder",
         [](const fs::path& dir, const fs::path& elsewhere) {
             // The target would pass every check by itself, so a check that followed the link
             // would accept it.
             fs::create_directory(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, dir);
         },
         "it is a symbolic link. Remove it and try again."},
        {"a file", [](const fs::path& dir, const fs::path&) { test::write_file(dir, "x"); },
         "it is not a folder. Remove it and try again."},
    };
    install_tool("claude");
    set_provider("claude");
    seed_small_library();
    for (const Planted& c : cases) {
        // Without root this case fails rather than being skipped, and the loop goes on with the
        // others.
        if (c.needs_root && ::geteuid() != 0) {
            ADD_FAILURE() << c.what << ": needs to run as root to give a folder away";
            continue;
        }
        // Each case is tried in both places the folder can lie, with a new base each time so that
        // nothing planted earlier is in the way.
        for (bool runtime : {true, false}) {
            test::TempDir base;
            test::ScopedEnv tmpdir("TMPDIR", base.path().string());
            RuntimeDir env(runtime ? std::optional<fs::path>(base.path()) : std::nullopt);
            const fs::path dir = runtime ? base / "tracklume-ai"
                                         : base / ("tracklume-ai-" + std::to_string(::geteuid()));
            c.make(dir, base / "elsewhere");
            // Taken after planting and before the first call, so that the comparison at the end
            // shows any repair of mode or owner.
            const struct stat before = lstat_of(dir);
            const std::string expected =
                "the AI scratch folder " + dir.string() + " is not private: " + c.why;
            try {
                ai::scratch_dir();
                ADD_FAILURE() << c.what << ": accepted";
            } catch (const AppError& e) {
                EXPECT_EQ(e.kind(), AppError::Kind::Io) << c.what;
                EXPECT_EQ(e.message(), expected) << c.what;
            }
            // A generation stops there, before the tool runs.
            EXPECT_EQ(call("generate_playlist", {{"req", test::kSmallGenerateReq}}).error(),
                      "io error: " + expected)
                << c.what;
            EXPECT_FALSE(fs::exists(control_ / "claude.pid")) << c.what;
            const struct stat after = lstat_of(dir);
            // A refusal must not turn into a chmod or a chown. For the link case these are the
            // values of the link itself.
            EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
            EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
        }
    }
}

TEST_F(AiScratchTest, PrivateFilesAreMadeNewAndNothingPlantedIsFollowed) {
    test::TempDir dir;
    const fs::path victim = dir / "victim.txt";
    test::write_file(victim, "the user's own file");

    const fs::path fresh = dir / "out-fresh.json";
    ai::create_private_file(fresh, "{\"a\":1}");
    EXPECT_EQ(test::read_file(fresh), "{\"a\":1}");
    EXPECT_EQ(lstat_of(fresh).st_mode & 0777, 0600u);
    EXPECT_EQ(ai::read_private_file(fresh, 1 << 20, "x"), "{\"a\":1}");

    // Each entry occupies the name in a different way. The dangling link points at `made`, which
    // would appear if creation followed it.
    const std::pair<const char*, std::function<void(const fs::path&)>> planted[] = {
        {"a link to the user's file", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
        {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "made", p); }},
        {"a file already there", [&](const fs::path& p) { test::write_file(p, "old"); }},
    };
    int n = 0;
    for (const auto& [what, plant] : planted) {
        // The counter follows the order of the table, so out-0.json is the link to the victim; the
        // read after the loop relies on that.
        const fs::path p = dir / ("out-" + std::to_string(n++) + ".json");
        plant(p);
        try {
            ai::create_private_file(p, "overwritten");
            ADD_FAILURE() << what << ": written";
        } catch (const AppError& e) {
            // Error 17 is EEXIST, which an exclusive create gives for any name in use, even a link
            // whose target is absent.
            EXPECT_EQ(e.message(), "create " + p.string() + ": File exists (os error 17)") << what;
        }
        EXPECT_EQ(test::read_file(victim), "the user's own file") << what;
        EXPECT_FALSE(fs::exists(dir / "made")) << what;
    }
    // Reading does not follow a link either.
    EXPECT_EQ(ai::read_private_file(dir / "out-0.json", 1 << 20, "x"), std::nullopt);
    // A missing file gives the same empty result as a link and no exception.
    EXPECT_EQ(ai::read_private_file(dir / "absent.json", 1 << 20, "x"), std::nullopt);
    // One byte over the limit: 2 << 20 is 2097152 and the file has 2097153. Unlike a missing file,
    // this is an error, and its text starts with the label passed in.
    test::write_file(dir / "big.json", std::string((2 << 20) + 1, 'x'));
    try {
        ai::read_private_file(dir / "big.json", 2 << 20, "Codex output file");
        ADD_FAILURE() << "read past the limit";
    } catch (const AppError& e) {
        EXPECT_EQ(e.message(), "Codex output file exceeds 2 MiB");
    }
}

}  // namespace

// Whether the window paints through a GPU: a render node in the DRI folder, unless Mesa
// is told to run GL on the CPU.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

#include "shell/painting.hpp"

namespace fs = std::filesystem;
using tracklume::shell::gpu_available;

namespace {

class DriFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tracklume-dri-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    void add(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            std::ofstream(dir_ / n).put('\0');
        }
    }
    fs::path dir_;
};

TEST_F(DriFolder, ARenderNodeIsAGpu) {
    EXPECT_FALSE(gpu_available(dir_ / "absent", nullptr)) << "no DRI folder at all";
    EXPECT_FALSE(gpu_available(dir_, nullptr)) << "an empty DRI folder";
    add({"card0", "by-path"});
    EXPECT_FALSE(gpu_available(dir_, nullptr)) << "a display card with no render node";
    add({"renderD128"});
    EXPECT_TRUE(gpu_available(dir_, nullptr));
}

TEST_F(DriFolder, SoftwareGlForcedMeansNoGpu) {
    add({"card0", "renderD128"});
    struct Case {
        const char* value;
        bool gpu;
    };
    for (Case c : {Case{"1", false}, Case{"true", false}, Case{"TRUE", false}, Case{"yes", false},
                   Case{"0", true}, Case{"false", true}, Case{"", true}, Case{"2", true}}) {
        EXPECT_EQ(gpu_available(dir_, c.value), c.gpu) << "LIBGL_ALWAYS_SOFTWARE=" << c.value;
    }
}

}  // namespace

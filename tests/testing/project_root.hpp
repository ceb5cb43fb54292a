#pragma once

// A throwaway project root for the script bridge: python/.venv/bin/python runs Debian's
// interpreter, and helper scripts are copied in from tests/fixtures/scripts.

#include <filesystem>
#include <string>

#include "testing/temp_dir.hpp"

namespace tracklume::test {

class FakeProjectRoot {
  public:
    FakeProjectRoot() : env_("TRACKLUME_PROJECT_ROOT", dir_.path().string()) {
        std::filesystem::create_directories(dir_ / "python/.venv/bin");
        std::filesystem::create_symlink("/usr/bin/python3", dir_ / "python/.venv/bin/python");
    }
    const std::filesystem::path& path() const { return dir_.path(); }
    // Installs a fixture script from tests/fixtures/scripts under the name `as`.
    void install_fixture(const std::string& fixture, const std::string& as) const {
        std::filesystem::copy_file(
            std::filesystem::path(TRACKLUME_FIXTURES_DIR) / "scripts" / fixture,
            dir_ / "python" / as, std::filesystem::copy_options::overwrite_existing);
    }
    void write_script(const std::string& name, const std::string& source) const {
        write_file(dir_ / "python" / name, source);
    }

  private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace tracklume::test

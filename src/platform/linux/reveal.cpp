#include "platform/reveal.hpp"

#include <filesystem>
#include <system_error>

#include "support/process.hpp"

namespace tracklume::platform {

int reveal(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p(path);
    std::string target = path;
    if (!fs::is_directory(p, ec) && fs::exists(p, ec)) {
        target = p.parent_path().empty() ? "." : p.parent_path().native();
    }
    // One argument that can never read as an option.
    if (!target.empty() && target[0] == '-') {
        target = "./" + target;
    }
    support::SpawnOptions opts;
    opts.program = "xdg-open";
    opts.args = {target};
    opts.in = opts.out = opts.err = support::SpawnOptions::Stdio::Inherit;
    support::Child child = support::Child::spawn(opts);
    return child.wait();
}

}  // namespace tracklume::platform

#include "platform/reveal.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "support/process.hpp"

namespace tracklume::platform {

int reveal(const std::string& path) {
    namespace fs = std::filesystem;
    // A NUL would cut the path short on its way to the opener: refuse it as the system
    // refuses such an argument.
    if (path.find('\0') != std::string::npos) {
        throw support::SpawnError{EINVAL};
    }
    // The opener always gets an absolute local path, never a text it could take for a
    // URL ("file:///…", "https://…") or an option ("-x"): a relative path is taken from
    // the current folder.
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec) {
        throw support::SpawnError{ec.value()};
    }
    fs::path target = p;
    if (!fs::is_directory(p, ec) && fs::exists(p, ec)) {
        target = p.parent_path();
    }
    support::SpawnOptions opts;
    opts.program = "xdg-open";
    opts.args = {target.native()};
    opts.in = opts.out = opts.err = support::SpawnOptions::Stdio::Inherit;
    support::Child child = support::Child::spawn(opts);
    return child.wait();
}

}  // namespace tracklume::platform

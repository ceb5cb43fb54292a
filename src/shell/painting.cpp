#include "shell/painting.hpp"

#include <cctype>
#include <string>
#include <system_error>

namespace tracklume::shell {

namespace {

// Mesa reads LIBGL_ALWAYS_SOFTWARE as a boolean: "1", "true" or "yes" turn it on.
bool forces_software(const char* value) {
    if (value == nullptr) {
        return false;
    }
    std::string v(value);
    for (char& c : v) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return v == "1" || v == "true" || v == "yes";
}

}  // namespace

bool gpu_available(const std::filesystem::path& dri_dir, const char* libgl_always_software) {
    if (forces_software(libgl_always_software)) {
        return false;
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename().string().rfind("renderD", 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace tracklume::shell

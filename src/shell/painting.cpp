#include "shell/painting.hpp"

#include <string_view>
#include <system_error>

namespace tracklume::shell {

namespace {

bool forces_software(const char* value) {
    if (value == nullptr) {
        return false;
    }
    std::string_view v(value);
    auto is = [&v](std::string_view word) {
        if (v.size() != word.size()) {
            return false;
        }
        for (size_t i = 0; i < v.size(); ++i) {
            char c = v[i];
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            if (c != word[i]) {
                return false;
            }
        }
        return true;
    };
    return is("1") || is("true") || is("yes");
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

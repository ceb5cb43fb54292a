#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tracklume::shell {

// What the core needs of the application shell (the window, or the headless host).
class Shell {
  public:
    virtual ~Shell() = default;
    // Sends an event to the pages. Callable from any thread. The payload keeps the order of
    // its members, so declared records reach the pages field by field.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
    // The per-user application data folder; throws AppError when it cannot be told.
    virtual std::filesystem::path app_data_dir() = 0;
    // The application's resource folder, absent when the shell cannot tell it.
    virtual std::optional<std::filesystem::path> resource_dir() = 0;
};

}  // namespace tracklume::shell

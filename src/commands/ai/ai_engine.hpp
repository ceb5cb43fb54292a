#pragma once

// The engine choice shared by the AI commands: the stored preference and the engine it
// resolves to with the client's key as it is now.

#include <optional>
#include <string>

#include "ai/cli/provider.hpp"
#include "commands/commands.hpp"

namespace tracklume::commands {

// The stored engine preference; "auto" when none is stored. Takes the database lock.
std::string stored_ai_provider(App& app);

// ai_provider::resolve of the stored preference, the key read under the client's lock.
std::optional<ai_provider::Provider> resolved_ai_engine(App& app);

}  // namespace tracklume::commands

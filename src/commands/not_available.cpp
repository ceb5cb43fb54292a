/*
 * Rejects a command by throwing an error that carries its name.
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

void not_available(std::string_view command) {
    throw AppError::other("command " + std::string(command) + " is not available in this build");
}

}  // namespace tracklume::commands

/*
 * Answers sync_rekordbox with not_available, without reading an argument.
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

std::string sync_rekordbox(App&, const Args& args) {
    (void)args;
    not_available("sync_rekordbox");
}

}  // namespace tracklume::commands

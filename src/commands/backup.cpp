/*
 * Answers both backup commands through not_available, which never returns, and leaves their
 * arguments unread.
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

std::string backup_rekordbox(App&, const Args& args) {
    (void)args;
    not_available("backup_rekordbox");
}

std::string list_backups(App&, const Args& args) {
    (void)args;
    not_available("list_backups");
}

}  // namespace tracklume::commands

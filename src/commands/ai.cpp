#include "commands/commands.hpp"

namespace tracklume::commands {

std::string generate_playlist(App&, const Args& args) {
    args.value("req");
    not_available("generate_playlist");
}

std::string open_ai_chat(App&, const Args& args) {
    args.value("req");
    not_available("open_ai_chat");
}

}  // namespace tracklume::commands

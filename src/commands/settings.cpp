/*
 * Answers the settings commands with not_available; the two setters fetch their req argument
 * first, while get_settings reads none.
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

std::string get_settings(App&, const Args& args) {
    (void)args;
    not_available("get_settings");
}

std::string set_ai_provider(App&, const Args& args) {
    args.value("req");
    not_available("set_ai_provider");
}

std::string set_anthropic_key(App&, const Args& args) {
    args.value("req");
    not_available("set_anthropic_key");
}

}  // namespace tracklume::commands

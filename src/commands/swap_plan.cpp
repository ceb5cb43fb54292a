/*
 * Answers the swap plan preview and export with not_available; neither command reads its
 * arguments.
 */
#include "commands/commands.hpp"

namespace tracklume::commands {

std::string preview_swap_plan(App&, const Args& args) {
    (void)args;
    not_available("preview_swap_plan");
}

std::string export_swap_plan(App&, const Args& args) {
    (void)args;
    not_available("export_swap_plan");
}

}  // namespace tracklume::commands

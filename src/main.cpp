// The program entry: app::main only calls app_lib::run.

#include "shell/gtk/app_lib.hpp"

namespace tracklume::app {

[[noreturn]] void main(int argc, char** argv) {
    app_lib::run(argc, argv);
}

}  // namespace tracklume::app

int main(int argc, char** argv) {
    tracklume::app::main(argc, argv);
}

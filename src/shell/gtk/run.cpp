// Start-up, one step after another in a fixed order.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "lib/quit.hpp"
#include "shell/gtk/app_lib.hpp"
#include "shell/gtk/embedded.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/logging.hpp"
#include "shell/painting.hpp"

namespace tracklume::gtk {

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

Options Options::parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--test-hooks") {
            o.test_hooks = true;
        } else if (a == "--automation") {
            o.automation = true;
        } else if (a == "--test-exit-after-first-call") {
            o.exit_after_first_call = true;
        } else if (a == "--test-exit-after-first-paint") {
            o.exit_after_first_paint = true;
        } else if (a.rfind("--test-first-paint-shot=", 0) == 0) {
            o.first_paint_shot =
                std::string(a.substr(std::string_view("--test-first-paint-shot=").size()));
        } else if (a == "--dev-server") {
            o.dev_server = kDebugBuild;
        }
    }
    // WebKitWebDriver points the web process at its inspector server.
    if (g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr) {
        o.automation = true;
    }
    return o;
}

namespace {

[[noreturn]] void fatal(const std::string& message) {
    std::string line = "tracklume: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    flush_logging();
    std::_Exit(101);
}

struct ConfigJob {
    std::optional<BuiltInConfig> config;
    std::string error;
};

void* build_config_thread(void* data) {
    auto* job = static_cast<ConfigJob*>(data);
    try {
        job->config = build_config();
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown failure";
    }
    return nullptr;
}

// Step 7: the configuration is built on a thread of its own with an 8 MiB stack.
BuiltInConfig build_config_on_thread() {
    constexpr size_t kStack = 8 * 1024 * 1024;
    ConfigJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kStack);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(&thread, &attr, build_config_thread, &job);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    }
    pthread_setname_np(thread, "gen-config-init");  // "creates the generated configuration"
    pthread_join(thread, nullptr);
    if (!job.config) {
        fatal("the generated configuration panicked during its creation: " + job.error);
    }
    return *job.config;
}

}  // namespace

}  // namespace tracklume::gtk

namespace tracklume::app_lib {

void run(int argc, char** argv) {
    using namespace tracklume::gtk;
    // Writes to a pipe whose reader has gone fail with EPIPE instead of ending the
    // application (child processes get the default back when they start).
    ::signal(SIGPIPE, SIG_IGN);
    // 1. The application-shell builder with its defaults.
    ShellBuilder builder;
    builder.options = Options::parse(argc, argv);
    builder.scripts.push_back({shell::embedded::bridge_js()});
    // 2. The logging service: level Info, standard output and the product-named log file.
    install_logging("tracklume");
    builder.logging = true;
    // 3. The shell-open service, with its link-click script.
    builder.shell_open = true;
    builder.scripts.push_back({shell::embedded::link_click_shell_js()});
    // 4. The URL-opener service, with its link-click script.
    builder.url_opener = true;
    builder.scripts.push_back({shell::embedded::link_click_opener_js()});
    // 5. The command dispatcher handles every command that the page calls.
    builder.invoke_handler = [](lib::App& app, std::string_view name, lib::Payload args,
                                lib::Reply reply) {
        return lib::dispatch(app, name, std::move(args), std::move(reply));
    };
    // 6. The setup step.
    builder.setup = [](shell::Shell& sh) { return lib::setup(sh); };
    // 7. The built-in configuration.
    BuiltInConfig config = build_config_on_thread();
    // 8. Build the application and run the event loop on the main thread. Without a GPU,
    // GL is Mesa's rasteriser on the CPU, and the web view painting through it is slower
    // than painting on the CPU directly (a first frame of the Dashboard took some 150 ms
    // longer): then it paints on the CPU. A choice the user has made stays as it is; the
    // web process and the programs the application starts inherit it.
    if (!shell::gpu_available("/dev/dri", g_getenv("LIBGL_ALWAYS_SOFTWARE"))) {
        g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        fatal("error while running the application: cannot open the display");
    }
    if (builder.options.test_hooks) {
        log_info("test hooks are on");
    }
    int status = 0;
    int quit_signal = 0;
    try {
        auto* sh = new GtkShell(std::move(builder), config);  // lives until the process ends
        status = sh->run();
        quit_signal = sh->quit_signal();
    } catch (const std::exception& e) {
        fatal(std::string("error while running the application: ") + e.what());
    }
    flush_logging();
    // Worker threads may still hold running handlers; nothing else needs tearing down.
    lib::end_process(status, quit_signal);
}

}  // namespace tracklume::app_lib

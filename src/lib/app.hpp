#pragma once

#include <memory>
#include <string_view>

#include "ai/messages_api/client.hpp"
#include "ai/messages_api/key_lookup.hpp"
#include "cancel.hpp"
#include "db/db_state.hpp"
#include "shell/shell.hpp"

namespace tracklume::lib {

// The application handle and the managed states every handler may name.
struct App {
    shell::Shell& shell;
    std::unique_ptr<db::DbState> db;
    std::unique_ptr<anthropic::AnthropicState> anth;
    std::unique_ptr<CancelState> cancel;
    // The start-up read of the stored key, which may still be waiting for the key store.
    anthropic::KeyLookupHandle key_lookup;
};

// Writes one message naming the failed start-up step to standard error and ends the
// process with exit status 101.
[[noreturn]] void fatal_stop(std::string_view step, std::string_view detail);

// The setup step: app data folder, resource folder, database, Anthropic client, managed
// states. Stops the application on a fatal failure. The stored key is read in the
// background (anthropic::KeyLookup), so the step never waits for the key store.
std::unique_ptr<App> setup(shell::Shell& shell);

}  // namespace tracklume::lib

// A playlist generation's own overhead on a 50,000-track library: choosing the candidates,
// the recent list, building the prompts and the request body, and the whole
// generate_playlist command with an instant fake `claude` (a shell script that prints a
// fixed answer), whose run is timed on its own for comparison.
//
//   build/release/ai_generation [runs]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/cli/cli_engine.hpp"
#include "ai/cli/provider.hpp"
#include "ai/messages_api/client.hpp"
#include "bench_common.hpp"
#include "commands/ai/ai_prompts.hpp"
#include "commands/commands.hpp"
#include "db/db_state.hpp"
#include "lib/dispatch.hpp"

namespace fs = std::filesystem;
using namespace tracklume;
using bench::median_ms;

// Set-up comes first and is not timed: the fake claude, PATH and the database have to be in place
// before login_path and the timed calls run. The parts are then timed one by one, followed by the
// whole command and the claude run alone.
int main(int argc, char** argv) {
    // With the default of 9 the reported median is the fifth smallest time, since median sorts the
    // samples and takes v[9 / 2] = v[4].
    const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
    const fs::path dir =
        fs::temp_directory_path() / ("tracklume-bench-ai-" + std::to_string(::getpid()));
    const fs::path tools = dir / "tools";
    fs::create_directories(tools);
    {
        // The inner block closes the stream, which writes the script out before anything runs it;
        // Linux also refuses to execute a file that is still open for writing.
        std::ofstream f(tools / "claude");
        // The script drains stdin first, so that the whole prompt can be written to it without
        // meeting a closed pipe. The two ids it answers with, 10000001 and 10000002, are among the
        // tracks inserted below.
        f << "#!/bin/sh\ncat >/dev/null\nprintf '%s' "
             "'{\"structured_output\":{\"name\":\"Bench\",\"track_ids\":[\"10000001\","
             "\"10000002\"],\"reasoning\":\"\"},\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}"
             "'\n";
    }
    ::chmod((tools / "claude").c_str(), 0755);
    // The scratch folder goes in front, so a search of PATH finds this claude before an installed
    // one. The old entries stay because the script itself needs cat.
    const std::string path = tools.string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("SHELL", "/bin/false", 1);

    bench::NoShell shell;
    lib::App app{shell, db::DbState::open(dir / "db"),
                 std::make_unique<anthropic::AnthropicState>(), std::make_unique<CancelState>(),
                 nullptr};
    {
        // The block gives the lock back before the timed calls, which are handed app.db rather
        // than this connection.
        auto g = app.db->lock();
        // i runs from 0 to 49999, giving ids 10000000 to 10049999. The BPM lies between 60.00 and
        // 219.99: i = 1 gives 60 + 7919 / 100.0 = 139.19. As 7919 shares no factor with 16000, the
        // tempos repeat only after 16,000 tracks, and roughly 3,100 rows fall between 120 and 130.
        g.conn().exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999) "
            "INSERT INTO tracks (id, title, artist, album, bpm, key, genre, rating, play_count, "
            "length_sec, integrated_lufs, date_added) SELECT 10000000 + i, 'Track Title Number ' "
            "|| i, 'Artist ' || (i % 5000), 'Album ' || (i % 20000), 60 + (i * 7919 % 16000) / "
            "100.0, '8A', 'House', i % 6, i * 31 % 100, 120 + i % 480, -20 + (i % 150) / 10.0, "
            "'2024-0' || (1 + i % 9) || '-1' || (i % 10) FROM n;"
            "INSERT INTO meta(key, value) VALUES ('ai_provider', 'claude')");
    }
    ai_provider::login_path();  // once per process; not part of a generation

    // Only this request carries BPM bounds, for the narrow selection. The one passed to the
    // command below has none and so corresponds to the selection without bounds.
    const auto req = commands::read_generate_req({{"gigType", "Club"},
                                                  {"mood", "Dark"},
                                                  {"durationMin", 90},
                                                  {"bpmMin", 120},
                                                  {"bpmMax", 130},
                                                  {"avoidRecent", true},
                                                  {"brief", "no vocals"}});
    std::vector<commands::LiteTrack> wide, narrow;
    std::vector<std::string> recent;
    // The lambdas assign to variables outside them, so the last run's result stays for the prompt
    // steps and the printed counts.
    const double t_select_all = median_ms(
        runs, [&] { wide = commands::select_library(*app.db, std::nullopt, std::nullopt); });
    const double t_select_bpm = median_ms(
        runs, [&] { narrow = commands::select_library(*app.db, req.bpm_min, req.bpm_max); });
    const double t_recent = median_ms(runs, [&] { recent = commands::recent_played(*app.db); });
    std::string library, user, body;
    // The library text is built from wide, the candidates without bounds, and turning the body
    // into text is part of the time.
    const double t_prompt = median_ms(runs, [&] {
        library = commands::library_block(wide);
        user = commands::build_user_prompt(req, recent);
        body = json::dump(anthropic::build_messages_body("claude-sonnet-5-5",
                                                         commands::kPlaylistSystemPrompt, library,
                                                         user, commands::create_playlist_tool()));
    });
    // Uses library and user as the step above left them, so it has to come after it. Its time is
    // not part of the printed sum.
    const double t_cli_prompt = median_ms(runs, [&] {
        std::string system = commands::cli_system_prompt();
        std::string text = library + "\n\n" + commands::cli_user_prompt(user);
        std::string schema = json::dump(commands::cli_answer_schema());
        (void)system;
        (void)text;
    });

    const nlohmann::json args = {{"req",
                                  {{"gigType", "Club"},
                                   {"mood", "Dark"},
                                   {"durationMin", 90},
                                   {"avoidRecent", true},
                                   {"brief", "no vocals"}}}};
    // Payload and Args are made anew in each run, so decoding the arguments counts towards the
    // command.
    const double t_command = median_ms(runs, [&] {
        lib::Payload p = lib::Payload::from_json(args);
        lib::Args a("generate_playlist", p);
        commands::generate_playlist(app, a);
    });
    // Made once outside the clock and with the full library text, so that t_engine covers only
    // running a claude that has a prompt of that size to read.
    ai_provider::CliRequest request{false, commands::cli_system_prompt(),
                                    library + "\n\n" + commands::cli_user_prompt(user),
                                    commands::cli_answer_schema()};
    const double t_engine = median_ms(runs, [&] { ai_provider::run_claude(request, nullptr); });

    std::printf("library: 50000 tracks; candidates %zu (no bounds), %zu (120-130 BPM)\n",
                wide.size(), narrow.size());
    std::printf("select_library, no bounds        %8.2f ms\n", t_select_all);
    std::printf("select_library, 120-130 BPM      %8.2f ms\n", t_select_bpm);
    std::printf("recent_played                    %8.2f ms\n", t_recent);
    std::printf("prompts + API body (%zu bytes) %8.2f ms\n", body.size(), t_prompt);
    std::printf("command-line wording             %8.2f ms\n", t_cli_prompt);
    std::printf("choice + prompts (sum)           %8.2f ms\n", t_select_all + t_recent + t_prompt);
    std::printf("generate_playlist, instant claude %7.2f ms\n", t_command);
    std::printf("  of which the claude run alone  %8.2f ms\n", t_engine);
    // A difference of two medians from separate runs, not a time measured in itself, so noise in
    // either one shows up here.
    std::printf("  overhead                       %8.2f ms\n", t_command - t_engine);
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up leaves the exit status at 0. The
    // database is still open here; POSIX lets open files be removed.
    fs::remove_all(dir, ec);
    return 0;
}

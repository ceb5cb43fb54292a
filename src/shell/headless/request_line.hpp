#pragma once

// One input line of the headless host read as a call: {"id": …, "cmd": …, "args": …} or
// {"id": …, "cmd": …, "bytes": "<base64>"}. Kept apart from the host's loop so that it is
// tested (and fuzzed) without a process.

#include <string>

#include "lib/dispatch.hpp"

namespace tracklume::headless {

struct Request {
    std::string id_text = "null";  // the id as compact JSON text, "null" when absent
    std::string cmd;
    lib::Payload payload = lib::Payload::from_json(json::Json::object());
};

// Reads `line` into `out`. Throws AppError::Json when the line is not a request; `out.id_text`
// then still holds the id when it could be read, so that the error answer carries it.
void read_request_line(const std::string& line, Request& out);

}  // namespace tracklume::headless

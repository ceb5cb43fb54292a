/*
 * Turns one line of JSON into an id, a command name and a payload, throwing at the first part that
 * does not fit.
 */
#include "shell/headless/request_line.hpp"

#include "support/json.hpp"
#include "support/text.hpp"

namespace tracklume::headless {

void read_request_line(const std::string& line, Request& out) {
    json::Json req = json::parse_strict(line);
    if (!req.is_object()) {
        throw AppError::json("a request line must be an object");
    }
    // Stored before the other members are checked, since a failed check there throws.
    if (auto it = req.find("id"); it != req.end()) {
        out.id_text = json::dump(*it);
    }
    json::Record rec(req, "a request");
    out.cmd = rec.req_string("cmd");
    // `bytes` wins when both are given. A null counts as absent, and with neither the empty object
    // stays.
    if (auto bytes = rec.opt_string("bytes")) {
        out.payload = lib::Payload::from_bytes(support::base64_decode(*bytes));
    } else if (const json::Json* args = rec.find("args")) {
        out.payload = lib::Payload::from_json(*args);
    }
}

}  // namespace tracklume::headless

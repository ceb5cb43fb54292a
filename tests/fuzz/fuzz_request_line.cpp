// The headless host's input: the text is cut into lines as the host cuts standard input,
// blank lines skipped, and each line read as a request. Only AppError leaves the reader;
// the answer the host would write for the line (an error, or the call's id with a result)
// is one JSON object carrying the request's id unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "shell/headless/request_line.hpp"
#include "support/json.hpp"

namespace {

namespace json = tracklume::json;
using tracklume::AppError;

void check_line(const std::string& line) {
    tracklume::headless::Request req;
    std::string answer;
    bool ok = true;
    try {
        read_request_line(line, req);
        answer = R"({"id":)" + req.id_text + R"(,"ok":null})";
    } catch (const AppError& e) {
        ok = false;
        answer = R"({"id":)" + req.id_text + R"(,"err":)" +
                 json::dump(json::Json("invalid request line: " + e.message())) + "}";
    }
    json::Json parsed = json::parse_strict(answer);
    FUZZ_CHECK(parsed.is_object() && parsed.size() == 2);
    if (!ok) {
        FUZZ_CHECK(parsed["err"].is_string());
        // A refused line names its call only with the id the line holds.
        if (req.id_text != "null") {
            json::Json lenient = json::Json::parse(line, nullptr, /*allow_exceptions=*/false);
            FUZZ_CHECK(!lenient.is_discarded() && lenient.is_object() && lenient.contains("id"));
            FUZZ_CHECK(json::dump(lenient["id"]) == req.id_text);
        }
        return;
    }
    json::Json request = json::parse_strict(line);
    const json::Json id = request.contains("id") ? request["id"] : json::Json(nullptr);
    FUZZ_CHECK(parsed["id"] == id);
    FUZZ_CHECK(req.cmd == request["cmd"].get<std::string>());
    if (std::holds_alternative<json::Json>(req.payload.value) && request.contains("args") &&
        !request["args"].is_null() && !request.contains("bytes")) {
        FUZZ_CHECK(std::get<json::Json>(req.payload.value) == request["args"]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        std::string line(input.substr(start, end - start));
        if (line.find_first_not_of(" \t\r") != std::string::npos) {
            check_line(line);
        }
        start = end + 1;
    }
    return 0;
}

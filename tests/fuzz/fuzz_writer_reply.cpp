// The reply of playlist_xml_writer.py as the exports read it: only AppError::Json escapes,
// exactly when the strict reader refuses the output, and the path and count taken agree
// with the strict reader's view (a text path, a plain integer count in the signed 64-bit
// range, else "" and 0). The path goes to the database and the page: valid UTF-8.

#include <cstdint>
#include <string>

#include "check.hpp"
#include "commands/library/export_common.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace {

namespace json = tracklume::json;
namespace commands = tracklume::commands;
using tracklume::AppError;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    json::Json doc;
    bool readable = true;
    try {
        doc = json::parse_strict(output);
    } catch (const AppError&) {
        readable = false;
    }
    commands::XmlWriterReply got;
    try {
        got = commands::parse_writer_reply(output);
    } catch (const AppError& e) {
        FUZZ_CHECK(e.kind() == AppError::Kind::Json);
        FUZZ_CHECK(!readable);
        return 0;
    }
    FUZZ_CHECK(readable);
    FUZZ_CHECK(tracklume::support::is_valid_utf8(got.out_path));
    std::string path;
    int64_t count = 0;
    if (doc.is_object()) {
        if (auto it = doc.find("out_path"); it != doc.end() && it->is_string()) {
            path = it->get<std::string>();
        }
        if (auto it = doc.find("track_count"); it != doc.end()) {
            if (it->is_number_unsigned()) {
                if (it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
                    count = static_cast<int64_t>(it->get<uint64_t>());
                }
            } else if (it->is_number_integer()) {
                count = it->get<int64_t>();
            }
        }
    }
    FUZZ_CHECK(got.out_path == path);
    FUZZ_CHECK(got.track_count == count);
    return 0;
}

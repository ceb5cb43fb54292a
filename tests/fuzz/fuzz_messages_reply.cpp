// The Messages API reply body as the API engine reads it: only AppError::Http escapes, with
// the decoding text, and a reply that is read holds what the strict reader sees in the
// body: every block of `content` in order with its kind, text, tool name and input, and the
// token counts as unsigned 32-bit integers.

#include <cstdint>
#include <optional>
#include <string>

#include "ai/messages_api/client.hpp"
#include "check.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace {

namespace json = tracklume::json;
namespace anthropic = tracklume::anthropic;
using anthropic::ContentBlock;
using tracklume::AppError;

bool counts_as(const std::optional<uint32_t>& got, const json::Json& usage, const char* key) {
    auto it = usage.find(key);
    if (it == usage.end() || it->is_null()) {
        return !got.has_value();
    }
    if (!got.has_value()) {
        return false;
    }
    if (it->is_number_unsigned()) {
        return it->get<uint64_t>() == *got;
    }
    return it->is_number_integer() && it->get<int64_t>() == static_cast<int64_t>(*got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    anthropic::MessagesResponse m;
    try {
        m = anthropic::parse_messages_response(body);
    } catch (const AppError& e) {
        FUZZ_CHECK(e.kind() == AppError::Kind::Http);
        FUZZ_CHECK(e.message().rfind("error decoding response body: ", 0) == 0);
        return 0;
    }
    const json::Json doc = json::parse_strict(body);  // read, so the strict reader takes it
    FUZZ_CHECK(doc.is_object());
    FUZZ_CHECK(m.id == doc.at("id").get<std::string>());
    FUZZ_CHECK(m.model == doc.at("model").get<std::string>());
    const json::Json& content = doc.at("content");
    FUZZ_CHECK(content.is_array() && content.size() == m.content.size());
    for (size_t i = 0; i < m.content.size(); ++i) {
        const ContentBlock& b = m.content[i];
        const json::Json& want = content[i];
        const std::string type = want.at("type").get<std::string>();
        if (type == "text") {
            FUZZ_CHECK(b.kind == ContentBlock::Kind::Text);
            FUZZ_CHECK(b.text == want.at("text").get<std::string>());
        } else if (type == "tool_use") {
            FUZZ_CHECK(b.kind == ContentBlock::Kind::ToolUse);
            FUZZ_CHECK(b.name == want.at("name").get<std::string>());
            FUZZ_CHECK(want.contains("input") && b.input == want.at("input"));
        } else {
            FUZZ_CHECK(b.kind == ContentBlock::Kind::Other);
        }
        FUZZ_CHECK(tracklume::support::is_valid_utf8(b.text) &&
                   tracklume::support::is_valid_utf8(b.name));
    }
    const json::Json& usage = doc.at("usage");
    FUZZ_CHECK(counts_as(std::optional<uint32_t>(m.usage.input_tokens), usage, "input_tokens"));
    FUZZ_CHECK(counts_as(std::optional<uint32_t>(m.usage.output_tokens), usage, "output_tokens"));
    FUZZ_CHECK(
        counts_as(m.usage.cache_creation_input_tokens, usage, "cache_creation_input_tokens"));
    FUZZ_CHECK(counts_as(m.usage.cache_read_input_tokens, usage, "cache_read_input_tokens"));
    return 0;
}

/*
 * Builds the JSON body of a Messages API request, decodes the reply into typed blocks and token
 * counts, and puts an HTTP status code into words. The request obliges the model to call one tool,
 * so the playlist is expected in the input of a tool_use block. The functions share no state.
 */
#include <utility>

#include "ai/messages_api/client.hpp"
#include "error.hpp"

namespace tracklume::anthropic {

json::Json build_messages_body(std::string_view model, std::string_view system,
                               std::string_view library, std::string_view user,
                               const json::Json& tool) {
    json::Json body = json::Json::object();
    body["model"] = std::string(model);
    body["max_tokens"] = 4096;
    // The system prompt goes out as two text blocks with the cache marker on the second. The API
    // caches the prefix up to the marker, tools included, so a later call with the same tool,
    // instructions and library can reuse it while the user message changes.
    body["system"] = json::Json::array(
        {json::Json{{"type", "text"}, {"text", std::string(system)}},
         json::Json{{"type", "text"},
                    {"text", std::string(library)},
                    {"cache_control", json::Json::object({{"type", "ephemeral"}})}}});
    body["tools"] = json::Json::array({tool});
    // Naming the tool makes the model answer through it instead of in free text. The name must
    // equal the one that create_playlist_tool() gives the tool, or the API refuses the request.
    body["tool_choice"] = json::Json{{"type", "tool"}, {"name", "create_playlist"}};
    body["messages"] =
        json::Json::array({json::Json{{"role", "user"}, {"content", std::string(user)}}});
    return body;
}

// Decodes strictly from the outside in: the document, its required fields, each content block,
// then the usage. One bad block fails the whole reply, so a caller gets a complete result or an
// exception.
MessagesResponse parse_messages_response(std::string_view body) {
    try {
        const json::Json doc = json::parse_strict(body);
        json::Record r(doc, "struct MessagesResponse");
        MessagesResponse m;
        m.id = r.req_string("id");
        m.model = r.req_string("model");
        const json::Json& content = r.required("content");
        if (!content.is_array()) {
            json::type_mismatch(content, "a sequence");
        }
        for (const json::Json& b : content) {
            json::Record block(b, "internally tagged enum ContentBlock");
            const std::string type = block.req_string("type");
            ContentBlock cb;
            if (type == "text") {
                cb.kind = ContentBlock::Kind::Text;
                cb.text = block.req_string("text");
            } else if (type == "tool_use") {
                cb.kind = ContentBlock::Kind::ToolUse;
                cb.name = block.req_string("name");
                const json::Json* input = block.find("input");
                // A null pointer from find() is not taken as proof that the field is missing, so
                // the raw object is asked too. A block with "input": null passes and gets a JSON
                // null, while one without the field is an error.
                if (input == nullptr && !(b.is_object() && b.contains("input"))) {
                    throw AppError::json("missing field `input`");
                }
                cb.input = input != nullptr ? *input : json::Json(nullptr);
            }
            // A block of another type is added as well, with the defaults of a fresh ContentBlock,
            // so the list keeps the reply's length and order and a new block type does not fail
            // the decoding.
            m.content.push_back(std::move(cb));
        }
        json::Record usage(r.required("usage"), "struct Usage");
        m.usage.input_tokens = usage.req_int<uint32_t>("input_tokens");
        m.usage.output_tokens = usage.req_int<uint32_t>("output_tokens");
        // The cache counts may be missing, unlike the two counts above.
        m.usage.cache_creation_input_tokens =
            usage.opt_int<uint32_t>("cache_creation_input_tokens");
        m.usage.cache_read_input_tokens = usage.opt_int<uint32_t>("cache_read_input_tokens");
        return m;
    } catch (const AppError& e) {
        // Malformed JSON and wrong fields leave here as the same kind of error, with the detail
        // kept after the prefix.
        throw AppError::http("error decoding response body: " + e.message());
    }
}

std::string status_line(long code) {
    // The reason phrases of the IANA HTTP status code registry.
    static constexpr std::pair<long, const char*> kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [c, phrase] : kPhrases) {
        if (c == code) {
            return std::to_string(code) + " " + phrase;
        }
    }
    // A code outside the table still gives usable text: 404 becomes "404 Not Found", but 418
    // becomes "418 <unknown status code>".
    return std::to_string(code) + " <unknown status code>";
}

}  // namespace tracklume::anthropic

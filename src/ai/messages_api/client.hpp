#pragma once

// The Messages API client: an optional API key and a shared HTTPS client (libcurl) with
// a whole-request time-out, TLS verification and connection reuse.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cancel.hpp"
#include "support/json.hpp"

namespace tracklume::anthropic {

struct Usage {
    uint32_t input_tokens = 0;
    uint32_t output_tokens = 0;
    std::optional<uint32_t> cache_creation_input_tokens;
    std::optional<uint32_t> cache_read_input_tokens;
};

struct ContentBlock {
    enum class Kind { Text, ToolUse, Other };
    Kind kind = Kind::Other;
    std::string text;  // Text
    std::string name;  // ToolUse
    json::Json input;  // ToolUse
};

struct MessagesResponse {
    std::string id;
    std::string model;
    std::vector<ContentBlock> content;
    Usage usage;
};

// Thrown by AnthropicClient::messages when the cancel wait ended it; the transfer is gone.
struct RequestCancelled {};

// Settings of the HTTPS client, read when a client is created. Tests shorten the time-out.
struct ClientLimits {
    std::chrono::milliseconds request_timeout{std::chrono::seconds(180)};
    size_t max_response_bytes = 64u << 20;
};
ClientLimits& client_limits();

// The Messages API's base address: TRACKLUME_ANTHROPIC_BASE_URL when set and not empty,
// else the service's public host. No trailing "/".
std::string messages_base_url();

class HttpsClient;

class AnthropicClient {
  public:
    AnthropicClient() = default;
    // The HTTPS client and the key from ANTHROPIC_API_KEY (when set and valid UTF-8).
    // Throws AppError::Http when the HTTPS client cannot be created.
    static AnthropicClient create();

    const std::optional<std::string>& api_key() const { return api_key_; }
    void set_api_key(std::optional<std::string> key) { api_key_ = std::move(key); }
    bool has_key() const { return api_key_ && !api_key_->empty(); }

    // POSTs `body` to /v1/messages and reads the reply; without a non-empty key it fails
    // with AppError::Anthropic "ANTHROPIC_API_KEY not set. …" and sends nothing. `cancel` (may be
    // null) is polled with the transfer; when it fires the request is dropped and RequestCancelled
    // thrown. Copies share the HTTPS client and its connections.
    MessagesResponse messages(const json::Json& body, const Notifier::Wait* cancel) const;

  private:
    std::optional<std::string> api_key_;
    std::shared_ptr<HttpsClient> http_;
};

struct AnthropicState {
    std::mutex mu;
    AnthropicClient client;
};

// The body of a playlist request: compact, members in ascending byte order at every depth.
json::Json build_messages_body(std::string_view model, std::string_view system,
                               std::string_view library, std::string_view user,
                               const json::Json& tool);

// "401 Unauthorized", "529 <unknown status code>".
std::string status_line(long code);

// A reply body as a MessagesResponse; AppError::Http when it is not one.
MessagesResponse parse_messages_response(std::string_view body);

}  // namespace tracklume::anthropic

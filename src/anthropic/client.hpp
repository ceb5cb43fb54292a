#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace tracklume::anthropic {

// The Messages API client: an optional API key. Requests arrive with the AI playlists.
class AnthropicClient {
  public:
    // The key from ANTHROPIC_API_KEY, when set.
    static AnthropicClient create();
    const std::optional<std::string>& api_key() const { return api_key_; }
    void set_api_key(std::optional<std::string> key) { api_key_ = std::move(key); }
    bool has_key() const { return api_key_ && !api_key_->empty(); }

  private:
    std::optional<std::string> api_key_;
};

struct AnthropicState {
    std::mutex mu;
    AnthropicClient client;
};

}  // namespace tracklume::anthropic

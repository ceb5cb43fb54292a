/*
 * Creates a client that holds the text of ANTHROPIC_API_KEY, or no key when it is unset.
 */
#include "anthropic/client.hpp"

#include <cstdlib>

namespace tracklume::anthropic {

AnthropicClient AnthropicClient::create() {
    AnthropicClient c;
    if (const char* k = std::getenv("ANTHROPIC_API_KEY"); k != nullptr) {
        c.api_key_ = k;
    }
    return c;
}

}  // namespace tracklume::anthropic

#include "receipts/ai_hosts.h"

#include <algorithm>

namespace corvane {

const std::array<AiHostRule, 8> kAiHostRules = {{
    {"claude.ai", "claude.ai"},
    {"chatgpt.com", "chatgpt.com"},
    {"chat.openai.com", "chatgpt.com"},
    {"copilot.microsoft.com", "copilot.microsoft.com"},
    {"gemini.google.com", "gemini.google.com"},
    {"perplexity.ai", "perplexity.ai"},
    {"chat.mistral.ai", "chat.mistral.ai"},
    {"phind.com", "phind.com"},
}};

bool is_ai_host(std::string_view text) {
  return std::any_of(kAiHostRules.begin(), kAiHostRules.end(),
                     [&](const AiHostRule& r) { return r.canonical_host == text; });
}

}  // namespace corvane

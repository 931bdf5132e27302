// The built-in table of AI-assistant web hosts.
//
// One table serves two readers: the copy classification maps a browser
// host onto a canonical host by suffix (first matching rule wins), and the
// receipt page marks a source as AI when it equals a canonical host exactly.
#pragma once

#include <array>
#include <string_view>

namespace corvane {

struct AiHostRule {
  std::string_view suffix;          // lower-case host suffix to match
  std::string_view canonical_host;  // what a matching copy is recorded as
};

// Tried in order. One assistant has two rules: its current host and an
// earlier one. No suffix is a suffix of another, so the order decides nothing.
extern const std::array<AiHostRule, 8> kAiHostRules;

// Whether text equals one of the seven canonical hosts, byte for byte: no
// trimming, case folding or subdomain matching.
bool is_ai_host(std::string_view text);

}  // namespace corvane

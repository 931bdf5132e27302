#include "agent/ai_source.h"

#include "base/text.h"
#include "receipts/ai_hosts.h"

namespace corvane {

std::optional<std::string> canonical_ai_host(std::string_view host) {
  for (const auto& rule : kAiHostRules) {
    if (host.ends_with(rule.suffix)) return std::string(rule.canonical_host);
  }
  return std::nullopt;
}

std::string classify_url_host(std::string_view url) {
  std::string_view host = url;
  if (size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find('/'));
  host = host.substr(0, host.find(':'));
  if (auto canonical = canonical_ai_host(unicode_lower(host))) return *canonical;
  return std::string(host);
}

}  // namespace corvane

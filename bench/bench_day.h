// A day of events for the issuing benchmarks, the key and identity that
// sign it, and the process's resident size.
#pragma once

#include "base/crypto.h"
#include "receipts/event.h"
#include "receipts/identity.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace corvane::bench {

// The kinds the page lists and one it leaves out, in a repeating mix.
inline std::vector<Event> make_day(size_t n) {
  using namespace std::chrono_literals;
  std::vector<Event> events;
  events.reserve(n);
  const UtcTime t0 = UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4)) + 8h;
  for (size_t i = 0; i < n; ++i) {
    const UtcTime t = t0 + std::chrono::milliseconds(2000 * static_cast<int64_t>(i));
    const auto len = static_cast<uint32_t>(i % 5000);
    switch (i % 5) {
      case 0:
        events.push_back({t, ContentCopied{"chatgpt.com", len}});
        break;
      case 1:
        events.push_back({t, ContentPasted{"chatgpt.com", static_cast<uint32_t>(i % 600), "Microsoft Word",
                                           "Brief \u2014 chapter 3.docx", len}});
        break;
      case 2:
        events.push_back(
            {t, FileSave{std::string(64, "0123456789abcdef"[i % 16]), "docx", fmt::format("report-{}.docx", i)}});
        break;
      case 3:
        events.push_back({t, AiToolUse{"assistant", len, len * 3}});
        break;
      default:
        events.push_back({t, AppFocus{"com.microsoft.Word"}});
        break;
    }
  }
  return events;
}

inline SigningKey bench_key() {
  std::array<uint8_t, 32> seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(7 * i + 3);
  return SigningKey::from_seed(seed);
}

// Valid from 2026 to 2100, whatever day the benchmark runs.
inline IdentityCertificate bench_identity(const SigningKey& key) {
  IdentityCertificate c;
  c.claim.schema = "identity.v1";
  c.claim.subject = {"Ada Lovelace", "ada@example.org", "Example LLP", "SRA-123456"};
  c.claim.public_key_b64 = base64_encode(key.public_key());
  c.claim.issuer = "Corvane enrollment";
  c.claim.issuer_pubkey_b64 = std::string(43, 'I') + "=";
  c.claim.enrollment_method = "email_link";
  c.claim.issued_at = UtcTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1));
  c.claim.expires_at = UtcTime(std::chrono::sys_days(std::chrono::year(2100) / 1 / 1));
  c.issuer_signature_b64 = std::string(86, 'S') + "==";
  return c;
}

// The process's resident size and its peak since the last reset, in MiB
// (Linux: VmRSS and VmHWM; writing 5 to clear_refs resets the peak).
inline double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024;
  }
  return 0;
}
inline double rss_mib() { return status_mib("VmRSS:"); }
inline double peak_rss_mib() { return status_mib("VmHWM:"); }
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace corvane::bench

#include "agent/receipt_file_name.h"

#include <algorithm>

namespace corvane {

namespace {

constexpr std::string_view kPrefix = "Corvane-receipt-", kSuffix = ".pdf", kTemporarySuffix = ".tmp";
constexpr size_t kCodeLength = 12;

}  // namespace

std::string receipt_file_name(std::string_view short_code) {
  std::string name(kPrefix);
  std::copy_if(short_code.begin(), short_code.end(), std::back_inserter(name), [](char c) { return c != '-'; });
  name += kSuffix;
  return name;
}

bool is_receipt_file_name(std::string_view name) {
  if (name.size() != kPrefix.size() + kCodeLength + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view code = name.substr(kPrefix.size(), kCodeLength);
  return std::all_of(code.begin(), code.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::filesystem::path receipt_temporary(const std::filesystem::path& pdf) {
  return pdf.parent_path() / ("." + pdf.filename().native() + std::string(kTemporarySuffix));
}

bool is_receipt_temporary(std::string_view name) {
  return name.size() > 1 + kTemporarySuffix.size() && name.starts_with('.') && name.ends_with(kTemporarySuffix) &&
         is_receipt_file_name(name.substr(1, name.size() - 1 - kTemporarySuffix.size()));
}

}  // namespace corvane

// A double's shortest round-trip decimal digits, as the canonical JSON
// writer and the readers' error texts print them.
#pragma once

#include <string>

namespace corvane {

struct Decimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int exp10 = 0;       // value = d.ddd x 10^exp10
};

// Finite d only.
Decimal shortest_decimal(double d);

// Plain notation with at least one digit after the point.
void append_plain_decimal(std::string& out, const Decimal& dec);

}  // namespace corvane

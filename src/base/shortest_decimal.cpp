/*
 * Turns a double into its shortest round-trip decimal digits and a power-of-ten exponent, then
 * writes that Decimal in plain notation.
 */
#include "base/shortest_decimal.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace corvane {

Decimal shortest_decimal(double d) {
  Decimal out;
  out.negative = std::signbit(d);
  double a = std::fabs(d);
  if (a == 0) {
    out.digits.push_back('0');  // not = "0": g++ 12 warns falsely there (-Wrestrict)
    return out;
  }
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back as the same
  // double, e.g. 123.45 as 1.2345e+02.
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is read as part of the exponent.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant)
    if (c != '.') out.digits += c;
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  out.exp10 = exp;
  return out;
}

void append_plain_decimal(std::string& out, const Decimal& dec) {
  const std::string& dg = dec.digits;
  int e = dec.exp10;
  if (e >= 0) {
    // Example: digits 15 with exp10 3 give 1500.0, and digits 125 with exp10 1 give 12.5; below,
    // exp10 -3 and digits 15 give 0.0015.
    size_t int_len = static_cast<size_t>(e) + 1;
    if (dg.size() <= int_len) {
      out += dg;
      out.append(int_len - dg.size(), '0');
      out += ".0";
    } else {
      out.append(dg, 0, int_len);
      out += '.';
      out.append(dg, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out += dg;
  }
}

}  // namespace corvane

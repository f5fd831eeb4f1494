/*
 * Turns doubles and integer lists into text through stateless functions; python_repr splits the
 * scientific form from std::to_chars into sign, digits and exponent, then lays the digits out
 * again.
 */
#include "python_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrel::internal {

std::string python_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits, as d.ddde[+-]x.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::scientific);
  // to_chars adds no terminating null, so result.ptr marks the end.
  std::string text(buffer, result.ptr);
  std::string sign;
  // Taking the sign from the text rather than comparing with zero keeps it for negative zero,
  // which comes out as "-0.0".
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const std::size_t e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  std::string digits = text.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // Python writes exponents from -4 to 15 without one.
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1) mantissa += "." + digits.substr(1);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + mantissa + tail;
  }
  // 0.03 has digits "3" and exponent -2, so one zero goes in between.
  if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
  const std::size_t point = static_cast<std::size_t>(exponent) + 1;
  // 8000 has digits "8" and exponent 3: point is 4, so three zeros are added before ".0".
  if (digits.size() <= point) return sign + digits + std::string(point - digits.size(), '0') + ".0";
  // 12.5 has digits "125" and point 2.
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

std::string python_g(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

std::string python_tuple(const std::vector<std::int64_t>& values) {
  std::string text = "(";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + (values.size() == 1 ? ",)" : ")");
}

}  // namespace tavrel::internal

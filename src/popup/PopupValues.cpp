/*
 * Reads payload JSON values leniently, turning any value into an integer, a double, a string, a
 * URL string or display text. Wrong types fall back to 0 or to nothing rather than failing.
 * Numbers clamp to their type's limits, strings yield only their leading number, and URL strings
 * must pass a character allow-list. appearanceOf returns a shared empty value when the member is
 * missing or is not an object.
 */
#include "popup/PopupValues.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kelvane::detail {

namespace {
// A static null value, so the reference appearanceOf returns outlives every caller.
const Dictionary kNull;

// NaN reads as 0 and values beyond about ±9.2e18 clamp to the type's limits. Anything else
// truncates: 3.9 gives 3 and -3.9 gives -3.
long long saturate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<long long>::max();
  if (d <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(d);  // truncates toward zero
}
}  // namespace

const Dictionary& appearanceOf(const Dictionary& payload) {
  const Dictionary& a = memberOrNull(payload, "appearance");
  return a.is_object() ? a : kNull;
}

long long integerValue(const Dictionary& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Unsigned integers pass through double, so one above the largest long long clamps to that
  // maximum.
  if (v.is_number_integer()) return v.is_number_unsigned() ? saturate(v.get<double>()) : v.get<long long>();
  if (v.is_number_float()) return saturate(v.get<double>());
  if (!v.is_string()) return 0;
  const std::string& s = v.get_ref<const std::string&>();
  // Leading spaces and one sign are skipped, and reading stops at the first non-digit: "  -42abc"
  // gives -42, while "" and "abc" give 0.
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long n = 0;
  const long long limit = std::numeric_limits<long long>::max() / 10;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    // Once n passes a tenth of the maximum, another digit would overflow, so the signed limit is
    // returned instead.
    if (n > limit) return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    n = n * 10 + (s[i] - '0');
  }
  return negative ? -n : n;
}

double doubleValue(const Dictionary& v) {
  double d = 0;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1 : 0;
  } else if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // The leading decimal number only: digits, a point, an exponent (no hexadecimal, no "inf").
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    // Only the leading decimal number is taken: " 1.5e3px" gives 1500, ".5" gives 0.5, and "2e"
    // gives 2 because an exponent without digits is dropped.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    // An exponent counts only after at least one mantissa digit, so "e5" reads as 0.
    if (digits > 0 && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        i = j;
      }
    }
    if (digits > 0) d = std::strtod(s.substr(start, i - start).c_str(), nullptr);
  }
  // An infinity, for example from "1e999", becomes the largest finite double of its sign; NaN
  // becomes 0.
  if (!std::isfinite(d)) return d > 0 ? std::numeric_limits<double>::max() : (d < 0 ? -std::numeric_limits<double>::max() : 0);
  return d;
}

std::optional<double> optionalNumber(const Dictionary& v) {
  // Only null is absent: a non-numeric string still reads as 0.
  if (v.is_null()) return std::nullopt;
  return doubleValue(v);
}

std::optional<std::string> stringValue(const Dictionary& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::string> urlValue(const Dictionary& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // Empty strings and strings longer than 8192 characters are refused.
  if (s.empty() || s.size() > 8192) return std::nullopt;
  static const std::string allowed = "-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII letters and digits pass; bytes of 128 and above, which a locale might call letters,
    // fall through to the allow-list, which rejects them.
    if (std::isalnum(c) && c < 128) continue;
    if (c == '%') {
      // A percent sign needs two hex digits after it, or the whole string is refused: "%41" passes
      // and "%4" does not.
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        return std::nullopt;
      i += 2;
      continue;
    }
    if (allowed.find(static_cast<char>(c)) == std::string::npos) return std::nullopt;
  }
  return s;
}

std::string withLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a backslash followed by "n" becomes a newline; a lone backslash, even at the end, is
    // kept.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace kelvane::detail

/*
 * Turns payload JSON values into the text and numbers that records store. Texts stay as they are,
 * numbers become decimal text, and objects and arrays become compact JSON. Numbers can be read
 * from texts that start with a decimal.
 */
#include "model/RecordValues.h"

#include <charconv>
#include <cmath>

#include "core/TextRules.h"

namespace kelvane::detail {

std::string decimalText(double number) {
  if (!std::isfinite(number)) return number != number ? "nan" : (number > 0 ? "inf" : "-inf");
  // A whole double below 1e15 is written without a fraction, so 3.0 gives "3". Other values get
  // to_chars' shortest form, so 0.1 gives "0.1". The bound keeps the cast within long long.
  if (number == std::trunc(number) && std::fabs(number) < 1e15) {
    return std::to_string(static_cast<long long>(number));
  }
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, number);
  return std::string(buf, result.ptr);
}

std::string decimalText(const Dictionary& number) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and this
  // way values above the int64 range print correctly.
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  return decimalText(number.get<double>());
}

std::optional<std::string> textFromPayload(const Dictionary& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return decimalText(value);
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_object() || value.is_array()) {
    // Compact output; invalid UTF-8 is replaced rather than throwing.
    return value.dump(-1, ' ', false, Dictionary::error_handler_t::replace);
  }
  return std::nullopt;  // null, discarded, binary
}

std::optional<std::string> textMember(const Dictionary& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return textFromPayload(*it);
}

std::optional<double> leadingDecimal(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // After whitespace and one sign, a digit, or a dot followed by a digit, must come next. "12ab"
  // and " -.5" pass, while "abc", "-", "." and "" give nothing.
  bool digitFollows =
      i < text.size() && ((text[i] >= '0' && text[i] <= '9') ||
                          (text[i] == '.' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9'));
  if (!digitFollows) return std::nullopt;
  return leadingNumber(text);
}

std::optional<double> numberFromPayload(const Dictionary& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return leadingDecimal(value.get<std::string>());
  return std::nullopt;
}

std::optional<double> numberMember(const Dictionary& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return numberFromPayload(*it);
}

}  // namespace kelvane::detail

/*
 * Reads an optional text as an opaque RGB colour: the first character is ignored, then any
 * whitespace, an optional 0x or 0X when a hex digit follows it, then hex digits up to the first
 * other character. Absent or one-character text gives black, and a value past 32 bits saturates,
 * which gives white.
 */
#include "kelvane/sys/ui/Color.h"

#include <cctype>
#include <cstdint>

namespace kelvane::ui {

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Color Color::colorFromHexString(const std::optional<std::string>& text) {
  std::uint32_t value = 0;
  if (text && text->size() > 1) {
    const std::string& s = *text;
    std::size_t i = 1;  // the first character is skipped, whatever it is
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && i + 2 < s.size() &&
        hexDigit(s[i + 2]) >= 0)
      i += 2;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
      int d = hexDigit(s[i]);
      if (d < 0) break;
      v = v * 16 + static_cast<std::uint64_t>(d);
      if (v > 0xFFFFFFFFull) v = 0x1FFFFFFFFull;  // saturates; stays above the limit
    }
    value = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
  }
  // For example "#FF8000" gives 0xFF8000: red 255/255 = 1, green 128/255 ≈ 0.5, blue 0.
  return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0, 1.0};
}

}  // namespace kelvane::ui

#include "core/JsonText.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <string>
#include <system_error>
#include <utility>

namespace kelvane::detail {

namespace {

// What a byte is inside a string: plain (copied as part of a run), the end of the string, an
// escape, a control character (refused) or the first byte of a UTF-8 sequence of 2, 3 or 4.
enum : std::uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kLead2, kLead3, kLead4, kInvalid };

constexpr std::array<std::uint8_t, 256> makeStringClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t k = kPlain;
    if (c < 0x20) k = kControl;
    else if (c == '"') k = kQuote;
    else if (c == '\\') k = kBackslash;
    else if (c >= 0x80 && c < 0xC2) k = kInvalid;  // a continuation byte alone, or an overlong lead
    else if (c >= 0xC2 && c <= 0xDF) k = kLead2;
    else if (c >= 0xE0 && c <= 0xEF) k = kLead3;
    else if (c >= 0xF0 && c <= 0xF4) k = kLead4;
    else if (c > 0xF4) k = kInvalid;
    classes[static_cast<std::size_t>(c)] = k;
  }
  return classes;
}
constexpr std::array<std::uint8_t, 256> kStringClasses = makeStringClasses();

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether the eight bytes at `at` are all plain ASCII (no quote, backslash, control character
// or byte of a UTF-8 sequence), tested a word at a time.
inline bool eightPlain(const char* at) {
  std::uint64_t v;
  std::memcpy(&v, at, sizeof v);
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto hasZero = [&](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
  const bool belowSpace = ((v - ones * 0x20) & ~v & highs) != 0;
  return !(v & highs) && !belowSpace && !hasZero(v ^ (ones * 0x22)) && !hasZero(v ^ (ones * 0x5C));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

// The number text (already checked against the grammar) as a double, as strtod reads it in the
// "C" locale: correctly rounded, out of range as infinity or as what underflow leaves.
double readDouble(const char* begin, const char* end) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc() && ptr == end) return value;
  // Out of range (or anything from_chars would not take): strtod says what it is.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(begin, end);
  if (!cLocale) return std::strtod(copy.c_str(), nullptr);
  return strtod_l(copy.c_str(), nullptr, cLocale);
}

class JsonTextReader {
 public:
  JsonTextReader(std::string_view text, int maxDepth)
      : p_(text.data()), end_(text.data() + text.size()), maxDepth_(maxDepth) {}

  JsonTextFault read(Dictionary& value) {
    // A byte-order mark may open the text; a first byte of one that is not one is refused.
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
        return JsonTextFault::NotJson;
      p_ += 3;
    }
    if (!readValue(value)) return tooDeep_ ? JsonTextFault::TooDeep : JsonTextFault::NotJson;
    skipSpace();
    // The text ends at its end or at a NUL byte.
    if (p_ != end_ && *p_ != '\0') return JsonTextFault::NotJson;
    return JsonTextFault::None;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(const char* word, std::size_t length) {
    if (static_cast<std::size_t>(end_ - p_) < length || std::char_traits<char>::compare(p_, word, length) != 0)
      return false;
    p_ += length;
    return true;
  }

  bool readValue(Dictionary& value) {
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return readObject(value);
      case '[':
        return readArray(value);
      case '"': {
        ++p_;
        value = Dictionary::string_t();
        return readString(value.get_ref<Dictionary::string_t&>());
      }
      case 't':
        value = true;
        return literal("true", 4);
      case 'f':
        value = false;
        return literal("false", 5);
      case 'n':
        value = nullptr;
        return literal("null", 4);
      default:
        return readNumber(value);
    }
  }

  bool enter() {
    if (++depth_ > maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }

  bool readObject(Dictionary& value) {
    ++p_;
    if (!enter()) return false;
    value = Dictionary::object();
    auto& members = value.get_ref<Dictionary::object_t&>();
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      std::string key;
      if (!readString(key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      // A key given again: its last value stands.
      if (!readValue(members[std::move(key)])) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  bool readArray(Dictionary& value) {
    ++p_;
    if (!enter()) return false;
    value = Dictionary::array();
    auto& elements = value.get_ref<Dictionary::array_t&>();
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      elements.emplace_back();
      if (!readValue(elements.back())) return false;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // Four hex digits after "\u"; -1 when they are not.
  long readHex4() {
    if (end_ - p_ < 4) return -1;
    long cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(p_[i]);
      if (digit < 0) return -1;
      cp = cp * 16 + digit;
    }
    p_ += 4;
    return cp;
  }

  // After the opening quote: the string's characters up to the closing quote, unescaped, into
  // `out`. Runs of plain characters (and well-formed UTF-8) are appended whole.
  bool readString(std::string& out) {
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        if (end_ - p_ >= 8 && eightPlain(p_)) {
          p_ += 8;
          continue;
        }
        const auto c = static_cast<unsigned char>(*p_);
        const std::uint8_t k = kStringClasses[c];
        if (k == kPlain) {
          ++p_;
        } else if (k == kLead2) {
          if (end_ - p_ < 2 || !isContinuation(static_cast<unsigned char>(p_[1]))) return false;
          p_ += 2;
        } else if (k == kLead3) {
          if (end_ - p_ < 3) return false;
          const auto c1 = static_cast<unsigned char>(p_[1]);
          // No overlong forms (E0 80..9F), no surrogates (ED A0..BF).
          const bool secondOk = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF)
                                : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)
                                            : isContinuation(c1);
          if (!secondOk || !isContinuation(static_cast<unsigned char>(p_[2]))) return false;
          p_ += 3;
        } else if (k == kLead4) {
          if (end_ - p_ < 4) return false;
          const auto c1 = static_cast<unsigned char>(p_[1]);
          // No overlong forms (F0 80..8F), nothing past U+10FFFF (F4 90..).
          const bool secondOk = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF)
                                : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F)
                                            : isContinuation(c1);
          if (!secondOk || !isContinuation(static_cast<unsigned char>(p_[2])) ||
              !isContinuation(static_cast<unsigned char>(p_[3])))
            return false;
          p_ += 4;
        } else {
          break;
        }
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const std::uint8_t k = kStringClasses[static_cast<unsigned char>(*p_)];
      if (k == kQuote) {
        ++p_;
        return true;
      }
      if (k != kBackslash) return false;  // a control character, or a byte no UTF-8 starts with
      ++p_;
      if (p_ == end_) return false;
      const char escape = *p_++;
      switch (escape) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          const long first = readHex4();
          if (first < 0) return false;
          auto cp = static_cast<std::uint32_t>(first);
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate: a low one must follow, as another escape.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            const long second = readHex4();
            if (second < 0xDC00 || second > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? : an integer without fraction or exponent
  // that fits is signed (with a minus) or unsigned; anything else is a double, refused when
  // it is not finite.
  bool readNumber(Dictionary& value) {
    const char* begin = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    const char* digitsEnd = p_;
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (integral) {
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (const char* d = digits; d != digitsEnd && !overflow; ++d) {
        const auto digit = static_cast<std::uint64_t>(*d - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          overflow = true;
        } else {
          magnitude = magnitude * 10 + digit;
        }
      }
      if (!overflow && !negative) {
        value = magnitude;
        return true;
      }
      constexpr auto kMostNegative = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (!overflow && magnitude <= kMostNegative) {
        value = magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    const double number = readDouble(begin, p_);
    if (!std::isfinite(number)) return false;
    value = number;
    return true;
  }

  const char* p_;
  const char* const end_;
  const int maxDepth_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

JsonTextFault parseJsonText(std::string_view text, Dictionary& value, int maxDepth) {
  return JsonTextReader(text, maxDepth).read(value);
}

}  // namespace kelvane::detail

#include "core/TextRules.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kelvane/platform/Platform.h"

namespace kelvane::detail {

namespace {

constexpr const char* kTagNamePattern = "^[\\w\\d_\\-]{1}[\\w\\d_\\-\\s]{1,126}[\\w\\d_\\-]{1}$";
constexpr const char* kSocialNamePattern = "^[\\w\\d_\\-]{1}[\\w\\d_\\-\\s]{0,127}$";

// Compiled patterns are shared; each use clones a matcher, which is thread-safe.
const icu::RegexPattern* compiled(const char* pattern) {
  static std::mutex mutex;
  // Never destroyed: threads of the SDK may still match names while the process exits.
  static auto& cache = *new std::unordered_map<std::string, std::unique_ptr<icu::RegexPattern>>();
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = cache[pattern];
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe;
    slot.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), pe, status));
    if (U_FAILURE(status)) slot.reset();
  }
  return slot.get();
}

std::unique_ptr<icu::TimeZone> zoneFor(const std::string& id) {
  if (!id.empty())
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
  std::string device = platform::Platform::current().device->localTimeZoneName();
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(device)));
}

UDate toUDate(Date d) {
  return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(d.time_since_epoch()).count());
}

}  // namespace

bool matchesPattern(const std::string& text, const char* pattern) {
  // Each thread keeps one matcher per pattern and points it at the new input: compiling or
  // cloning a matcher per call costs more than the match itself.
  thread_local std::unordered_map<std::string, std::unique_ptr<icu::RegexMatcher>> matchers;
  auto& matcher = matchers[pattern];
  UErrorCode status = U_ZERO_ERROR;
  if (!matcher) {
    const icu::RegexPattern* p = compiled(pattern);
    if (!p) return false;
    matcher.reset(p->matcher(status));
    if (U_FAILURE(status)) {
      matcher.reset();
      return false;
    }
  }
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  matcher->reset(input);  // the matcher keeps a reference: `input` outlives the match below
  const bool ok = matcher->matches(status);
  static const auto& kNothing = *new icu::UnicodeString();
  matcher->reset(kNothing);  // drop the reference to `input`
  return U_SUCCESS(status) && ok;
}

namespace {

// What the tag-name expression's classes hold among ASCII characters: \w and \d are letters,
// digits and "_"; ICU's \s is tab, line feed, vertical tab, form feed, carriage return and
// space.
bool isAsciiNameEdge(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool isAsciiNameSpace(unsigned char c) { return (c >= '\t' && c <= '\r') || c == ' '; }

// The tag-name rule on ASCII text, which needs no expression: most names are ASCII, and the
// conversion and match cost more than the rest of queueing a tag in memory.
std::optional<bool> asciiTagNameRule(const std::string& name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return std::nullopt;
  }
  if (name.size() < 3 || name.size() > 128) return false;
  if (!isAsciiNameEdge(name.front()) || !isAsciiNameEdge(name.back())) return false;
  for (std::size_t i = 1; i + 1 < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!isAsciiNameEdge(c) && !isAsciiNameSpace(c)) return false;
  }
  return true;
}

}  // namespace

// The expressions count code points; the limit of 128 is on UTF-16 units, so a name with
// characters outside the basic plane is also held to that.
bool isValidTagName(const std::string& name) {
  if (auto ascii = asciiTagNameRule(name)) return *ascii;
  return matchesPattern(name, kTagNamePattern) && utf16Length(name) <= 128;
}
bool isValidSocialName(const std::string& name) {
  return matchesPattern(name, kSocialNamePattern) && utf16Length(name) <= 128;
}

bool isValidUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::size_t utf16Length(const std::string& text) {
  return static_cast<std::size_t>(icu::UnicodeString::fromUTF8(text).length());
}

std::string formatDate(Date date, const char* pattern, const std::string& timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat fmt(icu::UnicodeString::fromUTF8(pattern), icu::Locale::getRoot(), status);
  if (U_FAILURE(status)) return {};
  fmt.adoptTimeZone(zoneFor(timeZone).release());
  icu::UnicodeString out;
  fmt.format(toUDate(date), out);
  std::string s;
  out.toUTF8String(s);
  return s;
}

std::optional<Date> parseDate(const std::string& text, const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat fmt(icu::UnicodeString::fromUTF8(pattern), icu::Locale::getRoot(), status);
  if (U_FAILURE(status)) return std::nullopt;
  fmt.setLenient(false);
  fmt.adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  icu::ParsePosition pos(0);
  UDate when = fmt.parse(input, pos);
  if (pos.getErrorIndex() >= 0 || pos.getIndex() != input.length()) return std::nullopt;
  // A Date counts nanoseconds in 64 bits: about 292 years either side of 1970. Anything
  // further reads as no date.
  constexpr double kLimitMillis = 9.2e12;
  if (!std::isfinite(when) || when > kLimitMillis || when < -kLimitMillis) return std::nullopt;
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::milliseconds(std::llround(when))));
}

std::string formatUtcTimestamp(Date date) {
  std::time_t t = std::chrono::system_clock::to_time_t(date);
  if (date < std::chrono::system_clock::from_time_t(t)) --t;  // round toward the past
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

double leadingNumber(const std::string& text) {
  // Decimal only ([+-]digits[.digits][e[+-]digits]), whatever the C locale says: no hex,
  // "inf" or "nan". Values beyond the range of a double read as 0.
  auto isDigit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t start = i;
  std::size_t digits = 0;
  while (isDigit(i)) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    std::size_t j = i + 1;
    while (isDigit(j)) ++j, ++digits;
    if (digits > 0) i = j;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (isDigit(j)) {
      while (isDigit(j)) ++j;
      i = j;
    }
  }
  double value = 0;
  auto result = std::from_chars(text.data() + start, text.data() + i, value, std::chars_format::general);
  if (result.ec != std::errc() || !std::isfinite(value)) return 0;
  return negative ? -value : value;
}

}  // namespace kelvane::detail

#pragma once

#include <optional>
#include <string>

#include "kelvane/Types.h"

namespace kelvane::detail {

/// Whole-string match of an ICU regular expression (Unicode classes, UTF-16 lengths).
bool matchesPattern(const std::string& text, const char* pattern);
bool isValidTagName(const std::string& name);
bool isValidSocialName(const std::string& name);
/// Whether the bytes are well-formed UTF-8.
bool isValidUtf8(const std::string& text);
/// Length in UTF-16 code units.
std::size_t utf16Length(const std::string& text);

/// Formats with a Unicode date pattern in the given time zone (empty: the device's zone).
std::string formatDate(Date date, const char* pattern, const std::string& timeZone = {});
/// Parses a whole text with a Unicode date pattern (the zone in the text decides the instant);
/// nothing when it does not fit or the instant lies outside what a Date holds.
std::optional<Date> parseDate(const std::string& text, const char* pattern);
/// "yyyy-MM-dd HH:mm:ss +0000" in UTC.
std::string formatUtcTimestamp(Date date);

/// The leading decimal number of a text after white space; 0 when there is none.
double leadingNumber(const std::string& text);

}  // namespace kelvane::detail

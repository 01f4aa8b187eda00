#pragma once

// Reading payload values leniently, as the popups do.

#include <optional>
#include <string>

#include "core/JsonMember.h"
#include "kelvane/Types.h"

namespace kelvane::detail {

/// A number as an integer: a JSON number truncated toward zero (saturating), true as 1, the
/// leading integer of a string after optional white space and sign (saturating); 0 otherwise.
long long integerValue(const Dictionary& value);
/// A number as a double: a JSON number, the leading decimal number of a string; 0 otherwise.
/// Never NaN or infinite.
double doubleValue(const Dictionary& value);
/// `value` as a number, or none when absent or null.
std::optional<double> optionalNumber(const Dictionary& value);
/// A JSON string, or none for anything else.
std::optional<std::string> stringValue(const Dictionary& value);
/// A string that is a well-formed URL (ASCII, no spaces or control characters, valid
/// percent escapes, at most 8 KB), or none.
std::optional<std::string> urlValue(const Dictionary& value);
/// `text` with every two-character sequence backslash-n replaced by a line break, as the texts
/// of cards and dialogs are written; in one pass, so a long text costs its length.
std::string withLineBreaks(const std::string& text);
/// The payload's "appearance" object, or null when it is missing or not a JSON object.
const Dictionary& appearanceOf(const Dictionary& payload);

}  // namespace kelvane::detail

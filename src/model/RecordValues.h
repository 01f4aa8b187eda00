#pragma once

// How the message and trigger records read payload values and fill store rows.

#include <optional>
#include <string>

#include "model/StoredObject.h"
#include "kelvane/Types.h"

namespace kelvane::detail {

/// A payload value for a text field: a text as is; a number as its decimal text (see
/// decimalText); a boolean as "true" or "false"; an object or array as its compact JSON text.
/// Null (and a missing key) gives nothing.
std::optional<std::string> textFromPayload(const Dictionary& value);
std::optional<std::string> textMember(const Dictionary& object, const char* key);

/// A payload value for a number field: a number as is; a text that begins with a decimal
/// number (after white space) gives that number; anything else gives nothing.
std::optional<double> numberFromPayload(const Dictionary& value);
std::optional<double> numberMember(const Dictionary& object, const char* key);

/// The value of a JSON number as decimal text: integers in full ("12345", also for 12345.0),
/// other numbers in the shortest form that reads back as the same double ("52.37").
std::string decimalText(const Dictionary& number);
std::string decimalText(double number);

/// The leading decimal number of `text` after white space, or nothing when it has none.
std::optional<double> leadingDecimal(const std::string& text);

/// The payload date pattern of "expires_at".
inline constexpr const char* kPayloadDatePattern = "yyyy-MM-dd'T'HH:mm:ss.000Z";

// Store values of optional fields: nothing becomes null.
inline StoreValue storeValue(const std::optional<std::string>& v) { return v ? StoreValue(*v) : StoreValue(); }
inline StoreValue storeValue(const std::optional<double>& v) { return v ? StoreValue(*v) : StoreValue(); }
inline StoreValue storeValue(const std::optional<bool>& v) { return v ? StoreValue(*v) : StoreValue(); }
inline StoreValue storeValue(const std::optional<Date>& v) { return v ? StoreValue(*v) : StoreValue(); }

}  // namespace kelvane::detail

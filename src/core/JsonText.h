#pragma once

// Reading JSON text from outside into a value, in one pass and without copying a string a
// character at a time: runs of plain characters are appended whole, objects and arrays are
// built in place. The value is the one nlohmann-json's own parser gives for the same text
// (Dictionary::parse(text, nullptr, false)), type for type: the same grammar, the same checks of
// UTF-8 and of escapes, a leading byte-order mark skipped, integers as signed or unsigned as it
// reads them and those that overflow as floating point, the last of duplicate keys kept, and a
// NUL byte after the value ending the text as it does there.

#include <string_view>

#include "core/JsonDepth.h"
#include "kelvane/Types.h"

namespace kelvane::detail {

/// Why a JSON text was refused.
enum class JsonTextFault {
  None,
  NotJson,  // not JSON, or not UTF-8
  TooDeep,  // objects and arrays nest deeper than the cap
};

/// Reads `text` into `value`. Objects and arrays nested deeper than `maxDepth` are refused as
/// soon as they are reached (`TooDeep`); any other fault is `NotJson`. Work is linear in the
/// text's length, and the recursion is bounded by `maxDepth`. `value` is left unspecified when
/// the text is refused.
JsonTextFault parseJsonText(std::string_view text, Dictionary& value, int maxDepth = kMaxMessageDepth);

}  // namespace kelvane::detail

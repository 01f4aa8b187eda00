#pragma once

// How deeply a message nests. Copying, comparing or printing a JSON value recurses once per
// level, so a message from outside nested deeper than the cap is refused before anything walks
// it: the broker's bodies as text, pushes and notifications as values.

#include <string_view>

#include "kelvane/Types.h"

namespace kelvane::detail {

/// Objects and arrays nested deeper than this are refused.
inline constexpr int kMaxMessageDepth = 64;

/// The deepest nesting of objects and arrays in a JSON text (brackets inside strings do not
/// count), counted until it passes `limit`.
int jsonTextDepth(std::string_view text, int limit = kMaxMessageDepth);

/// Whether `value` nests objects and arrays deeper than `limit`. Walks without recursion and
/// stops at the first level past the limit.
bool nestedDeeperThan(const Dictionary& value, int limit = kMaxMessageDepth);

}  // namespace kelvane::detail

/*
 * Measures nesting depth: jsonTextDepth counts brackets in raw text, skipping those inside
 * strings, and nestedDeeperThan walks a parsed value with an explicit stack instead of recursion.
 */
#include "core/JsonDepth.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelvane::detail {

int jsonTextDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // Example: "[{}]" reaches depth 2; the scan stops as soon as it reaches limit + 1.
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

bool nestedDeeperThan(const Dictionary& value, int limit) {
  std::vector<std::pair<const Dictionary*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, above] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // above counts structured ancestors, so the root is level 1 and any level past limit answers
    // true.
    if (above + 1 > limit) return true;
    for (const auto& child : *node)
      if (child.is_structured()) pending.emplace_back(&child, above + 1);
  }
  return false;
}

}  // namespace kelvane::detail

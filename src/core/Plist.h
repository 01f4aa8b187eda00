#pragma once

// Owns a libplist node tree.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <plist/plist.h>

namespace kelvane::detail {

struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

/// The text of a string node; nothing for another node or a string holding a NUL character
/// (libplist's own getter stops the process on one, and no text of ours holds one).
inline std::optional<std::string> plistString(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text || std::memchr(text, '\0', static_cast<std::size_t>(length))) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace kelvane::detail

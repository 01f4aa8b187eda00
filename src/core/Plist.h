#pragma once

// Owns a libplist node tree.

#include <memory>

#include <plist/plist.h>

namespace kelvane::detail {

struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

}  // namespace kelvane::detail

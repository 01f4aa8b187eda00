#pragma once

// The one way the SDK reads a member of a JSON object it was given (a message, a popup's
// payload, a push, an answer of the backend): whatever the value is, no exception.

#include "kelvane/Types.h"

namespace kelvane::detail {

/// The member `key` of `object`; nothing when `object` is no object or has no such member (a
/// member that is null is returned: it is there).
inline const Dictionary* findMember(const Dictionary& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

/// The member `key` of `object`, or null when `object` is no object or has no such member.
inline const Dictionary& memberOrNull(const Dictionary& object, const char* key) {
  static const Dictionary* const null = new Dictionary();
  const Dictionary* found = findMember(object, key);
  return found ? *found : *null;
}

}  // namespace kelvane::detail

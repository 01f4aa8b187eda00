#pragma once

#include "kelvane/platform/Platform.h"

namespace kelvane::platform {

/// The platform once the SDK has started using it; null before (unlike Platform::current(),
/// it never puts the defaults in place).
const Platform* platformInUse();

/// Logs that host code or a task threw at a thread boundary (what: the exception's text or null).
void logException(const char* where, const char* what);

}  // namespace kelvane::platform

#pragma once

namespace kelvane::platform {

/// Logs that host code or a task threw at a thread boundary (what: the exception's text or null).
void logException(const char* where, const char* what);

}  // namespace kelvane::platform

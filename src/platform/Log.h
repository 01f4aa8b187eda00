#pragma once

#include <string>

namespace kelvane::platform {

/// Writes one line to the installed platform's console (nothing when there is none yet).
/// Call it with no lock held: the console is host code.
void logLine(const std::string& line);

}  // namespace kelvane::platform

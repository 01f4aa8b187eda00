#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::platform {

/// The longest line the SDK writes to the console, in bytes.
inline constexpr std::size_t kMaxLogLineBytes = 4096;

/// `line` as it is logged: whole when it fits, else its start, cut at a character, and a note of
/// the length it had; never longer than kMaxLogLineBytes.
std::string cappedLogLine(std::string_view line);

/// Writes one line, capped, to the installed platform's console (nothing when there is none
/// yet). Call it with no lock held: the console is host code.
void logLine(std::string_view line);

}  // namespace kelvane::platform

/*
 * Caps log lines at kMaxLogLineBytes and sends them to the installed console, or to standard error
 * before a platform is installed.
 */
#include "platform/Log.h"
#include "platform/PlatformInternal.h"

#include <cstdio>

#include "kelvane/platform/Platform.h"

namespace kelvane::platform {

std::string cappedLogLine(std::string_view line) {
  if (line.size() <= kMaxLogLineBytes) return std::string(line);
  const std::string note = "\xE2\x80\xA6 (" + std::to_string(line.size()) + " bytes)";
  // Steps back over UTF-8 continuation bytes so no character is split. For a 5000-byte line the
  // note is 3 + 13 = 16 bytes, so the cut starts at 4080.
  std::size_t end = kMaxLogLineBytes - note.size();
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  std::string out(line.substr(0, end));
  out += note;
  return out;
}

void logLine(std::string_view line) {
  // Before the host installs its platform, lines go to standard error.
  const Platform* p = currentIfInstalled();
  if (!p) {
    std::fprintf(stderr, "%s\n", cappedLogLine(line).c_str());
    return;
  }
  // With no console, the line is dropped.
  if (p->console) p->console->log(cappedLogLine(line));
}

}  // namespace kelvane::platform

/*
 * Detects a Flatpak sandbox by reading its info file, or the file named in KELVANE_FLATPAK_INFO
 * when that is set and non-empty, and parsing it as key=value lines under bracketed groups. Only
 * the "name" key of the Application group is taken, as the app id.
 */
#include "linux/Sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace kelvane::platform::desktop {

namespace {
constexpr off_t kInfoCap = 64 * 1024;

// The checks run on the opened descriptor, so a FIFO or device at the path opens without waiting
// and yields nothing. A failed or early-ending read keeps the bytes read so far.
std::optional<std::string> readSmallRegularFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kInfoCap) {
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    text = std::move(data);
  }
  ::close(fd);
  return text;
}

// Strips spaces, tabs and carriage returns at both ends. For example, " name = x\r" becomes "name
// = x".
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}
}  // namespace

std::optional<SandboxInfo> flatpakSandbox() {
  const char* custom = std::getenv("KELVANE_FLATPAK_INFO");
  const char* path = custom && *custom ? custom : "/.flatpak-info";
  const auto text = readSmallRegularFile(path);
  if (!text) return std::nullopt;
  SandboxInfo info;
  std::istringstream lines(*text);
  std::string line, group;
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    // Lines before any header have an empty group, so they are ignored.
    if (line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2);
      continue;
    }
    const auto eq = line.find('=');
    // The key and value are trimmed, so "name = org.example.App" gives "org.example.App". A later
    // name line replaces an earlier one, but an empty value is skipped.
    if (group == "Application" && eq != std::string::npos && trimmed(line.substr(0, eq)) == "name") {
      const std::string name = trimmed(line.substr(eq + 1));
      if (!name.empty()) info.appId = name;
    }
  }
  // A readable file yields info even without an app id: the file alone marks the sandbox.
  return info;
}

}  // namespace kelvane::platform::desktop

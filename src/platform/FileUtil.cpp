/*
 * Replaces a file's contents so that readers see either the old data or the new. The data is
 * written to a uniquely named temporary file beside the target, flushed to disk and renamed over
 * the target. The directory is then synced so the rename itself is durable. On any failure before
 * the rename, it removes the temporary file and returns false.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "kelvane/platform/LinuxPlatform.h"

namespace kelvane::platform {

bool writeFileAtomically(const std::filesystem::path& path, const std::string& data, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  // Process id plus a process-wide counter keep concurrent writers, here or in other processes,
  // off the same temporary, e.g. "x.tmp.4242.0".
  const std::string tmp = path.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const char* p = data.data();
  std::size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted write is retried; a short write advances past the bytes written.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Make the rename itself durable.
  int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed directory sync is ignored: the target is already replaced, so the result stays true.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace kelvane::platform

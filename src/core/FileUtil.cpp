/*
 * Provides file, Base64 and OpenSSL helpers. readWholeFile reads a file in binary mode.
 * writeFileAtomically writes to a uniquely named temporary beside the target, syncs it, renames it
 * into place and then syncs the folder. createPrivateDirectories makes missing folders from the
 * top down with mode 0700, and Base64 goes through OpenSSL's block encoder and decoder.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/FileUtil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace kelvane::platform {

namespace fs = std::filesystem;

std::optional<std::string> readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a hard read error counts as failure; reaching the end of the file is expected.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string base64Encode(const Bytes& data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 5 bytes give 4*((5+2)/3)+1 = 9, then the result is resized to the
  // returned 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> base64Decode(const std::string& text) {
  // Text whose length is not a multiple of 4 is refused before decoding.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out(3 * text.size() / 4 + 1);
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock returns 3 bytes for every 4 characters and counts padding as zero bytes: an
  // 8-character text ending in "==" gives n = 6, trimmed here to 4.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

void initCrypto() {
  // The function-local static makes the call run once per process and safely across threads.
  static const bool done = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)done;
}


bool createPrivateDirectories(const std::filesystem::path& dir) {
  std::error_code ec;
  // An empty path gives false, and a folder that already exists gives true and is left untouched.
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return !dir.empty();
  // Parents first, so every folder the SDK makes gets 0700 whatever the umask.
  if (dir.has_parent_path() && dir.parent_path() != dir) createPrivateDirectories(dir.parent_path());
  // When mkdir fails, for example because another thread made the folder first, the result is
  // whether a folder is there now.
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return std::filesystem::is_directory(dir, ec);
}

bool writeFileAtomically(const std::filesystem::path& path, const std::string& data, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  // The process id and a per-process counter keep concurrent writers to the same path apart, and
  // ".tmp." is what the stale-temporary sweep matches.
  const std::string tmp = path.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const char* p = data.data();
  std::size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A write interrupted by a signal is retried, and a short write carries on from where it
      // stopped.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data is flushed to disk before the rename makes it visible under the real name.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  // On any failure the temporary file is removed and the target keeps its old content.
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Make the rename itself durable.
  int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace kelvane::platform

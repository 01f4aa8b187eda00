#include "popup/PictureReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/Url.h"
#include "kelvane/platform/Platform.h"
#include "platform/Threads.h"

namespace kelvane::detail {

namespace fs = std::filesystem;
using platform::Platform;

namespace {

// Pictures read at once: enough that one slow server does not hold the others up.
constexpr std::size_t kPictureThreads = 3;

platform::WorkerPool& picturePool() {
  // Destroyed at exit, which calls off the reads still running and joins the threads.
  static platform::WorkerPool pool(kPictureIdleKind, kPictureThreads);
  return pool;
}

// An open file descriptor, closed when it goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a URL with its %XX sequences decoded; nothing when one is malformed or a NUL.
std::optional<std::string> decodedPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = hexDigit(path[i + 1]), low = hexDigit(path[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The content of the regular file a file URL names inside the app's bundle, read without
// blocking on anything that is not a regular file.
std::optional<Bytes> bundlePicture(const Url& url) {
  if (!url.host.empty() && url.host != "localhost") return std::nullopt;
  const Platform& p = Platform::current();
  if (!p.mainBundle) return std::nullopt;
  auto path = decodedPath(url.path);
  if (!path || path->empty()) return std::nullopt;
  std::error_code ec;
  const fs::path file = fs::canonical(fs::path(*path), ec);
  if (ec) return std::nullopt;
  const fs::path root = fs::canonical(p.mainBundle->bundlePath(), ec);
  if (ec || root.empty()) return std::nullopt;
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (r != root.end() || f == file.end()) return std::nullopt;
  // Opened without waiting (a FIFO would block until a writer comes), then checked.
  OpenFile in(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > kMaxBundlePictureBytes) return std::nullopt;
  Bytes data(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  while (used < data.size()) {
    const ssize_t n = ::read(in.get(), data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > kMaxBundlePictureBytes) return std::nullopt;  // it grew while read
  data.resize(used);
  return data;
}

}  // namespace

PictureRead readPictureNow(const std::string& url, const std::function<bool()>& cancelled) {
  PictureRead out;
  auto parsed = parseUrl(url);
  if (!parsed) return out;
  if (parsed->scheme == "file") {
    if (auto data = bundlePicture(*parsed)) out = {PictureRead::Outcome::Content, std::move(*data)};
    return out;
  }
  if (!isHttpsUrl(url)) return out;
  auto loader = Platform::current().urlLoader;
  if (!loader) return out;
  auto read = loader->read(url, platform::UrlLoader::kDefaultMaxBytes, cancelled);
  if (read.content) {
    out = {PictureRead::Outcome::Content, std::move(*read.content)};
  } else if (read.errorStatus >= 400) {
    out.outcome = PictureRead::Outcome::ErrorStatus;
  }
  return out;
}

void readPicture(const std::string& url, PictureCancel cancel, std::function<void(PictureRead)> done) {
  auto& pool = picturePool();
  pool.post([url, cancel, done = std::move(done), &pool] {
    auto cancelled = [&cancel, &pool] { return pool.stopping() || (cancel && cancel->load()); };
    if (cancelled()) return;
    PictureRead read = readPictureNow(url, cancelled);
    if (cancelled()) return;
    if (done) done(std::move(read));
  });
}

}  // namespace kelvane::detail

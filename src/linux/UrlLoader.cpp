// The Linux default URL reader: libcurl for http, https and file URLs.

#include <curl/curl.h>
#include <sys/stat.h>

#include <memory>

#include "core/Curl.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "platform/PlatformInternal.h"

namespace kelvane::platform {

namespace {

// Collects the response body up to `max` bytes; `tooLarge` records that writeBody refused a chunk,
// which `read` turns into an empty result.
struct Sink {
  Bytes data;
  std::size_t max;
  bool tooLarge = false;
};

// libcurl's write callback. The size is checked before anything is inserted, so `data` never grows
// past `max`: with max 10 and 6 bytes held, a 5-byte chunk gives 11 > 10 and is refused whole.
std::size_t writeBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  if (sink->data.size() + bytes > sink->max) {
    sink->tooLarge = true;
    return 0;  // aborts the transfer
  }
  sink->data.insert(sink->data.end(), data, data + bytes);
  return bytes;
}

// libcurl's progress callback, where any nonzero return aborts the transfer. A predicate that
// throws also aborts, because an exception must not unwind through libcurl's C frames.
int stopWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& cancelled = *static_cast<const std::function<bool()>*>(user);
  try {
    return cancelled() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

// False for a file URL whose file is missing or not a regular file.
bool isRegularFileOrNotAFileUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(parsed, curl_url_cleanup);
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return true;  // curl refuses it anyway
  char* scheme = nullptr;
  if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return true;
  const bool isFile = std::string(scheme) == "file";
  curl_free(scheme);
  if (!isFile) return true;
  char* path = nullptr;
  // A file URL whose path cannot be decoded is refused rather than passed to curl.
  if (curl_url_get(parsed, CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || !path) return false;
  struct stat st {};
  // `stat` follows symlinks, so a link to a regular file passes.
  const bool regular = ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
  curl_free(path);
  return regular;
}

class CurlUrlLoader final : public UrlLoader {
 public:
  CurlUrlLoader(std::shared_ptr<NetworkTrust> trust, UrlLoaderTimeouts timeouts)
      : trust_(std::move(trust)), timeouts_(timeouts) {}

  std::optional<Bytes> contentsOfURL(const std::string& url, std::size_t maxBytes) override {
    return read(url, maxBytes, nullptr).content;
  }

  // Every failure gives an empty UrlRead. An HTTP error status gives no content but the status
  // code, so callers can tell a 404 from a network failure.
  UrlRead read(const std::string& url, std::size_t maxBytes, const std::function<bool()>& cancelled) override {
    if (cancelled && cancelled()) return {};
    if (!detail::ensureCurlGlobalInit()) return {};
    detail::CurlEasy easy(curl_easy_init());
    // `c_str()` would cut the URL at its first NUL, so curl would fetch a different address than
    // the one given.
    if (!easy || url.empty() || url.find('\0') != std::string::npos) return {};
    // A file URL reads only a regular file: a FIFO or a terminal would block beyond any time limit.
    if (!isRegularFileOrNotAFileUrl(url)) return {};
    const auto anchors =
        trust_ ? detail::TrustAnchors::fromFiles(trust_->extraCertificateAuthorities()) : detail::TrustAnchors{};
    Sink sink{{}, maxBytes};
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,file");
    // Redirects may not lead to file URLs, so a remote server cannot send the reader to a local
    // file.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Turns any status of 400 or more into CURLE_HTTP_RETURNED_ERROR instead of delivering an
    // error page as content.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its timeouts, which a program with several threads
    // cannot allow.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
    // Refuses early when the server announces a larger size; writeBody still enforces the cap when
    // no size is announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // The empty string enables every decoding curl supports; the write callback receives decoded
    // bytes, so the cap applies to the decoded body.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (cancelled) {
      // The progress callback is called only while NOPROGRESS is off.
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stopWhenCancelled);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cancelled);
    }
    detail::applyTlsSettings(c, anchors);
    const CURLcode result = curl_easy_perform(c);
    if (result == CURLE_HTTP_RETURNED_ERROR) {
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      return {std::nullopt, static_cast<int>(status)};
    }
    if (result != CURLE_OK || sink.tooLarge) return {};
    return {std::move(sink.data), 0};
  }

 private:
  std::shared_ptr<NetworkTrust> trust_;
  UrlLoaderTimeouts timeouts_;
};

}  // namespace

std::shared_ptr<UrlLoader> makeCurlUrlLoader(std::shared_ptr<NetworkTrust> trust, UrlLoaderTimeouts timeouts) {
  return std::make_shared<CurlUrlLoader>(std::move(trust), timeouts);
}

}  // namespace kelvane::platform

// The Linux default URL reader: libcurl for http, https and file URLs.

#include <curl/curl.h>

#include <memory>

#include "core/Curl.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "platform/PlatformInternal.h"

namespace kelvane::platform {

namespace {

struct Sink {
  Bytes data;
  std::size_t max;
  bool tooLarge = false;
};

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

class CurlUrlLoader final : public UrlLoader {
 public:
  CurlUrlLoader(std::shared_ptr<NetworkTrust> trust, UrlLoaderTimeouts timeouts)
      : trust_(std::move(trust)), timeouts_(timeouts) {}

  std::optional<Bytes> contentsOfURL(const std::string& url, std::size_t maxBytes) override {
    if (!detail::ensureCurlGlobalInit()) return std::nullopt;
    detail::CurlEasy easy(curl_easy_init());
    if (!easy || url.empty() || url.find('\0') != std::string::npos) return std::nullopt;
    const auto anchors =
        trust_ ? detail::TrustAnchors::fromFiles(trust_->extraCertificateAuthorities()) : detail::TrustAnchors{};
    Sink sink{{}, maxBytes};
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,file");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    detail::applyTlsSettings(c, anchors);
    if (curl_easy_perform(c) != CURLE_OK || sink.tooLarge) return std::nullopt;
    return std::move(sink.data);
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

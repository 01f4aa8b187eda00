// The Linux default URL reader: libcurl for http, https and file URLs.

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>

#include "core/FileUtil.h"
#include "kelvane/platform/LinuxPlatform.h"
#include "platform/PlatformInternal.h"

namespace kelvane::platform {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
  Bytes data;
  std::size_t max;
  bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  if (sink->data.size() + bytes > sink->max) {
    sink->tooLarge = true;
    return 0;  // aborts the transfer
  }
  sink->data.insert(sink->data.end(), data, data + bytes);
  return bytes;
}

CURLcode addAnchors(CURL*, void* sslctx, void* user) {
  auto* pems = static_cast<const std::vector<std::string>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (const auto& pem : *pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) continue;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
  }
  return CURLE_OK;
}

class CurlUrlLoader final : public UrlLoader {
 public:
  CurlUrlLoader(std::shared_ptr<NetworkTrust> trust, UrlLoaderTimeouts timeouts)
      : trust_(std::move(trust)), timeouts_(timeouts) {
    static const bool initialised = [] {
      initCrypto();
      return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    }();
    (void)initialised;
  }

  std::optional<Bytes> contentsOfURL(const std::string& url, std::size_t maxBytes) override {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy || url.empty() || url.find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::string> pems;
    if (trust_)
      for (auto& path : trust_->extraCertificateAuthorities())
        if (auto pem = readWholeFile(path)) pems.push_back(*pem);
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
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (!pems.empty()) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addAnchors);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &pems);
    }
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

/*
 * Sets up OpenSSL and libcurl once per process and applies the TLS settings of each transfer.
 * ensureCurlGlobalInit runs the set-up under a once flag and remembers whether libcurl succeeded.
 * applyTlsSettings turns on peer and host verification and, when TrustAnchors::fromFiles loaded
 * extra PEM texts, installs a context callback that adds them to the connection's certificate
 * store.
 */
#include "core/Curl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "core/FileUtil.h"

namespace kelvane::detail {

namespace {

std::once_flag gCurlOnce;
bool gCurlReady = false;

// Adds the extra trust anchors to the verification store, on top of the system's.
CURLcode addTrustAnchors(CURL*, void* sslctx, void* user) {
  // user is the pointer given as CURLOPT_SSL_CTX_DATA, so the TrustAnchors object must still be
  // alive when the connection is made.
  const auto* anchors = static_cast<const TrustAnchors*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (const auto& pem : anchors->pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) continue;
    // One PEM text may hold several certificates, and the loop reads until a read fails; the store
    // keeps its own reference, so the local one is freed.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    // The last failed read leaves an end-of-data error queued, and clearing it keeps a later check
    // on this thread from seeing it.
    ERR_clear_error();
    BIO_free(bio);
  }
  // OK is returned even when nothing was added, so the transfer goes on with the system's anchors
  // alone.
  return CURLE_OK;
}

}  // namespace

bool ensureCurlGlobalInit() {
  std::call_once(gCurlOnce, [] {
    platform::initCrypto();  // before libcurl initialises OpenSSL
    gCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  });
  // Later calls return the first outcome; a failed initialisation is not retried.
  return gCurlReady;
}

TrustAnchors TrustAnchors::fromFiles(const std::vector<std::filesystem::path>& files) {
  TrustAnchors anchors;
  for (const auto& path : files)
    if (auto pem = platform::readWholeFile(path)) anchors.pems.push_back(std::move(*pem));
  return anchors;
}

void applyTlsSettings(CURL* easy, const TrustAnchors& anchors) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate's name to match the host.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!anchors.pems.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addTrustAnchors);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TrustAnchors*>(&anchors));
  }
}

}  // namespace kelvane::detail

#pragma once

// What every libcurl user of the SDK shares: the one-time global set-up, handles that clean
// up after themselves, and the TLS settings of a transfer.

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::detail {

/// Initialises OpenSSL (without its exit-time clean-up) and then libcurl, once per process.
/// Call before making any libcurl handle; never from a static initialiser. False when libcurl
/// could not be initialised.
bool ensureCurlGlobalInit();

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

/// Certificate authorities trusted on top of the system's, as PEM texts.
struct TrustAnchors {
  std::vector<std::string> pems;
  /// Reads the PEM files; a file that cannot be read is left out.
  static TrustAnchors fromFiles(const std::vector<std::filesystem::path>& files);
};

/// The SDK's TLS settings for a transfer: the peer's certificate and name are verified against
/// the system's certificate authorities and `anchors`, which must outlive the transfer.
void applyTlsSettings(CURL* easy, const TrustAnchors& anchors);

}  // namespace kelvane::detail

#pragma once

// A throwaway certificate authority and a server certificate it signed for
// 127.0.0.1 / localhost. Keys are EC P-256, so making them takes milliseconds.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace kelvane::tools::detail {

template <auto Free>
struct OpenSslDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;

struct LoopbackTls {
  X509Ptr caCert;
  PkeyPtr caKey;
  X509Ptr serverCert;  // subjectAltName IP:127.0.0.1, DNS:localhost
  PkeyPtr serverKey;

  static LoopbackTls create();  // throws std::runtime_error
  std::string caPem() const;
};

// Writes `content` to `path` through a temporary file and a rename, so a
// reader never sees a half-written file. Throws std::runtime_error.
void writeFileAtomically(const std::string& path, const std::string& content);

}  // namespace kelvane::tools::detail

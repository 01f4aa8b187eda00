/*
 * Builds an in-memory test PKI: a self-signed P-256 CA, then a localhost server certificate signed
 * by that CA's key. The CA must exist first, because the server certificate takes the CA's
 * certificate as issuer and its key for signing. Any OpenSSL failure goes through fail, which
 * throws runtime_error carrying the earliest queued OpenSSL reason. caPem exports the CA
 * certificate as PEM text, and writeFileAtomically writes to a temporary file and then renames it
 * into place.
 */
#include "reference_backend/LoopbackTls.h"

#include <openssl/crypto.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace kelvane::tools::detail {
namespace {

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;

// Reports only the earliest queued error, then clears the queue so a later failure does not report
// a stale reason. With an empty queue the text reads "unknown error".
[[noreturn]] void fail(const char* what) {
  char reason[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string("TLS setup: ") + what + ": " + reason);
}

// Treats 0 and any negative result as failure, which covers OpenSSL calls that return either.
void check(int ok, const char* what) {
  if (ok <= 0) fail(what);
}

PkeyPtr newKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("EC key generation");
  return key;
}

// The context carries issuer and subject, so "hash" and "keyid:always" can be computed from them.
// No config database is attached. On failure, the extension's value string becomes the message.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) fail(value);
  check(X509_add_ext(cert, ext.get(), -1), "add extension");
}

// issuer == nullptr makes a self-signed certificate.
X509Ptr newCert(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* signingKey) {
  // With no issuer, the subject is used as issuer name and the CA extensions are added. Otherwise
  // the issuer's subject is used and server extensions are added. Both cases are signed with
  // signingKey.
  X509Ptr cert(X509_new());
  if (!cert) fail("X509_new");
  // Version 2 is X.509 v3, because the field counts from 0. Extensions need v3.
  check(X509_set_version(cert.get(), 2), "version");

  // Eight random bytes are packed big-endian into a uint64. Clearing the top bit keeps the ASN.1
  // integer positive: a first byte of 0xff becomes 0x7f.
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial), "serial");
  serial[0] &= 0x7f;  // keep it positive
  uint64_t value = 0;
  for (unsigned char b : serial) value = (value << 8) | b;
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), value), "serial");

  // Valid from 3600 s before now until 2,592,000 s (30 days) after.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 60 * 60)) {
    fail("validity");
  }
  check(X509_set_pubkey(cert.get(), key), "public key");

  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kelvane test"), -1,
                                   -1, 0),
        "subject");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0),
        "subject");
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name), "issuer");

  // A self-signed certificate is its own issuer for the extension context, so its key identifier
  // is computed from itself.
  X509* extIssuer = issuer ? issuer : cert.get();
  if (!issuer) {
    // pathlen:0 lets the CA sign only end-entity certificates. Its subject key identifier is what
    // the server's keyid:always authority identifier reads.
    addExtension(cert.get(), extIssuer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), extIssuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), extIssuer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), extIssuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), extIssuer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), extIssuer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), extIssuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert.get(), extIssuer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), extIssuer, NID_authority_key_identifier, "keyid:always");
  }

  check(X509_sign(cert.get(), signingKey, EVP_sha256()), "sign");
  return cert;
}

}  // namespace

// The static runs the OpenSSL initialisation once per process, on the first call only.
LoopbackTls LoopbackTls::create() {
  // The process may exit while other threads (a client's) are still in a TLS exchange:
  // leave OpenSSL's state in place at exit rather than free it under them.
  static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)initialised;
  LoopbackTls tls;
  tls.caKey = newKey();
  tls.caCert = newCert("Kelvane test CA", tls.caKey.get(), nullptr, tls.caKey.get());
  tls.serverKey = newKey();
  tls.serverCert = newCert("localhost", tls.serverKey.get(), tls.caCert.get(), tls.caKey.get());
  return tls;
}

// The memory BIO's data pointer is valid only while the BIO lives, so it is copied into the string
// before bio is freed.
std::string LoopbackTls::caPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new");
  check(PEM_write_bio_X509(bio.get(), caCert.get()), "PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

void writeFileAtomically(const std::string& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  // The pid and the atomic counter give each writer, in this process or another, its own temporary
  // name.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing before the check lets a failure to flush show in the stream state.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  // rename replaces path in one step, so readers see either the old content or the new. On failure
  // the temporary file is removed before throwing.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot rename " + tmp + " to " + path);
  }
}

}  // namespace kelvane::tools::detail

// Cached OpenSSL algorithm handles and per-thread contexts.
#include "cvn/crypto/evp.hpp"

#include "cvn/platform/log.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace cvn::crypto::evp {

// Lends OpenSSL algorithms and contexts as raw pointers that callers must not free. Algorithms are
// shared by the whole process. A context needs no lock because it belongs to one thread, but all
// code on that thread gets the same one, so an operation must be finished before another starts on
// it. Any failed creation ends in fatal.
void fatal(const char* what) {
  platform::log::error("cryptographic library failure", {{"operation", what}});
  std::abort();
}

namespace {

template <class T>
T* must(T* p, const char* what) {
  // Checking inside the initialiser means a null is never cached and the getters need no check of
  // their own.
  if (p == nullptr) fatal(what);
  return p;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

const EVP_MD* sha256() {
  // A function-local static is initialised once even when threads race here, so there is a single
  // fetch.
  static const EVP_MD* md = must(EVP_MD_fetch(nullptr, "SHA256", nullptr), "SHA256 unavailable");
  return md;
}

const EVP_MD* md5() {
  static const EVP_MD* md = must(EVP_MD_fetch(nullptr, "MD5", nullptr), "MD5 unavailable");
  return md;
}

const EVP_CIPHER* aes_128_cbc() {
  static const EVP_CIPHER* c = must(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), "AES-128-CBC unavailable");
  return c;
}

const EVP_CIPHER* aes_256_cbc() {
  static const EVP_CIPHER* c = must(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr), "AES-256-CBC unavailable");
  return c;
}

EVP_MAC* hmac() {
  // Not const, unlike the digests and ciphers, because EVP_MAC_CTX_new takes a mutable EVP_MAC
  // pointer.
  static EVP_MAC* m = must(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC unavailable");
  return m;
}


EVP_MD_CTX* digest_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(must(EVP_MD_CTX_new(), "digest context"));
  return ctx.get();
}

EVP_CIPHER_CTX* cipher_ctx() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(must(EVP_CIPHER_CTX_new(), "cipher context"));
  return ctx.get();
}

EVP_MAC_CTX* hmac_sha256_ctx() {
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx([] {
    EVP_MAC_CTX* c = must(EVP_MAC_CTX_new(hmac()), "HMAC context");
    char digest[] = "SHA256";
    // A size of 0 makes OpenSSL measure the string itself, here 6 characters.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(c, params) != 1) fatal("HMAC-SHA256 parameters");
    return c;
  }());
  return ctx.get();
}

}  // namespace cvn::crypto::evp

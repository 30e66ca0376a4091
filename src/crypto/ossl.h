#pragma once

// Owning handle types over OpenSSL. Every object OpenSSL hands out is wrapped at the call site
// in one of these, so no error path can leak it.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quillmark::ossl {

// Deleter calls the OpenSSL free function `F`.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};

template <typename T, void (*F)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, F>>;

using Bio = Ptr<BIO, BIO_free_all>;
using PrivateKey = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Md = Ptr<EVP_MD, EVP_MD_free>;
using CipherCtx = Ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Cert = Ptr<X509, X509_free>;
using Req = Ptr<X509_REQ, X509_REQ_free>;
using Name = Ptr<X509_NAME, X509_NAME_free>;
using Extension = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using GeneralNames = Ptr<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralName = Ptr<GENERAL_NAME, GENERAL_NAME_free>;
using Asn1Object = Ptr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1Integer = Ptr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1Time = Ptr<ASN1_TIME, ASN1_TIME_free>;
using Asn1String = Ptr<ASN1_STRING, ASN1_STRING_free>;
using Asn1Type = Ptr<ASN1_TYPE, ASN1_TYPE_free>;
using BigNum = Ptr<BIGNUM, BN_free>;
using Pkcs12 = Ptr<PKCS12, PKCS12_free>;
using Pkcs7 = Ptr<PKCS7, PKCS7_free>;
using Pkcs8Info = Ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Sig = Ptr<X509_SIG, X509_SIG_free>;
using Ssl = Ptr<SSL, SSL_free>;
using SslCtx = Ptr<SSL_CTX, SSL_CTX_free>;
using Store = Ptr<X509_STORE, X509_STORE_free>;
using StoreCtx = Ptr<X509_STORE_CTX, X509_STORE_CTX_free>;
using LibCtx = Ptr<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;
inline void unload_provider(OSSL_PROVIDER* p) { OSSL_PROVIDER_unload(p); }
using Provider = Ptr<OSSL_PROVIDER, unload_provider>;

inline void free_cert_stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
// CertStack owns the stack and every certificate in it.
using CertStack = Ptr<STACK_OF(X509), free_cert_stack>;

// up_ref turns a borrowed certificate (a get0 result) into an owner.
inline Cert up_ref(X509* cert) {
  X509_up_ref(cert);
  return Cert(cert);
}
inline PrivateKey up_ref(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return PrivateKey(key);
}

// ClearErrorsOnReturn empties the thread's OpenSSL error queue when the scope ends, so an attempt
// that was expected to fail leaves no stale message behind.
class ClearErrorsOnReturn {
 public:
  ClearErrorsOnReturn() = default;
  ~ClearErrorsOnReturn() { ERR_clear_error(); }
  ClearErrorsOnReturn(const ClearErrorsOnReturn&) = delete;
  ClearErrorsOnReturn& operator=(const ClearErrorsOnReturn&) = delete;
};

// MarkErrors pops the error queue back to the state it had at construction when the scope ends.
class MarkErrors {
 public:
  MarkErrors() { ERR_set_mark(); }
  ~MarkErrors() { ERR_pop_to_mark(); }
  MarkErrors(const MarkErrors&) = delete;
  MarkErrors& operator=(const MarkErrors&) = delete;
};

// last_error_text returns OpenSSL's reason text for the newest error on the queue (or `fallback`
// when the queue is empty) and clears the queue.
inline std::string last_error_text(const std::string& fallback = "unknown OpenSSL error") {
  unsigned long code = ERR_peek_last_error();
  std::string text = fallback;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : ("error:" + std::to_string(code));
  }
  ERR_clear_error();
  return text;
}

// mem_bio returns a read-only memory BIO over `data`; the data must outlive it.
inline Bio mem_bio(std::span<const std::uint8_t> data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// bio_bytes returns everything written to a memory BIO.
inline std::vector<std::uint8_t> bio_bytes(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  if (n <= 0 || p == nullptr) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

inline std::string bio_string(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  if (n <= 0 || p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(n));
}

}  // namespace quillmark::ossl

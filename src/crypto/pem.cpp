/*
 * Writes a certificate as PEM into a memory BIO and returns the bytes, turning any OpenSSL failure
 * into a CryptoError.
 */
#include "crypto/pem.h"

#include <openssl/pem.h>

#include "crypto/ossl.h"
#include "error.h"

namespace quillmark::crypto {

Bytes cert_to_pem(const X509& cert) {
  ossl::Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), const_cast<X509*>(&cert)) != 1) {
    throw Error(ErrorKind::CryptoError, ossl::last_error_text("could not encode certificate"));
  }
  return ossl::bio_bytes(out.get());
}

}  // namespace quillmark::crypto

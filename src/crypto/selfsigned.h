#pragma once

// Self-signed X.509 version 3 certificates for lab and test work, with the subject, SAN entries
// and EKU short names of the request builder. Stateless; touches no files.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "crypto/csr.h"
#include "crypto/ossl.h"
#include "crypto/pem.h"

namespace quillmark::crypto {

// SelfSignedRequest is what generate_self_signed puts into a certificate.
struct SelfSignedRequest {
  Subject subject{};                // may lack "CN"; an empty one gives an empty name
  std::vector<std::string> sans{};  // SAN entries, "TYPE:value"
  std::vector<std::string> ekus{};  // short names of EKU_MAP; anything else is dropped
  int days_valid = 365;
  bool is_ca = false;
  std::string hash_alg = "sha256";
};

// generate_self_signed returns a certificate that `private_key` signs for itself: subject and
// issuer from build_subject, a random positive serial number below 2^127, valid from five minutes
// before now until `days_valid` days of 24 hours after now (whole seconds, UTC), and the
// extensions subject alternative name and extended key usage (each only when something results)
// and a critical basic constraints with cA = `is_ca` and no path length. The digest is chosen as
// for requests; Ed25519 keys sign without one. Throws Error{InvalidArgument} for a negative
// `days_valid`, for one that ends after the year 9999, and for the values build_subject and
// build_san refuse; Error{CryptoError} with the cryptographic layer's message when signing fails.
ossl::Cert generate_self_signed(const EVP_PKEY& private_key, const SelfSignedRequest& request);

// cert_to_pem (crypto/pem.h) writes the certificate as PEM, label CERTIFICATE.

}  // namespace quillmark::crypto

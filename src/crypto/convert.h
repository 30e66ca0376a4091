#pragma once

// Certificate files in the four wrappers operators meet — PEM, DER, PKCS#7 and PKCS#12 —
// recognised from their content alone, and written back in the wrapper the operator chooses.
// Everything runs in process through OpenSSL; nothing here touches a file.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ossl.h"
#include "crypto/pem.h"

namespace quillmark::crypto {

// CertList is an ordered list of certificates; the first counts as the leaf.
using CertList = std::vector<ossl::Cert>;

// LoadedCerts is what a certificate file held: its certificates in the file's order and the
// private key it carried, if any (only a PKCS#12 file yields one).
struct LoadedCerts {
  CertList certs = {};
  ossl::PrivateKey key = {};
};

// detect_format names the wrapper of `data` by its content: "pem", "pkcs7-pem", "pkcs12" (a
// PKCS#12 file that opens with `passphrase`; empty means none), "pkcs7-der", "der" or "unknown".
// Never throws for unreadable content.
std::string detect_format(std::span<const std::uint8_t> data, std::string_view passphrase = {});

// load_certs reads every certificate in `data`: PEM certificate blocks in file order, one DER
// certificate, a PKCS#7 bundle in stored order, or a PKCS#12 file (its leaf first, then the other
// certificates in stored order, and its key). A PEM file without certificate blocks yields an
// empty list. Throws Error{InvalidArgument, "unrecognized cert format"} when no wrapper matches
// (a PKCS#12 file with a missing or wrong passphrase included), and Error{CryptoError} for a PEM
// PKCS7 block that is not a certificate bundle.
LoadedCerts load_certs(std::span<const std::uint8_t> data, std::string_view passphrase = {});

// load_all_pem_certs returns the certificates of the CERTIFICATE blocks of `data` in order,
// skipping without a word any block that has no END line or does not parse.
CertList load_all_pem_certs(std::span<const std::uint8_t> data);

// cert_to_der returns the DER encoding of `cert`. (cert_to_pem is in crypto/pem.h.)
Bytes cert_to_der(const X509& cert);

// certs_to_pem_chain returns the PEM blocks of `certs` concatenated in order; empty for none.
Bytes certs_to_pem_chain(std::span<const ossl::Cert> certs);

struct Pkcs7Options {
  bool der = false;  // DER instead of a PEM block labelled PKCS7
};

// to_pkcs7 returns a certificates-only PKCS#7 SignedData holding `certs` (DER sorts them by their
// encodings). Throws Error{CryptoError} for an empty list.
Bytes to_pkcs7(std::span<const ossl::Cert> certs, const Pkcs7Options& options = {});

// Pkcs12Options describe the PKCS#12 file to_pkcs12 writes.
struct Pkcs12Options {
  std::string_view name = {};              // friendly name of the leaf and key; empty gives none
  std::span<const ossl::Cert> certs = {};  // the leaf first, then further certificates
  const EVP_PKEY* key = nullptr;           // the leaf's private key, or none
  std::string_view passphrase = {};        // empty: nothing encrypted, MAC keyed from ""
  // compatibility writes 3DES-encrypted bags with a SHA-1 MAC for older Windows and appliances,
  // instead of AES-256-CBC under PBKDF2-HMAC-SHA256 with a SHA-256 MAC.
  bool compatibility = false;
};

// to_pkcs12 returns a DER PKCS#12 file. Throws Error{InvalidArgument, "need at least one cert"}
// for an empty list, and Error{CryptoError} when the cryptographic layer refuses (a key that
// does not belong to the leaf).
Bytes to_pkcs12(const Pkcs12Options& options);

// ConvertOptions are the operator's choices for convert.
struct ConvertOptions {
  std::string output_format;  // pem/crt/cer, der, p7b/pkcs7, pfx/p12/pkcs12; any case, dots
  std::string_view passphrase_in = {};                 // opens a PKCS#12 input and the extra key
  std::string_view passphrase_out = {};                // protects a PKCS#12 output
  bool include_key = true;                             // put the key into a PKCS#12 output
  std::span<const std::uint8_t> extra_key_pem = {};    // used when the input carries no key
  std::span<const std::uint8_t> extra_chain_pem = {};  // certificates appended after the input's
  std::string pkcs12_name = {};
  bool pkcs12_compatibility = false;  // see Pkcs12Options::compatibility
};

// convert reads `data` (any wrapper load_certs knows), appends the extra chain, takes the extra
// key when the input has none, and writes the result in `output_format`. Throws the errors of
// load_certs and load_private_key; Error{InvalidArgument, "DER output supports exactly one
// certificate; use pkcs7 for chains"}; Error{InvalidArgument, "unsupported output format:
// {output_format}"} naming the format as given; and the errors of to_pkcs7 and to_pkcs12.
Bytes convert(std::span<const std::uint8_t> data, const ConvertOptions& options);

}  // namespace quillmark::crypto

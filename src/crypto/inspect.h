#pragma once

// Display facts of certificates and signing requests, and the light chain check of the
// inspection page: it follows issuer names and verifies signatures, nothing more.

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ossl.h"

namespace quillmark::crypto {

// CertFacts are the display facts of one certificate.
struct CertFacts {
  std::string subject;             // DN display string of the subject
  std::string issuer;              // DN display string of the issuer
  std::string not_before;          // "%Y-%m-%d %H:%M:%S UTC"
  std::string not_after;           // same form
  std::string serial_hex;          // lower-case hexadecimal, no leading zeros
  std::string version;             // "v1", "v2" or "v3"
  std::string sig_alg;             // long name of the signature algorithm, or its dotted OID
  std::string key_kind;            // "RSA", "EC (secp256r1)", "Ed25519", or the key type's name
  std::optional<int> key_bits;     // null for key types other than RSA, EC and Ed25519
  std::string fingerprint_sha256;  // lower-case hex pairs joined by ":"
  std::string fingerprint_sha1;
  std::vector<std::string> sans = {};       // SAN texts in the extension's order
  std::vector<std::string> ekus = {};       // short names, or dotted OIDs
  std::vector<std::string> key_usage = {};  // "digital_signature", ... in a fixed order
  bool is_ca = false;
  long long days_until_expiry = 0;  // whole days to not_after, rounded toward the past
  bool expired = false;             // now is strictly later than not_after
};

// CsrFacts are the display facts of one signing request, in the order the page shows them.
struct CsrFacts {
  std::string subject;
  std::string key_kind;  // "RSA-2048", "EC-secp384r1", "Ed25519", or the key type's name
  std::string sig_alg;
  std::vector<std::string> sans = {};  // DNS, IP, e-mail and URI entries only
  std::vector<std::string> ekus = {};
  bool is_valid_signature = false;
};

// ChainVerdict is the answer of verify_chain: a verdict and one sentence explaining it.
struct ChainVerdict {
  bool ok = false;
  std::string explanation;
};

// name_to_str returns the DN display string of `name`: each attribute in encoding order as its
// long name (or dotted OID), "=", and the value unescaped, joined by ", ".
std::string name_to_str(const X509_NAME& name);

// hex returns `bytes` as lower-case hexadecimal pairs joined by `separator`.
std::string hex(std::span<const std::uint8_t> bytes, std::string_view separator = ":");

// san_texts returns one text per subject alternative name of `cert`, in the extension's order:
// "DNS:…", "IP:…" (IPv6 in RFC 5952 form), "email:…", "URI:…", "UPN:…", "dirName:…", "RID:…",
// "othername:{oid}:…", "x400Address:…", "ediPartyName:…". Empty without the extension. Throws
// Error{CryptoError} for a malformed or duplicated extension.
std::vector<std::string> san_texts(const X509& cert);

// inspect_cert returns the display facts of `cert`, judging expiry against `now`. Throws
// Error{CryptoError} for a malformed extension or an unreadable public key.
CertFacts inspect_cert(const X509& cert);
CertFacts inspect_cert(const X509& cert, std::chrono::system_clock::time_point now);

// inspect_csr returns the display facts of `request`; a request whose self-signature does not
// verify is still described. Throws Error{CryptoError} for a malformed extension or an
// unreadable public key.
CsrFacts inspect_csr(const X509_REQ& request);

// verify_signature checks that `issuer`'s public key signed `cert`: RSA keys as PKCS#1 v1.5,
// EC keys as ECDSA, both with the certificate's hash, other keys by their one-step verification.
// Throws Error{CryptoError, "invalid signature"} when it does not verify, and Error{CryptoError}
// with another message when the check cannot be made at all.
void verify_signature(const X509& cert, const X509& issuer);

// verify_chain walks from `leaf` through `intermediates` to `anchor` by issuer name, verifying
// each signature, for at most ten steps. Chain problems are reported in the verdict; an error
// other than an invalid signature (an unsupported hash or key type) is thrown.
ChainVerdict verify_chain(const X509& leaf, std::span<const ossl::Cert> intermediates,
                          const X509& anchor);

}  // namespace quillmark::crypto

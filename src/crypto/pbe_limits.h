#pragma once

// Limits on the work a password-protected file may ask for. A PKCS#12 file or an encrypted
// PKCS#8 key names its own key-derivation iteration count, and OpenSSL spends that many rounds
// before it can refuse anything: a file with 2^31 rounds would hold a page for half an hour.

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace quillmark::crypto::detail {

// MAX_KDF_ITERATIONS is far above what exporters write (OpenSSL 2048, Windows 2000 to 10000,
// our own PKCS#8 keys 600000).
inline constexpr long MAX_KDF_ITERATIONS = 1'000'000;

// algorithm_within_limit is false when `algorithm` is a password-based scheme (PBES2/PBKDF2 or a
// PKCS#5/PKCS#12 PBE) whose iteration count exceeds MAX_KDF_ITERATIONS.
bool algorithm_within_limit(const X509_ALGOR* algorithm);

// pkcs12_within_limit is false when the file's MAC, an encrypted part or a shrouded key readable
// without the passphrase asks for more than MAX_KDF_ITERATIONS rounds.
bool pkcs12_within_limit(const PKCS12& file);

}  // namespace quillmark::crypto::detail

#pragma once

// Private keys: generation of the supported kinds, PEM and DER writing with or without a
// passphrase, reading back, and the display facts of a key. Stateless; touches no files.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/ossl.h"
#include "crypto/pem.h"

namespace quillmark::crypto {

// RSA_KEY_SIZES lists the RSA modulus sizes, in bits, that generate_rsa accepts, in the order the
// error message shows them.
inline constexpr std::array<int, 3> RSA_KEY_SIZES{2048, 3072, 4096};

// EcCurve is one curve that generate_ec accepts: the name callers use, its SEC 2 name and size.
struct EcCurve {
  std::string_view name{};
  std::string_view sec2_name{};
  int bits = 0;
};

// EC_CURVES lists the curves generate_ec accepts, in the order the error message shows them.
// Names match exactly, letter case included.
inline constexpr std::array<EcCurve, 3> EC_CURVES{{
    {.name = "P-256", .sec2_name = "secp256r1", .bits = 256},
    {.name = "P-384", .sec2_name = "secp384r1", .bits = 384},
    {.name = "P-521", .sec2_name = "secp521r1", .bits = 521},
}};

// KeyInfo holds the display facts of one key.
struct KeyInfo {
  std::string kind{};                  // "RSA", "EC", "Ed25519", "DSA" or "Unknown"
  std::optional<int> bits{};           // key size in bits; absent for an "Unknown" key
  std::optional<std::string> curve{};  // SEC 2 name of an EC key's curve; absent otherwise
  std::string public_pem{};            // public_to_pem as text; empty for an "Unknown" key
};

// generate_rsa returns a new RSA key with public exponent 65537 and a modulus of exactly `bits`
// bits. Throws Error{InvalidArgument, "unsupported RSA key size: {bits}; allowed: (2048, 3072,
// 4096)"} for a size outside RSA_KEY_SIZES.
ossl::PrivateKey generate_rsa(int bits = 2048);

// generate_ec returns a new EC key on the curve of EC_CURVES named `curve`. Throws
// Error{InvalidArgument, "unsupported EC curve: {curve}; allowed: ['P-256', 'P-384', 'P-521']"}
// for any other name, a lower-case or SEC 2 one included.
ossl::PrivateKey generate_ec(std::string_view curve = "P-256");

// generate_ed25519 returns a new Ed25519 key.
ossl::PrivateKey generate_ed25519();

// GenerateOptions are the per-kind options of generate; each kind looks only at its own.
struct GenerateOptions {
  int bits = 2048;              // RSA only
  std::string curve = "P-256";  // EC only
};

// generate returns a new key of `kind`, matched without regard to letter case: "rsa", "ec" or
// "ecdsa", "ed25519" or "ed". Throws Error{InvalidArgument, "unknown key kind: {kind}"} with the
// lower-cased kind for any other, and the errors of the generator it calls.
ossl::PrivateKey generate(std::string_view kind = "rsa", const GenerateOptions& options = {});

// PemOptions choose the form to_pem writes. An empty passphrase means none.
struct PemOptions {
  std::string_view passphrase{};
  // legacy writes the traditional per-algorithm structure (PKCS#1 for RSA, SEC 1 for EC, OpenSSL's
  // DSA structure) instead of PKCS#8.
  bool legacy = false;
};

// to_pem returns `key` as PEM: PKCS#8 (PRIVATE KEY, or ENCRYPTED PRIVATE KEY under PBES2 with
// AES-256-CBC when a passphrase is given) or, with `legacy`, the traditional structure (encrypted
// with AES-256-CBC in OpenSSL's Proc-Type/DEK-Info form when a passphrase is given). Throws
// Error{InvalidArgument} with `legacy` for a key type that has no traditional structure (Ed25519,
// Ed448, X25519, ...), and Error{CryptoError} when the cryptographic layer fails.
Bytes to_pem(const EVP_PKEY& key, const PemOptions& options = {});

// to_der returns `key` as PKCS#8 DER, an EncryptedPrivateKeyInfo (PBES2, AES-256-CBC) when
// `passphrase` is not empty. Throws Error{CryptoError} when the cryptographic layer fails.
Bytes to_der(const EVP_PKEY& key, std::string_view passphrase = {});

// public_to_pem returns the public half of `key` as a SubjectPublicKeyInfo PEM block (PUBLIC KEY);
// an EC point is written uncompressed. Throws Error{CryptoError} when the key has no public form.
Bytes public_to_pem(const EVP_PKEY& key);

// load_private_key reads the private key in `data`: PEM when "-----BEGIN" occurs anywhere in it
// (the first private-key block; other text and blocks around it do not matter), DER otherwise;
// PKCS#8 or traditional, plain or encrypted. An encrypted key is decrypted with `passphrase`; a
// passphrase given for a plain key is ignored. Throws Error{CryptoError} with the cryptographic
// layer's message when there is no readable key, or the passphrase is missing or wrong.
ossl::PrivateKey load_private_key(std::span<const std::uint8_t> data,
                                  std::string_view passphrase = {});

// describe returns the display facts of `key`: RSA, EC, Ed25519 and DSA keys are described in
// full, any other type as "Unknown" with no size, no curve and no public PEM.
KeyInfo describe(const EVP_PKEY& key);

}  // namespace quillmark::crypto

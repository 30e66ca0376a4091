#include "crypto/keys.h"

#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>

#include "crypto/pbe_limits.h"
#include "error.h"

namespace quillmark::crypto {
namespace {

// PBKDF2-HMAC-SHA256 iterations for passphrase-encrypted PKCS#8. OpenSSL's default (2048) is far
// below current guidance; 600000 is OWASP's 2023 figure for PBKDF2-HMAC-SHA256. A key is written
// or read once per page action, where a fraction of a second is no burden, while every guess of
// an attacker holding the file costs the same.
constexpr int kPbkdf2Iterations = 600000;
// A fresh random salt per file, twice the 8 bytes of PKCS#5's minimum.
constexpr int kSaltLength = 16;

using Algorithm = ossl::Ptr<X509_ALGOR, X509_ALGOR_free>;

[[noreturn]] void throw_crypto(const std::string& fallback) {
  throw Error(ErrorKind::CryptoError, ossl::last_error_text(fallback));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

ossl::PrivateKey generate_with(ossl::PKeyCtx ctx, const OSSL_PARAM* params) {
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      (params != nullptr && EVP_PKEY_CTX_set_params(ctx.get(), params) != 1)) {
    throw_crypto("could not set up key generation");
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) throw_crypto("key generation failed");
  return ossl::PrivateKey(raw);
}

// passphrase_callback hands the passphrase to OpenSSL's password callback. An empty passphrase
// makes the callback fail, so an encrypted key never falls back to prompting on a terminal.
int passphrase_callback(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* passphrase = static_cast<const std::string_view*>(userdata);
  if (passphrase == nullptr || passphrase->empty()) return -1;
  if (passphrase->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, passphrase->data(), passphrase->size());
  return static_cast<int>(passphrase->size());
}

bool has_traditional_form(const EVP_PKEY& key) {
  int id = EVP_PKEY_get_base_id(&key);
  return id == EVP_PKEY_RSA || id == EVP_PKEY_EC || id == EVP_PKEY_DSA;
}

std::string type_name(const EVP_PKEY& key) {
  const char* name = EVP_PKEY_get0_type_name(&key);
  return name ? name : "unknown";
}

// encrypted_pkcs8 wraps `key` in an EncryptedPrivateKeyInfo: PBES2, PBKDF2-HMAC-SHA256 with a
// random salt, AES-256-CBC with a random IV.
ossl::Sig encrypted_pkcs8(const EVP_PKEY& key, std::string_view passphrase) {
  ossl::Pkcs8Info info(EVP_PKEY2PKCS8(&key));
  if (!info) throw_crypto("could not encode private key");
  // A null salt makes OpenSSL draw kSaltLength random bytes; a null IV a random one.
  Algorithm pbe(PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), kPbkdf2Iterations, nullptr, kSaltLength,
                                  nullptr, NID_hmacWithSHA256));
  if (!pbe) throw_crypto("could not set up key encryption");
  ossl::Sig sig(PKCS8_set0_pbe(passphrase.data(), static_cast<int>(passphrase.size()), info.get(),
                               pbe.get()));
  if (!sig) throw_crypto("could not encrypt private key");
  (void)pbe.release();  // now owned by `sig`
  return sig;
}

// private_key_labels are the PEM labels a private key can carry.
bool is_private_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY" || label == "RSA PRIVATE KEY" ||
         label == "EC PRIVATE KEY" || label == "DSA PRIVATE KEY" || label == "ANY PRIVATE KEY";
}

// PemBlock owns the three buffers PEM_read_bio hands out.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* body = nullptr;
  long length = 0;
  PemBlock(char* n, char* h, unsigned char* b, long l) : name(n), header(h), body(b), length(l) {}
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(body, static_cast<std::size_t>(length > 0 ? length : 0));
  }
};

// PrivateKeyBlock is the first private-key block of PEM data, re-encoded on its own.
struct PrivateKeyBlock {
  Bytes pem;
  bool pkcs8 = false;  // PRIVATE KEY or ENCRYPTED PRIVATE KEY, whose body is the DER structure
  Bytes der;           // the body of a PKCS#8 block
  bool encrypted = false;
};

// first_private_key_block returns the first private-key block of PEM `data`, if any.
std::optional<PrivateKeyBlock> first_private_key_block(std::span<const std::uint8_t> data) {
  ossl::MarkErrors scope;
  ossl::Bio in = ossl::mem_bio(data);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long length = 0;
    if (PEM_read_bio(in.get(), &name, &header, &body, &length) != 1) return std::nullopt;
    PemBlock block(name, header, body, length);
    if (!is_private_key_label(name)) continue;
    ossl::Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio(out.get(), name, header, body, length) <= 0) return std::nullopt;
    std::string_view label(name);
    bool pkcs8 = label == "PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY";
    bool encrypted = label == "ENCRYPTED PRIVATE KEY" ||
                     std::string_view(header).find("ENCRYPTED") != std::string_view::npos;
    return PrivateKeyBlock{.pem = ossl::bio_bytes(out.get()),
                           .pkcs8 = pkcs8,
                           .der = pkcs8 ? Bytes(body, body + length) : Bytes{},
                           .encrypted = encrypted};
  }
}

bool contains_pem(std::span<const std::uint8_t> data) {
  static constexpr std::string_view kMarker = "-----BEGIN";
  return std::search(data.begin(), data.end(), kMarker.begin(), kMarker.end()) != data.end();
}

constexpr const char* kNoPassphrase = "private key is encrypted and no passphrase was given";

ossl::PrivateKey read_der_key(std::span<const std::uint8_t> data, std::string_view passphrase);

ossl::PrivateKey read_pem_key(std::span<const std::uint8_t> data, std::string_view passphrase) {
  std::optional<PrivateKeyBlock> block = first_private_key_block(data);
  if (!block) throw Error(ErrorKind::CryptoError, "no readable private key block in the PEM data");
  if (block->encrypted && passphrase.empty()) throw Error(ErrorKind::CryptoError, kNoPassphrase);
  // PKCS#8 goes through the DER reader, which takes a passphrase of any length; OpenSSL's PEM
  // password callback holds at most PEM_BUFSIZE bytes.
  if (block->pkcs8) return read_der_key(block->der, passphrase);
  ossl::Bio in = ossl::mem_bio(block->pem);
  ossl::PrivateKey key(PEM_read_bio_PrivateKey(in.get(), nullptr, passphrase_callback,
                                               const_cast<std::string_view*>(&passphrase)));
  if (!key) throw_crypto("could not read private key");
  return key;
}

ossl::PrivateKey read_der_key(std::span<const std::uint8_t> data, std::string_view passphrase) {
  // An EncryptedPrivateKeyInfo first: it is the only DER form that needs the passphrase.
  {
    ossl::MarkErrors scope;
    const unsigned char* p = data.data();
    ossl::Sig sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(data.size())));
    if (sig) {
      if (passphrase.empty()) {
        throw Error(ErrorKind::CryptoError, kNoPassphrase);
      }
      const X509_ALGOR* scheme = nullptr;
      X509_SIG_get0(sig.get(), &scheme, nullptr);
      if (!detail::algorithm_within_limit(scheme)) {
        throw Error(ErrorKind::CryptoError,
                    "encrypted key asks for more than " + std::to_string(detail::MAX_KDF_ITERATIONS) +
                        " key-derivation iterations; refused");
      }
      ossl::Pkcs8Info info(
          PKCS8_decrypt(sig.get(), passphrase.data(), static_cast<int>(passphrase.size())));
      if (!info) throw_crypto("could not decrypt private key");
      ossl::PrivateKey key(EVP_PKCS82PKEY(info.get()));
      if (!key) throw_crypto("could not decode private key");
      return key;
    }
  }
  const unsigned char* p = data.data();
  ossl::PrivateKey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size())));
  if (!key) throw_crypto("no private key found");
  ERR_clear_error();
  return key;
}

// sec2_curve_name returns the SEC 2 name of an EC key's named curve, which OpenSSL knows by its
// X9.62 alias for the P-256 curve.
std::optional<std::string> sec2_curve_name(const EVP_PKEY& key) {
  char group[80] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(&key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &length) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string name(group, length);
  int nid = OBJ_txt2nid(name.c_str());
  if (nid == NID_X9_62_prime256v1) return "secp256r1";
  if (nid == NID_X9_62_prime192v1) return "secp192r1";
  if (nid != NID_undef) {
    const char* sn = OBJ_nid2sn(nid);
    if (sn != nullptr) return std::string(sn);
  }
  return name;
}

}  // namespace

ossl::PrivateKey generate_rsa(int bits) {
  if (std::find(RSA_KEY_SIZES.begin(), RSA_KEY_SIZES.end(), bits) == RSA_KEY_SIZES.end()) {
    std::string allowed;
    for (int size : RSA_KEY_SIZES) {
      allowed += (allowed.empty() ? "" : ", ") + std::to_string(size);
    }
    throw Error(ErrorKind::InvalidArgument, "unsupported RSA key size: " + std::to_string(bits) +
                                                "; allowed: (" + allowed + ")");
  }
  unsigned int modulus_bits = static_cast<unsigned int>(bits);
  unsigned int exponent = 65537;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &modulus_bits),
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
      OSSL_PARAM_construct_end(),
  };
  return generate_with(ossl::PKeyCtx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)), params);
}

ossl::PrivateKey generate_ec(std::string_view curve) {
  const auto* found = std::find_if(EC_CURVES.begin(), EC_CURVES.end(),
                                   [&](const EcCurve& c) { return c.name == curve; });
  if (found == EC_CURVES.end()) {
    std::string allowed;
    for (const EcCurve& c : EC_CURVES) {
      allowed += (allowed.empty() ? "'" : ", '") + std::string(c.name) + "'";
    }
    throw Error(ErrorKind::InvalidArgument,
                "unsupported EC curve: " + std::string(curve) + "; allowed: [" + allowed + "]");
  }
  // OpenSSL 3.0 knows the P-256 curve as prime256v1 or P-256, not by its SEC 2 name.
  std::string group(found->name);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
      OSSL_PARAM_construct_end(),
  };
  return generate_with(ossl::PKeyCtx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)), params);
}

ossl::PrivateKey generate_ed25519() {
  return generate_with(ossl::PKeyCtx(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr)),
                       nullptr);
}

ossl::PrivateKey generate(std::string_view kind, const GenerateOptions& options) {
  std::string lowered = lower_ascii(kind);
  if (lowered == "rsa") return generate_rsa(options.bits);
  if (lowered == "ec" || lowered == "ecdsa") return generate_ec(options.curve);
  if (lowered == "ed25519" || lowered == "ed") return generate_ed25519();
  throw Error(ErrorKind::InvalidArgument, "unknown key kind: " + lowered);
}

Bytes to_pem(const EVP_PKEY& key, const PemOptions& options) {
  ossl::Bio out(BIO_new(BIO_s_mem()));
  if (!out) throw_crypto("out of memory");
  const bool encrypt = !options.passphrase.empty();
  if (options.legacy) {
    if (!has_traditional_form(key)) {
      throw Error(ErrorKind::InvalidArgument,
                  type_name(key) + " keys have no traditional format; write them as PKCS#8");
    }
    if (options.passphrase.size() > PEM_BUFSIZE) {
      // OpenSSL reads the traditional encrypted form through a buffer of PEM_BUFSIZE bytes, so a
      // longer passphrase would write a key that no one can read back.
      throw Error(ErrorKind::InvalidArgument,
                  "passphrase too long for the traditional format (at most " +
                      std::to_string(PEM_BUFSIZE) + " bytes); write the key as PKCS#8");
    }
    auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(options.passphrase.data()));
    if (PEM_write_bio_PrivateKey_traditional(
            out.get(), &key, encrypt ? EVP_aes_256_cbc() : nullptr, encrypt ? pass : nullptr,
            static_cast<int>(options.passphrase.size()), nullptr, nullptr) != 1) {
      throw_crypto("could not encode private key");
    }
    return ossl::bio_bytes(out.get());
  }
  if (encrypt) {
    ossl::Sig sig = encrypted_pkcs8(key, options.passphrase);
    if (PEM_write_bio_PKCS8(out.get(), sig.get()) != 1)
      throw_crypto("could not encode private key");
    return ossl::bio_bytes(out.get());
  }
  ossl::Pkcs8Info info(EVP_PKEY2PKCS8(&key));
  if (!info || PEM_write_bio_PKCS8_PRIV_KEY_INFO(out.get(), info.get()) != 1) {
    throw_crypto("could not encode private key");
  }
  return ossl::bio_bytes(out.get());
}

Bytes to_der(const EVP_PKEY& key, std::string_view passphrase) {
  unsigned char* der = nullptr;
  int length = 0;
  if (!passphrase.empty()) {
    ossl::Sig sig = encrypted_pkcs8(key, passphrase);
    length = i2d_X509_SIG(sig.get(), &der);
  } else {
    ossl::Pkcs8Info info(EVP_PKEY2PKCS8(&key));
    if (!info) throw_crypto("could not encode private key");
    length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  }
  if (length <= 0) throw_crypto("could not encode private key");
  Bytes out(der, der + length);
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return out;
}

Bytes public_to_pem(const EVP_PKEY& key) {
  ossl::Bio out(BIO_new(BIO_s_mem()));
  if (!out) throw_crypto("out of memory");
  // A key read from a file may carry the compressed point form; write the uncompressed one.
  ossl::PrivateKey uncompressed;
  const EVP_PKEY* source = &key;
  if (EVP_PKEY_get_base_id(&key) == EVP_PKEY_EC) {
    uncompressed.reset(EVP_PKEY_dup(const_cast<EVP_PKEY*>(&key)));
    if (!uncompressed ||
        EVP_PKEY_set_utf8_string_param(
            uncompressed.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1) {
      throw_crypto("could not encode public key");
    }
    source = uncompressed.get();
  }
  if (PEM_write_bio_PUBKEY(out.get(), source) != 1) throw_crypto("could not encode public key");
  return ossl::bio_bytes(out.get());
}

ossl::PrivateKey load_private_key(std::span<const std::uint8_t> data, std::string_view passphrase) {
  ossl::ClearErrorsOnReturn clear;
  if (data.empty()) throw Error(ErrorKind::CryptoError, "no private key found: empty data");
  if (contains_pem(data)) return read_pem_key(data, passphrase);
  return read_der_key(data, passphrase);
}

KeyInfo describe(const EVP_PKEY& key) {
  auto public_text = [&] {
    Bytes pem = public_to_pem(key);
    return std::string(pem.begin(), pem.end());
  };
  if (EVP_PKEY_is_a(&key, "RSA")) {
    return {
        .kind = "RSA", .bits = EVP_PKEY_get_bits(&key), .curve = {}, .public_pem = public_text()};
  }
  if (EVP_PKEY_is_a(&key, "EC")) {
    return {.kind = "EC",
            .bits = EVP_PKEY_get_bits(&key),
            .curve = sec2_curve_name(key),
            .public_pem = public_text()};
  }
  if (EVP_PKEY_is_a(&key, "ED25519")) {
    return {.kind = "Ed25519", .bits = 256, .curve = {}, .public_pem = public_text()};
  }
  if (EVP_PKEY_is_a(&key, "DSA")) {
    return {
        .kind = "DSA", .bits = EVP_PKEY_get_bits(&key), .curve = {}, .public_pem = public_text()};
  }
  return {.kind = "Unknown", .bits = {}, .curve = {}, .public_pem = {}};
}

}  // namespace quillmark::crypto

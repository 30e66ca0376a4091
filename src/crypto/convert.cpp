#include "crypto/convert.h"

#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "crypto/keys.h"
#include "crypto/pbe_limits.h"
#include "error.h"

namespace quillmark::crypto {
namespace {

constexpr std::string_view kBeginCert = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCert = "-----END CERTIFICATE-----";
constexpr std::string_view kBeginPkcs7 = "-----BEGIN PKCS7-----";
constexpr std::string_view kBeginAny = "-----BEGIN";

// Iterations of the passphrase KDF and of the MAC key derivation in the PKCS#12 files we write:
// OpenSSL's default, which Windows, macOS and appliances all accept.
constexpr int kPkcs12Iterations = 2048;

enum class Format { Pem, Pkcs7Pem, Pkcs12, Pkcs7Der, Der, Unknown };

std::string_view tag_of(Format format) {
  switch (format) {
    case Format::Pem:
      return "pem";
    case Format::Pkcs7Pem:
      return "pkcs7-pem";
    case Format::Pkcs12:
      return "pkcs12";
    case Format::Pkcs7Der:
      return "pkcs7-der";
    case Format::Der:
      return "der";
    case Format::Unknown:
      break;
  }
  return "unknown";
}

std::string_view as_text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

[[noreturn]] void fail(const std::string& fallback) {
  throw Error(ErrorKind::CryptoError, ossl::last_error_text(fallback));
}

// Pkcs12Library is a library context with the legacy provider beside the default one, so that
// PKCS#12 files encrypted with RC2-40 or 3DES (older Windows exports, openssl -legacy) open.
// It lives as long as the process, because keys read under it keep referring to it.
struct Pkcs12Library {
  ossl::LibCtx context{OSSL_LIB_CTX_new()};
  ossl::Provider default_provider{context ? OSSL_PROVIDER_load(context.get(), "default") : nullptr};
  ossl::Provider legacy_provider{context ? OSSL_PROVIDER_load(context.get(), "legacy") : nullptr};
};

OSSL_LIB_CTX* pkcs12_library() {
  static const Pkcs12Library library = [] {
    Pkcs12Library made;
    ERR_clear_error();  // a missing legacy module only means legacy files stay closed
    return made;
  }();
  return library.default_provider ? library.context.get() : nullptr;
}

// Pkcs12Scope makes the PKCS#12 library context this thread's default for its lifetime, so the
// reading functions, which take no context of their own, find the legacy algorithms.
class Pkcs12Scope {
 public:
  Pkcs12Scope() : previous_(OSSL_LIB_CTX_set0_default(pkcs12_library())) {}
  ~Pkcs12Scope() { OSSL_LIB_CTX_set0_default(previous_); }
  Pkcs12Scope(const Pkcs12Scope&) = delete;
  Pkcs12Scope& operator=(const Pkcs12Scope&) = delete;

 private:
  OSSL_LIB_CTX* previous_;
};

CertList owned_copies(const STACK_OF(X509) * stack) {
  CertList certs;
  for (int i = 0; i < sk_X509_num(stack); ++i)
    certs.push_back(ossl::up_ref(sk_X509_value(stack, i)));
  return certs;
}

std::optional<LoadedCerts> open_pkcs12(std::span<const std::uint8_t> data,
                                       std::string_view passphrase) {
  ossl::MarkErrors keep_queue_clean;
  Pkcs12Scope legacy_algorithms;
  const unsigned char* p = data.data();
  ossl::Pkcs12 file(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  if (!file) return std::nullopt;
  // A file asking for an absurd number of key-derivation rounds is not opened: it reads like a
  // PKCS#12 that won't open with the passphrase given.
  if (!detail::pkcs12_within_limit(*file)) return std::nullopt;
  const std::string pass(passphrase);
  EVP_PKEY* key = nullptr;
  X509* leaf = nullptr;
  STACK_OF(X509)* others = nullptr;
  if (PKCS12_parse(file.get(), passphrase.empty() ? nullptr : pass.c_str(), &key, &leaf, &others) !=
      1) {
    return std::nullopt;
  }
  LoadedCerts loaded{.key = ossl::PrivateKey(key)};
  ossl::Cert leaf_owner(leaf);
  ossl::CertStack others_owner(others);
  if (leaf_owner) loaded.certs.push_back(std::move(leaf_owner));
  while (others_owner && sk_X509_num(others_owner.get()) > 0) {
    loaded.certs.emplace_back(sk_X509_shift(others_owner.get()));
  }
  return loaded;
}

// pkcs7_certs returns the certificates of a SignedData, or nothing when `p7` is of another type
// or carries none.
std::optional<CertList> pkcs7_certs(const PKCS7& p7) {
  if (OBJ_obj2nid(p7.type) != NID_pkcs7_signed || p7.d.sign == nullptr) return std::nullopt;
  const STACK_OF(X509)* certs = p7.d.sign->cert;
  if (certs == nullptr || sk_X509_num(certs) == 0) return std::nullopt;
  return owned_copies(certs);
}

std::optional<CertList> read_pkcs7_der(std::span<const std::uint8_t> data) {
  ossl::MarkErrors keep_queue_clean;
  const unsigned char* p = data.data();
  ossl::Pkcs7 p7(d2i_PKCS7(nullptr, &p, static_cast<long>(data.size())));
  if (!p7) return std::nullopt;
  return pkcs7_certs(*p7);
}

ossl::Cert read_der_cert(std::span<const std::uint8_t> data) {
  ossl::MarkErrors keep_queue_clean;
  const unsigned char* p = data.data();
  return ossl::Cert(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
}

CertList read_pkcs7_pem(std::span<const std::uint8_t> data) {
  ossl::Bio in = ossl::mem_bio(data);
  ossl::Pkcs7 p7(PEM_read_bio_PKCS7(in.get(), nullptr, nullptr, nullptr));
  if (!p7) fail("could not read the PKCS7 block");
  std::optional<CertList> certs = pkcs7_certs(*p7);
  if (!certs) throw Error(ErrorKind::CryptoError, "the PKCS7 block holds no certificates");
  return std::move(*certs);
}

// detect recognises the wrapper of `data`. The DER attempts already parse the data, so when
// `loaded` is given it receives what the successful attempt read.
Format detect(std::span<const std::uint8_t> data, std::string_view passphrase,
              LoadedCerts* loaded) {
  const std::string_view text = as_text(data);
  if (text.find(kBeginCert) != std::string_view::npos) return Format::Pem;
  if (text.find(kBeginPkcs7) != std::string_view::npos) return Format::Pkcs7Pem;
  if (text.find(kBeginAny) != std::string_view::npos) return Format::Pem;
  if (data.empty() || data.front() != 0x30) return Format::Unknown;

  if (std::optional<LoadedCerts> pkcs12 = open_pkcs12(data, passphrase)) {
    if (loaded != nullptr) *loaded = std::move(*pkcs12);
    return Format::Pkcs12;
  }
  if (std::optional<CertList> certs = read_pkcs7_der(data)) {
    if (loaded != nullptr) loaded->certs = std::move(*certs);
    return Format::Pkcs7Der;
  }
  if (ossl::Cert cert = read_der_cert(data)) {
    if (loaded != nullptr) loaded->certs.push_back(std::move(cert));
    return Format::Der;
  }
  return Format::Unknown;
}

std::string normalise_format(std::string_view format) {
  std::string name(format);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  name.erase(0, name.find_first_not_of('.'));
  return name;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string detect_format(std::span<const std::uint8_t> data, std::string_view passphrase) {
  return std::string(tag_of(detect(data, passphrase, nullptr)));
}

LoadedCerts load_certs(std::span<const std::uint8_t> data, std::string_view passphrase) {
  LoadedCerts loaded;
  switch (detect(data, passphrase, &loaded)) {
    case Format::Pem:
      return {.certs = load_all_pem_certs(data)};
    case Format::Pkcs7Pem:
      return {.certs = read_pkcs7_pem(data)};
    case Format::Pkcs12:
    case Format::Pkcs7Der:
    case Format::Der:
      return loaded;
    case Format::Unknown:
      break;
  }
  throw Error(ErrorKind::InvalidArgument, "unrecognized cert format");
}

CertList load_all_pem_certs(std::span<const std::uint8_t> data) {
  const std::string_view text = as_text(data);
  CertList certs;
  std::size_t begin = text.find(kBeginCert);
  while (begin != std::string_view::npos) {
    const std::size_t body = begin + kBeginCert.size();
    const std::size_t next = text.find(kBeginCert, body);
    const std::string_view piece =
        text.substr(body, next == std::string_view::npos ? std::string_view::npos : next - body);
    begin = next;
    const std::size_t end = piece.find(kEndCert);
    if (end == std::string_view::npos) continue;

    std::string block;
    block.reserve(kBeginCert.size() + end + kEndCert.size() + 1);
    block.append(kBeginCert).append(piece.substr(0, end)).append(kEndCert).append("\n");
    ossl::MarkErrors keep_queue_clean;
    ossl::Bio in = ossl::mem_bio(as_bytes(block));
    if (ossl::Cert cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
      certs.push_back(std::move(cert));
    }
  }
  return certs;
}

Bytes cert_to_der(const X509& cert) {
  unsigned char* out = nullptr;
  const int length = i2d_X509(&cert, &out);
  if (length < 0) fail("could not encode certificate");
  Bytes der(out, out + length);
  OPENSSL_free(out);
  return der;
}

Bytes certs_to_pem_chain(std::span<const ossl::Cert> certs) {
  Bytes chain;
  for (const ossl::Cert& cert : certs) {
    const Bytes block = cert_to_pem(*cert);
    chain.insert(chain.end(), block.begin(), block.end());
  }
  return chain;
}

Bytes to_pkcs7(std::span<const ossl::Cert> certs, const Pkcs7Options& options) {
  if (certs.empty()) {
    throw Error(ErrorKind::CryptoError, "a PKCS#7 bundle needs at least one certificate");
  }
  // The degenerate certificates-only SignedData: content type data with no content, no digest
  // algorithms, no signer infos, no CRLs.
  ossl::Pkcs7 p7(PKCS7_new());
  if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1) fail("could not build PKCS#7");
  p7->d.sign->contents->type = OBJ_nid2obj(NID_pkcs7_data);
  for (const ossl::Cert& cert : certs) {
    if (PKCS7_add_certificate(p7.get(), cert.get()) != 1) fail("could not build PKCS#7");
  }
  ossl::Bio out(BIO_new(BIO_s_mem()));
  const int written =
      options.der ? i2d_PKCS7_bio(out.get(), p7.get()) : PEM_write_bio_PKCS7(out.get(), p7.get());
  if (!out || written != 1) fail("could not encode PKCS#7");
  return ossl::bio_bytes(out.get());
}

Bytes to_pkcs12(const Pkcs12Options& options) {
  if (options.certs.empty()) throw Error(ErrorKind::InvalidArgument, "need at least one cert");
  ossl::CertStack further(sk_X509_new_null());
  if (!further) fail("could not build PKCS#12");
  for (const ossl::Cert& cert : options.certs.subspan(1)) {
    ossl::Cert copy = ossl::up_ref(cert.get());
    if (sk_X509_push(further.get(), copy.get()) <= 0) fail("could not build PKCS#12");
    copy.release();
  }

  const std::string name(options.name);
  const std::string pass(options.passphrase);
  const bool protect = !options.passphrase.empty();
  int cipher = -1;  // -1: bags stored unencrypted
  if (protect) {
    cipher = options.compatibility ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
  }
  // With a cipher rather than a PKCS#12 PBE, OpenSSL encrypts under PBES2 with
  // PBKDF2-HMAC-SHA256. The MAC is added below, where its hash can be chosen.
  ossl::Pkcs12 file(
      PKCS12_create_ex(protect ? pass.c_str() : nullptr, name.empty() ? nullptr : name.c_str(),
                       const_cast<EVP_PKEY*>(options.key), options.certs.front().get(),
                       further.get(), cipher, cipher, kPkcs12Iterations, -1, 0, nullptr, nullptr));
  if (!file) fail("could not build PKCS#12");
  // An unprotected file still carries a MAC, keyed from the empty passphrase: Windows and most
  // readers expect one, and it catches a damaged file.
  const EVP_MD* mac_hash = options.compatibility ? EVP_sha1() : EVP_sha256();
  if (PKCS12_set_mac(file.get(), pass.c_str(), -1, nullptr, 0, kPkcs12Iterations, mac_hash) != 1) {
    fail("could not add the PKCS#12 MAC");
  }
  unsigned char* out = nullptr;
  const int length = i2d_PKCS12(file.get(), &out);
  if (length < 0) fail("could not encode PKCS#12");
  Bytes der(out, out + length);
  OPENSSL_free(out);
  return der;
}

Bytes convert(std::span<const std::uint8_t> data, const ConvertOptions& options) {
  const std::string format = normalise_format(options.output_format);
  LoadedCerts input = load_certs(data, options.passphrase_in);

  if (!options.extra_chain_pem.empty()) {
    LoadedCerts chain = load_certs(options.extra_chain_pem);
    for (ossl::Cert& cert : chain.certs) input.certs.push_back(std::move(cert));
  }
  if (!options.extra_key_pem.empty() && !input.key) {
    input.key = load_private_key(options.extra_key_pem, options.passphrase_in);
  }

  if (is_one_of(format, {"pem", "crt", "cer"})) return certs_to_pem_chain(input.certs);
  if (format == "der") {
    if (input.certs.size() != 1) {
      throw Error(ErrorKind::InvalidArgument,
                  "DER output supports exactly one certificate; use pkcs7 for chains");
    }
    return cert_to_der(*input.certs.front());
  }
  if (is_one_of(format, {"p7b", "pkcs7"})) return to_pkcs7(input.certs);
  if (is_one_of(format, {"pfx", "p12", "pkcs12"})) {
    return to_pkcs12({.name = options.pkcs12_name,
                      .certs = input.certs,
                      .key = options.include_key ? input.key.get() : nullptr,
                      .passphrase = options.passphrase_out,
                      .compatibility = options.pkcs12_compatibility});
  }
  throw Error(ErrorKind::InvalidArgument, "unsupported output format: " + options.output_format);
}

}  // namespace quillmark::crypto

/*
 * Turns parsed X.509 certificates and signing requests into display strings, and walks a
 * certificate chain by issuer name while checking each signature. inspect_cert and inspect_csr
 * read the public key, decode extensions through cert_extension or request_extension (which route
 * OpenSSL's absent, duplicate and malformed answers through check_decoded), then format names,
 * times, serials and fingerprints with the helpers here. verify_chain looks up issuers by the DER
 * bytes of their subject names and calls signature_verifies, which rebuilds the TBSCertificate and
 * checks it with the issuer's key. Every entry point asks for the Microsoft object names before
 * decoding, and failures become Error{CryptoError} carrying OpenSSL's error text where there is
 * one.
 */
#include "crypto/inspect.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

#include "crypto/oids.h"
#include "crypto/pem.h"
#include "error.h"

namespace quillmark::crypto {
namespace {

// The Microsoft names are in the object table before any inspection runs, while the process
// is still single-threaded.
[[maybe_unused]] const bool kOidsRegistered = (detail::register_microsoft_oids(), true);

// OPENSSL_free is a macro, so these wrappers give ossl::Ptr real functions to hold as deleters.
void free_openssl_string(char* p) { OPENSSL_free(p); }
void free_openssl_bytes(unsigned char* p) { OPENSSL_free(p); }
using OpensslString = ossl::Ptr<char, free_openssl_string>;
using OpensslBytes = ossl::Ptr<unsigned char, free_openssl_bytes>;
inline void free_extension_stack(STACK_OF(X509_EXTENSION) * s) {
  sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
using ExtensionStack = ossl::Ptr<STACK_OF(X509_EXTENSION), free_extension_stack>;
using ExtKeyUsage = ossl::Ptr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using BitString = ossl::Ptr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using BasicConstraints = ossl::Ptr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using PssParams = ossl::Ptr<RSA_PSS_PARAMS, RSA_PSS_PARAMS_free>;

// The message comes from ossl::last_error_text, with `fallback` passed for when it has nothing
// better to offer.
[[noreturn]] void fail(const std::string& fallback) {
  throw Error(ErrorKind::CryptoError, ossl::last_error_text(fallback));
}

// object_text returns the long name of `object`, its short name when it has no long one, or its
// dotted OID when OpenSSL does not know it. With `numeric` it is always the dotted OID.
std::string object_text(const ASN1_OBJECT* object, bool numeric = false) {
  char small[128];
  // OBJ_obj2txt returns the full text length without the terminator, even when the buffer is too
  // small; a negative value means the object could not be rendered.
  int needed = OBJ_obj2txt(small, sizeof small, object, numeric ? 1 : 0);
  if (needed < 0) return {};
  if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, needed);
  // Longer texts take a second call with an exact buffer: for a 200-character OID, needed is 200,
  // so 201 bytes are written and the terminator is then trimmed off.
  std::string text(static_cast<std::size_t>(needed) + 1, '\0');
  OBJ_obj2txt(text.data(), needed + 1, object, numeric ? 1 : 0);
  text.resize(static_cast<std::size_t>(needed));
  return text;
}

// short_text returns the short name of `object`, or its dotted OID when OpenSSL does not name it.
std::string short_text(const ASN1_OBJECT* object) {
  // Objects registered at run time have a NID too, so the Microsoft names are found here as well.
  int nid = OBJ_obj2nid(object);
  if (nid != NID_undef) {
    if (const char* sn = OBJ_nid2sn(nid)) return sn;
  }
  return object_text(object, true);
}

// Copies the stored bytes with no character-set conversion; used for the IA5String SAN forms and
// as the fallback when UTF-8 conversion fails.
std::string raw_text(const ASN1_STRING* value) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

// string_text returns a directory or other-name string value as UTF-8, converting BMP and
// universal strings; a value that cannot be converted is given as its stored bytes.
std::string string_text(const ASN1_STRING* value) {
  unsigned char* out = nullptr;
  // ASN1_STRING_to_UTF8 allocates `out` itself, and `owner` frees it once the copy into the
  // returned string is made.
  int length = ASN1_STRING_to_UTF8(&out, value);
  if (length < 0) {
    // The failed conversion is tolerated, so its queued error is dropped before a later failure
    // reads the queue for its message.
    ERR_clear_error();
    return raw_text(value);
  }
  OpensslBytes owner(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
}

// `Encode` is an i2d function: given a pointer to a null pointer, it allocates the output and
// returns its length, or a negative value on failure.
template <typename T, int (*Encode)(const T*, unsigned char**)>
Bytes der_of(const T* value) {
  unsigned char* out = nullptr;
  int length = Encode(value, &out);
  if (length < 0) fail("could not encode ASN.1 value");
  OpensslBytes owner(out);
  return Bytes(out, out + length);
}

Bytes cert_der(const X509& cert) { return der_of<X509, i2d_X509>(&cert); }
Bytes name_der(const X509_NAME* name) { return der_of<X509_NAME, i2d_X509_NAME>(name); }

// Hashes the whole encoded certificate; EVP_MAX_MD_SIZE fits any digest's output.
Bytes digest(const X509& cert, const EVP_MD* md) {
  unsigned char buffer[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(&cert, md, buffer, &length) != 1) fail("could not digest certificate");
  return Bytes(buffer, buffer + length);
}

std::string ip_text(const ASN1_OCTET_STRING* address) {
  const unsigned char* b = ASN1_STRING_get0_data(address);
  const int length = ASN1_STRING_length(address);
  if (length == 4) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  }
  // Only 4- and 16-byte values are read as addresses; any other length is shown as bare hex.
  if (length != 16) return hex({b, static_cast<std::size_t>(length)});
  // RFC 5952: lower-case groups without leading zeros; the longest run of two or more zero
  // groups (the first of equal runs) becomes "::".
  unsigned groups[8];
  // Groups are big-endian 16-bit values taken from byte pairs.
  for (int i = 0; i < 8; ++i) groups[i] = (b[2 * i] << 8) | b[2 * i + 1];
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Example: 2001:db8:0:0:0:0:0:1 has one zero run from group 2 to 6, so best_start is 2 and
    // best_length 5.
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  // A single zero group stays "0" instead of being shortened to "::".
  if (best_length < 2) best_start = -1;
  std::string text;
  char group[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      text += "::";
      // Skips the rest of the zero run; with the loop's ++i the example continues at group 7 and
      // prints "2001:db8::1".
      i += best_length - 1;
      continue;
    }
    // No separator after "::", which already ends with a colon.
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

// These are the types string_text can render as text; any other other-name value is shown as hex
// of its DER.
bool is_string_type(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING:
      return true;
    default:
      return false;
  }
}

std::string other_name_text(const OTHERNAME& other) {
  const ASN1_TYPE* value = other.value;
  // Only a UTF8String UPN gets the "UPN:" form; any other UPN encoding falls through to the
  // generic othername text.
  if (OBJ_obj2nid(other.type_id) == NID_ms_upn && value != nullptr &&
      value->type == V_ASN1_UTF8STRING) {
    return "UPN:" + string_text(value->value.utf8string);
  }
  std::string text = "othername:" + object_text(other.type_id, true) + ":";
  if (value == nullptr) return text;
  if (is_string_type(value->type)) return text + string_text(value->value.asn1_string);
  return text + hex(der_of<ASN1_TYPE, i2d_ASN1_TYPE>(value));
}

std::string general_name_text(const GENERAL_NAME& name) {
  switch (name.type) {
    case GEN_DNS:
      return "DNS:" + raw_text(name.d.dNSName);
    case GEN_IPADD:
      return "IP:" + ip_text(name.d.iPAddress);
    case GEN_EMAIL:
      return "email:" + raw_text(name.d.rfc822Name);
    case GEN_URI:
      return "URI:" + raw_text(name.d.uniformResourceIdentifier);
    case GEN_OTHERNAME:
      return other_name_text(*name.d.otherName);
    case GEN_DIRNAME:
      return "dirName:" + name_to_str(*name.d.directoryName);
    case GEN_RID:
      return "RID:" + object_text(name.d.registeredID, true);
    case GEN_X400:
      // X.400 and EDI party names are shown as hex of the whole encoded GeneralName, tag included.
      return "x400Address:" + hex(der_of<GENERAL_NAME, i2d_GENERAL_NAME>(&name));
    case GEN_EDIPARTY:
      return "ediPartyName:" + hex(der_of<GENERAL_NAME, i2d_GENERAL_NAME>(&name));
  }
  // Reached only for a type value none of the cases above covers.
  return "unknown:" + hex(der_of<GENERAL_NAME, i2d_GENERAL_NAME>(&name));
}

// Signing requests show only these four SAN kinds; inspect_csr drops the rest.
bool is_request_san(const GENERAL_NAME& name) {
  return name.type == GEN_DNS || name.type == GEN_IPADD || name.type == GEN_EMAIL ||
         name.type == GEN_URI;
}

// check_decoded turns the answer of an extension decoder into "absent" (null) or an error: a
// missing extension is no error, a duplicated or malformed one is.
void check_decoded(const void* decoded, int critical, int nid) {
  // OpenSSL's decoders set critical to -1 when the extension is absent and -2 when it appears more
  // than once; a null result with any other value means decoding failed.
  if (decoded != nullptr || critical == -1) return;
  const std::string name = OBJ_nid2ln(nid);
  if (critical == -2) {
    // The duplicate case is reported with its own message, so any queued error is discarded
    // instead.
    ERR_clear_error();
    throw Error(ErrorKind::CryptoError, "duplicate " + name + " extension");
  }
  fail("malformed " + name + " extension");
}

template <typename Owner>
Owner cert_extension(const X509& cert, int nid) {
  int critical = 0;
  void* decoded = X509_get_ext_d2i(&cert, nid, &critical, nullptr);
  // Ownership is taken before check_decoded can throw; on every throwing path decoded is null, so
  // nothing is lost.
  Owner owner(static_cast<typename Owner::pointer>(decoded));
  check_decoded(decoded, critical, nid);
  return owner;
}

template <typename Owner>
Owner request_extension(const STACK_OF(X509_EXTENSION) * extensions, int nid) {
  int critical = 0;
  // Same as cert_extension, but searches the extension stack taken from a signing request.
  void* decoded = X509V3_get_d2i(extensions, nid, &critical, nullptr);
  Owner owner(static_cast<typename Owner::pointer>(decoded));
  check_decoded(decoded, critical, nid);
  return owner;
}

std::vector<std::string> eku_names(const EXTENDED_KEY_USAGE* usages) {
  std::vector<std::string> names;
  // A missing extension yields an empty list.
  if (usages == nullptr) return names;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
    names.push_back(short_text(sk_ASN1_OBJECT_value(usages, i)));
  }
  return names;
}

// curve_name gives the SEC 2 name of an EC key's curve; OpenSSL calls two of them by their
// X9.62 names.
std::string curve_name(const EVP_PKEY& key) {
  char name[80] = {};
  std::size_t length = 0;
  // Fails when the key has no named group, which is then reported as "explicit parameters"; the
  // zero-filled buffer keeps the returned name terminated.
  if (EVP_PKEY_get_utf8_string_param(&key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name,
                                     &length) != 1) {
    ERR_clear_error();
    return "explicit parameters";
  }
  int nid = OBJ_sn2nid(name);
  // Maps the two X9.62 names to their SEC 2 equivalents.
  if (nid == NID_X9_62_prime256v1) return "secp256r1";
  if (nid == NID_X9_62_prime192v1) return "secp192r1";
  return name;
}

std::string other_key_type_name(const EVP_PKEY& key) {
  switch (EVP_PKEY_get_base_id(&key)) {
    case EVP_PKEY_DSA:
      return "DSA";
    case EVP_PKEY_ED448:
      return "Ed448";
    case EVP_PKEY_X25519:
      return "X25519";
    case EVP_PKEY_X448:
      return "X448";
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX:
      return "DH";
    case EVP_PKEY_RSA_PSS:
      return "RSA-PSS";
    case EVP_PKEY_SM2:
      return "SM2";
  }
  // Types outside the switch use the provider's type name, or "Unknown" when there is none.
  const char* name = EVP_PKEY_get0_type_name(&key);
  return name ? name : "Unknown";
}

// Holds one key's description in the two styles used: cert_kind and bits for CertFacts,
// request_kind for CsrFacts.
struct KeyKind {
  std::string cert_kind;
  std::optional<int> bits;
  std::string request_kind;
};

KeyKind key_kind(const EVP_PKEY& key) {
  switch (EVP_PKEY_get_base_id(&key)) {
    case EVP_PKEY_RSA: {
      int bits = EVP_PKEY_get_bits(&key);
      // Example: a 2048-bit RSA key gives "RSA", 2048 and "RSA-2048".
      return {"RSA", bits, "RSA-" + std::to_string(bits)};
    }
    case EVP_PKEY_EC: {
      std::string curve = curve_name(key);
      // Example: a P-256 key gives "EC (secp256r1)", 256 and "EC-secp256r1".
      return {"EC (" + curve + ")", EVP_PKEY_get_bits(&key), "EC-" + curve};
    }
    case EVP_PKEY_ED25519:
      // Ed25519 is reported as 256 bits rather than asking OpenSSL.
      return {"Ed25519", 256, "Ed25519"};
  }
  std::string name = other_key_type_name(key);
  // Any other key type has no bit count.
  return {name, std::nullopt, name};
}

std::string utc_text(const ASN1_TIME* time) {
  std::tm tm{};
  // ASN1_TIME_to_tm reads both UTCTime and GeneralizedTime into calendar fields.
  if (ASN1_TIME_to_tm(time, &tm) != 1) fail("malformed validity time");
  char text[32];
  // The formatted text is 23 characters for a four-digit year, well within the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::chrono::system_clock::time_point time_point_of(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) fail("malformed validity time");
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string serial_text(const ASN1_INTEGER* serial) {
  ossl::BigNum number(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!number) fail("malformed serial number");
  // BN_bn2hex gives upper-case digits, may pad with leading zeros and puts a minus sign first for
  // negative values.
  OpensslString digits(BN_bn2hex(number.get()));
  if (!digits) fail("could not format serial number");
  std::string text = digits.get();
  std::string sign;
  // Example: "-00FF" splits into sign "-" and "00FF", loses its zeros to become "FF", then
  // lower-cases to give "-ff".
  if (!text.empty() && text.front() == '-') sign = "-", text.erase(0, 1);
  std::size_t first = text.find_first_not_of('0');
  // A value made only of zeros becomes "0" instead of an empty string.
  text = first == std::string::npos ? "0" : text.substr(first);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return sign + text;
}

std::vector<std::string> key_usage_names(const ASN1_BIT_STRING* usage) {
  static constexpr const char* kNames[] = {
      "digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
      "key_agreement",     "key_cert_sign",      "crl_sign"};
  std::vector<std::string> names;
  if (usage == nullptr) return names;
  // Only bits 0 to 6 are reported, in bit order; higher bits such as encipher-only are not listed.
  for (int bit = 0; bit < 7; ++bit) {
    if (ASN1_BIT_STRING_get_bit(usage, bit)) names.push_back(kNames[bit]);
  }
  return names;
}

// tbs_bytes returns the certificate's TBSCertificate exactly as it was encoded: the first
// element of the outer SEQUENCE.
Bytes tbs_bytes(const X509& cert) {
  Bytes der = cert_der(cert);
  const unsigned char* p = der.data();
  long length = 0;
  int tag = 0, cls = 0;
  // The first header read is the outer certificate SEQUENCE, leaving p at its contents;
  // ASN1_get_object sets the 0x80 bit of its result on error.
  if (ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(der.size())) & 0x80) {
    fail("malformed certificate encoding");
  }
  // start marks the TBSCertificate's own header, so the returned bytes include its tag and length.
  const unsigned char* start = p;
  const long remaining = static_cast<long>(der.size()) - (p - der.data());
  if (ASN1_get_object(&p, &length, &tag, &cls, remaining) & 0x80) {
    fail("malformed certificate encoding");
  }
  // The second read left p just past the TBSCertificate header, so p + length is the end of its
  // contents.
  return Bytes(start, p + length);
}

// signature_hash returns the NID of the hash named by the certificate's signature algorithm,
// NID_undef when it names none (Ed25519, Ed448).
int signature_hash(const X509_ALGOR& algorithm) {
  const ASN1_OBJECT* object = nullptr;
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&object, &param_type, &param, &algorithm);
  // RSASSA-PSS is handled apart because OBJ_find_sigid_algs cannot tell its hash from the OID
  // alone.
  const int nid = OBJ_obj2nid(object);
  if (nid == NID_rsassaPss) {
    // The hash of an RSASSA-PSS signature is in its parameters; SHA-1 when they name none.
    if (param_type != V_ASN1_SEQUENCE) return NID_sha1;
    PssParams pss(static_cast<RSA_PSS_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_PSS_PARAMS), algorithm.parameter)));
    if (!pss) fail("malformed RSASSA-PSS parameters");
    if (pss->hashAlgorithm == nullptr) return NID_sha1;
    return OBJ_obj2nid(pss->hashAlgorithm->algorithm);
  }
  int hash = NID_undef, key_type = NID_undef;
  // For an OID such as sha256WithRSAEncryption this yields the hash NID; Ed25519 and Ed448 yield
  // NID_undef.
  if (OBJ_find_sigid_algs(nid, &hash, &key_type) != 1) {
    throw Error(ErrorKind::CryptoError, "unsupported signature algorithm " + object_text(object));
  }
  return hash;
}

// signature_verifies reports whether `issuer`'s key signed `cert`; it throws only when the
// check cannot be made (an unsupported hash or key type).
bool signature_verifies(const X509& cert, const X509& issuer) {
  ossl::ClearErrorsOnReturn clear_errors;
  // The key stays owned by `issuer` and is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(&issuer);
  if (key == nullptr) fail("could not read the issuer's public key");
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(&signature, &algorithm, &cert);
  const Bytes tbs = tbs_bytes(cert);

  const int key_type = EVP_PKEY_get_base_id(key);
  ossl::Md md;
  // Only RSA and EC keys take a separate digest; other keys get a null md and verify in one step,
  // as Ed25519 requires.
  if (key_type == EVP_PKEY_RSA || key_type == EVP_PKEY_EC) {
    const int hash = signature_hash(*algorithm);
    const char* hash_name = hash == NID_undef ? nullptr : OBJ_nid2sn(hash);
    // The digest is fetched by its short name, such as "SHA256", from the default library context.
    if (hash_name != nullptr) md.reset(EVP_MD_fetch(nullptr, hash_name, nullptr));
    if (!md) {
      throw Error(ErrorKind::CryptoError,
                  "unsupported hash for signature algorithm " + object_text(algorithm->algorithm));
    }
  }
  ossl::MdCtx context(EVP_MD_CTX_new());
  // EVP_DigestVerifyInit fills key_context, which belongs to `context` and is freed with it.
  EVP_PKEY_CTX* key_context = nullptr;  // owned by `context`
  if (!context || EVP_DigestVerifyInit(context.get(), &key_context, md.get(), nullptr, key) != 1) {
    fail("cannot verify signatures with a " + other_key_type_name(*key) + " key");
  }
  // RSA signatures are checked as PKCS#1 v1.5 signatures.
  if (key_type == EVP_PKEY_RSA &&
      EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1) {
    fail("could not select PKCS#1 v1.5 padding");
  }
  // The one-step verify covers both the digest and the raw-signature cases; any result other than
  // 1 counts as not verified.
  return EVP_DigestVerify(context.get(), ASN1_STRING_get0_data(signature),
                          static_cast<std::size_t>(ASN1_STRING_length(signature)), tbs.data(),
                          tbs.size()) == 1;
}

}  // namespace

std::string name_to_str(const X509_NAME& name) {
  std::string text;
  // Entries come out in encoding order, each attribute on its own, with multi-valued RDN members
  // listed separately.
  const int count = X509_NAME_entry_count(&name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(&name, i);
    if (i > 0) text += ", ";
    text += object_text(X509_NAME_ENTRY_get_object(entry));
    text += '=';
    // Values are written as decoded, with no escaping of commas or equals signs.
    text += string_text(X509_NAME_ENTRY_get_data(entry));
  }
  return text;
}

std::string hex(std::span<const std::uint8_t> bytes, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // Reserves slightly more than needed, since n bytes take only n - 1 separators.
  text.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += separator;
    // Example: bytes {0xab, 0x01} with ":" give "ab:01"; empty input gives "".
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::vector<std::string> san_texts(const X509& cert) {
  // Called again here as well as at static initialization.
  detail::register_microsoft_oids();
  auto names = cert_extension<ossl::GeneralNames>(cert, NID_subject_alt_name);
  std::vector<std::string> texts;
  // A certificate without the extension gives an empty list, not an error.
  if (!names) return texts;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    texts.push_back(general_name_text(*sk_GENERAL_NAME_value(names.get(), i)));
  }
  return texts;
}

CertFacts inspect_cert(const X509& cert) {
  return inspect_cert(cert, std::chrono::system_clock::now());
}

CertFacts inspect_cert(const X509& cert, std::chrono::system_clock::time_point now) {
  detail::register_microsoft_oids();
  // The key remains owned by the certificate.
  EVP_PKEY* key = X509_get0_pubkey(&cert);
  if (key == nullptr) fail("could not read the certificate's public key");
  KeyKind kind = key_kind(*key);

  // All three decodes happen before anything is formatted, so a duplicate or malformed extension
  // throws before any facts are built.
  auto usages = cert_extension<ExtKeyUsage>(cert, NID_ext_key_usage);
  auto usage = cert_extension<BitString>(cert, NID_key_usage);
  auto constraints = cert_extension<BasicConstraints>(cert, NID_basic_constraints);

  const X509_ALGOR* algorithm = nullptr;
  // A null signature pointer is allowed; only the algorithm is wanted.
  X509_get0_signature(nullptr, &algorithm, &cert);

  const auto not_after = time_point_of(X509_get0_notAfter(&cert));
  // Rounds toward the past: 36 hours left gives 1, and 12 hours past expiry gives -1.
  const auto days_left = std::chrono::floor<std::chrono::days>(not_after - now);

  CertFacts facts{
      .subject = name_to_str(*X509_get_subject_name(&cert)),
      .issuer = name_to_str(*X509_get_issuer_name(&cert)),
      .not_before = utc_text(X509_get0_notBefore(&cert)),
      .not_after = utc_text(X509_get0_notAfter(&cert)),
      .serial_hex = serial_text(X509_get0_serialNumber(&cert)),
      .version = "v" + std::to_string(X509_get_version(&cert) + 1),
      .sig_alg = object_text(algorithm->algorithm),
      .key_kind = kind.cert_kind,
      .key_bits = kind.bits,
      .fingerprint_sha256 = hex(digest(cert, EVP_sha256())),
      .fingerprint_sha1 = hex(digest(cert, EVP_sha1())),
      .sans = san_texts(cert),
      .ekus = eku_names(usages.get()),
      .key_usage = key_usage_names(usage.get()),
      .is_ca = constraints && constraints->ca != 0,
      .days_until_expiry = days_left.count(),
      .expired = now > not_after,
  };
  return facts;
}

CsrFacts inspect_csr(const X509_REQ& request) {
  detail::register_microsoft_oids();
  // These OpenSSL request accessors take non-const pointers, so the constness is cast away for
  // them.
  auto* mutable_request = const_cast<X509_REQ*>(&request);
  EVP_PKEY* key = X509_REQ_get0_pubkey(mutable_request);
  if (key == nullptr) fail("could not read the request's public key");

  ExtensionStack extensions(X509_REQ_get_extensions(mutable_request));
  // A null stack is reported as a malformed extension request.
  if (!extensions) fail("malformed extension request");
  auto names = request_extension<ossl::GeneralNames>(extensions.get(), NID_subject_alt_name);
  auto usages = request_extension<ExtKeyUsage>(extensions.get(), NID_ext_key_usage);

  std::vector<std::string> sans;
  // The loop stops at once when the request has no SAN extension.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME& name = *sk_GENERAL_NAME_value(names.get(), i);
    if (is_request_san(name)) sans.push_back(general_name_text(name));
  }

  const X509_ALGOR* algorithm = nullptr;
  // Only the algorithm is needed; the signature pointer may be null.
  X509_REQ_get0_signature(&request, nullptr, &algorithm);

  bool valid = false;
  {
    ossl::ClearErrorsOnReturn clear_errors;
    // A failed self-signature only sets is_valid_signature to false; the request is still
    // described.
    valid = X509_REQ_verify(mutable_request, key) == 1;
  }
  return CsrFacts{
      .subject = name_to_str(*X509_REQ_get_subject_name(&request)),
      .key_kind = key_kind(*key).request_kind,
      .sig_alg = object_text(algorithm->algorithm),
      .sans = std::move(sans),
      .ekus = eku_names(usages.get()),
      .is_valid_signature = valid,
  };
}

void verify_signature(const X509& cert, const X509& issuer) {
  // Any failure to make the check is thrown from signature_verifies with its own message.
  if (!signature_verifies(cert, issuer)) throw Error(ErrorKind::CryptoError, "invalid signature");
}

ChainVerdict verify_chain(const X509& leaf, std::span<const ossl::Cert> intermediates,
                          const X509& anchor) {
  // Later entries replace earlier ones: an intermediate with the anchor's subject wins.
  std::map<Bytes, const X509*> issuer_pool;
  // The pool is keyed by the exact DER of each subject name, so names that match in meaning but
  // not in encoding are not linked.
  issuer_pool[name_der(X509_get_subject_name(&anchor))] = &anchor;
  for (const ossl::Cert& cert : intermediates) {
    issuer_pool[name_der(X509_get_subject_name(cert.get()))] = cert.get();
  }
  // The anchor is recognized by the SHA-256 of its whole encoding, not by its name.
  const Bytes anchor_fingerprint = digest(anchor, EVP_sha256());

  const X509* current = &leaf;
  std::size_t count = 1;
  for (int step = 0; step < 10; ++step) {
    const Bytes issuer_name = name_der(X509_get_issuer_name(current));
    // A self-issued certificate ends the walk, and it validates only if it is the anchor; a
    // self-signed leaf equal to the anchor validates with a count of 1.
    if (issuer_name == name_der(X509_get_subject_name(current))) {
      if (digest(*current, EVP_sha256()) == anchor_fingerprint) {
        return {true, "Chain validates (" + std::to_string(count) + " cert(s))."};
      }
      return {false, "Chain ends at a self-signed cert that isn't the supplied trust anchor."};
    }
    auto found = issuer_pool.find(issuer_name);
    if (found == issuer_pool.end()) {
      return {false, "Missing intermediate: chain stops at '" +
                         name_to_str(*X509_get_issuer_name(current)) +
                         "' which wasn't in the supplied bundle."};
    }
    // Unsupported hashes or key types throw from here instead of producing a verdict.
    if (!signature_verifies(*current, *found->second)) {
      return {false, "Signature mismatch: '" + name_to_str(*X509_get_subject_name(current)) +
                         "' is not signed by its claimed issuer."};
    }
    current = found->second;
    ++count;
    // Example: leaf, one intermediate and the anchor: step 0 moves to the intermediate with count
    // 2, and step 1 reaches the anchor with count 3.
    if (digest(*current, EVP_sha256()) == anchor_fingerprint) {
      return {true,
              "Chain validates against the supplied anchor (" + std::to_string(count) + " certs)."};
    }
  }
  // Reached after ten issuer steps without reaching the anchor or a self-issued certificate.
  return {false, "Chain depth exceeded 10."};
}

}  // namespace quillmark::crypto

/*
 * Builds, signs, encodes and reads PKCS#10 requests with OpenSSL, plus byte-level DER helpers for
 * the values OpenSSL has no ready encoder for. build_csr checks for a CN, then turns the subject
 * map into a name through build_subject and string_type_for, and the SAN strings into general
 * names through build_san. It then collects the SAN, EKU, key-usage and template-name extensions
 * into one stack and fills, extends and signs the request. der_length, tagged, template_name_value
 * and upn_value write the raw DER of the template-name value and the UPN other-name value.
 * Intermediate OpenSSL objects live in ossl::Ptr wrappers and are released only after OpenSSL has
 * accepted them, so every failure path frees what was built so far. Bad input throws
 * InvalidArgument; refusals by OpenSSL throw CryptoError.
 */
#include "crypto/csr.h"

#include <arpa/inet.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <algorithm>
#include <optional>

#include "error.h"

namespace quillmark::crypto {
namespace {

// Pops and frees every element along with the stack, so a stack dropped halfway through building
// also releases the objects already pushed onto it.
inline void free_object_stack(STACK_OF(ASN1_OBJECT) * s) {
  sk_ASN1_OBJECT_pop_free(s, ASN1_OBJECT_free);
}
inline void free_extension_stack(STACK_OF(X509_EXTENSION) * s) {
  sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
using ObjectStack = ossl::Ptr<STACK_OF(ASN1_OBJECT), free_object_stack>;
using ExtensionStack = ossl::Ptr<STACK_OF(X509_EXTENSION), free_extension_stack>;
using BitString = ossl::Ptr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using OctetString = ossl::Ptr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using OtherName = ossl::Ptr<OTHERNAME, OTHERNAME_free>;

[[noreturn]] void throw_crypto(const std::string& fallback) {
  throw Error(ErrorKind::CryptoError, ossl::last_error_text(fallback));
}

[[noreturn]] void throw_invalid(const std::string& message) {
  throw Error(ErrorKind::InvalidArgument, message);
}

constexpr std::string_view kBlanks = " \t\n\r\v\f";

std::string_view trim(std::string_view text) {
  std::size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(kBlanks);
  return text.substr(start, end - start + 1);
}

// Changes only A to Z; bytes of 0x80 and above pass through untouched, so UTF-8 text is never
// corrupted.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// decode_utf8 returns the code points of `text`, or nothing when it is not well-formed UTF-8
// (overlong forms, surrogates and values beyond U+10FFFF included).
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    // `extra` counts the continuation bytes, and `minimum` is the smallest code point that needs
    // this length, which catches overlong forms.
    std::size_t extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    // A sequence cut off at the end is rejected: a lone 0xC3 gives i=0, extra=1 and size 1, and 1
    // >= 1 fails.
    if (i + extra >= text.size()) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Examples: C0 80 decodes to 0, which is below 0x80 and so overlong; ED A0 80 gives 0xD800, a
    // surrogate; F4 90 80 80 gives 0x110000, which is above the maximum.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

std::vector<char32_t> require_utf8(std::string_view text, std::string_view what) {
  auto decoded = decode_utf8(text);
  if (!decoded) throw_invalid(std::string(what) + " is not valid UTF-8");
  return *decoded;
}

// Tests against the ASN.1 PrintableString alphabet, so '@', '*' and '&' fail. Empty text passes.
bool is_printable_string(std::string_view text) {
  static constexpr std::string_view kExtra = " '()+,-./:=?";
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// The second argument of OBJ_txt2obj, set to 1, accepts only dotted numeric text, so short names
// such as "serverAuth" never reach this function.
ossl::Asn1Object object(std::string_view dotted) {
  ossl::Asn1Object obj(OBJ_txt2obj(std::string(dotted).c_str(), 1));
  if (!obj) throw_crypto("could not encode object identifier");
  return obj;
}

// string_type_for returns the ASN.1 string type of a subject attribute and checks that the value
// fits it.
int string_type_for(std::string_view key, std::string_view value) {
  if (key == "C") {
    // Counts code points, not bytes, so "ÄB" passes this length check but then fails the printable
    // test below.
    std::size_t characters = require_utf8(value, "country (C)").size();
    if (characters != 2) {
      throw_invalid("country (C) must be a two-character code: " + std::string(value));
    }
    if (!is_printable_string(value)) {
      throw_invalid("country (C) must be letters or digits: " + std::string(value));
    }
    return V_ASN1_PRINTABLESTRING;
  }
  if (key == "SN") {
    if (!is_printable_string(value)) {
      throw_invalid(
          "serial number (SN) may hold only letters, digits, spaces and ' ( ) + , - . / : = ?: " +
          std::string(value));
    }
    return V_ASN1_PRINTABLESTRING;
  }
  if (key == "E") {
    if (!is_ascii(value)) throw_invalid("email address (E) must be ASCII: " + std::string(value));
    return V_ASN1_IA5STRING;
  }
  // All other keys only need valid UTF-8; the decoded result is discarded.
  require_utf8(value, "subject value (" + std::string(key) + ")");
  return V_ASN1_UTF8STRING;
}

ossl::GeneralName ia5_name(int type, std::string_view value) {
  ossl::GeneralName name(GENERAL_NAME_new());
  ossl::Asn1String text(ASN1_IA5STRING_new());
  if (!name || !text ||
      ASN1_STRING_set(text.get(), value.data(), static_cast<int>(value.size())) != 1) {
    throw_crypto("out of memory");
  }
  // The set0 call makes `name` own the string, so the string is released from its wrapper only
  // after it has been built successfully.
  GENERAL_NAME_set0_value(name.get(), type, text.release());
  return name;
}

ossl::GeneralName ip_name(const Bytes& octets) {
  ossl::GeneralName name(GENERAL_NAME_new());
  OctetString address(ASN1_OCTET_STRING_new());
  if (!name || !address ||
      ASN1_OCTET_STRING_set(address.get(), octets.data(), static_cast<int>(octets.size())) != 1) {
    throw_crypto("out of memory");
  }
  GENERAL_NAME_set0_value(name.get(), GEN_IPADD, address.release());
  return name;
}

ossl::GeneralName upn_name(std::string_view upn) {
  // Writes the UTF8String as DER and parses it back into an ASN1_TYPE, the form an otherName value
  // takes.
  Bytes der = upn_value(upn);
  const unsigned char* p = der.data();
  ossl::Asn1Type value(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size())));
  if (!value) throw_crypto("could not encode user principal name");
  ossl::Asn1Object type_id = object(UPN_OID);
  ossl::GeneralName name(GENERAL_NAME_new());
  if (!name || GENERAL_NAME_set0_othername(name.get(), type_id.get(), value.get()) != 1) {
    throw_crypto("out of memory");
  }
  (void)type_id.release();
  (void)value.release();
  return name;
}

// oid_of_eku returns the OID of an EKU entry: a short name of EKU_MAP or a dotted-decimal OID
// (two arcs or more, the first 0, 1 or 2, the second below 40 under 0 and 1, no leading zeros);
// empty for anything else.
std::string oid_of_eku(std::string_view entry) {
  for (const EkuName& eku : EKU_MAP) {
    if (eku.short_name == entry) return std::string(eku.oid);
  }
  std::vector<std::string_view> arcs;
  // Splits at every dot and keeps empty pieces: "1.3." gives ["1","3",""], and the empty arc is
  // rejected below.
  for (std::size_t start = 0;;) {
    std::size_t dot = entry.find('.', start);
    arcs.push_back(entry.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (arcs.size() < 2) return {};
  for (std::string_view arc : arcs) {
    if (arc.empty() ||
        !std::all_of(arc.begin(), arc.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return {};
    }
    if (arc.size() > 1 && arc[0] == '0') return {};
  }
  if (arcs[0].size() != 1 || arcs[0][0] > '2') return {};
  // Arc one is limited to two digits before stoi runs, so stoi never sees a huge number: "1.39"
  // passes, "1.40" fails, and "2.999" passes because the limit applies only under 0 and 1.
  if (arcs[0][0] != '2' && (arcs[1].size() > 2 || std::stoi(std::string(arcs[1])) >= 40)) return {};
  return std::string(entry);
}

// Takes ownership of `raw` straight away, so it is freed even when the push fails. A null `raw`
// from a failed encoder is reported here.
void add_extension(STACK_OF(X509_EXTENSION) * extensions, X509_EXTENSION* raw) {
  ossl::Extension extension(raw);
  if (!extension || sk_X509_EXTENSION_push(extensions, extension.get()) <= 0) {
    throw_crypto("could not encode extension");
  }
  (void)extension.release();
}

// Builds a non-critical extension. `purposes` owns each pushed OID, and X509V3_EXT_i2d encodes the
// stack without taking it, so the stack is freed on return.
X509_EXTENSION* eku_extension(const std::vector<std::string>& oids) {
  ObjectStack purposes(sk_ASN1_OBJECT_new_null());
  if (!purposes) throw_crypto("out of memory");
  for (const std::string& oid : oids) {
    ossl::Asn1Object purpose = object(oid);
    if (sk_ASN1_OBJECT_push(purposes.get(), purpose.get()) <= 0) throw_crypto("out of memory");
    (void)purpose.release();
  }
  return X509V3_EXT_i2d(NID_ext_key_usage, 0, purposes.get());
}

// The bit number is the flag's position in KEY_USAGE_FLAGS. {"key_cert_sign": true, "crl_sign":
// true} sets bits 5 and 6. A map whose flags are all false still yields a critical extension with
// no bits set.
X509_EXTENSION* key_usage_extension(const std::map<std::string, bool>& flags) {
  BitString bits(ASN1_BIT_STRING_new());
  if (!bits) throw_crypto("out of memory");
  for (std::size_t bit = 0; bit < KEY_USAGE_FLAGS.size(); ++bit) {
    auto found = flags.find(std::string(KEY_USAGE_FLAGS[bit]));
    if (found == flags.end() || !found->second) continue;
    if (ASN1_BIT_STRING_set_bit(bits.get(), static_cast<int>(bit), 1) != 1) {
      throw_crypto("out of memory");
    }
  }
  return X509V3_EXT_i2d(NID_key_usage, 1, bits.get());
}

X509_EXTENSION* template_name_extension(std::string_view template_name) {
  Bytes value = template_name_value(template_name);
  OctetString data(ASN1_OCTET_STRING_new());
  if (!data ||
      ASN1_OCTET_STRING_set(data.get(), value.data(), static_cast<int>(value.size())) != 1) {
    throw_crypto("out of memory");
  }
  ossl::Asn1Object oid = object(TEMPLATE_NAME_OID);
  // Non-critical; the octet string holds the complete BMPString DER, tag and length included.
  return X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, data.get());
}

// Writes tag, DER length, then content: tagged(0x0C, "a") gives 0C 01 61.
Bytes tagged(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  Bytes length = der_length(content.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Used as the passphrase callback so that an encrypted PEM block fails to load instead of asking
// for a passphrase.
int refuse_passphrase(char*, int, int, void*) { return -1; }

// A raw byte search over all of `data`, so the marker counts even after binary bytes.
bool contains_pem(std::span<const std::uint8_t> data) {
  static constexpr std::string_view kMarker = "-----BEGIN";
  return std::search(data.begin(), data.end(), kMarker.begin(), kMarker.end()) != data.end();
}

}  // namespace

// Example: 300 is 0x12C, so the digits are [01, 2C] and the prefix is 0x80|2, giving 82 01 2C; 128
// gives 81 80.
Bytes der_length(std::size_t length) {
  if (length < 0x80) return {static_cast<std::uint8_t>(length)};
  Bytes digits;
  for (std::size_t rest = length; rest > 0; rest >>= 8) {
    digits.insert(digits.begin(), static_cast<std::uint8_t>(rest & 0xFF));
  }
  digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
  return digits;
}

Bytes template_name_value(std::string_view name) {
  Bytes content;
  for (char32_t cp : require_utf8(name, "template name")) {
    auto unit = [&](char32_t u) {
      content.push_back(static_cast<std::uint8_t>(u >> 8));
      content.push_back(static_cast<std::uint8_t>(u & 0xFF));
    };
    if (cp < 0x10000) {
      unit(cp);
    } else {
      // Beyond the BMP: a surrogate pair, as Windows writes such names.
      char32_t v = cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    }
  }
  return tagged(0x1E, content);
}

Bytes upn_value(std::string_view upn) {
  // Only validates; the UTF-8 bytes are then copied unchanged.
  require_utf8(upn, "user principal name");
  return tagged(0x0C, Bytes(upn.begin(), upn.end()));
}

Bytes parse_ip(std::string_view text) {
  // Any colon sends the text to inet_pton as IPv6. The copy supplies the NUL terminator that
  // inet_pton needs.
  if (text.find(':') != std::string_view::npos) {
    std::string copy(text);
    Bytes octets(16);
    if (inet_pton(AF_INET6, copy.c_str(), octets.data()) != 1) return {};
    return octets;
  }
  Bytes octets;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    // The fourth part runs to the end of the text, so "1.2.3.4.5" leaves "4.5" there and the digit
    // test rejects it; "1.2.3" finds no third dot and returns empty.
    std::size_t end = part < 3 ? text.find('.', start) : text.size();
    if (end == std::string_view::npos) return {};
    std::string_view digits = text.substr(start, end - start);
    if (digits.empty() || digits.size() > 3) return {};
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return {};
    }
    if (digits.size() > 1 && digits[0] == '0') return {};
    // stoi is safe here because the text is at most three digits; "256" passes the digit tests and
    // is rejected only by the range check.
    int value = std::stoi(std::string(digits));
    if (value > 255) return {};
    octets.push_back(static_cast<std::uint8_t>(value));
    start = end + 1;
  }
  return octets;
}

ossl::Name build_subject(const Subject& subject) {
  ossl::Name name(X509_NAME_new());
  if (!name) throw_crypto("out of memory");
  // Loops over the table, not over `subject`, which fixes the attribute order and drops unknown
  // keys. Each entry is appended as its own RDN (position -1, set 0).
  for (const NameAttribute& attribute : NAME_OID_MAP) {
    auto found = subject.find(std::string(attribute.key));
    if (found == subject.end() || found->second.empty()) continue;
    const std::string& value = found->second;
    int type = string_type_for(attribute.key, value);
    ossl::Asn1Object oid = object(attribute.oid);
    if (X509_NAME_add_entry_by_OBJ(name.get(), oid.get(), type,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      throw_crypto("could not encode subject attribute " + std::string(attribute.key));
    }
  }
  return name;
}

ossl::GeneralNames build_san(const std::vector<std::string>& entries) {
  ossl::GeneralNames names(sk_GENERAL_NAME_new_null());
  if (!names) throw_crypto("out of memory");
  for (const std::string& raw : entries) {
    std::string_view entry = trim(raw);
    if (entry.empty()) continue;
    // Only the first colon splits, so "ip:::1" gives type "ip" and value "::1".
    std::size_t colon = entry.find(':');
    std::string type = lower_ascii(trim(entry.substr(0, colon)));
    std::string value(colon == std::string_view::npos ? std::string_view{}
                                                      : trim(entry.substr(colon + 1)));
    // With no colon or an empty value, the lower-cased type becomes a DNS name: "Example.COM"
    // gives "example.com", and "ip:" gives the DNS name "ip".
    if (value.empty()) {
      value = type;
      type = "dns";
    }
    ossl::GeneralName name;
    if (type == "dns") {
      if (!is_ascii(value)) {
        throw_invalid(
            "DNS name must be ASCII (give an internationalised name in its A-label form): " +
            value);
      }
      name = ia5_name(GEN_DNS, value);
    } else if (type == "ip") {
      Bytes octets = parse_ip(value);
      // An unparsable address is dropped silently rather than thrown, just as unknown types are at
      // the `continue` below.
      if (octets.empty()) continue;
      name = ip_name(octets);
    } else if (type == "email" || type == "rfc822") {
      if (!is_ascii(value)) throw_invalid("email address must be ASCII: " + value);
      name = ia5_name(GEN_EMAIL, value);
    } else if (type == "uri") {
      if (!is_ascii(value)) throw_invalid("URI must be ASCII: " + value);
      name = ia5_name(GEN_URI, value);
    } else if (type == "upn") {
      name = upn_name(value);
    } else {
      continue;
    }
    if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) throw_crypto("out of memory");
    (void)name.release();
  }
  return names;
}

const EVP_MD* choose_digest(const EVP_PKEY& key, std::string_view hash_alg) {
  // EdDSA keys must be signed with a null digest in X509_REQ_sign, so `hash_alg` is ignored for
  // them.
  if (EVP_PKEY_is_a(&key, "ED25519") || EVP_PKEY_is_a(&key, "ED448")) return nullptr;
  std::string name = lower_ascii(hash_alg);
  if (name == "sha384") return EVP_sha384();
  if (name == "sha512") return EVP_sha512();
  return EVP_sha256();
}

ossl::Req build_csr(const EVP_PKEY& private_key, const CsrRequest& request) {
  // Checked before any encoding, so a missing CN wins over every other input error.
  auto cn = request.subject.find("CN");
  if (cn == request.subject.end() || cn->second.empty()) {
    throw_invalid("Subject must include CN");
  }
  ossl::ClearErrorsOnReturn clear;
  ossl::Name subject = build_subject(request.subject);

  ExtensionStack extensions(sk_X509_EXTENSION_new_null());
  if (!extensions) throw_crypto("out of memory");
  if (!request.sans.empty()) {
    ossl::GeneralNames names = build_san(request.sans);
    // Entries can all be dropped, so the SAN extension is added only when at least one name
    // survives.
    if (sk_GENERAL_NAME_num(names.get()) > 0) {
      add_extension(extensions.get(), X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
    }
  }
  std::vector<std::string> purposes;
  for (const std::string& entry : request.ekus) {
    std::string oid = oid_of_eku(entry);
    // EKU entries that are neither a known short name nor a valid dotted OID are skipped without
    // an error.
    if (!oid.empty()) purposes.push_back(oid);
  }
  if (!purposes.empty()) add_extension(extensions.get(), eku_extension(purposes));
  if (!request.key_usage.empty()) {
    add_extension(extensions.get(), key_usage_extension(request.key_usage));
  }
  if (!request.template_name.empty()) {
    add_extension(extensions.get(), template_name_extension(request.template_name));
  }

  ossl::Req req(X509_REQ_new());
  // Version 0 is the only PKCS#10 version value.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), const_cast<EVP_PKEY*>(&private_key)) != 1) {
    throw_crypto("could not build certificate request");
  }
  // With no extensions the request gets no extension-request attribute at all.
  if (sk_X509_EXTENSION_num(extensions.get()) > 0 &&
      X509_REQ_add_extensions(req.get(), extensions.get()) != 1) {
    throw_crypto("could not add extensions to certificate request");
  }
  const EVP_MD* digest = choose_digest(private_key, request.hash_alg);
  if (X509_REQ_sign(req.get(), const_cast<EVP_PKEY*>(&private_key), digest) <= 0) {
    throw_crypto("could not sign certificate request");
  }
  return req;
}

Bytes csr_to_pem(const X509_REQ& request) {
  ossl::Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), &request) != 1) {
    throw_crypto("could not encode certificate request");
  }
  return ossl::bio_bytes(out.get());
}

Bytes csr_to_der(const X509_REQ& request) {
  unsigned char* der = nullptr;
  // i2d allocates the buffer; it is copied into `out` and then freed with OPENSSL_free.
  int length = i2d_X509_REQ(&request, &der);
  if (length <= 0) throw_crypto("could not encode certificate request");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

ossl::Req load_csr(std::span<const std::uint8_t> data) {
  ossl::ClearErrorsOnReturn clear;
  // Empty input is rejected before parsing with a fixed message rather than OpenSSL's.
  if (data.empty()) throw Error(ErrorKind::CryptoError, "no certificate request found: empty data");
  ossl::Req req;
  if (contains_pem(data)) {
    ossl::Bio in = ossl::mem_bio(data);
    req.reset(PEM_read_bio_X509_REQ(in.get(), nullptr, refuse_passphrase, nullptr));
  } else {
    const unsigned char* p = data.data();
    // Only one DER structure is read; bytes after it are not checked.
    req.reset(d2i_X509_REQ(nullptr, &p, static_cast<long>(data.size())));
  }
  if (!req) throw_crypto("no certificate request found");
  return req;
}

}  // namespace quillmark::crypto

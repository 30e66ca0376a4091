#pragma once

// Certificate signing requests (PKCS#10) as AD CS and other CAs accept them, and the vocabulary
// the toolkit uses for a certificate's identity: subject keys, SAN entries, EKU short names.
// Stateless; touches no files.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ossl.h"
#include "crypto/pem.h"

namespace quillmark::crypto {

// Subject is the subject dictionary: attribute key ("C", "CN", ...) to value. Its own order plays
// no part; build_subject fixes the order of the name.
using Subject = std::map<std::string, std::string>;

// NameAttribute is one subject key with its attribute type.
struct NameAttribute {
  std::string_view key;
  std::string_view oid;
};

// NAME_OID_MAP lists the subject keys in the fixed order of the name. Keys match exactly.
// "SN" is serialNumber (2.5.4.5), not surname.
inline constexpr std::array<NameAttribute, 11> NAME_OID_MAP{{
    {.key = "C", .oid = "2.5.4.6"},
    {.key = "ST", .oid = "2.5.4.8"},
    {.key = "L", .oid = "2.5.4.7"},
    {.key = "O", .oid = "2.5.4.10"},
    {.key = "OU", .oid = "2.5.4.11"},
    {.key = "CN", .oid = "2.5.4.3"},
    {.key = "E", .oid = "1.2.840.113549.1.9.1"},
    {.key = "STREET", .oid = "2.5.4.9"},
    {.key = "SN", .oid = "2.5.4.5"},
    {.key = "GN", .oid = "2.5.4.42"},
    {.key = "T", .oid = "2.5.4.12"},
}};

// EkuName is one extended key usage short name with its key-purpose OID.
struct EkuName {
  std::string_view short_name;
  std::string_view oid;
};

// EKU_MAP lists the EKU short names, matched exactly, letter case included.
inline constexpr std::array<EkuName, 7> EKU_MAP{{
    {.short_name = "serverAuth", .oid = "1.3.6.1.5.5.7.3.1"},
    {.short_name = "clientAuth", .oid = "1.3.6.1.5.5.7.3.2"},
    {.short_name = "codeSigning", .oid = "1.3.6.1.5.5.7.3.3"},
    {.short_name = "emailProtection", .oid = "1.3.6.1.5.5.7.3.4"},
    {.short_name = "timeStamping", .oid = "1.3.6.1.5.5.7.3.8"},
    {.short_name = "OCSPSigning", .oid = "1.3.6.1.5.5.7.3.9"},
    {.short_name = "smartcardLogon", .oid = "1.3.6.1.4.1.311.20.2.2"},
}};

// KEY_USAGE_FLAGS lists the key-usage flag names in the order of their KeyUsage bits (0 to 8).
inline constexpr std::array<std::string_view, 9> KEY_USAGE_FLAGS{
    "digital_signature", "content_commitment", "key_encipherment",
    "data_encipherment", "key_agreement",      "key_cert_sign",
    "crl_sign",          "encipher_only",      "decipher_only",
};

// The AD CS certificate-template-name extension and the user-principal-name other name.
inline constexpr std::string_view TEMPLATE_NAME_OID = "1.3.6.1.4.1.311.20.2";
inline constexpr std::string_view UPN_OID = "1.3.6.1.4.1.311.20.2.3";

// CsrRequest is what build_csr puts into a request. Empty lists, an empty map and an empty
// template name mean "none".
struct CsrRequest {
  Subject subject{};
  std::vector<std::string> sans{};  // SAN entries, "TYPE:value"
  std::vector<std::string> ekus{};  // short names of EKU_MAP or dotted OIDs
  // Key-usage flags by the names of KEY_USAGE_FLAGS; a missing name counts as false, other names
  // are ignored. A non-empty map adds a critical key-usage extension.
  std::map<std::string, bool> key_usage{};
  std::string template_name{};  // AD CS certificate template
  std::string hash_alg = "sha256";
};

// build_csr returns a request for `request`, signed with `private_key`. Extensions, in this
// order and each only when something results: subject alternative name, extended key usage, key
// usage (critical), certificate template name. Throws Error{InvalidArgument, "Subject must include
// CN"} when the subject has no non-empty "CN" (tested before anything else), Error{InvalidArgument}
// for values that cannot be encoded (see build_subject, build_san, template_name_value), and
// Error{CryptoError} with the cryptographic layer's message when signing fails.
ossl::Req build_csr(const EVP_PKEY& private_key, const CsrRequest& request);

// csr_to_pem returns `request` as a PEM block labelled CERTIFICATE REQUEST.
Bytes csr_to_pem(const X509_REQ& request);

// csr_to_der returns the DER encoding of `request`.
Bytes csr_to_der(const X509_REQ& request);

// load_csr reads a request: PEM when "-----BEGIN" occurs anywhere in `data` (label CERTIFICATE
// REQUEST or NEW CERTIFICATE REQUEST; other text and blocks around it do not matter), DER
// otherwise. Throws Error{CryptoError} with the cryptographic layer's message when there is none.
ossl::Req load_csr(std::span<const std::uint8_t> data);

// build_subject returns the name for `subject`: one attribute per relative distinguished name in
// the order of NAME_OID_MAP, for each key present with a non-empty value; other keys (including
// table keys in another letter case) are dropped. countryName and serialNumber are
// PrintableStrings, emailAddress an IA5String, the rest UTF8Strings. Throws Error{InvalidArgument}
// for a country value that is not two characters, a value that its string type cannot hold, or
// text that is not UTF-8.
ossl::Name build_subject(const Subject& subject);

// build_san returns the general names for SAN `entries`, in order, possibly none. Each entry is
// trimmed and split at its first colon into a type (any letter case) and a value; an entry without
// a value is a DNS name spelled like its lower-cased type. Types: dns, ip (strict dotted IPv4 or
// IPv6 text form; other values dropped), email and rfc822, uri, upn (an otherName holding a
// UTF8String); entries of other types are dropped. Throws Error{InvalidArgument} for a DNS name,
// e-mail address or URI outside ASCII, and for a UPN that is not UTF-8.
ossl::GeneralNames build_san(const std::vector<std::string>& entries);

// choose_digest returns the digest for `hash_alg` (any letter case): SHA-384 for "sha384",
// SHA-512 for "sha512", SHA-256 for anything else. Ed25519 and Ed448 keys sign without a separate
// digest, so for them it returns null whatever `hash_alg` says.
const EVP_MD* choose_digest(const EVP_PKEY& key, std::string_view hash_alg);

// der_length returns the DER length octets for a content of `length` bytes: the short form below
// 128, otherwise 0x80 plus the count of length bytes, then the length big-endian in as few bytes
// as possible.
Bytes der_length(std::size_t length);

// template_name_value returns the value of the certificate-template-name extension: the DER
// BMPString of `name` (tag 0x1E, DER length, UTF-16 big-endian code units without byte-order
// mark). Throws Error{InvalidArgument} when `name` is not UTF-8.
Bytes template_name_value(std::string_view name);

// upn_value returns the DER UTF8String of a user principal name (tag 0x0C, DER length, the UTF-8
// bytes), the value of the UPN other name. Throws Error{InvalidArgument} when `upn` is not UTF-8.
Bytes upn_value(std::string_view upn);

// parse_ip returns the 4 or 16 octets of an IPv4 address in strict dotted-decimal form (four
// octets 0-255 without leading zeros) or of an IPv6 address in its text form (with :: and an
// optional dotted IPv4 tail); empty when `text` is neither.
Bytes parse_ip(std::string_view text);

}  // namespace quillmark::crypto

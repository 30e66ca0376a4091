/*
 * Tests how a certificate signing request is built, encoded and read back. build_subject and
 * build_san turn key/value pairs and "type:value" strings into an X.509 name and general names.
 * der_length, template_name_value and upn_value hand-encode extension bytes. build_csr combines
 * subject, alternative names, extended key usage, key usage and a template name into one extension
 * attribute and signs the request. Most checks feed csr_to_pem output to the openssl tool's req or
 * asn1parse command, which must verify the signature, and compare its text. Helpers reduce
 * asn1parse output and GENERAL_NAMES to string lists that tests compare directly.
 */
#include "crypto/csr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "crypto/openssl_cli.h"
#include "error.h"

namespace quillmark::crypto {
namespace {

using quillmark::testing::as_text;
using quillmark::testing::CliResult;
using quillmark::testing::openssl;
using quillmark::testing::read_fixture;
using ::testing::ContainerEq;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// One EC key is generated on first use and shared by every test, keeping key generation out of
// each case.
const EVP_PKEY& ec_key() {
  static ossl::PrivateKey key = generate_ec();
  return *key;
}

// req_text is the openssl tool's reading of a request, after it checked the signature.
std::string req_text(const X509_REQ& req) {
  CliResult result = openssl("req -in {in} -noout -text -verify", csr_to_pem(req));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // Requiring "verify OK" means every test that reads a request through req_text also proves it
  // was validly signed.
  EXPECT_THAT(result.output, HasSubstr("verify OK"));
  return result.output;
}

std::string asn1(const X509_REQ& req) {
  CliResult result = openssl("asn1parse -in {in}", csr_to_pem(req));
  // A failing tool run is recorded but its output is still returned, so the caller's text checks
  // report what went wrong.
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

// Uppercase, two digits per byte, high nibble first: 0x0A gives "0A", which is the form the "ip:"
// expectations use.
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes as_bytes_copy(const std::string& text) { return Bytes(text.begin(), text.end()); }

// head is taken by value so a braced byte prefix such as {0x0C, 0x7F} can be extended in place and
// returned.
Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Returns the kind of the Error thrown by action. If nothing is thrown it records a failure and
// returns RuntimeError so the caller can still compare. Other exception types propagate.
ErrorKind kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no Error was thrown";
  return ErrorKind::RuntimeError;
}

// Lines of asn1parse naming the attribute types and string types of a name, in order.
std::vector<std::string> name_parts(const std::string& asn1parse) {
  std::vector<std::string> parts;
  for (std::size_t start = 0, end; start < asn1parse.size(); start = end + 1) {
    end = asn1parse.find('\n', start);
    std::string line = asn1parse.substr(start, end - start);
    // For a string-typed line, keeps the type plus everything from the next colon, e.g.
    // "PRINTABLESTRING   :CH" becomes "PRINTABLESTRING:CH". The first matching type wins.
    for (const char* type : {"PRINTABLESTRING", "UTF8STRING", "IA5STRING"}) {
      std::size_t at = line.find(type);
      if (at != std::string::npos) parts.push_back(type + line.substr(line.find(':', at)));
      if (at != std::string::npos) break;
    }
    // 25 is the length of this fixed-width prefix, so what remains is the object's name, such as
    // "countryName".
    std::size_t object = line.find("prim: OBJECT            :");
    if (object != std::string::npos) parts.push_back(line.substr(object + 25));
  }
  return parts;
}

// Subject keys match exactly, so "cn", "X" and "OU " with a trailing space are dropped. Attributes
// are written in a fixed order (C, ST, L, O, OU, CN, E, STREET, SN, GN, T) whatever the input
// order. C and SN are PrintableStrings, E an IA5String and the rest UTF8Strings.
TEST(BuildSubject, UsesTheFixedOrderAndEachAttributesStringType) {
  Subject subject = {
      {"T", "Engineer"},        {"GN", "Ana"},       {"SN", "A-1234"}, {"STREET", "Main St 1"},
      {"E", "ana@example.com"}, {"CN", "Ana Lopez"}, {"OU", "PKI"},    {"O", "Acme Ünited"},
      {"L", "Zürich"},          {"ST", "ZH"},        {"C", "CH"},      {"cn", "dropped"},
      {"X", "dropped"},         {"OU ", "dropped"}};
  ossl::Req req = build_csr(ec_key(), {.subject = subject});
  std::vector<std::string> want = {
      "countryName",
      "PRINTABLESTRING:CH",
      "stateOrProvinceName",
      "UTF8STRING:ZH",
      "localityName",
      "UTF8STRING:Zürich",
      "organizationName",
      "UTF8STRING:Acme Ünited",
      "organizationalUnitName",
      "UTF8STRING:PKI",
      "commonName",
      "UTF8STRING:Ana Lopez",
      "emailAddress",
      "IA5STRING:ana@example.com",
      "streetAddress",
      "UTF8STRING:Main St 1",
      "serialNumber",
      "PRINTABLESTRING:A-1234",
      "givenName",
      "UTF8STRING:Ana",
      "title",
      "UTF8STRING:Engineer",
  };
  std::vector<std::string> parts = name_parts(asn1(*req));
  // asn1parse also lists objects after the subject, such as the key algorithm, so only the first
  // want.size() parts are compared.
  ASSERT_GE(parts.size(), want.size()) << asn1(*req);
  parts.resize(want.size());
  EXPECT_THAT(parts, ContainerEq(want));
  // One attribute per relative distinguished name.
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 11);
  // The eleventh entry (index 10) must sit in set 10, showing that each attribute has its own
  // relative distinguished name rather than sharing one.
  ASSERT_EQ(X509_NAME_ENTRY_set(X509_NAME_get_entry(X509_REQ_get_subject_name(req.get()), 10)), 10);
}

// Output follows the table order, not the map order. Empty values are dropped, and only emptiness
// is tested, so a value of blanks is kept as it is.
TEST(BuildSubject, FollowsTheTableOrderNotTheDictionarys) {
  struct Case {
    Subject subject;
    std::string openssl_subject;
  };
  const std::vector<Case> cases = {
      {{{"CN", "host"}, {"C", "US"}, {"O", "Acme"}}, "subject=C = US, O = Acme, CN = host"},
      {{{"CN", "kept"}, {"cn", "dropped"}}, "subject=CN = kept"},
      {{{"CN", "x"}, {"O", ""}, {"OU", ""}}, "subject=CN = x"},
      // Only emptiness is tested: a common name of blanks is kept as it is.
      {{{"CN", "   "}}, "subject=CN = \"   \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.openssl_subject);
    ossl::Req req = build_csr(ec_key(), {.subject = c.subject});
    CliResult result = openssl("req -in {in} -noout -subject", csr_to_pem(*req));
    EXPECT_EQ(result.output, c.openssl_subject + "\n");
  }
}

TEST(BuildCsr, RefusesSubjectWithoutCommonNameBeforeAnythingElse) {
  // Even with an invalid country, a non-ASCII email and a SAN that would be refused, the
  // missing-CN message comes first. An empty CN and a lower-case "cn" both count as missing.
  const std::vector<Subject> subjects = {
      {},
      {{"O", "Acme"}},
      {{"CN", ""}, {"O", "Acme"}},
      {{"cn", "lower case does not count"}},
      {{"C", "not a country"}, {"E", "ünicode@example.com"}},
  };
  for (const Subject& subject : subjects) {
    SCOPED_TRACE(subject.size());
    CsrRequest request{.subject = subject, .sans = {"DNS:bücher.example"}};
    EXPECT_THAT([&] { build_csr(ec_key(), request); },
                ThrowsMessage<Error>(StrEq("Subject must include CN")));
    EXPECT_EQ(kind_of([&] { build_csr(ec_key(), request); }), ErrorKind::InvalidArgument);
  }
}

// Each string type is validated with its own message. C must be two characters and letters or
// digits; "Ü1" gets the letters-or-digits message, so its two characters pass the length rule
// although they take three bytes. SN is limited to the printable set, E must be ASCII, and every
// UTF-8 value is checked for a bad continuation byte, a surrogate, an overlong form or a cut-off
// sequence. The invalid bytes are never echoed in the message.
TEST(BuildSubject, RefusesValuesItsStringTypeCannotHold) {
  struct Case {
    std::string key;
    std::string value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"C", "USA", "country (C) must be a two-character code: USA"},
      {"C", "U", "country (C) must be a two-character code: U"},
      {"C", "Ü1", "country (C) must be letters or digits: Ü1"},
      {"SN", "A_1",
       "serial number (SN) may hold only letters, digits, spaces and ' ( ) + , - . / : = ?: A_1"},
      {"E", "ané@example.com", "email address (E) must be ASCII: ané@example.com"},
      {"O", std::string("bad \xC3\x28 utf-8"), "subject value (O) is not valid UTF-8"},
      {"L", std::string("\xED\xA0\x80"), "subject value (L) is not valid UTF-8"},  // a surrogate
      {"T", std::string("\xC0\xAF"), "subject value (T) is not valid UTF-8"},      // overlong
      {"GN", std::string("trailing \xE2\x82"), "subject value (GN) is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    Subject subject = {{"CN", "x"}, {c.key, c.value}};
    EXPECT_THAT([&] { build_subject(subject); }, ThrowsMessage<Error>(StrEq(c.message)));
    EXPECT_EQ(kind_of([&] { build_subject(subject); }), ErrorKind::InvalidArgument);
  }
}

// The general names our reader sees, as "type:value" with addresses in hexadecimal.
std::vector<std::string> san_texts(const GENERAL_NAMES& names) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(&names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(&names, i);
    int type = 0;
    const void* value = GENERAL_NAME_get0_value(name, &type);
    // Copies by the string's stored length, not up to a NUL, so values are compared byte for byte.
    auto text = [](const void* s) {
      const auto* str = static_cast<const ASN1_STRING*>(s);
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(str)),
                         static_cast<std::size_t>(ASN1_STRING_length(str)));
    };
    switch (type) {
      case GEN_DNS:
        out.push_back("dns:" + text(value));
        break;
      case GEN_EMAIL:
        out.push_back("email:" + text(value));
        break;
      case GEN_URI:
        out.push_back("uri:" + text(value));
        break;
      case GEN_IPADD: {
        std::string bytes = text(value);
        out.push_back("ip:" + hex(Bytes(bytes.begin(), bytes.end())));
        break;
      }
      case GEN_OTHERNAME: {
        const auto* other = static_cast<const OTHERNAME*>(value);
        char oid[64];
        // Passing 1 asks for the dotted numeric form, never a short name; the 64-byte buffer
        // truncates longer OIDs.
        OBJ_obj2txt(oid, sizeof oid, other->type_id, 1);
        // Reads the othername value as a UTF8String, the form build_san writes for UPN entries.
        out.push_back(std::string("other:") + oid + ":" + text(other->value->value.utf8string));
        break;
      }
      default:
        // Any other name type shows up as "?" and so fails the comparison visibly.
        out.push_back("?");
    }
  }
  return out;
}

// The first colon splits type from value, and both are trimmed. The type ignores case, and
// "rfc822" means email. An entry with no colon is a DNS name and is lower-cased, while an explicit
// "DNS:" value keeps its case. A known type with an empty value is read as a bare name, the type
// word, so "DNS:" gives dns:dns. IPv4 must be a strict dotted quad with no leading zeros, prefix,
// sign or hex. IPv6 may embed IPv4 but not a zone or a second "::". Invalid addresses and unknown
// types are dropped without error.
TEST(BuildSan, FollowsTheSplittingRules) {
  struct Case {
    std::string entry;
    std::vector<std::string> names;  // empty: dropped
  };
  const std::vector<Case> cases = {
      {"Host.Example.COM", {"dns:host.example.com"}},  // a bare name passed the type position
      {"DNS:Host.Example.COM", {"dns:Host.Example.COM"}},
      {"  dNs :  a.example  ", {"dns:a.example"}},
      {"DNS:", {"dns:dns"}},
      {"IP:", {"dns:ip"}},
      {"IP:   ", {"dns:ip"}},
      {"", {}},
      {"   ", {}},
      {"IP:10.0.0.1", {"ip:0A000001"}},
      {"ip: 0.0.0.0 ", {"ip:00000000"}},
      {"IP:255.255.255.255", {"ip:FFFFFFFF"}},
      {"IP:192.168.1.300", {}},
      {"IP:192.168.01.1", {}},
      {"IP:10.0.0.0/24", {}},
      {"IP:1.2.3", {}},
      {"IP:1.2.3.4.5", {}},
      {"IP:1.2.3.", {}},
      {"IP:+1.2.3.4", {}},
      {"IP:0x7f.0.0.1", {}},
      {"IP:fe80::1", {"ip:FE800000000000000000000000000001"}},
      {"IP:::", {"ip:00000000000000000000000000000000"}},
      {"IP:::ffff:192.0.2.1", {"ip:00000000000000000000FFFFC0000201"}},
      {"IP:2001:db8:0:0:0:0:2:1", {"ip:20010DB8000000000000000000020001"}},
      {"IP:2001:db8::1::2", {}},
      {"IP:::ffff:192.0.2.01", {}},
      {"IP:fe80::1%eth0", {}},
      {"fe80::1", {}},           // the first colon splits it; "fe80" is no type
      {"host.example:443", {}},  // likewise
      {"EMAIL:a@example.com", {"email:a@example.com"}},
      {"Rfc822:b@example.com", {"email:b@example.com"}},
      {"URI:https://example.com/a:b", {"uri:https://example.com/a:b"}},
      {"UPN:ana@corp.example", {"other:1.3.6.1.4.1.311.20.2.3:ana@corp.example"}},
      {"upn:Zoë@corp.example", {"other:1.3.6.1.4.1.311.20.2.3:Zoë@corp.example"}},
      {"x400:whatever", {}},
      {"dirName:CN=x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("entry '" + c.entry + "'");
    ossl::GeneralNames names = build_san({c.entry});
    EXPECT_EQ(san_texts(*names), c.names);
  }
  // Order is kept and repeated entries are not merged.
  ossl::GeneralNames names = build_san({"b.example", "IP:1.2.3.4", "a.example", "b.example"});
  EXPECT_EQ(san_texts(*names), (std::vector<std::string>{"dns:b.example", "ip:01020304",
                                                         "dns:a.example", "dns:b.example"}));
}

// Non-ASCII in DNS, email or URI values is refused rather than dropped. One bad entry refuses the
// whole list even after a good one, and the kind is InvalidArgument. UPN values need only be valid
// UTF-8, so "Zoë" was accepted above.
TEST(BuildSan, RefusesNonAsciiNamesOfIa5Types) {
  struct Case {
    std::string entry;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"DNS:bücher.example",
       "DNS name must be ASCII (give an internationalised name in its A-label form): "
       "bücher.example"},
      {"bücher.example",
       "DNS name must be ASCII (give an internationalised name in its A-label form): "
       "bücher.example"},
      {"email:ané@example.com", "email address must be ASCII: ané@example.com"},
      {"URI:https://bücher.example/", "URI must be ASCII: https://bücher.example/"},
      {"UPN:\xFF@corp", "user principal name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_THAT(
        [&] {
          build_san({"ok.example", c.entry});
        },
        ThrowsMessage<Error>(StrEq(c.message)));
    EXPECT_EQ(kind_of([&] { build_san({c.entry}); }), ErrorKind::InvalidArgument);
  }
}

TEST(BuildCsr, WritesSubjectAlternativeNamesTheToolReads) {
  ossl::Req req = build_csr(
      ec_key(), {.subject = {{"CN", "web"}},
                 .sans = {"web.example", "IP:192.0.2.7", "IP:2001:db8::7", "email:ops@example.com",
                          "URI:https://web.example/", "UPN:svc@corp.example", "IP:bad"}});
  std::string text = req_text(*req);
  EXPECT_THAT(text, HasSubstr("X509v3 Subject Alternative Name: \n"));
  EXPECT_THAT(text,
              HasSubstr("DNS:web.example, IP Address:192.0.2.7, IP Address:2001:DB8:0:0:0:0:0:7, "
                        "email:ops@example.com, URI:https://web.example/, "
                        "othername: UPN::svc@corp.example\n"));
}

TEST(BuildCsr, AddsNoExtensionWhenEverySanEntryIsDropped) {
  // When no entry survives, whether the list is empty or every entry is invalid or blank, no
  // Extension Request attribute is written at all, rather than an empty SAN extension.
  for (const std::vector<std::string>& sans :
       {std::vector<std::string>{}, {"IP:300.1.1.1", "x400:y", "  "}}) {
    ossl::Req req = build_csr(ec_key(), {.subject = {{"CN", "x"}}, .sans = sans});
    req_text(*req);
    EXPECT_THAT(asn1(*req), Not(HasSubstr(":Extension Request")));
    EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
  }
}

// Lengths under 128 take one byte. Longer ones take 0x80 plus the count of big-endian length bytes
// that follow, e.g. 400 = 0x0190 gives 82 01 90, and 65536 needs three bytes, so 83 01 00 00.
TEST(Encodings, FollowTheDerLengthRule) {
  struct Case {
    std::size_t length;
    Bytes octets;
  };
  const std::vector<Case> cases = {
      {0, {0x00}},
      {18, {0x12}},
      {127, {0x7F}},
      {128, {0x81, 0x80}},
      {255, {0x81, 0xFF}},
      {256, {0x82, 0x01, 0x00}},
      {400, {0x82, 0x01, 0x90}},
      {65535, {0x82, 0xFF, 0xFF}},
      {65536, {0x83, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(der_length(c.length), c.octets);
  }
}

TEST(Encodings, TemplateNameIsADerBmpString) {
  // Tag 0x1E is followed by the length of the UTF-16 bytes, two big-endian bytes per unit:
  // "WebServer" has 9 characters, so 18 = 0x12.
  EXPECT_EQ(template_name_value("WebServer"),
            (Bytes{0x1E, 0x12, 0x00, 0x57, 0x00, 0x65, 0x00, 0x62, 0x00, 0x53,
                   0x00, 0x65, 0x00, 0x72, 0x00, 0x76, 0x00, 0x65, 0x00, 0x72}));
  auto utf16 = [](const std::string& ascii) {
    Bytes out;
    for (char c : ascii) out.insert(out.end(), {0x00, static_cast<std::uint8_t>(c)});
    return out;
  };
  std::string name64(64, 'T');
  // 64 characters make 128 bytes, so the length takes the long form 81 80, and 200 characters make
  // 400 bytes, giving 82 01 90.
  EXPECT_EQ(template_name_value(name64), concat({0x1E, 0x81, 0x80}, utf16(name64)));
  std::string name200(200, 'x');
  EXPECT_EQ(template_name_value(name200), concat({0x1E, 0x82, 0x01, 0x90}, utf16(name200)));
  // Beyond ASCII: UTF-16 code units, a surrogate pair beyond the BMP.
  EXPECT_EQ(template_name_value("é😀"), (Bytes{0x1E, 0x06, 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_THAT([] { template_name_value("bad\xFF"); },
              ThrowsMessage<Error>(StrEq("template name is not valid UTF-8")));
}

// Tag 0x0C, with the length counting bytes, not characters: 127 bytes fit the short form, while
// 128 bytes holding fewer characters need 81 80.
TEST(Encodings, UserPrincipalNameIsADerUtf8String) {
  std::string upn127(127, 'u');
  EXPECT_EQ(upn_value(upn127), concat({0x0C, 0x7F}, Bytes(upn127.begin(), upn127.end())));
  std::string upn128 = std::string(124, 'u') + "@\xC3\xA9x";  // 128 bytes, fewer characters
  ASSERT_EQ(upn128.size(), 128u);
  EXPECT_EQ(upn_value(upn128), concat({0x0C, 0x81, 0x80}, Bytes(upn128.begin(), upn128.end())));
}

TEST(BuildCsr, CarriesTheHandEncodedBytesIntoTheRequest) {
  std::string name200(200, 'x');
  std::string upn128(128, 'u');
  ossl::Req req = build_csr(
      ec_key(), {.subject = {{"CN", "x"}}, .sans = {"UPN:" + upn128}, .template_name = name200});
  std::string parsed = asn1(*req);
  // The template-name extension's OCTET STRING holds exactly the BMPString.
  EXPECT_THAT(parsed, HasSubstr(":1.3.6.1.4.1.311.20.2\n"));
  EXPECT_THAT(parsed, HasSubstr("[HEX DUMP]:" + hex(template_name_value(name200)) + "\n"));
  Bytes der = csr_to_der(*req);
  Bytes upn = upn_value(upn128);
  // The UPN value's bytes must appear verbatim in the signed DER, and the tool must read them back
  // as the UPN othername.
  EXPECT_NE(std::search(der.begin(), der.end(), upn.begin(), upn.end()), der.end());
  EXPECT_THAT(req_text(*req), HasSubstr("othername: UPN::" + upn128));
}

// Names match exactly, so "OCSPsigning" is dropped. Dotted OIDs are accepted only when well
// formed: first arc 0 to 2, second arc below 40 under arcs 0 and 1 ("1.39" kept, "1.40" dropped),
// at least two arcs, no empty arc, no leading zero, no other characters. When nothing survives no
// extension is written.
TEST(BuildCsr, TurnsEkuEntriesIntoPurposesInOrder) {
  struct Case {
    std::vector<std::string> ekus;
    std::string text;  // what openssl prints; empty: no extension
  };
  const std::vector<Case> cases = {
      {{"serverAuth", "1.3.6.1.4.1.311.10.3.4", "ServerAuth", "server auth"},
       "TLS Web Server Authentication, Microsoft Encrypted File System"},
      {{"smartcardLogon", "clientAuth", "codeSigning", "emailProtection", "timeStamping",
        "OCSPSigning", "serverAuth"},
       "Microsoft Smartcard Login, TLS Web Client Authentication, Code Signing, E-mail "
       "Protection, Time Stamping, OCSP Signing, TLS Web Server Authentication"},
      {{"2.999.1"}, "2.999.1"},
      {{"1.39"}, "1.39"},
      {{"0.0"}, "0.0"},
      {{"1.40", "0.40.1", "3.1", "1", "1..2", "1.2.", ".1.2", "1.2.03", "01.2", "1.2a", " 1.2",
        "OCSPsigning", ""},
       ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ossl::Req req = build_csr(ec_key(), {.subject = {{"CN", "x"}}, .ekus = c.ekus});
    std::string text = req_text(*req);
    if (c.text.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("Extended Key Usage")));
    } else {
      EXPECT_THAT(
          text, HasSubstr("X509v3 Extended Key Usage: \n" + std::string(20, ' ') + c.text + "\n"));
    }
  }
}

// Flags set to true become bits, and unknown names are ignored. Only false flags give a critical
// extension with no bits; an empty map gives no extension. The tool prints the bits in bit order,
// whatever the map order.
TEST(BuildCsr, SetsTheKeyUsageBitsCritically) {
  struct Case {
    std::map<std::string, bool> flags;
    std::string text;  // what openssl prints after "critical"; "-": no extension, "": no bit
  };
  const std::vector<Case> cases = {
      {{{"digital_signature", true}, {"key_encipherment", true}, {"unknown", true}},
       "Digital Signature, Key Encipherment"},
      {{{"content_commitment", true},
        {"data_encipherment", true},
        {"key_agreement", true},
        {"key_cert_sign", true},
        {"crl_sign", true},
        {"encipher_only", true},
        {"decipher_only", true}},
       "Non Repudiation, Data Encipherment, Key Agreement, Certificate Sign, CRL Sign, "
       "Encipher Only, Decipher Only"},
      {{{"digital_signature", false}, {"crl_sign", false}}, ""},
      {{}, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ossl::Req req = build_csr(ec_key(), {.subject = {{"CN", "x"}}, .key_usage = c.flags});
    std::string text = req_text(*req);
    if (c.text == "-") {
      EXPECT_THAT(text, Not(HasSubstr("Key Usage")));
    } else if (c.text.empty()) {
      EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n"));
    } else {
      EXPECT_THAT(text,
                  HasSubstr("X509v3 Key Usage: critical\n" + std::string(20, ' ') + c.text + "\n"));
    }
  }
  // All flags false: a critical extension whose BIT STRING sets nothing (03 01 00).
  ossl::Req req =
      build_csr(ec_key(), {.subject = {{"CN", "x"}}, .key_usage = {{"digital_signature", false}}});
  EXPECT_THAT(asn1(*req), HasSubstr(":X509v3 Key Usage\n"));
  Bytes der = csr_to_der(*req);
  // The extension's OCTET STRING (04, length 3) wraps a one-byte BIT STRING that holds only its
  // unused-bits count of zero.
  Bytes value = {0x04, 0x03, 0x03, 0x01, 0x00};
  EXPECT_NE(std::search(der.begin(), der.end(), value.begin(), value.end()), der.end());
}

// All extensions go in one attribute in the order SAN, extended key usage, key usage, template
// name. The request version is 0, and only key usage is marked critical.
TEST(BuildCsr, PutsExtensionsInOneAttributeInTheFixedOrder) {
  ossl::Req req = build_csr(ec_key(), {.subject = {{"CN", "x"}},
                                       .sans = {"x.example"},
                                       .ekus = {"clientAuth"},
                                       .key_usage = {{"digital_signature", true}},
                                       .template_name = "User"});
  std::string parsed = asn1(*req);
  std::vector<std::size_t> at = {
      parsed.find(":Extension Request"), parsed.find(":X509v3 Subject Alternative Name"),
      parsed.find(":X509v3 Extended Key Usage"), parsed.find(":X509v3 Key Usage"),
      parsed.find(":1.3.6.1.4.1.311.20.2\n")};
  for (std::size_t position : at) ASSERT_NE(position, std::string::npos) << parsed;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << parsed;
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 1);
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
  // The template name is never critical; the key usage always is.
  std::string text = req_text(*req);
  EXPECT_THAT(text, HasSubstr("1.3.6.1.4.1.311.20.2: \n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Subject Alternative Name: \n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Extended Key Usage: \n"));
}

// The digest name ignores case. Unsupported choices such as md5 or sha1, and an empty one, fall
// back to SHA-256, while Ed25519 signs with no separate digest whatever was asked.
TEST(BuildCsr, SignsWithTheChosenDigestForEveryKeyType) {
  ossl::PrivateKey rsa = generate_rsa();
  ossl::PrivateKey ec = generate_ec("P-384");
  ossl::PrivateKey ed25519 = generate_ed25519();
  ossl::PrivateKey dsa = load_private_key(read_fixture("keys/dsa2048.pkcs8.pem"));
  struct Case {
    const EVP_PKEY* key;
    std::string hash_alg;
    std::string algorithm;
  };
  const std::vector<Case> cases = {
      {rsa.get(), "sha256", "sha256WithRSAEncryption"},
      {rsa.get(), "SHA384", "sha384WithRSAEncryption"},
      {rsa.get(), "Sha512", "sha512WithRSAEncryption"},
      {rsa.get(), "md5", "sha256WithRSAEncryption"},
      {rsa.get(), "", "sha256WithRSAEncryption"},
      {ec.get(), "sha384", "ecdsa-with-SHA384"},
      {ec.get(), "sha1", "ecdsa-with-SHA256"},
      {dsa.get(), "sha256", "dsa_with_SHA256"},
      // Ed25519 signs without a separate digest, whatever was asked.
      {ed25519.get(), "sha512", "ED25519"},
      {ed25519.get(), "sha256", "ED25519"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm + " from '" + c.hash_alg + "'");
    ossl::Req req = build_csr(*c.key, {.subject = {{"CN", "x"}}, .hash_alg = c.hash_alg});
    EXPECT_THAT(req_text(*req), HasSubstr("Signature Algorithm: " + c.algorithm + "\n"));
  }
}

TEST(BuildCsr, ReportsTheLayersMessageWhenTheKeyCannotSign) {
  // An X25519 key cannot sign, so signing fails with CryptoError carrying the library's non-empty
  // message and leaves the error queue empty.
  ossl::PrivateKey x25519 = load_private_key(read_fixture("keys/x25519.pkcs8.pem"));
  try {
    build_csr(*x25519, {.subject = {{"CN", "x"}}});
    ADD_FAILURE() << "signed with an X25519 key";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CryptoError);
    EXPECT_FALSE(e.message().empty());
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CsrEncoding, PemAndDerReadBackUnderEveryLabel) {
  ossl::Req req = build_csr(ec_key(), {.subject = {{"CN", "round trip"}}, .sans = {"a.example"}});
  Bytes der = csr_to_der(*req);
  std::string pem = as_text(csr_to_pem(*req));
  EXPECT_THAT(pem, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  std::string old_label = pem;
  // Inserts "NEW " after the first "BEGIN " and the first "END ", giving the older request label.
  for (std::string word : {"BEGIN ", "END "}) {
    old_label.replace(old_label.find(word), word.size(), word + "NEW ");
  }
  ASSERT_THAT(old_label, StartsWith("-----BEGIN NEW CERTIFICATE REQUEST-----\n"));
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"PEM", Bytes(pem.begin(), pem.end())},
      {"PEM after text", as_bytes_copy("Request for web.example:\n" + pem)},
      {"old label", Bytes(old_label.begin(), old_label.end())},
      {"DER", der},
  };
  // PEM, PEM after free text, the older label and DER must all load and re-encode to the identical
  // DER.
  for (const auto& [name, data] : inputs) {
    SCOPED_TRACE(name);
    ossl::Req back = load_csr(data);
    EXPECT_EQ(csr_to_der(*back), der);
  }
  // The tool must also verify the DER directly.
  CliResult tool = openssl("req -inform DER -in {in} -noout -verify", der);
  EXPECT_EQ(tool.exit_code, 0) << tool.output;
}

TEST(CsrEncoding, LoadFailsWithTheLayersMessage) {
  ossl::Req req = build_csr(ec_key(), {.subject = {{"CN", "x"}}});
  Bytes der = csr_to_der(*req);
  // Empty, short, truncated, wrong-type PEM and marker-only inputs must each fail as CryptoError
  // and leave the error queue empty.
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}},
      {"a few bytes", {0x01, 0x02}},
      {"truncated DER", Bytes(der.begin(), der.begin() + 40)},
      {"a PEM key", read_fixture("keys/p256.pkcs8.pem")},
      {"PEM marker only", as_bytes_copy("-----BEGIN")},
  };
  for (const auto& [name, data] : inputs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kind_of([&] { load_csr(data); }), ErrorKind::CryptoError);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace quillmark::crypto

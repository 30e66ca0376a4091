/*
 * Checks generate_self_signed and cert_to_pem by handing each certificate to the openssl
 * command-line tool, which verifies the self-signature and prints either a text view or an ASN.1
 * dump that the cases search for expected substrings. One EC key from ec_key signs most
 * certificates, while other key types come from generate_rsa, generate_ed25519 and PEM fixtures.
 * The cases cover validity timing and time encodings, the limits on days_valid, the extensions and
 * their order, the serial number, subject and issuer, the signature algorithm per key type, and
 * errors passed on from the name builders. Each case reads the tool's output, never the toolkit's
 * own parser.
 */
#include "crypto/selfsigned.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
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
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// The function-local static makes one EC key on the first call and hands out the same key for the
// rest of the run, so no case pays for key generation. The returned reference stays valid until
// the program exits.
const EVP_PKEY& ec_key() {
  static ossl::PrivateKey key = generate_ec();
  return *key;
}

// x509_text is the openssl tool's reading of a certificate, after it checked the self-signature.
std::string x509_text(const X509& cert) {
  // openssl() puts the same file in place of both {in}, so the certificate is its own trust
  // anchor. -partial_chain lets that anchor count, -check_ss_sig makes the tool check the
  // self-signature, and -no_check_time keeps zero-day or far-future validity from failing the
  // check.
  Bytes pem = cert_to_pem(cert);
  CliResult verified =
      openssl("verify -no_check_time -check_ss_sig -partial_chain -CAfile {in} {in}", pem);
  // EXPECT rather than ASSERT: a failed verification is reported, but the text is still read and
  // returned so the caller's checks also run.
  EXPECT_THAT(verified.output, HasSubstr(": OK\n"));
  CliResult result = openssl("x509 -in {in} -noout -text", pem);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

// asn1parse prints one line per ASN.1 element with offset, depth, header and content lengths and
// tag. This shows encodings such as UTCTIME versus GENERALIZEDTIME and INTEGER lengths, which the
// text view hides.
std::string asn1(const X509& cert) {
  CliResult result = openssl("asn1parse -in {in}", cert_to_pem(cert));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  return result.output;
}

// ASN1_TIME_to_tm fills a broken-down UTC time. timegm, unlike mktime, turns it into epoch seconds
// without applying the local time zone.
std::int64_t seconds_of(const ASN1_TIME* time) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(time, &tm), 1);
  return static_cast<std::int64_t>(timegm(&tm));
}

// Returns the kind of the Error thrown by action. If nothing is thrown, the case is marked failed
// and RuntimeError is returned only to satisfy the return type. Exceptions of any other type
// propagate to the test.
ErrorKind kind_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no Error was thrown";
  return ErrorKind::RuntimeError;
}

TEST(GenerateSelfSigned, IsValidFromFiveMinutesAgoForWholeDays) {
  for (int days : {365, 1, 0, 3650}) {
    SCOPED_TRACE(days);
    // before and after bracket the call, so not before must lie between before - 300 and after -
    // 300, which is five minutes before signing. For days = 1, not after must be exactly 300 +
    // 86400 = 86700 seconds after not before. days = 0 still leaves the five-minute window.
    std::int64_t before = std::time(nullptr);
    ossl::Cert cert =
        generate_self_signed(ec_key(), {.subject = {{"CN", "x"}}, .days_valid = days});
    std::int64_t after = std::time(nullptr);
    std::int64_t not_before = seconds_of(X509_get0_notBefore(cert.get()));
    std::int64_t not_after = seconds_of(X509_get0_notAfter(cert.get()));
    EXPECT_GE(not_before, before - 300);
    EXPECT_LE(not_before, after - 300);
    // Both ends come from one reading of the clock: days of 24 hours, leap days or not.
    EXPECT_EQ(not_after - not_before, 300 + std::int64_t{days} * 86400);
    std::string text = x509_text(*cert);
    EXPECT_THAT(text, HasSubstr("Not Before: "));
  }
}

TEST(GenerateSelfSigned, WritesUtcTimeUpTo2049AndGeneralizedTimeFrom2050) {
  // days_to_2050 counts whole days from now to the start of 2050, truncated. One day fewer ends
  // the certificate in 2049, where UTCTIME must be used. One day more ends it in 2050, where X.509
  // switches to GENERALIZEDTIME.
  const std::int64_t start_of_2050 = 2524608000;
  const std::int64_t days_to_2050 = (start_of_2050 - std::time(nullptr)) / 86400;
  struct Case {
    int days;
    std::string not_after_type;
  };
  const std::vector<Case> cases = {
      {static_cast<int>(days_to_2050) - 1, "UTCTIME"},
      {static_cast<int>(days_to_2050) + 1, "GENERALIZEDTIME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    ossl::Cert cert =
        generate_self_signed(ec_key(), {.subject = {{"CN", "x"}}, .days_valid = c.days});
    std::string parsed = asn1(*cert);
    // The first UTCTIME is not before, which lies before 2050. The search for not after starts one
    // character later, so the same match cannot count again when not after is also UTCTIME.
    std::size_t first = parsed.find("prim: UTCTIME");
    ASSERT_NE(first, std::string::npos) << parsed;  // not before is now
    EXPECT_THAT(parsed.substr(first + 1), HasSubstr("prim: " + c.not_after_type));
    // Called only for its own expectations: the tool must verify and read the certificate in both
    // encodings.
    x509_text(*cert);
  }
}

TEST(GenerateSelfSigned, RefusesValidityItCannotWrite) {
  const std::int64_t last = 253402300799;  // 9999-12-31T23:59:59Z
  // most is the whole-day count to the last writable second, truncated and then reduced by one day
  // as a margin against the clock moving. It must be accepted and end in 9999. most + 2 reaches
  // past that second and must be refused.
  const int most = static_cast<int>((last - std::time(nullptr)) / 86400) - 1;
  ossl::Cert cert = generate_self_signed(ec_key(), {.subject = {{"CN", "x"}}, .days_valid = most});
  EXPECT_THAT(x509_text(*cert), HasSubstr("9999 GMT"));
  struct Case {
    int days;
    std::string message;
  };
  // 2147483647 is the largest int. It must get the same too-large message as most + 2 and not some
  // other error, with the requested number repeated unchanged.
  const std::vector<Case> cases = {
      {-1, "days_valid must not be negative: -1"},
      {most + 2, "days_valid is too large: the certificate would end after the year 9999: " +
                     std::to_string(most + 2)},
      {2147483647,
       "days_valid is too large: the certificate would end after the year 9999: "
       "2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    SelfSignedRequest request{.subject = {{"CN", "x"}}, .days_valid = c.days};
    // Each request runs twice: ThrowsMessage checks only the message text, and kind_of checks that
    // the ErrorKind is InvalidArgument.
    EXPECT_THAT([&] { generate_self_signed(ec_key(), request); },
                ThrowsMessage<Error>(StrEq(c.message)));
    EXPECT_EQ(kind_of([&] { generate_self_signed(ec_key(), request); }),
              ErrorKind::InvalidArgument);
  }
}

TEST(GenerateSelfSigned, AlwaysAddsCriticalBasicConstraintsWithoutPathLength) {
  // is_ca changes only the CA flag. Both values expect a critical Basic Constraints extension with
  // no pathlen, no Key Usage, no key identifiers, and a version 3 certificate.
  for (bool is_ca : {true, false}) {
    SCOPED_TRACE(is_ca);
    ossl::Cert cert = generate_self_signed(ec_key(), {.subject = {{"CN", "x"}}, .is_ca = is_ca});
    std::string text = x509_text(*cert);
    // The tool puts an extension's value on the next line, indented by 16 spaces, so the expected
    // text joins name, newline, indent and value.
    EXPECT_THAT(text, HasSubstr(std::string("X509v3 Basic Constraints: critical\n") +
                                std::string(16, ' ') + (is_ca ? "CA:TRUE\n" : "CA:FALSE\n")));
    EXPECT_THAT(text, Not(HasSubstr("pathlen")));
    EXPECT_THAT(text, Not(HasSubstr("X509v3 Key Usage")));
    EXPECT_THAT(text, Not(HasSubstr("Key Identifier")));
    EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)"));
  }
}

TEST(GenerateSelfSigned, KeepsOnlyEkuShortNamesInOrder) {
  struct Case {
    std::vector<std::string> ekus;
    std::string text;  // empty: no extension
  };
  // Only short names known to OpenSSL are kept, matched case-sensitively, and in the order given.
  // A dotted OID and the miscapitalised ServerAuth are dropped. When nothing is left, as with an
  // OID plus an unknown name or an empty list, the extension is omitted entirely.
  const std::vector<Case> cases = {
      {{"serverAuth", "clientAuth"},
       "TLS Web Server Authentication, TLS Web Client Authentication"},
      {{"clientAuth", "serverAuth"},
       "TLS Web Client Authentication, TLS Web Server Authentication"},
      {{"serverAuth", "1.3.6.1.5.5.7.3.2"}, "TLS Web Server Authentication"},
      {{"smartcardLogon", "ServerAuth"}, "Microsoft Smartcard Login"},
      {{"1.3.6.1.5.5.7.3.1", "bogus"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ossl::Cert cert = generate_self_signed(ec_key(), {.subject = {{"CN", "x"}}, .ekus = c.ekus});
    std::string text = x509_text(*cert);
    if (c.text.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("Extended Key Usage")));
    } else {
      EXPECT_THAT(
          text, HasSubstr("X509v3 Extended Key Usage: \n" + std::string(16, ' ') + c.text + "\n"));
    }
  }
}

TEST(GenerateSelfSigned, AddsSubjectAlternativeNamesOnlyWhenSomeResult) {
  struct Case {
    std::vector<std::string> sans;
    std::string text;  // empty: no extension
  };
  // A bare entry becomes a DNS name, and the IP: and UPN: prefixes pick other kinds. An address
  // with an octet over 255 and a host:port entry are dropped, and with none left the extension is
  // absent.
  const std::vector<Case> cases = {
      {{"web.example", "IP:10.0.0.1", "UPN:svc@corp.example"},
       "DNS:web.example, IP Address:10.0.0.1, othername: UPN::svc@corp.example"},
      {{"IP:10.0.0.256", "host:443"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ossl::Cert cert = generate_self_signed(ec_key(), {.subject = {{"CN", "x"}}, .sans = c.sans});
    std::string text = x509_text(*cert);
    if (c.text.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("Subject Alternative Name")));
    } else {
      EXPECT_THAT(text, HasSubstr("X509v3 Subject Alternative Name: \n" + std::string(16, ' ') +
                                  c.text + "\n"));
    }
  }
}

TEST(GenerateSelfSigned, OrdersTheExtensionsSanEkuBasicConstraints) {
  ossl::Cert cert = generate_self_signed(
      ec_key(), {.subject = {{"CN", "x"}}, .sans = {"x.example"}, .ekus = {"serverAuth"}});
  std::string parsed = asn1(*cert);
  // asn1parse prints each extension's OID by its long name. The positions of these three names in
  // the dump therefore give the extension order, and a count of exactly three shows nothing else
  // was added.
  std::vector<std::size_t> at = {parsed.find(":X509v3 Subject Alternative Name"),
                                 parsed.find(":X509v3 Extended Key Usage"),
                                 parsed.find(":X509v3 Basic Constraints")};
  for (std::size_t position : at) ASSERT_NE(position, std::string::npos) << parsed;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << parsed;
  EXPECT_EQ(X509_get_ext_count(cert.get()), 3);
}

TEST(GenerateSelfSigned, DrawsAPositiveSerialBelow2To127EachTime) {
  std::set<std::string> seen;
  // Forty certificates must each have a positive, non-zero serial of at most 127 bits, and all
  // forty hex strings must differ.
  for (int i = 0; i < 40; ++i) {
    ossl::Cert cert = generate_self_signed(ec_key(), {.subject = {{"CN", "x"}}});
    ossl::BigNum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    ASSERT_TRUE(serial);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_FALSE(BN_is_zero(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 127);
    // BN_bn2hex allocates with OpenSSL's allocator, so the set keeps a std::string copy and the
    // buffer is freed with OPENSSL_free.
    char* hex = BN_bn2hex(serial.get());
    seen.insert(hex);
    OPENSSL_free(hex);
  }
  EXPECT_EQ(seen.size(), 40u);
  // The tool reads it as a positive INTEGER of at most 16 content bytes.
  ossl::Cert cert = generate_self_signed(ec_key(), {.subject = {{"CN", "x"}}});
  std::string parsed = asn1(*cert);
  std::size_t integer = parsed.find("prim: INTEGER");
  ASSERT_NE(integer, std::string::npos);
  // rfind goes back to the newline before the first INTEGER line; if there is none, npos + 1 wraps
  // to 0. The number after l= on that line is the element's content length.
  std::size_t line_start = parsed.rfind('\n', integer) + 1;
  int length = std::stoi(parsed.substr(parsed.find("l=", line_start) + 2));
  EXPECT_LE(length, 16);
  EXPECT_NE(parsed.substr(integer + 32, 1), "-");
}

TEST(GenerateSelfSigned, UsesTheSubjectAsIssuerWithOrWithoutCommonName) {
  struct Case {
    Subject subject;
    std::string names;
  };
  // The request gives CN, O, C, but the tool is expected to print C, O, CN for both subject and
  // issuer. An empty subject yields empty subject= and issuer= lines.
  const std::vector<Case> cases = {
      {{{"CN", "lab"}, {"O", "Acme"}, {"C", "DE"}},
       "subject=C = DE, O = Acme, CN = lab\n"
       "issuer=C = DE, O = Acme, CN = lab\n"},
      {{{"O", "Acme"}}, "subject=O = Acme\nissuer=O = Acme\n"},
      {{}, "subject=\nissuer=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    ossl::Cert cert = generate_self_signed(ec_key(), {.subject = c.subject});
    CliResult result = openssl("x509 -in {in} -noout -subject -issuer", cert_to_pem(*cert));
    EXPECT_EQ(result.output, c.names);
  }
}

TEST(GenerateSelfSigned, SignsWithTheChosenDigestForEveryKeyType) {
  ossl::PrivateKey rsa = generate_rsa();
  ossl::PrivateKey ed25519 = generate_ed25519();
  ossl::PrivateKey dsa = load_private_key(read_fixture("keys/dsa2048.pkcs8.pem"));
  struct Case {
    const EVP_PKEY* key;
    std::string hash_alg;
    std::string algorithm;
  };
  // The digest name matches regardless of case (SHA512). An unknown name falls back to SHA-256 for
  // EC. Ed25519 keeps its own algorithm whatever digest is asked for. The DSA key comes from a
  // fixture because this file generates none.
  const std::vector<Case> cases = {
      {rsa.get(), "sha256", "sha256WithRSAEncryption"},
      {rsa.get(), "SHA512", "sha512WithRSAEncryption"},
      {&ec_key(), "sha384", "ecdsa-with-SHA384"},
      {&ec_key(), "whatever", "ecdsa-with-SHA256"},
      {dsa.get(), "sha256", "dsa_with_SHA256"},
      {ed25519.get(), "sha384", "ED25519"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    ossl::Cert cert = generate_self_signed(
        *c.key, {.subject = {{"CN", "x"}}, .is_ca = true, .hash_alg = c.hash_alg});
    EXPECT_THAT(x509_text(*cert), HasSubstr("Signature Algorithm: " + c.algorithm + "\n"));
  }
}

TEST(GenerateSelfSigned, PassesOnRefusalsOfTheNameBuilders) {
  EXPECT_THAT(
      [] {
        generate_self_signed(ec_key(), {.subject = {{"C", "USA"}}});
      },
      ThrowsMessage<Error>(StrEq("country (C) must be a two-character code: USA")));
  EXPECT_THAT(
      [] {
        generate_self_signed(ec_key(), {.subject = {{"CN", "x"}}, .sans = {"URI:https://é"}});
      },
      ThrowsMessage<Error>(StrEq("URI must be ASCII: https://é")));
  // X25519 is a key-agreement key and cannot sign, so signing fails with CryptoError.
  // ERR_peek_error returning 0 afterwards shows the OpenSSL error queue was left empty.
  ossl::PrivateKey x25519 = load_private_key(read_fixture("keys/x25519.pkcs8.pem"));
  EXPECT_EQ(kind_of([&] {
              generate_self_signed(*x25519, {.subject = {{"CN", "x"}}});
            }),
            ErrorKind::CryptoError);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CertToPem, WritesOneCertificateBlock) {
  ossl::Cert cert = generate_self_signed(ec_key(), {.subject = {{"CN", "x"}}});
  std::string pem = as_text(cert_to_pem(*cert));
  EXPECT_THAT(pem, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  // 26 is the length of the END line plus its newline, so the PEM must end right after a single
  // certificate block.
  EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
}

}  // namespace
}  // namespace quillmark::crypto

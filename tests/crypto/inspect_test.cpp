#include "crypto/inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include "crypto/convert.h"
#include "crypto/openssl_cli.h"
#include "error.h"

namespace quillmark::crypto {
namespace {

using quillmark::testing::read_fixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using namespace std::chrono_literals;

ossl::Cert cert(const std::string& name) {
  CertList certs = load_certs(read_fixture("certs/" + name)).certs;
  if (certs.size() != 1) throw std::runtime_error("fixture " + name + " is not one certificate");
  return std::move(certs.front());
}

ossl::Req request(const std::string& name) {
  const Bytes data = read_fixture("certs/" + name);
  ossl::Bio in = ossl::mem_bio(data);
  if (name.ends_with(".der")) return ossl::Req(d2i_X509_REQ_bio(in.get(), nullptr));
  return ossl::Req(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
}

// openssl_fact returns the value of "key=VALUE" in a facts file written by the openssl tool,
// in lower case.
std::string openssl_fact(const std::string& fixture, const std::string& key) {
  std::string text = quillmark::testing::as_text(read_fixture("certs/" + fixture));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t start = text.find(key + "=") + key.size() + 1;
  return text.substr(start, text.find('\n', start) - start);
}

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hours) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours{hours};
}

TEST(InspectCert, DescribesLeafAsTheOpensslToolDoes) {
  const CertFacts facts = inspect_cert(*cert("rsa-leaf.pem"));
  EXPECT_EQ(facts.subject,
            "countryName=US, organizationName=Quillmark Test, commonName=www.example.test");
  EXPECT_EQ(
      facts.issuer,
      "countryName=US, organizationName=Quillmark Test, commonName=Quillmark Test RSA Issuing CA");
  EXPECT_EQ(facts.version, "v3");
  EXPECT_EQ(facts.sig_alg, "sha256WithRSAEncryption");
  EXPECT_EQ(facts.key_kind, "RSA");
  EXPECT_EQ(facts.key_bits, 2048);
  std::string serial = openssl_fact("rsa-leaf.facts.txt", "serial");
  serial.erase(0, serial.find_first_not_of('0'));
  EXPECT_EQ(facts.serial_hex, serial);
  EXPECT_EQ(facts.fingerprint_sha256, openssl_fact("rsa-leaf.facts.txt", "sha256 fingerprint"));
  EXPECT_EQ(facts.fingerprint_sha1, openssl_fact("rsa-leaf.facts.txt", "sha1 fingerprint"));
  EXPECT_EQ(facts.fingerprint_sha256.size(), 95u);
  EXPECT_EQ(facts.fingerprint_sha1.size(), 59u);
  EXPECT_THAT(facts.sans, ElementsAre("DNS:www.example.test", "DNS:example.test", "IP:192.0.2.10"));
  EXPECT_THAT(facts.ekus, ElementsAre("serverAuth", "clientAuth"));
  EXPECT_THAT(facts.key_usage, ElementsAre("digital_signature", "key_encipherment"));
  EXPECT_FALSE(facts.is_ca);
  EXPECT_GT(facts.days_until_expiry, 0);  // the corpus is valid for ten years
  EXPECT_FALSE(facts.expired);
}

TEST(InspectCert, NamesKeyKindsAndSizes) {
  struct Case {
    const char* fixture;
    const char* kind;
    std::optional<int> bits;
    bool is_ca;
  };
  const Case cases[] = {
      {"rsa-root.pem", "RSA", 2048, true},
      {"ec-root.pem", "EC (secp384r1)", 384, true},
      {"ec-leaf.pem", "EC (secp256r1)", 256, false},
      {"ed-leaf.pem", "Ed25519", 256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const CertFacts facts = inspect_cert(*cert(c.fixture));
    EXPECT_EQ(facts.key_kind, c.kind);
    EXPECT_EQ(facts.key_bits, c.bits);
    EXPECT_EQ(facts.is_ca, c.is_ca);
  }
  EXPECT_EQ(inspect_cert(*cert("ed-leaf.pem")).sig_alg, "ED25519");
  EXPECT_EQ(inspect_cert(*cert("ec-leaf.pem")).sig_alg, "ecdsa-with-SHA256");
}

TEST(InspectCert, RendersEveryKindOfSubjectAlternativeName) {
  const CertFacts facts = inspect_cert(*cert("all-sans.pem"));
  EXPECT_THAT(
      facts.sans,
      ElementsAre("DNS:host.example.test", "IP:192.0.2.1", "IP:2001:db8::1:0:0:1", "IP:2001:db8::1",
                  "IP:fe80::", "email:ops@example.test", "URI:https://example.test/path?q=1",
                  "UPN:alice@corp.example.test", "othername:1.2.3.4:custom value",
                  "dirName:countryName=DE, organizationName=Example Dir, "
                  "commonName=Directory Entry",
                  "RID:1.2.3.4.5.6"));
  EXPECT_EQ(san_texts(*cert("all-sans.pem")), facts.sans);
}

TEST(InspectCert, NamesUsagesInTheirFixedOrder) {
  const CertFacts facts = inspect_cert(*cert("all-sans.pem"));
  EXPECT_THAT(facts.ekus, ElementsAre("serverAuth", "clientAuth", "codeSigning", "emailProtection",
                                      "timeStamping", "OCSPSigning", "msSmartcardLogin",
                                      "msDocumentSigning", "1.2.3.4.5"));
  EXPECT_THAT(facts.key_usage,
              ElementsAre("digital_signature", "content_commitment", "key_encipherment",
                          "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign"));
}

TEST(InspectCert, ShowsDistinguishedNameValuesUnescapedInEncodingOrder) {
  EXPECT_EQ(inspect_cert(*cert("all-sans.pem")).subject,
            "countryName=US, organizationName=Acme, Inc., organizationalUnitName=Ops, "
            "organizationalUnitName=PKI=Team, commonName=all, sans=yes, "
            "emailAddress=pki@example.test");
}

TEST(InspectCert, CertificateWithoutExtensionsHasEmptyListsAndIsNoCa) {
  const CertFacts facts = inspect_cert(*cert("no-ext.pem"));
  EXPECT_THAT(facts.sans, IsEmpty());
  EXPECT_THAT(facts.ekus, IsEmpty());
  EXPECT_THAT(facts.key_usage, IsEmpty());
  EXPECT_FALSE(facts.is_ca);
}

TEST(InspectCert, CountsDaysToExpiryTowardThePast) {
  // one-day.pem is valid from 2025-03-01 08:00:00 to 2025-03-02 08:00:00 UTC.
  const ossl::Cert one_day = cert("one-day.pem");
  const auto not_after = utc(2025, 3, 2, 8);
  struct Case {
    const char* when;
    std::chrono::system_clock::time_point now;
    long long days;
    bool expired;
  };
  const Case cases[] = {
      {"36 hours left", not_after - 36h, 1, false},  {"23 hours left", not_after - 23h, 0, false},
      {"one second left", not_after - 1s, 0, false}, {"at not-after", not_after, 0, false},
      {"one second past", not_after + 1s, -1, true}, {"one hour past", not_after + 1h, -1, true},
      {"25 hours past", not_after + 25h, -2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    const CertFacts facts = inspect_cert(*one_day, c.now);
    EXPECT_EQ(facts.days_until_expiry, c.days);
    EXPECT_EQ(facts.expired, c.expired);
  }
  const CertFacts facts = inspect_cert(*one_day, not_after);
  EXPECT_EQ(facts.not_before, "2025-03-01 08:00:00 UTC");
  EXPECT_EQ(facts.not_after, "2025-03-02 08:00:00 UTC");

  const CertFacts expired = inspect_cert(*cert("expired.pem"));
  EXPECT_TRUE(expired.expired);
  EXPECT_LT(expired.days_until_expiry, -365);
}

TEST(InspectCert, MicrosoftObjectIdentifiersHaveNames) {
  inspect_cert(*cert("all-sans.pem"));
  for (const char* oid : {"1.3.6.1.4.1.311.20.2", "1.3.6.1.4.1.311.21.7", "1.3.6.1.4.1.311.21.10",
                          "1.3.6.1.4.1.311.25.2"}) {
    SCOPED_TRACE(oid);
    EXPECT_NE(OBJ_txt2nid(oid), NID_undef);
  }
  EXPECT_STREQ(OBJ_nid2sn(OBJ_txt2nid("1.3.6.1.4.1.311.20.2")), "msCertificateTemplateName");
}

TEST(Hex, JoinsLowerCasePairs) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0x10, 0xff};
  EXPECT_EQ(hex(bytes), "00:ab:10:ff");
  EXPECT_EQ(hex(bytes, ""), "00ab10ff");
  EXPECT_EQ(hex({}), "");
}

TEST(InspectCsr, ListsOnlyTheFourSanKindsARequestCanCarryOn) {
  const CsrFacts facts = inspect_csr(*request("request.pem"));
  EXPECT_EQ(facts.subject, "countryName=US, commonName=req.example.test");
  EXPECT_EQ(facts.key_kind, "EC-secp256r1");
  EXPECT_EQ(facts.sig_alg, "ecdsa-with-SHA256");
  EXPECT_THAT(facts.sans, ElementsAre("DNS:req.example.test", "IP:2001:db8::5",
                                      "email:req@example.test", "URI:urn:example:req"));
  EXPECT_THAT(facts.ekus, ElementsAre("clientAuth", "msSmartcardLogin"));
  EXPECT_TRUE(facts.is_valid_signature);
}

TEST(InspectCsr, DescribesRequestWhoseSignatureWasAltered) {
  const CsrFacts tampered = inspect_csr(*request("request-tampered.pem"));
  EXPECT_FALSE(tampered.is_valid_signature);
  EXPECT_EQ(tampered.key_kind, "RSA-2048");
  EXPECT_EQ(tampered.subject, "commonName=tampered.example.test");
  EXPECT_THAT(tampered.sans, IsEmpty());

  const CsrFacts der = inspect_csr(*request("request.der"));
  EXPECT_TRUE(der.is_valid_signature);
  EXPECT_EQ(der.sig_alg, "sha256WithRSAEncryption");
}

struct ChainCase {
  const char* name;
  const char* leaf;
  std::vector<const char*> intermediates;
  const char* anchor;
  bool ok;
  const char* explanation;
};

TEST(VerifyChain, GivesEveryVerdictWithItsSentence) {
  const char* rsa_issuing_ca =
      "countryName=US, organizationName=Quillmark Test, commonName=Quillmark Test RSA Issuing CA";
  const std::string missing_issuing_ca = std::string("Missing intermediate: chain stops at '") +
                                         rsa_issuing_ca + "' which wasn't in the supplied bundle.";
  const ChainCase cases[] = {
      {"RSA chain",
       "rsa-leaf.pem",
       {"rsa-int.pem"},
       "rsa-root.pem",
       true,
       "Chain validates against the supplied anchor (3 certs)."},
      {"EC chain",
       "ec-leaf.pem",
       {"ec-int.pem"},
       "ec-root.pem",
       true,
       "Chain validates against the supplied anchor (3 certs)."},
      {"Ed25519 issuer",
       "ed-leaf.pem",
       {},
       "ed-root.pem",
       true,
       "Chain validates against the supplied anchor (2 certs)."},
      {"issued directly by the anchor",
       "rsa-int.pem",
       {},
       "rsa-root.pem",
       true,
       "Chain validates against the supplied anchor (2 certs)."},
      {"issuing CA as anchor",
       "rsa-leaf.pem",
       {"rsa-int.pem"},
       "rsa-int.pem",
       true,
       "Chain validates against the supplied anchor (2 certs)."},
      {"self-signed leaf is the anchor",
       "rsa-root.pem",
       {},
       "rsa-root.pem",
       true,
       "Chain validates (1 cert(s))."},
      {"intermediate missing",
       "rsa-leaf.pem",
       {},
       "rsa-root.pem",
       false,
       missing_issuing_ca.c_str()},
      {"leaf equal to a non-self-issued anchor",
       "rsa-int.pem",
       {},
       "rsa-int.pem",
       false,
       "Missing intermediate: chain stops at 'countryName=US, organizationName=Quillmark Test, "
       "commonName=Quillmark Test RSA Root' which wasn't in the supplied bundle."},
      {"other root",
       "rsa-leaf.pem",
       {"rsa-int.pem", "rsa-root.pem"},
       "ec-root.pem",
       false,
       "Chain ends at a self-signed cert that isn't the supplied trust anchor."},
      {"RSASSA-PSS signature",
       "pss-leaf.pem",
       {"rsa-int.pem"},
       "rsa-root.pem",
       false,
       "Signature mismatch: 'commonName=pss.example.test' is not signed by its claimed issuer."},
      {"forged signature",
       "forged-leaf.pem",
       {"rsa-int.pem"},
       "rsa-root.pem",
       false,
       "Signature mismatch: 'commonName=forged.example.test' is not signed by its claimed "
       "issuer."},
      {"issuer name in other letter case",
       "case-leaf.pem",
       {},
       "rsa-root.pem",
       false,
       "Missing intermediate: chain stops at 'countryName=US, organizationName=QUILLMARK TEST, "
       "commonName=QUILLMARK TEST RSA ROOT' which wasn't in the supplied bundle."},
      {"issuer name in other string type",
       "printable-leaf.pem",
       {},
       "rsa-root.pem",
       false,
       "Missing intermediate: chain stops at 'countryName=US, organizationName=Quillmark Test, "
       "commonName=Quillmark Test RSA Root' which wasn't in the supplied bundle."},
      {"issuers naming each other",
       "loop-a.pem",
       {"loop-b.pem", "loop-a.pem"},
       "ec-root.pem",
       false,
       "Chain depth exceeded 10."},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    CertList intermediates;
    for (const char* name : c.intermediates) intermediates.push_back(cert(name));
    const ChainVerdict verdict = verify_chain(*cert(c.leaf), intermediates, *cert(c.anchor));
    EXPECT_EQ(verdict.ok, c.ok);
    EXPECT_EQ(verdict.explanation, c.explanation);
  }
}

TEST(VerifyChain, IntermediateWithTheAnchorsSubjectTakesItsPlace) {
  // fake-root.pem has the RSA root's subject but another key: in the issuer pool it replaces the
  // anchor, so the issuing CA's signature is checked against the wrong key.
  CertList intermediates;
  intermediates.push_back(cert("rsa-int.pem"));
  intermediates.push_back(cert("fake-root.pem"));
  const ChainVerdict verdict =
      verify_chain(*cert("rsa-leaf.pem"), intermediates, *cert("rsa-root.pem"));
  EXPECT_FALSE(verdict.ok);
  EXPECT_EQ(verdict.explanation,
            "Signature mismatch: 'countryName=US, organizationName=Quillmark Test, "
            "commonName=Quillmark Test RSA Issuing CA' is not signed by its claimed issuer.");
}

TEST(VerifySignature, TellsAnInvalidSignatureFromACheckThatCannotBeMade) {
  EXPECT_NO_THROW(verify_signature(*cert("rsa-leaf.pem"), *cert("rsa-int.pem")));
  EXPECT_THAT([] { verify_signature(*cert("forged-leaf.pem"), *cert("rsa-int.pem")); },
              ThrowsMessage<Error>(StrEq("invalid signature")));
  // An Ed25519 signature names no hash, so an EC issuer cannot check it at all.
  try {
    verify_signature(*cert("ed-leaf.pem"), *cert("ec-root.pem"));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CryptoError);
    EXPECT_NE(e.message(), "invalid signature");
  }
}

}  // namespace
}  // namespace quillmark::crypto

// Runs the real executable's key generation page: form defaults, key kinds, passphrases, the
// self-signed certificate and its fields, and the answers to input the page refuses. Keys and
// certificates are read back with the openssl tool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "crypto/openssl_cli.h"
#include "support/app_server.h"
#include "support/page_text.h"

namespace quillmark {
namespace {

using testing::AppServer;
using testing::openssl;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

using testing::bytes;
using testing::fact;
using testing::pem_blocks;

// One server for the whole page: it keeps no state between requests.
class KeygenPage : public ::testing::Test {
 protected:
  // Posts form fields to the running app's /keygen page and checks the keys and certificates it
  // returns. The PEM blocks and labelled facts are pulled out of the HTML with the page_text
  // helpers, then read back with the openssl tool. One server, created in SetUpTestSuite and
  // deleted in TearDownTestSuite, serves all tests of the suite, and each test first asserts it is
  // ready. post returns the raw result, so each test checks the status itself: 200 for generated
  // keys and for shown build errors, 500 for refused choices.
  static void SetUpTestSuite() { app_ = new AppServer(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  // Returns the result unchecked; a missing response fails at the callers' ASSERT_TRUE(res).
  static httplib::Result post(const httplib::MultipartFormDataItems& items) {
    return app_->client()->Post("/keygen", items);
  }

  static AppServer* app_;
};
AppServer* KeygenPage::app_ = nullptr;

TEST_F(KeygenPage, FormOffersEveryKindSizeAndCurve) {
  ASSERT_TRUE(app_->ready());
  auto res = app_->client()->Get("/keygen");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (const char* choice : {"value=\"rsa\"", "value=\"ec\"", "value=\"ed25519\"", "value=\"2048\"",
                             "value=\"3072\"", "value=\"4096\"", "value=\"P-256\"", "value=\"P-384\"",
                             "value=\"P-521\"", "name=\"selfsigned\" value=\"on\"", "name=\"ss_ca\" value=\"on\"",
                             "action=\"/keygen\""}) {
    EXPECT_THAT(res->body, HasSubstr(choice));
  }
  // The form alone contains no PEM block; keys appear only in answers to a POST.
  EXPECT_THAT(res->body, Not(HasSubstr("BEGIN")));
}

TEST_F(KeygenPage, PostWithoutFieldsGivesAnUnencryptedRsa2048KeyAndNoCertificate) {
  ASSERT_TRUE(app_->ready());
  // An empty url-encoded body exercises every default: RSA, 2048 bits, no passphrase and no
  // certificate.
  auto res = app_->client()->Post("/keygen", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const auto keys = pem_blocks(res->body, "PRIVATE KEY");
  const auto publics = pem_blocks(res->body, "PUBLIC KEY");
  ASSERT_THAT(keys, SizeIs(1));
  ASSERT_THAT(publics, SizeIs(1));
  EXPECT_THAT(pem_blocks(res->body, "CERTIFICATE"), IsEmpty());
  EXPECT_EQ(fact(res->body, "Kind"), "RSA");
  EXPECT_EQ(fact(res->body, "Size"), "2048");
  EXPECT_EQ(fact(res->body, "Private key"), "Not encrypted");

  auto text = openssl("pkey -in {in} -noout -text", bytes(keys[0]));
  EXPECT_EQ(text.exit_code, 0) << text.output;
  EXPECT_THAT(text.output, HasSubstr("Private-Key: (2048 bit"));
  EXPECT_THAT(text.output, HasSubstr("publicExponent: 65537"));
  // The public key shown belongs to the private key shown.
  auto derived = openssl("pkey -in {in} -pubout", bytes(keys[0]));
  // Compared byte for byte, so the page must format the public key PEM exactly as the tool does.
  EXPECT_EQ(derived.output, publics[0]);
}

TEST_F(KeygenPage, GeneratesEachKindWithItsFacts) {
  ASSERT_TRUE(app_->ready());
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
    const char* kind;
    const char* size;
    const char* curve;
    const char* openssl_text;
  };
  // The size field is ignored for EC and Ed25519 keys but must still be numeric, as the
  // refused-choices test shows. The curve text is ignored for Ed25519. Kind is matched without
  // regard to case ("ECDSA"), the size is trimmed, and empty size or curve fields take the
  // defaults. RSA and Ed25519 show a fixed placeholder as their Curve fact.
  const Case cases[] = {
      {"ec P-384, bits ignored but numeric",
       {{"kind", "ec", "", ""}, {"curve", "P-384", "", ""}, {"bits", "4096", "", ""}},
       "EC", "384", "secp384r1", "NIST CURVE: P-384"},
      {"ecdsa in capitals, default curve", {{"kind", "ECDSA", "", ""}}, "EC", "256", "secp256r1", "NIST CURVE: P-256"},
      {"ec P-521", {{"kind", "ec", "", ""}, {"curve", "P-521", "", ""}}, "EC", "521", "secp521r1", "NIST CURVE: P-521"},
      {"ed25519", {{"kind", "ed25519", "", ""}, {"curve", "nonsense", "", ""}}, "Ed25519", "256", "\xE2\x80\x94",
       "ED25519 Private-Key"},
      {"rsa 3072 with spaces around the size", {{"kind", "rsa", "", ""}, {"bits", " 3072 ", "", ""}}, "RSA", "3072",
       "\xE2\x80\x94", "Private-Key: (3072 bit"},
      {"empty size and curve take the defaults", {{"bits", "", "", ""}, {"curve", "", "", ""}}, "RSA", "2048",
       "\xE2\x80\x94", "Private-Key: (2048 bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(c.items);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(fact(res->body, "Kind"), c.kind);
    EXPECT_EQ(fact(res->body, "Size"), c.size);
    EXPECT_EQ(fact(res->body, "Curve"), c.curve);
    const auto keys = pem_blocks(res->body, "PRIVATE KEY");
    ASSERT_THAT(keys, SizeIs(1));
    auto text = openssl("pkey -in {in} -noout -text", bytes(keys[0]));
    EXPECT_THAT(text.output, HasSubstr(c.openssl_text));
  }
}

TEST_F(KeygenPage, PassphraseEncryptsTheKeyExactlyAsTyped) {
  ASSERT_TRUE(app_->ready());
  // Spaces are part of the passphrase; non-ASCII text is used as its UTF-8 bytes.
  for (const std::string passphrase : {"  ", "p\xC3\xA4ss w\xC3\xB6rd "}) {
    SCOPED_TRACE("passphrase '" + passphrase + "'");
    auto res = post({{"kind", "ec", "", ""}, {"passphrase", passphrase, "", ""}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(fact(res->body, "Private key"), "Encrypted with your passphrase");
    // With a passphrase, the only private key block is labelled "ENCRYPTED PRIVATE KEY"; no plain
    // "PRIVATE KEY" block remains.
    EXPECT_THAT(pem_blocks(res->body, "PRIVATE KEY"), IsEmpty());
    const auto keys = pem_blocks(res->body, "ENCRYPTED PRIVATE KEY");
    ASSERT_THAT(keys, SizeIs(1));
    // Single quotes keep the spaces inside one tool argument; neither test passphrase contains a
    // quote.
    auto decrypted = openssl("pkey -in {in} -passin 'pass:" + passphrase + "' -pubout", bytes(keys[0]));
    EXPECT_EQ(decrypted.exit_code, 0) << decrypted.output;
    const auto publics = pem_blocks(res->body, "PUBLIC KEY");
    ASSERT_THAT(publics, SizeIs(1));
    EXPECT_EQ(decrypted.output, publics[0]);
    // The passphrase was not trimmed: its trimmed form does not open the key.
    const std::string trimmed = passphrase.substr(0, passphrase.find_last_not_of(' ') + 1);
    EXPECT_NE(openssl("pkey -in {in} -passin 'pass:" + trimmed + "' -noout", bytes(keys[0])).exit_code, 0);
  }
}

TEST_F(KeygenPage, SelfSignedCertificateCarriesTheFieldsAsEntered) {
  ASSERT_TRUE(app_->ready());
  // Fields are expected to be trimmed ("  web01.lab  " to web01.lab) and the country upper-cased
  // ("de" to DE). A blank OU is left out. The SAN text is split on commas and line breaks with
  // empty pieces dropped, which leaves three names.
  auto res = post({{"kind", "ec", "", ""},
                   {"selfsigned", "on", "", ""},
                   {"ss_cn", "  web01.lab  ", "", ""},
                   {"ss_o", " Tandrel Lab ", "", ""},
                   {"ss_ou", "   ", "", ""},
                   {"ss_c", " de ", "", ""},
                   {"ss_sans", "DNS:a.lab, DNS:b.lab\r\n\n  IP:10.0.0.5 ,,", "", ""},
                   {"ss_days", " 30 ", "", ""},
                   {"ss_ca", "on", "", ""}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const auto certs = pem_blocks(res->body, "CERTIFICATE");
  ASSERT_THAT(certs, SizeIs(1));
  auto text = openssl("x509 -in {in} -noout -text -nameopt oneline", bytes(certs[0]));
  ASSERT_EQ(text.exit_code, 0) << text.output;
  // The trailing newline makes sure no further attribute follows CN in the subject.
  EXPECT_THAT(text.output, HasSubstr("Subject: C = DE, O = Tandrel Lab, CN = web01.lab\n"));
  EXPECT_THAT(text.output, HasSubstr("DNS:a.lab, DNS:b.lab, IP Address:10.0.0.5\n"));
  // Server and client authentication are both set, even with ss_ca on alongside CA:TRUE.
  EXPECT_THAT(text.output, HasSubstr("TLS Web Server Authentication, TLS Web Client Authentication\n"));
  EXPECT_THAT(text.output, HasSubstr("CA:TRUE"));
  // Thirty days from now: still valid in 29.99 days, no longer in 30.01.
  EXPECT_EQ(openssl("x509 -in {in} -noout -checkend 2591000", bytes(certs[0])).exit_code, 0);
  EXPECT_EQ(openssl("x509 -in {in} -noout -checkend 2593000", bytes(certs[0])).exit_code, 1);
  // The certificate is for the key shown beside it, and signed by it.
  const auto publics = pem_blocks(res->body, "PUBLIC KEY");
  ASSERT_THAT(publics, SizeIs(1));
  EXPECT_EQ(openssl("x509 -in {in} -noout -pubkey", bytes(certs[0])).output, publics[0]);
  // The certificate is passed as its own CA file, so verification succeeds only if its own key
  // signed it.
  auto verified = openssl("verify -CAfile {in} {in}", bytes(certs[0]));
  EXPECT_THAT(verified.output, HasSubstr(": OK")) << verified.output;
}

TEST_F(KeygenPage, CommonNameDefaultsOnlyWhenMissingOrEmpty) {
  ASSERT_TRUE(app_->ready());
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems cn_items;
    const char* subject;
  };
  // A missing or empty CN falls back to localhost. A CN of only spaces counts as given: trimmed to
  // nothing, it leaves no CN at all, and the subject shows only the O.
  const Case cases[] = {
      {"missing", {}, "Subject: CN = localhost\n"},
      {"empty", {{"ss_cn", "", "", ""}}, "Subject: CN = localhost\n"},
      {"spaces only: no common name", {{"ss_cn", "   ", "", ""}, {"ss_o", "Lab", "", ""}}, "Subject: O = Lab\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::MultipartFormDataItems items = {{"kind", "ed25519", "", ""}, {"selfsigned", "on", "", ""}};
    items.insert(items.end(), c.cn_items.begin(), c.cn_items.end());
    auto res = post(items);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto certs = pem_blocks(res->body, "CERTIFICATE");
    ASSERT_THAT(certs, SizeIs(1));
    auto text = openssl("x509 -in {in} -noout -text -nameopt oneline", bytes(certs[0]));
    EXPECT_THAT(text.output, HasSubstr(c.subject));
    // Server and client authentication, also for a certificate that is no CA.
    EXPECT_THAT(text.output, HasSubstr("TLS Web Server Authentication, TLS Web Client Authentication\n"));
    // ss_ca is not sent, so the certificate is no CA.
    EXPECT_THAT(text.output, HasSubstr("CA:FALSE"));
  }
}

TEST_F(KeygenPage, SelfSignedFieldsAreReadOnlyWhenTheBoxIsTicked) {
  ASSERT_TRUE(app_->ready());
  // Only the exact value "on" ticks the box. For these values the invalid days and country, which
  // fail the build when it runs, are never used, and only a key comes back.
  for (const char* ticked : {"", "yes", "true", "ON"}) {
    SCOPED_TRACE(std::string("selfsigned='") + ticked + "'");
    auto res = post({{"kind", "ed25519", "", ""},
                     {"selfsigned", ticked, "", ""},
                     {"ss_days", "soon", "", ""},
                     {"ss_c", "Germany", "", ""}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_THAT(pem_blocks(res->body, "PRIVATE KEY"), SizeIs(1));
    EXPECT_THAT(pem_blocks(res->body, "CERTIFICATE"), IsEmpty());
  }
}

TEST_F(KeygenPage, CertificateFailureShowsTheMessageAndNoKey) {
  ASSERT_TRUE(app_->ready());
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
    const char* error;
  };
  // The country is upper-cased before the check, so the message shows DEU. The too-large-days
  // message is matched only up to its final ": ", after which the entered value follows.
  const Case cases[] = {
      {"three-letter country", {{"ss_c", "deu", "", ""}},
       "Self-signed cert build failed: country (C) must be a two-character code: DEU"},
      {"negative days", {{"ss_days", "-1", "", ""}},
       "Self-signed cert build failed: days_valid must not be negative: -1"},
      {"beyond the year 9999", {{"ss_days", "99999999999999999999", "", ""}},
       "Self-signed cert build failed: days_valid is too large: the certificate would end after the year 9999: "},
      {"non-ASCII DNS name", {{"ss_sans", "DNS:b\xC3\xBC" "cher.lab", "", ""}},
       "Self-signed cert build failed: DNS name must be ASCII (give an internationalised name in its A-label "
       "form): b\xC3\xBC" "cher.lab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::MultipartFormDataItems items = {{"kind", "ec", "", ""}, {"selfsigned", "on", "", ""}};
    items.insert(items.end(), c.items.begin(), c.items.end());
    auto res = post(items);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_THAT(res->body, HasSubstr("<div class=\"banner error\" role=\"alert\">"));
    EXPECT_THAT(res->body, HasSubstr(c.error));
    // No PEM block of any kind appears: a failed certificate also withholds the key.
    EXPECT_THAT(res->body, Not(HasSubstr("-----BEGIN")));
  }
}

TEST_F(KeygenPage, RefusedChoicesEndInTheGenericErrorResponse) {
  ASSERT_TRUE(app_->ready());
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
  };
  // These end in the generic 500 page, not in a banner. A non-numeric ss_days is refused here,
  // while a negative one gave a banner above. A curve is accepted only in its offered spelling, so
  // "p-256" fails.
  const Case cases[] = {
      {"non-numeric size for an EC key", {{"kind", "ec", "", ""}, {"bits", "big", "", ""}}},
      {"non-numeric size for an Ed25519 key", {{"kind", "ed25519", "", ""}, {"bits", "2048 bits", "", ""}}},
      {"RSA 1024", {{"kind", "rsa", "", ""}, {"bits", "1024", "", ""}}},
      {"lower-case curve", {{"kind", "ec", "", ""}, {"curve", "p-256", "", ""}}},
      {"empty kind", {{"kind", "", "", ""}}},
      {"DSA", {{"kind", "dsa", "", ""}}},
      {"non-numeric days", {{"kind", "ec", "", ""}, {"selfsigned", "on", "", ""}, {"ss_days", "1.5", "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(c.items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_THAT(res->body, HasSubstr("500 Internal Server Error"));
    EXPECT_THAT(res->body, Not(HasSubstr("BEGIN")));
    // The failure leaks nothing: no key material and no EXCEPTION_WHAT header.
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
  }
}

}  // namespace
}  // namespace quillmark

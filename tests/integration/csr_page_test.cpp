// Runs the real executable's CSR page: the form pre-filled by the renewal link, requests signed
// with generated and uploaded keys, the messages for refused input, and the generic error
// response. Requests and keys are read back with the openssl tool.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "crypto/openssl_cli.h"
#include "support/app_server.h"
#include "support/page_text.h"

namespace quillmark {
namespace {

using testing::AppServer;
using testing::as_text;
using testing::openssl;
using testing::read_fixture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

using testing::bytes;
using testing::pem_blocks;

// fact returns the text of the facts entry named `term`, tags replaced by "|", or "(missing)".
std::string fact(const std::string& page, const std::string& term) {
  // The search text stops before the dd tag's closing bracket, so a dd that carries attributes
  // still matches.
  const std::string open = "<dt>" + term + "</dt><dd";
  auto at = page.find(open);
  if (at == std::string::npos) return "(missing)";
  // Skips past the bracket that closes the dd start tag, so the slice begins at the entry's
  // content.
  at = page.find('>', at + open.size()) + 1;
  const std::string html = page.substr(at, page.find("</dd>", at) - at);
  // Each run of adjacent tags becomes one "|". For example,
  // "<ul><li>DNS:a</li><li>DNS:b</li></ul>" gives "|DNS:a|DNS:b|", which is the shape the
  // list-valued facts are compared against.
  std::string text = std::regex_replace(html, std::regex("(<[^>]*>)+"), "|");
  return text;
}

// error_banner returns the text of the page's error banner, or "(none)".
std::string error_banner(const std::string& page) {
  // The class and role must appear in exactly this order and spacing, or the banner is reported as
  // "(none)".
  const std::string open = "<div class=\"banner error\" role=\"alert\">";
  auto at = page.find(open);
  if (at == std::string::npos) return "(none)";
  // Returns the raw inner HTML up to the first closing div, without unescaping, so expected
  // messages are compared as they stand in the markup.
  at += open.size();
  return page.substr(at, page.find("</div>", at) - at);
}

// Takes `items` by value and appends `more` to that copy, so each const test case can gain the
// shared fields without being changed.
httplib::MultipartFormDataItems with(httplib::MultipartFormDataItems items,
                                     const httplib::MultipartFormDataItems& more) {
  items.insert(items.end(), more.begin(), more.end());
  return items;
}

// The file name is a parameter so a test can upload under a .der name. The part's content type is
// always generic, so the server cannot learn the format from it.
httplib::MultipartFormData key_file(const std::string& content, const std::string& name = "key.pem") {
  return {"key_file", content, name, "application/octet-stream"};
}

// Fixture bytes are carried as a std::string, so binary DER fixtures can be posted as file
// contents unchanged.
std::string fixture(const std::string& relative) { return as_text(read_fixture(relative)); }

// One server for the whole page: it keeps no state between requests.
class CsrPage : public ::testing::Test {
 protected:
  // One server serves the whole suite. Each test asserts ready() itself, so a server that failed
  // to start fails every test rather than the setup.
  static void SetUpTestSuite() { app_ = new AppServer(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  // The form is sent as multipart, matching the page's multipart/form-data form, which is needed
  // for the key upload.
  static httplib::Result post(const httplib::MultipartFormDataItems& items) {
    return app_->client()->Post("/csr", items);
  }

  // request_text is the openssl tool's reading of the one request on `page`, verified.
  static std::string request_text(const std::string& page) {
    // Requiring exactly one request makes the helper return a marker string instead, so the
    // HasSubstr checks fail with readable output.
    const auto csrs = pem_blocks(page, "CERTIFICATE REQUEST");
    if (csrs.size() != 1) return "(no single request on the page)";
    // -verify checks the request's own signature and adds "verify OK". -nameopt oneline prints the
    // subject as "C = DE, O = ...", the form the tests match.
    auto parsed = openssl("req -in {in} -noout -text -verify -nameopt oneline", bytes(csrs[0]));
    return parsed.output;
  }

  // Returns the public key in PEM form, so it can be compared as text with a private key's -pubout
  // output or with a stored public-key fixture.
  static std::string request_public_key(const std::string& page) {
    const auto csrs = pem_blocks(page, "CERTIFICATE REQUEST");
    if (csrs.size() != 1) return "(no single request on the page)";
    return openssl("req -in {in} -noout -pubkey", bytes(csrs[0])).output;
  }

  static AppServer* app_;
};
AppServer* CsrPage::app_ = nullptr;

TEST_F(CsrPage, RenewalLinkParametersFillTheForm) {
  ASSERT_TRUE(app_->ready());
  auto client = app_->client();
  client->set_url_encode(false);  // send the link exactly as a browser follows it
  auto res = client->Get(
      "/csr?cn=web01.corp.example&o=Tandrel+Labs&ou=Ops&l=Berlin&st=BE&c=DE&email=ops%2Bpki%40corp.example"
      "&sans=DNS%3Aweb01.corp.example%0ADNS%3Aweb%0AIP%3A10.0.0.5&template_name=WebServer&kind=ec");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  for (const char* filled : {"name=\"cn\" value=\"web01.corp.example\"", "name=\"o\" value=\"Tandrel Labs\"",
                             "name=\"ou\" value=\"Ops\"", "name=\"l\" value=\"Berlin\"", "name=\"st\" value=\"BE\"",
                             "name=\"c\" value=\"DE\"", "name=\"email\" value=\"ops+pki@corp.example\""}) {
    EXPECT_THAT(res->body, HasSubstr(filled));
  }
  // Form encoding: "+" is a space, "%2B" a plus sign. The SAN field keeps its line breaks; the
  // HTML parser drops the one line feed after the start tag.
  EXPECT_THAT(res->body, HasSubstr(">\nDNS:web01.corp.example\nDNS:web\nIP:10.0.0.5</textarea>"));
  // Parameters of other names fill nothing.
  EXPECT_THAT(res->body, HasSubstr("name=\"template_name\">"));
  // template_name and kind fill nothing. A value attribute ending in WebServer would show the
  // link's value had leaked into the form.
  EXPECT_THAT(res->body, Not(HasSubstr("WebServer\"")));
}

TEST_F(CsrPage, FormValuesFromTheLinkAreEscaped) {
  ASSERT_TRUE(app_->ready());
  auto client = app_->client();
  client->set_url_encode(false);
  // The cn value decodes to a quote, a bracket and a script element, and the sans value decodes to
  // a textarea end tag followed by b. Both try to break out of their fields.
  auto res = client->Get("/csr?cn=%22%3E%3Cscript%3Ex%3C%2Fscript%3E&sans=%3C%2Ftextarea%3E%3Cb%3E");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_THAT(res->body, Not(HasSubstr("<script>")));
  EXPECT_THAT(res->body, Not(HasSubstr("</textarea><b>")));
  // The SAN value is escaped inside the textarea, so the textarea's own end tag remains the only
  // real one.
  EXPECT_THAT(res->body, HasSubstr("&lt;/textarea&gt;&lt;b&gt;</textarea>"));
}

TEST_F(CsrPage, BlankFormOffersTheChoices) {
  ASSERT_TRUE(app_->ready());
  auto res = app_->client()->Get("/csr");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The blank form lists every usage, hash, key type, curve and size. sha256 is the preselected
  // hash, and cn starts empty.
  for (const char* choice : {"name=\"ekus\" value=\"serverAuth\"", "name=\"ekus\" value=\"clientAuth\"",
                             "name=\"ekus\" value=\"codeSigning\"", "name=\"ekus\" value=\"emailProtection\"",
                             "name=\"ekus\" value=\"timeStamping\"", "name=\"ekus\" value=\"OCSPSigning\"",
                             "name=\"ekus\" value=\"smartcardLogon\"", "value=\"sha256\" selected",
                             "value=\"sha384\"", "value=\"sha512\"", "value=\"ed25519\"", "value=\"P-521\"",
                             "value=\"4096\"", "enctype=\"multipart/form-data\"", "type=\"file\" id=\"key_file\" name=\"key_file\"",
                             "name=\"cn\" value=\"\""}) {
    EXPECT_THAT(res->body, HasSubstr(choice));
  }
}

TEST_F(CsrPage, BuildsTheRequestAsEnteredWithAGeneratedKey) {
  ASSERT_TRUE(app_->ready());
  // The input has surrounding spaces, an ou of spaces only, a lower-case country, commas, CRLFs
  // and blank lines in the SANs, and one empty usage.
  auto res = post({{"cn", "  web01.corp.example ", "", ""},
                   {"o", " Tandrel Labs", "", ""},
                   {"ou", "   ", "", ""},
                   {"c", " de ", "", ""},
                   {"email", " ops@corp.example ", "", ""},
                   {"sans", "DNS:web01.corp.example,DNS:web01\r\n\r\n  IP:10.0.0.5  \nUPN:web01$@corp.example", "", ""},
                   {"ekus", "clientAuth", "", ""},
                   {"ekus", "serverAuth", "", ""},
                   {"ekus", "", "", ""},
                   {"template_name", "  WebServer ", "", ""},
                   {"hash_alg", "sha384", "", ""},
                   {"kind", "ec", "", ""},
                   {"curve", "P-384", "", ""},
                   {"bits", "", "", ""}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(error_banner(res->body), "(none)");
  const std::string text = request_text(res->body);
  EXPECT_THAT(text, HasSubstr("verify OK"));
  // This shows values trimmed, "de" upper-cased to DE, and the blank ou left out of the subject
  // altogether.
  EXPECT_THAT(text, HasSubstr("Subject: C = DE, O = Tandrel Labs, CN = web01.corp.example, emailAddress = ops@corp.example\n"));
  // SANs are split on commas and line breaks, with blank entries dropped. The UPN entry becomes an
  // othername.
  EXPECT_THAT(text, HasSubstr("DNS:web01.corp.example, DNS:web01, IP Address:10.0.0.5, othername: UPN::web01$@corp.example\n"));
  // Usages in the order sent.
  EXPECT_THAT(text, HasSubstr("TLS Web Client Authentication, TLS Web Server Authentication\n"));
  EXPECT_THAT(text, HasSubstr("1.3.6.1.4.1.311.20.2"));
  // The trimmed template name appears under this identifier. Its characters are stored in two
  // bytes each, so openssl's dump shows a dot between the letters.
  EXPECT_THAT(text, HasSubstr("W.e.b.S.e.r.v.e.r"));
  EXPECT_THAT(text, HasSubstr("ecdsa-with-SHA384"));
  EXPECT_THAT(text, HasSubstr("NIST CURVE: P-384"));

  // The generated key is returned, unencrypted, and is the request's key.
  const auto keys = pem_blocks(res->body, "PRIVATE KEY");
  ASSERT_THAT(keys, SizeIs(1));
  // Deriving the public key from the returned private key and matching the request's key proves
  // the page returned the key that signed.
  EXPECT_EQ(openssl("pkey -in {in} -pubout", bytes(keys[0])).output, request_public_key(res->body));
  EXPECT_THAT(res->body, HasSubstr("Not encrypted"));

  // The facts of the request, as the toolkit reads it back.
  EXPECT_EQ(fact(res->body, "Subject"),
            "countryName=DE, organizationName=Tandrel Labs, commonName=web01.corp.example, "
            "emailAddress=ops@corp.example");
  // The P-384 curve is reported under the toolkit's name, secp384r1.
  EXPECT_EQ(fact(res->body, "Key"), "EC-secp384r1");
  EXPECT_EQ(fact(res->body, "Signature algorithm"), "ecdsa-with-SHA384");
  EXPECT_EQ(fact(res->body, "Alternative names"), "|DNS:web01.corp.example|DNS:web01|IP:10.0.0.5|");
  EXPECT_EQ(fact(res->body, "Extended key usages"), "|clientAuth|serverAuth|");
  EXPECT_EQ(fact(res->body, "Signature"), "|Valid|");
}

TEST_F(CsrPage, LeavesOutWhatWasNotAskedFor) {
  ASSERT_TRUE(app_->ready());
  // A template of spaces and a SAN field of only separators count as not given.
  auto res = post({{"cn", "bare", "", ""}, {"template_name", "   ", "", ""}, {"sans", " \n , ", "", ""}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string text = request_text(res->body);
  EXPECT_THAT(text, HasSubstr("verify OK"));
  EXPECT_THAT(text, HasSubstr("Subject: CN = bare\n"));
  // With no kind sent, the defaults show up: an RSA 2048-bit key with SHA-256.
  EXPECT_THAT(text, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(text, HasSubstr("sha256WithRSAEncryption"));
  EXPECT_THAT(text, Not(HasSubstr("Extended Key Usage")));
  EXPECT_THAT(text, Not(HasSubstr("Subject Alternative Name")));
  EXPECT_THAT(text, Not(HasSubstr("1.3.6.1.4.1.311.20.2")));
  EXPECT_EQ(fact(res->body, "Alternative names"), "|none|");
  EXPECT_EQ(fact(res->body, "Extended key usages"), "|none|");
}

TEST_F(CsrPage, EncryptsTheGeneratedKeyWithItsOwnPassphrase) {
  ASSERT_TRUE(app_->ready());
  // The surrounding spaces are part of the passphrase. Opening the key with exactly this string
  // shows the passphrase is not trimmed.
  const std::string passphrase = " new key pass ";
  auto res = post({{"cn", "x", "", ""},
                   {"kind", "ed25519", "", ""},
                   {"key_passphrase", "not for the new key", "", ""},
                   {"out_key_passphrase", passphrase, "", ""}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // Once an output passphrase is given, no unencrypted key block may appear on the page.
  EXPECT_THAT(pem_blocks(res->body, "PRIVATE KEY"), IsEmpty());
  const auto keys = pem_blocks(res->body, "ENCRYPTED PRIVATE KEY");
  ASSERT_THAT(keys, SizeIs(1));
  // The single quotes keep the spaced passphrase together as one value of -passin.
  auto opened = openssl("pkey -in {in} -passin 'pass:" + passphrase + "' -pubout", bytes(keys[0]));
  EXPECT_EQ(opened.exit_code, 0) << opened.output;
  EXPECT_EQ(opened.output, request_public_key(res->body));
  EXPECT_EQ(fact(res->body, "Key"), "Ed25519");
}

TEST_F(CsrPage, SignsWithAnUploadedKeyAndNeverEchoesIt) {
  ASSERT_TRUE(app_->ready());
  struct Case {
    const char* name;
    std::string file;
    std::string passphrase;
    const char* public_key;
  };
  // The cases cross PEM with DER, PKCS#8 with traditional, and encrypted with plain. A passphrase
  // given for a plain key must be ignored without error.
  const Case cases[] = {
      {"PKCS#8 PEM", fixture("keys/p256.pkcs8.pem"), "", "keys/p256.pub.pem"},
      {"traditional DER", fixture("keys/rsa2048.trad.der"), "", "keys/rsa2048.pub.pem"},
      {"encrypted PKCS#8 DER", fixture("keys/ed25519.pkcs8.enc.der"), "fixture pass", "keys/ed25519.pub.pem"},
      {"encrypted traditional PEM", fixture("keys/p384.trad.enc.pem"), "fixture pass", "keys/p384.pub.pem"},
      {"passphrase given for a plain key", fixture("keys/p521.pkcs8.pem"), "unused", "keys/p521.pub.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The choices for a generated key are not read at all, whatever they hold.
    auto res = post({{"cn", "uploaded", "", ""},
                     key_file(c.file),
                     {"key_passphrase", c.passphrase, "", ""},
                     {"kind", "bogus", "", ""},
                     {"bits", "lots", "", ""},
                     {"curve", "none", "", ""},
                     {"out_key_passphrase", "ignored", "", ""}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(error_banner(res->body), "(none)");
    EXPECT_THAT(request_text(res->body), HasSubstr("verify OK"));
    // The request's key must match the stored public half of the uploaded key exactly.
    EXPECT_EQ(request_public_key(res->body), fixture(c.public_key));
    // No key block of any kind, plain or encrypted, is sent back for an uploaded key.
    EXPECT_THAT(res->body, Not(HasSubstr("PRIVATE KEY-----")));
  }
}

TEST_F(CsrPage, EmptyKeyFileCountsAsNoKey) {
  ASSERT_TRUE(app_->ready());
  // A zero-byte upload counts as no upload, so an EC key is generated and returned.
  auto res = post({{"cn", "x", "", ""}, key_file("", "empty.pem"), {"kind", "ec", "", ""}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const auto keys = pem_blocks(res->body, "PRIVATE KEY");
  ASSERT_THAT(keys, SizeIs(1));
  EXPECT_EQ(openssl("pkey -in {in} -pubout", bytes(keys[0])).output, request_public_key(res->body));
}

TEST_F(CsrPage, RefusedInputShowsItsMessageAndNothingOfTheRequest) {
  ASSERT_TRUE(app_->ready());
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
    std::string error;
  };
  // Each case carries "marker-" values, so any echo of the submitted fields on an error page is
  // caught.
  const Case cases[] = {
      {"no common name", {{"o", "marker-o", "", ""}}, "Subject must include CN"},
      {"common name of spaces", {{"cn", "   ", "", ""}, {"o", "marker-o", "", ""}}, "Subject must include CN"},
      {"three-letter country", {{"cn", "marker-cn", "", ""}, {"c", "deu", "", ""}},
       "country (C) must be a two-character code: DEU"},
      {"non-ASCII DNS name", {{"cn", "marker-cn", "", ""}, {"sans", "DNS:b\xC3\xBC" "cher.example", "", ""}},
       "DNS name must be ASCII (give an internationalised name in its A-label form): b\xC3\xBC" "cher.example"},
      {"encrypted key without passphrase", {{"cn", "marker-cn", "", ""}, key_file(fixture("keys/p256.pkcs8.enc.pem"))},
       "Could not load supplied private key: private key is encrypted and no passphrase was given"},
      {"encrypted DER key without passphrase",
       {{"cn", "marker-cn", "", ""}, key_file(fixture("keys/p256.pkcs8.enc.der"), "key.der")},
       "Could not load supplied private key: private key is encrypted and no passphrase was given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // kind is set to ec so each refusal comes from the checked input, not from the key choice,
    // which would give the generic error response instead.
    auto res = post(with(c.items, {{"kind", "ec", "", ""}}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(error_banner(res->body), c.error);
    EXPECT_THAT(res->body, Not(HasSubstr("-----BEGIN")));
    // On refusal, neither a PEM block nor the submitted field values appear on the page.
    EXPECT_THAT(res->body, Not(HasSubstr("marker-")));
  }
}

TEST_F(CsrPage, UnreadableKeyShowsTheLoadersMessage) {
  ASSERT_TRUE(app_->ready());
  struct Case {
    const char* name;
    std::string file;
    std::string passphrase;
  };
  // The cases are a wrong passphrase, a certificate in place of a key, four DER bytes and a PEM
  // cut off after 80 characters.
  const Case cases[] = {
      {"wrong passphrase", fixture("keys/rsa2048.pkcs8.enc.pem"), "wrong"},
      {"a certificate, not a key", fixture("certs/rsa-leaf.pem"), ""},
      {"a few bytes", "\x30\x03\x02\x01", ""},
      {"truncated PEM", fixture("keys/p256.pkcs8.pem").substr(0, 80), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post({{"cn", "x", "", ""}, key_file(c.file), {"key_passphrase", c.passphrase, "", ""}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string error = error_banner(res->body);
    EXPECT_THAT(error, ::testing::StartsWith("Could not load supplied private key: "));
    // Beyond the fixed prefix, the banner must carry some text from the key loader itself.
    EXPECT_GT(error.size(), std::string("Could not load supplied private key: ").size());
    EXPECT_THAT(res->body, Not(HasSubstr("-----BEGIN")));
  }
}

TEST_F(CsrPage, RefusedKeyChoicesEndInTheGenericErrorResponse) {
  ASSERT_TRUE(app_->ready());
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
  };
  // The refused choices are a 1024-bit RSA size, sizes that are not numbers (even for EC, where
  // size is otherwise unused), a lower-case curve name, an empty kind and DSA.
  const Case cases[] = {
      {"RSA 1024", {{"kind", "rsa", "", ""}, {"bits", "1024", "", ""}}},
      {"non-numeric size", {{"kind", "rsa", "", ""}, {"bits", "2k", "", ""}}},
      {"non-numeric size for an EC key", {{"kind", "ec", "", ""}, {"bits", "x", "", ""}}},
      {"lower-case curve", {{"kind", "ec", "", ""}, {"curve", "p-384", "", ""}}},
      {"empty kind", {{"kind", "", "", ""}}},
      {"DSA", {{"kind", "dsa", "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post(with(c.items, {{"cn", "x", "", ""}}));
    ASSERT_TRUE(res);
    // These choices end in status 500 rather than an error banner on a 200 page.
    EXPECT_EQ(res->status, 500);
    EXPECT_THAT(res->body, HasSubstr("500 Internal Server Error"));
    // Checking for "BEGIN" alone rules out any PEM block in the error body, whatever its label.
    EXPECT_THAT(res->body, Not(HasSubstr("BEGIN")));
  }
}

}  // namespace
}  // namespace quillmark

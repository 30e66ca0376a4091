// Runs the real executable: the inspection page's three readings in order, the chain check with
// an uploaded trust anchor, the renewal link, and the messages for content it cannot read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "crypto/convert.h"
#include "crypto/inspect.h"
#include "crypto/keys.h"
#include "crypto/openssl_cli.h"
#include "error.h"
#include "support/app_server.h"

namespace quillmark {
namespace {

using testing::AppServer;
using testing::as_text;
using testing::openssl;
using testing::read_fixture;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Drives the running app's /inspect page with multipart uploads and reads each answer back out of
// the returned HTML. InspectPage starts one server for the whole suite, and every test posts
// through post or inspect. Page pulls the kind, banners, subjects, renewal link and chain verdict
// out of the markup with regular expressions, then passes them through html_unescape. Where the
// page's exact wording comes from the crypto library, the test gets the expected text by calling
// that library directly, through verdict_text and the key reader, so expectations follow its
// messages. Fixtures are read as text from the certs fixture directory.
std::string fixture(const std::string& name) { return as_text(read_fixture("certs/" + name)); }

// Handles the five entities the page's escaping can produce. "&amp;" comes last, so "&amp;lt;"
// ends as the literal "&lt;" rather than "<". Each search resumes just after the inserted text, so
// "&amp;amp;" becomes "&amp;" and is not unescaped a second time.
std::string html_unescape(std::string text) {
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + plain.size())) {
      text.replace(at, entity.size(), plain);
    }
  }
  return text;
}

// all_matches returns the first group of every match of `pattern` in `page`, unescaped.
std::vector<std::string> all_matches(const std::string& page, const std::string& pattern) {
  // Every match contributes its first capture group. The patterns Page passes stop at the next "<"
  // or quote, so a group never spans markup.
  const std::regex re(pattern);
  std::vector<std::string> found;
  for (std::sregex_iterator it(page.begin(), page.end(), re), end; it != end; ++it) {
    found.push_back(html_unescape((*it)[1].str()));
  }
  return found;
}

// Page is what an answer of the inspection page shows.
struct Page {
  std::string html;
  // Checks the three data-kind markers in a fixed order and returns the first one present. A page
  // with none of them, such as a page showing only an error, reads as "none".
  std::string kind() const {
    if (html.find("data-kind=\"certificate\"") != std::string::npos) return "certificate";
    if (html.find("data-kind=\"csr\"") != std::string::npos) return "csr";
    if (html.find("data-kind=\"key\"") != std::string::npos) return "key";
    return "none";
  }
  // Each error banner yields one entry, so a page showing two messages fails a one-element
  // expectation.
  std::vector<std::string> errors() const { return all_matches(html, R"re(<div class="banner error" role="alert">([^<]*)</div>)re"); }
  std::vector<std::string> subjects() const { return all_matches(html, R"re(<dd class="subject">([^<]*)</dd>)re"); }
  std::string source_name() const { return first(R"re(<span class="mono" id="source-name">([^<]*)</span>)re"); }
  std::string renew_url() const { return first(R"re(id="renew-link" href="([^"]*)")re"); }
  std::string chain_verdict() const { return first(R"re(data-verdict="([^"]*)")re"); }
  std::string explanation() const { return first(R"re(<span class="explanation">([^<]*)</span>)re"); }
  // True only when the anchor's own facts block was rendered. In the chain cases it is absent
  // whenever the anchor file gave no certificate.
  bool has_anchor() const { return html.find("class=\"facts anchor\"") != std::string::npos; }
  bool has_pkcs12_hint() const { return html.find("id=\"pkcs12-hint\"") != std::string::npos; }
  // Returns the first capture, or an empty string when the pattern is absent. A missing link,
  // verdict or explanation therefore compares equal to "".
  std::string first(const std::string& pattern) const {
    auto found = all_matches(html, pattern);
    return found.empty() ? "" : found.front();
  }
};

// Gets the explanation the page must show by running the chain check directly. The first
// certificate of the upload is the leaf, the rest are intermediates, and only the first
// certificate of the anchor file is the anchor. Both inputs must hold at least one certificate,
// because front() is taken unchecked.
std::string verdict_text(const std::string& upload, const std::string& anchor) {
  auto certs = crypto::load_certs(crypto::as_bytes(upload)).certs;
  auto anchors = crypto::load_certs(crypto::as_bytes(anchor)).certs;
  return crypto::verify_chain(*certs.front(), std::span(certs).subspan(1), *anchors.front()).explanation;
}

class InspectPage : public ::testing::Test {
 protected:
  // The suite's tests share one server, created before the first test and deleted after the last,
  // so no test may depend on another's uploads.
  static void SetUpTestSuite() { app_ = new AppServer(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(app_->ready()) << app_->process().err(); }

  // Expects status 200 for every post, including unreadable content. Without any response it
  // returns an empty Page, whose kind is "none" and whose lists are empty, so the test fails on
  // its expectations instead of dereferencing a missing result.
  static Page post(const httplib::MultipartFormDataItems& items) {
    auto res = app_->client()->Post("/inspect", items);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    return {res->body};
  }
  // inspect uploads `content` as "cert_file" named `filename`, with further fields.
  static Page inspect(const std::string& filename, const std::string& content,
                      httplib::MultipartFormDataItems fields = {}) {
    // The file part is appended after the given fields, so a passphrase or trust anchor always
    // precedes it in the form.
    fields.push_back({"cert_file", content, filename, "application/octet-stream"});
    return post(fields);
  }
  static httplib::MultipartFormDataItems anchor(const std::string& content) {
    return {{"trust_anchor", content, "anchor.pem", "application/octet-stream"}};
  }

  static AppServer* app_;
};
AppServer* InspectPage::app_ = nullptr;

TEST_F(InspectPage, FormPostsTheFileThePassphraseAndTheAnchor) {
  auto res = app_->client()->Get("/inspect");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (const char* needle : {"enctype=\"multipart/form-data\"", "action=\"/inspect\"", "name=\"cert_file\"",
                             "name=\"passphrase\"", "name=\"trust_anchor\"", "name=\"pasted_text\""}) {
    EXPECT_THAT(res->body, HasSubstr(needle));
  }
}

TEST_F(InspectPage, WithoutAFileOrTextAsksForOne) {
  // An empty url-encoded body carries no form parts at all, unlike the multipart posts that
  // follow.
  auto bare = app_->client()->Post("/inspect", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200);
  EXPECT_EQ(Page{bare->body}.errors(), std::vector<std::string>{"Upload a cert / CSR / key file."});
  // An empty chosen file, even with a passphrase, and pasted text made only of whitespace both
  // count as no input. Both give the same message and no result.
  const std::vector<httplib::MultipartFormDataItems> posts = {
      {{"cert_file", "", "", "application/octet-stream"}, {"passphrase", "x", "", ""}},
      {{"pasted_text", " \r\n\t ", "", ""}},
  };
  for (const auto& items : posts) {
    const Page page = post(items);
    EXPECT_THAT(page.errors(), ElementsAre("Upload a cert / CSR / key file."));
    EXPECT_EQ(page.kind(), "none");
  }
}

// The readings are tried in order: certificates, then a request, then a key; the first that
// works is the result.
TEST_F(InspectPage, DescribesWhatTheFileHolds) {
  struct Case {
    std::string file;
    std::string passphrase;
    std::string kind;
    std::vector<std::string> subjects;
    std::string also;  // further text the result shows
  };
  const std::string leaf = "countryName=US, organizationName=Quillmark Test, commonName=www.example.test";
  const std::string issuing = "countryName=US, organizationName=Quillmark Test, commonName=Quillmark Test RSA Issuing CA";
  const std::string root = "countryName=US, organizationName=Quillmark Test, commonName=Quillmark Test RSA Root";
  const Case cases[] = {
      {"bundle-text.pem", "", "certificate", {leaf, issuing, root}, "<li class=\"mono\">IP:192.0.2.10</li>"},
      {"cert-then-key.pem", "", "certificate", {leaf}, "<li>serverAuth</li>"},
      {"rsa-leaf.der", "", "certificate", {leaf}, "<dd>v3</dd>"},
      {"chain-der.p7b", "", "certificate", {leaf, issuing, root}, ""},
      {"modern.p12", "hunter2", "certificate", {leaf, issuing, root}, ""},
      {"legacy.p12", "hunter2", "certificate", {leaf, issuing, root}, ""},
      {"request.pem", "", "csr", {"countryName=US, commonName=req.example.test"}, "<span class=\"badge ok signature\">valid</span>"},
      {"request.der", "", "csr", {"commonName=der.example.test"}, "<dd class=\"key-kind\">RSA-2048</dd>"},
      {"request-tampered.pem", "", "csr", {"commonName=tampered.example.test"}, "<span class=\"badge expired signature\">invalid</span>"},
      {"rsa-leaf.key", "", "key", {}, "<dd class=\"key-bits\">2048</dd>"},
      {"rsa-leaf.key.der", "", "key", {}, "<dd class=\"key-kind\">RSA</dd>"},
      {"rsa-leaf.enc.key", "hunter2", "key", {}, "-----BEGIN PUBLIC KEY-----\n"},
      {"ec-leaf.key", "", "key", {}, "<dd class=\"key-curve\">secp256r1</dd>"},
      {"ed-leaf.key", "", "key", {}, "<dd class=\"key-kind\">Ed25519</dd>"},
  };
  // Every upload sends a passphrase field, empty where none is needed. An empty "also" adds no
  // check, since every string contains the empty string. cert-then-key.pem reads as a certificate
  // because certificates are tried before keys.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Page page = inspect(c.file, fixture(c.file), {{"passphrase", c.passphrase, "", ""}});
    EXPECT_THAT(page.errors(), IsEmpty());
    EXPECT_EQ(page.kind(), c.kind);
    EXPECT_EQ(page.source_name(), c.file);
    EXPECT_EQ(page.subjects(), c.subjects);
    EXPECT_THAT(page.html, HasSubstr(c.also));
  }
}

TEST_F(InspectPage, ShowsFactsForReading) {
  const Page page = inspect("all-sans.pem", fixture("all-sans.pem"));
  // The fingerprints as the openssl tool computes them, in a block of their own.
  const std::string facts = fixture("all-sans.facts.txt");
  std::smatch sha256;
  ASSERT_TRUE(std::regex_search(facts, sha256, std::regex("sha256 Fingerprint=([0-9A-F:]+)")));
  std::string expected = sha256[1].str();
  // The tool prints upper-case hex; the page is expected to show the same colon-separated form in
  // lower case. Only the case is changed before comparing.
  std::transform(expected.begin(), expected.end(), expected.begin(), ::tolower);
  EXPECT_THAT(page.html, HasSubstr("<div class=\"fingerprint mono sha256\">" + expected + "</div>"));
  // SANs and EKUs as lists.
  EXPECT_THAT(page.html, HasSubstr("<li class=\"mono\">URI:https://example.test/path?q=1</li>"));
  EXPECT_THAT(page.html, HasSubstr("<li>msSmartcardLogin</li>"));
  // Days left: red once expired, amber within 30 days, green otherwise.
  EXPECT_THAT(page.html, HasSubstr("<span class=\"badge ok days\">"));
  const Page expired = inspect("expired.pem", fixture("expired.pem"));
  EXPECT_THAT(expired.html, HasSubstr("<span class=\"badge expired days\">expired "));
  // A certificate ending in 10 days falls inside the 30-day amber window. It is made at test time
  // from the leaf key, so its remaining days count from now.
  TempDir dir;
  const std::string key = (dir.path() / "k.pem").string();
  std::ofstream(key) << fixture("rsa-leaf.key");
  const auto soon = openssl("req -x509 -new -key " + key + " -subj /CN=soon.example.test -days 10");
  ASSERT_EQ(soon.exit_code, 0) << soon.output;
  const Page warn = inspect("soon.pem", soon.output);
  EXPECT_THAT(warn.html, HasSubstr("<span class=\"badge warn days\">"));
}

TEST_F(InspectPage, PastedTextIsInspectedWhenNoFileIsChosen) {
  // Only the text part is sent, so the page reads it and names the source "pasted text".
  const Page pasted = post({{"pasted_text", fixture("ec-leaf.pem"), "", ""}});
  EXPECT_EQ(pasted.kind(), "certificate");
  EXPECT_EQ(pasted.source_name(), "pasted text");
  EXPECT_THAT(pasted.subjects(), ElementsAre("commonName=ec.example.test"));
  // A chosen file wins over the text area.
  const Page both = post({{"pasted_text", fixture("ec-leaf.pem"), "", ""},
                          {"cert_file", fixture("request.pem"), "req.pem", "application/octet-stream"}});
  EXPECT_EQ(both.kind(), "csr");
  EXPECT_EQ(both.source_name(), "req.pem");
}

// Content that cannot be read is a message on the page carrying the key reader's error, never
// an error response.
TEST_F(InspectPage, UnreadableContentShowsTheKeyReadersMessage) {
  // Builds the expected message by running the key reader on the same bytes and passphrase, then
  // adding the page's fixed prefix. "loaded" marks content the reader accepted, which the next
  // check rejects as a case that proves nothing.
  auto key_error = [](const std::string& content, const std::string& passphrase) {
    try {
      crypto::load_private_key(crypto::as_bytes(content), passphrase);
    } catch (const Error& e) {
      return "Could not parse file as a cert, CSR, or key: " + e.message();
    }
    return std::string("loaded");
  };
  struct Case {
    const char* name;
    std::string content;
    std::string passphrase;
    bool pkcs12_hint;
  };
  // The PKCS#12 hint is expected for PKCS#12 content, whether its passphrase is missing or wrong.
  // An encrypted key failing the same ways gets no hint.
  const Case cases[] = {
      {"encrypted key without passphrase", fixture("rsa-leaf.enc.key"), "", false},
      {"encrypted key with a wrong passphrase", fixture("rsa-leaf.enc.key"), "wrong", false},
      {"PKCS#12 without passphrase", fixture("modern.p12"), "", true},
      {"PKCS#12 with a wrong passphrase", fixture("windows-3des.pfx"), "wrong", true},
      {"garbage", "\x30\x82\x01\x05garbage", "", false},
      {"empty file", "", "", false},
      {"text without PEM", "hello\n", "", false},
      {"truncated certificate", fixture("rsa-leaf.der").substr(0, 200), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Page page = inspect("upload.bin", c.content, {{"passphrase", c.passphrase, "", ""}});
    const std::string expected = key_error(c.content, c.passphrase);
    EXPECT_NE(expected, "loaded");
    // Exactly one banner and no result: the failure is shown inside a 200 page, which post already
    // checks.
    EXPECT_THAT(page.errors(), ElementsAre(expected));
    EXPECT_EQ(page.kind(), "none");
    EXPECT_EQ(page.has_pkcs12_hint(), c.pkcs12_hint);
  }
}

TEST_F(InspectPage, ChecksTheChainAgainstTheFirstCertificateOfTheAnchorFile) {
  const std::string bundle = fixture("bundle-text.pem");
  const std::string leaf = fixture("rsa-leaf.pem");
  const std::string root = fixture("rsa-root.pem");
  const std::string issuing = fixture("rsa-int.pem");
  struct Case {
    const char* name;
    std::string upload;
    std::string anchor;
    std::string verdict;      // "ok", "failed", or "" for no chain status
    std::string explanation;  // exact
    bool anchor_facts;
  };
  // "only the first anchor counts" passes because the issuing CA signs the leaf directly. With
  // root first, the anchor file's later certificates are not used as intermediates, and the lone
  // leaf cannot reach the root. An anchor file holding only a key gives no verdict and no banner.
  // Files not read as certificates give "failed" with a fixed message instead.
  const Case cases[] = {
      {"three certificates and the root", bundle, root, "ok", verdict_text(bundle, root), true},
      {"leaf without its issuing CA", leaf, root, "failed", verdict_text(leaf, root), true},
      {"only the first anchor counts", leaf, issuing + root, "ok", verdict_text(leaf, issuing), true},
      {"the anchor file's others are no intermediates", leaf, root + issuing, "failed", verdict_text(leaf, root), true},
      {"a forged leaf", fixture("forged-leaf.pem") + issuing, root, "failed",
       verdict_text(fixture("forged-leaf.pem") + issuing, root), true},
      {"anchor file with only a key", bundle, fixture("rsa-root.key"), "", "", false},
      {"protected PKCS#12 anchor", bundle, fixture("modern.p12"), "failed",
       "Could not parse trust anchor: unrecognized cert format", false},
      {"unreadable anchor", bundle, "junk", "failed", "Could not parse trust anchor: unrecognized cert format", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Page page = inspect("upload.pem", c.upload, anchor(c.anchor));
    EXPECT_EQ(page.kind(), "certificate");
    EXPECT_EQ(page.chain_verdict(), c.verdict);
    EXPECT_EQ(page.explanation(), c.explanation);
    // In these cases the anchor's facts appear exactly when a certificate was taken from the
    // anchor file.
    EXPECT_EQ(page.has_anchor(), c.anchor_facts);
    // Every certificate result carries the renewal link, whatever the chain verdict.
    EXPECT_THAT(page.renew_url(), ::testing::StartsWith("/csr?"));
    // An empty verdict selects the failed banner here, and the next check then expects that banner
    // to be absent. So "ok" shows the verified banner, "failed" shows the failed banner, and no
    // verdict shows neither.
    const char* banner = c.verdict == "ok" ? "<strong>Chain verified.</strong>" : "<strong>Chain check failed.</strong>";
    EXPECT_EQ(page.html.find(banner) != std::string::npos, !c.verdict.empty());
  }
  // An anchor beside a request or a key is ignored.
  for (const char* file : {"request.pem", "rsa-leaf.key"}) {
    SCOPED_TRACE(file);
    const Page page = inspect(file, fixture(file), anchor(root));
    EXPECT_NE(page.kind(), "certificate");
    EXPECT_EQ(page.chain_verdict(), "");
  }
}

TEST_F(InspectPage, RenewalLinkCarriesTheSubjectAndTheHostNamesFormEncoded) {
  TempDir dir;
  const std::string key = (dir.path() / "k.pem").string();
  std::ofstream(key) << fixture("rsa-leaf.key");
  // Self-signs with the leaf key for 30 days. -utf8 makes the tool take the subject bytes as
  // UTF-8, so the multibyte common name reaches the certificate.
  auto make = [&](const std::string& options) {
    const auto made = openssl("req -x509 -new -key " + key + " -days 30 -utf8 " + options);
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return made.output;
  };
  struct Case {
    const char* name;
    std::string cert;
    std::string link;
  };
  // In the expected links, spaces become "+" ("Saint Louis" to "Saint+Louis"). ",", "=", ":", "@"
  // and line breaks are percent-encoded, while "~", "_", "." and "-" stay as they are, and SANs
  // are joined by line breaks into one sans value. Parameters keep one order (cn, o, ou, l, st, c,
  // email, sans), and any the certificate lacks are left out. A certificate with none of them
  // therefore gives the bare "/csr?".
  const Case cases[] = {
      // Two OUs (the second wins), values with ", " and "=", every SAN kind: only DNS, IP and
      // e-mail names are carried.
      {"all SAN kinds", fixture("all-sans.pem"),
       "/csr?cn=all%2C+sans%3Dyes&o=Acme%2C+Inc.&ou=PKI%3DTeam&c=US&email=pki%40example.test"
       "&sans=DNS%3Ahost.example.test%0AIP%3A192.0.2.1%0AIP%3A2001%3Adb8%3A%3A1%3A0%3A0%3A1"
       "%0AIP%3A2001%3Adb8%3A%3A1%0AIP%3Afe80%3A%3A%0Aemail%3Aops%40example.test"},
      {"plain leaf", fixture("rsa-leaf.pem"),
       "/csr?cn=www.example.test&o=Quillmark+Test&c=US"
       "&sans=DNS%3Awww.example.test%0ADNS%3Aexample.test%0AIP%3A192.0.2.10"},
      {"UTF-8 and spaces, a URI name only",
       make("-subj '/CN=Zo\xC3\xAB Test/OU=First/OU=Second Unit/L=Saint Louis/ST=MO~x_y' "
            "-addext subjectAltName=URI:https://zoe.example.test"),
       "/csr?cn=Zo%C3%AB+Test&ou=Second+Unit&l=Saint+Louis&st=MO~x_y"},
      {"none of the seven attributes and no SANs", make("-subj /serialNumber=42"), "/csr?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Page page = inspect("cert.pem", c.cert);
    EXPECT_EQ(page.renew_url(), c.link);
  }
}

}  // namespace
}  // namespace quillmark

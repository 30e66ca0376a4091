// The CA pages against the running executable: list, record form and save rules, delete, the
// connection test (its domain-controller guess, which probes run, caught errors, real peers)
// and the submission notice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "peers/peers.h"
#include "support/app_server.h"

namespace quillmark {
namespace {

using testing::AppServer;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;
using Items = httplib::MultipartFormDataItems;

// The cases rely on a record of this name in the starting inventory. It has no base URL and is
// listed and used as a parent, alongside the records ICA-CORP and ICA-LAB.
const std::string ROOT = "Wexmoor Offline Root CA";

// Reads the whole file as bytes. A missing file gives an empty string rather than an error, and
// Json::parse then throws on it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// html escapes text the way the page templates write it.
std::string html(const std::string& text) {
  // Expected strings are built with this function so they match the page byte for byte. For
  // example, "Lab & <Test> CA" becomes "Lab &amp; &lt;Test&gt; CA".
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// input_value returns the value attribute of the input with the given id, or nothing.
std::optional<std::string> input_value(const std::string& body, const std::string& id) {
  std::smatch m;
  // The pattern needs id before value inside one tag with no '>' between them. id is inserted
  // unescaped into the regex, so only plain ids work. The returned value is still HTML-escaped as
  // it appears in the page.
  if (!std::regex_search(body, m, std::regex("<input[^>]*id=\"" + id + "\"[^>]*value=\"([^\"]*)\""))) return std::nullopt;
  return m[1].str();
}

// segment percent-encodes a CA name as one path segment, everything but unreserved characters.
std::string segment(const std::string& name) {
  // Every other byte, including each byte of a UTF-8 sequence, becomes % plus two uppercase hex
  // digits. For example, "Lab & <Test> CA" gives Lab%20%26%20%3CTest%3E%20CA, the link the list
  // test expects.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Items text_items(const std::vector<std::pair<std::string, std::string>>& fields) {
  Items items;
  // Each pair becomes a multipart item with no file name and no content type, that is, a plain
  // text form field.
  for (const auto& [name, value] : fields) items.push_back({name, value, "", ""});
  return items;
}

// One application for the cases below; each case works on records of its own names.
class CaPages : public ::testing::Test {
 protected:
  // One AppServer serves every case in the suite, so records saved by one case remain for later
  // cases. Distinct record names per case keep the results independent of run order.
  static void SetUpTestSuite() { app_ = new AppServer(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  // A case stops here if the server never became ready, printing the process's error output.
  void SetUp() override { ASSERT_TRUE(app_->ready()) << app_->process().err(); }

  // Cases read, and in one place rewrite, the server's cas.json in its state directory directly
  // rather than through the pages.
  static std::filesystem::path inventory_file() { return app_->state_dir() / "cas.json"; }
  static Json inventory() { return Json::parse(read_file(inventory_file())); }
  // Parses the file afresh on each call so the latest save shows. It returns the first record
  // whose name matches exactly; a name differing only in case does not match.
  static std::optional<Json> record(const std::string& name) {
    const Json doc = inventory();
    for (const auto& r : doc["cas"]) {
      if (r["name"] == name) return r;
    }
    return std::nullopt;
  }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    const Json doc = inventory();
    for (const auto& r : doc["cas"]) out.push_back(r["name"].get<std::string>());
    return out;
  }
  static httplib::Result save(const std::vector<std::pair<std::string, std::string>>& fields) {
    return app_->client()->Post("/cas/save", text_items(fields));
  }
  // Posts a save with only the given fields and requires the 302 redirect. Because ASSERT in a
  // void helper returns only from the helper, the calling case continues after a failure here.
  static void add(const std::string& name, const std::string& base_url, std::optional<std::string> domain = {},
                  bool verify_tls = false) {
    std::vector<std::pair<std::string, std::string>> fields = {{"name", name}, {"base_url", base_url}};
    if (domain) fields.push_back({"domain", *domain});
    if (verify_tls) fields.push_back({"verify_tls", "on"});
    auto res = save(fields);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302);
  }
  static httplib::Result run_test(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields) {
    // The name goes through segment so names with spaces or markup stay a single path segment.
    return app_->client()->Post("/cas/test/" + segment(name), text_items(fields));
  }

  static AppServer* app_;
};
AppServer* CaPages::app_ = nullptr;

TEST_F(CaPages, ListShowsEveryRecordWithItsActions) {
  add("Lab & <Test> CA", "https://ica-lab.example");
  auto res = app_->client()->Get("/cas");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // Each record must have edit, test and submit links and a delete form, with the name
  // HTML-escaped in text and percent-encoded in URLs. The raw <Test> must not appear anywhere in
  // the page.
  for (const std::string& name : {ROOT, std::string("ICA-CORP"), std::string("ICA-LAB")}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(res->body, HasSubstr(html(name)));
    EXPECT_THAT(res->body, HasSubstr("href=\"/cas/edit/" + segment(name) + "\""));
    EXPECT_THAT(res->body, HasSubstr("href=\"/cas/test/" + segment(name) + "\""));
    EXPECT_THAT(res->body, HasSubstr("href=\"/cas/submit/" + segment(name) + "\""));
    EXPECT_THAT(res->body, HasSubstr("action=\"/cas/delete/" + segment(name) + "\""));
  }
  EXPECT_THAT(res->body, HasSubstr("Lab &amp; &lt;Test&gt; CA"));
  EXPECT_THAT(res->body, HasSubstr("href=\"/cas/edit/Lab%20%26%20%3CTest%3E%20CA\""));
  EXPECT_THAT(res->body, Not(HasSubstr("<Test>")));
  // The encoded link leads to the record.
  auto edit = app_->client()->Get("/cas/edit/Lab%20%26%20%3CTest%3E%20CA");
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->status, 200);
  EXPECT_EQ(input_value(edit->body, "name"), html("Lab & <Test> CA"));
}

TEST_F(CaPages, UnknownNameAnswersNotFoundOnEveryNameRoute) {
  struct Case {
    const char* method;
    std::string path;
  };
  // Names match exactly, so ica-corp does not find ICA-CORP. Each POST carries probe_https so the
  // request is a complete probe run, leaving the unknown name as the only reason for the 404.
  const Case cases[] = {
      {"GET", "/cas/edit/Nobody"},      {"GET", "/cas/test/Nobody"},   {"POST", "/cas/test/Nobody"},
      {"GET", "/cas/submit/Nobody"},    {"POST", "/cas/submit/Nobody"}, {"GET", "/cas/edit/ica-corp"},
      {"POST", "/cas/submit/ica-corp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto client = app_->client();
    auto res = std::string(c.method) == "GET" ? client->Get(c.path) : client->Post(c.path, Items{{"probe_https", "on", "", ""}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
}

TEST_F(CaPages, NewAndEditFormsShowTheRecord) {
  auto fresh = app_->client()->Get("/cas/new");
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->status, 200);
  // A new form shows an empty name and the defaults ntlm and issuing. The edit form fills each
  // input from the stored record, ticks verify_tls when it is set, and posts as multipart.
  EXPECT_EQ(input_value(fresh->body, "name"), "");
  EXPECT_EQ(input_value(fresh->body, "auth_type"), "ntlm");
  EXPECT_EQ(input_value(fresh->body, "role"), "issuing");

  auto edit = app_->client()->Get("/cas/edit/ICA-CORP");
  ASSERT_TRUE(edit);
  ASSERT_EQ(edit->status, 200);
  EXPECT_EQ(input_value(edit->body, "name"), "ICA-CORP");
  EXPECT_EQ(input_value(edit->body, "base_url"), "https://ica-corp.corp.wexmoor.example");
  EXPECT_EQ(input_value(edit->body, "domain"), "CORP");
  EXPECT_EQ(input_value(edit->body, "parent"), ROOT);
  EXPECT_THAT(edit->body, HasSubstr("name=\"verify_tls\" checked"));
  EXPECT_THAT(edit->body, HasSubstr("enctype=\"multipart/form-data\""));
}

TEST_F(CaPages, SaveStoresEachFieldByItsRule) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string stored_name;
    Json expected;  // the fields that matter for the case
  };
  // Text fields are trimmed. An absent field takes its default: ntlm, issuing, an empty base_url,
  // and null for the optional fields. A present but empty auth_type or role is stored as empty.
  // Blank optional fields become null. verify_tls is true only for the value on. A parent need not
  // name an existing record.
  const Case cases[] = {
      {"every field, trimmed",
       {{"name", "  Full CA "}, {"base_url", " https://ica-full.example/ "}, {"domain", " FULL "},
        {"auth_type", " kerberos "}, {"default_template", " WebServer "}, {"description", " a CA "},
        {"role", " offline-root "}, {"parent", " " + ROOT + " "}, {"verify_tls", "on"}},
       "Full CA",
       {{"name", "Full CA"}, {"base_url", "https://ica-full.example/"}, {"domain", "FULL"}, {"auth_type", "kerberos"},
        {"default_template", "WebServer"}, {"description", "a CA"}, {"role", "offline-root"}, {"parent", ROOT},
        {"verify_tls", true}}},
      {"only a name: defaults, no verification",
       {{"name", "Bare CA"}},
       "Bare CA",
       {{"base_url", ""}, {"domain", nullptr}, {"auth_type", "ntlm"}, {"default_template", nullptr},
        {"description", nullptr}, {"role", "issuing"}, {"parent", nullptr}, {"verify_tls", false}}},
      {"empty and blank fields",
       {{"name", "Empty CA"}, {"base_url", "  "}, {"domain", "  "}, {"auth_type", ""}, {"default_template", ""},
        {"description", " "}, {"role", "  "}, {"parent", ""}, {"verify_tls", "true"}},
       "Empty CA",
       {{"base_url", ""}, {"domain", nullptr}, {"auth_type", ""}, {"default_template", nullptr},
        {"description", nullptr}, {"role", ""}, {"parent", nullptr}, {"verify_tls", false}}},
      {"a parent that names no record", {{"name", "Orphan CA"}, {"parent", "Nobody"}}, "Orphan CA", {{"parent", "Nobody"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto res = save(c.fields);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/cas");
    auto stored = record(c.stored_name);
    ASSERT_TRUE(stored);
    for (const auto& [key, value] : c.expected.items()) {
      EXPECT_EQ((*stored)[key], value) << key;
    }
    EXPECT_TRUE((*stored)["added_at"].is_string());
    // Ten keys: the nine form fields plus the added_at stamp set by the save.
    EXPECT_EQ(stored->size(), 10u);
  }
}

TEST_F(CaPages, BlankNameIsRefusedWithTheTypedValuesKept) {
  const std::string before = read_file(inventory_file());
  // A tab counts as blank, just like spaces and the empty string.
  for (const std::string name : {"", "   ", "\t"}) {
    SCOPED_TRACE("name \"" + name + "\"");
    auto res = save({{"name", name},
                     {"base_url", "https://typed.example"},
                     {"domain", "TYPED"},
                     {"description", "typed <text>"},
                     {"verify_tls", "on"}});
    ASSERT_TRUE(res);
    // A refused save re-renders the form with status 200 instead of redirecting. Every typed value
    // is kept: the description escaped inside the textarea and the box still ticked.
    ASSERT_EQ(res->status, 200);
    EXPECT_THAT(res->body, HasSubstr("Name is required."));
    EXPECT_EQ(input_value(res->body, "base_url"), "https://typed.example");
    EXPECT_EQ(input_value(res->body, "domain"), "TYPED");
    EXPECT_THAT(res->body, HasSubstr(">typed &lt;text&gt;</textarea>"));
    EXPECT_THAT(res->body, HasSubstr("name=\"verify_tls\" checked"));
  }
  // A request with no name field at all is refused the same way. After all four attempts the file
  // must be byte-identical to before.
  auto missing = app_->client()->Post("/cas/save", Items{{"base_url", "https://typed.example", "", ""}});
  ASSERT_TRUE(missing);
  EXPECT_THAT(missing->body, HasSubstr("Name is required."));
  EXPECT_EQ(read_file(inventory_file()), before);
}

TEST_F(CaPages, SavingUnderTheSameNameReplacesInPlaceWithANewStamp) {
  add("Replace-A", "https://one.example");
  add("Replace-B", "https://two.example");
  // Age the stamp of Replace-A, so that a kept stamp would show.
  Json doc = inventory();
  for (auto& r : doc["cas"]) {
    if (r["name"] == "Replace-A") r["added_at"] = "2000-01-01T00:00:00Z";
  }
  // The edited document is written over the file while the server runs. The final check relies on
  // the next save reading the file as written here.
  std::ofstream(inventory_file(), std::ios::trunc) << doc.dump(2);

  // Saving Replace-A again must keep its place just before Replace-B, leave exactly one record of
  // that name, take the new values and write a fresh added_at.
  add("Replace-A", "https://changed.example", "NEW");
  const auto list = names();
  const auto a = std::find(list.begin(), list.end(), "Replace-A");
  ASSERT_NE(a, list.end());
  ASSERT_NE(a + 1, list.end());
  EXPECT_EQ(*(a + 1), "Replace-B");
  EXPECT_EQ(std::count(list.begin(), list.end(), "Replace-A"), 1);
  EXPECT_EQ((*record("Replace-A"))["base_url"], "https://changed.example");
  EXPECT_NE((*record("Replace-A"))["added_at"], "2000-01-01T00:00:00Z");
}

TEST_F(CaPages, RenamingInTheFormKeepsBothRecords) {
  // Records are matched only by name. Two saves with different names but the same other values
  // give two records; nothing treats the second save as a rename.
  add("Rename-Old", "https://rename.example", "RN");
  add("Rename-New", "https://rename.example", "RN");
  auto res = app_->client()->Get("/cas");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("Rename-Old"));
  EXPECT_THAT(res->body, HasSubstr("Rename-New"));
  EXPECT_TRUE(record("Rename-Old"));
  EXPECT_TRUE(record("Rename-New"));
}

TEST_F(CaPages, DeleteRemovesTheNamedRecordsAndAlwaysRedirects) {
  add("Delete-Me", "https://gone.example");
  auto res = app_->client()->Post("/cas/delete/Delete-Me", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/cas");
  EXPECT_FALSE(record("Delete-Me"));

  // Deleting a name that is already gone still redirects to /cas and leaves the file unchanged
  // byte for byte.
  const std::string before = read_file(inventory_file());
  auto again = app_->client()->Post("/cas/delete/Delete-Me", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 302);
  EXPECT_EQ(again->get_header_value("Location"), "/cas");
  EXPECT_EQ(read_file(inventory_file()), before);
}

TEST_F(CaPages, TestFormGuessesTheDomainController) {
  add("Guess-Caps", "https://ICA-X.corp:8443/x");
  add("Guess-Other", "https://web.corp/certsrv");
  add("Guess-Bare", "ica-bare.corp");
  add("Guess-Last", "https://proxy//iCa-last.corp/x/y");
  add("Guess-Path", "https://ica-path.corp/x//web/y");
  add("Guess-Short", "https://ica");
  // The guess comes from the base URL's host, with the scheme optional and the port kept. When the
  // host starts with ica- in any case, that prefix is replaced by dc- and the rest keeps its case.
  // The cases fit reading the host after the last // in the URL: Guess-Last gives dc-last.corp,
  // while Guess-Path, whose last // leads to web, gives nothing. A bare ica, a host without the
  // prefix, or an empty URL also give nothing.
  const std::pair<std::string, std::string> cases[] = {
      {ROOT, ""},
      {"ICA-CORP", "dc-corp.corp.wexmoor.example"},
      {"ICA-LAB", "dc-lab.lab.wexmoor.example"},
      {"Guess-Caps", "dc-X.corp:8443"},
      {"Guess-Other", ""},
      {"Guess-Bare", "dc-bare.corp"},
      {"Guess-Last", "dc-last.corp"},
      {"Guess-Short", ""},
      {"Guess-Path", ""},
  };
  for (const auto& [name, guess] : cases) {
    SCOPED_TRACE(name);
    auto res = app_->client()->Get("/cas/test/" + segment(name));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(input_value(res->body, "dc_host"), guess);
    // The GET form always has a password input and never a result section; only a POST run adds
    // results.
    EXPECT_THAT(res->body, HasSubstr("type=\"password\" id=\"password\" name=\"password\""));
    EXPECT_THAT(res->body, Not(HasSubstr("id=\"result\"")));
  }
}

TEST_F(CaPages, TestRunRunsOnlyTheProbesThatCanRun) {
  // free_port yields a port with no listener, so a connection there is refused. 99999 lies outside
  // the TCP port range.
  const int closed = testing::free_port();
  add("Closed CA", "https://127.0.0.1:" + std::to_string(closed));
  add("Bad Port CA", "https://127.0.0.1:99999");
  struct Case {
    const char* label;
    std::string ca;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // A probe runs only when its box carries the value on and its target is known. An empty base URL
  // or a blank dc_host marks that probe skipped, and nothing-ran appears when no probe ran. An
  // error thrown by a probe call appears as kind: message in that probe's result section, and the
  // page still answers 200.
  const Case cases[] = {
      {"nothing ticked",
       "ICA-CORP",
       {{"dc_host", "127.0.0.1"}, {"username", "u"}, {"password", "p"}},
       {"id=\"nothing-ran\""},
       {"id=\"https-result\"", "id=\"ldaps-result\"", "id=\"templates\"", "id=\"templates-error\""}},
      {"ticks other than \"on\"",
       "ICA-CORP",
       {{"probe_https", "true"}, {"probe_ldaps", "1"}, {"dc_host", "127.0.0.1"}},
       {"id=\"nothing-ran\""},
       {"id=\"https-result\"", "id=\"ldaps-result\""}},
      {"HTTPS ticked, empty base URL",
       ROOT,
       {{"probe_https", "on"}},
       {"id=\"https-skipped\"", "id=\"nothing-ran\""},
       {"id=\"https-result\""}},
      {"LDAPS ticked, blank domain controller",
       "Closed CA",
       {{"probe_ldaps", "on"}, {"dc_host", "   "}},
       {"id=\"ldaps-skipped\""},
       {"id=\"ldaps-result\"", "id=\"https-result\""}},
      {"refused port",
       "Closed CA",
       {{"probe_https", "on"}, {"username", "u"}, {"password", "p"}},
       {"id=\"https-result\"", "connection actively refused (no listener on this port, or firewall RST)",
        "TCP connect to 127.0.0.1:" + std::to_string(closed) + " failed", "<li class=\"layer fail\">"},
       {"id=\"ldaps-result\"", "id=\"nothing-ran\""}},
      {"probe call fails: error summary",
       "Bad Port CA",
       {{"probe_https", "on"}},
       {"id=\"https-result\"", "InvalidArgument: invalid port in base_url: 99999"},
       {"id=\"ldaps-result\""}},
      {"LDAPS probe call fails: error summary",
       "Closed CA",
       {{"probe_ldaps", "on"}, {"dc_host", std::string("dc\0x", 4)}, {"username", "u"}, {"password", "p"}},
       {"id=\"ldaps-result\"", "InvalidArgument: host name contains a NUL character"},
       {"id=\"templates\"", "id=\"templates-error\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto res = run_test(c.ca, c.fields);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_THAT(res->body, HasSubstr("id=\"result\""));
    for (const auto& text : c.present) EXPECT_THAT(res->body, HasSubstr(text));
    for (const auto& text : c.absent) EXPECT_THAT(res->body, Not(HasSubstr(text)));
  }
}

TEST_F(CaPages, TestRunShowsTheDomainControllerAsSentAndNoCredential) {
  const std::string user = "operator-7f3e";
  const std::string password = " S3cret&<Pa55> ";
  // The password has surrounding spaces and markup, so any echo, whether raw, escaped or partial,
  // would show up in the checks below.
  auto res = run_test("ICA-CORP", {{"dc_host", "  dc9.example  "}, {"username", user}, {"password", password}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // dc_host comes back trimmed. username and password are never put back into inputs, and none of
  // the secrets may appear anywhere in the page.
  EXPECT_EQ(input_value(res->body, "dc_host"), "dc9.example");
  EXPECT_EQ(input_value(res->body, "username"), std::nullopt);
  EXPECT_EQ(input_value(res->body, "password"), std::nullopt);
  for (const std::string& secret : {user, password, html(password), std::string("S3cret")}) {
    EXPECT_THAT(res->body, Not(HasSubstr(secret)));
  }
}

TEST_F(CaPages, SubmissionPageAndItsNotice) {
  add("Submit <&> CA", "https://ica-submit.example");
  auto page = app_->client()->Get("/cas/submit/" + segment("Submit <&> CA"));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("action=\"/cas/submit/" + segment("Submit <&> CA") + "\""));
  // The GET page must not carry the notice. html() writes the apostrophe of doesn't as &#39;, the
  // form searched for here.
  EXPECT_THAT(page->body, Not(HasSubstr("doesn&#39;t submit")));

  // Both an empty urlencoded POST and a multipart POST with unrelated csr and error fields must
  // show the same notice, with the CA name escaped inside it.
  const Items forms[] = {Items{}, Items{{"csr", "-----BEGIN CERTIFICATE REQUEST-----", "", ""}, {"error", "x", "", ""}}};
  for (const auto& form : forms) {
    const std::string path = "/cas/submit/" + segment("Submit <&> CA");
    auto res = form.empty() ? app_->client()->Post(path, "", "application/x-www-form-urlencoded")
                            : app_->client()->Post(path, form);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_THAT(res->body,
                HasSubstr(html("Quillmark v0.1 doesn't submit to Submit <&> CA yet \xE2\x80\x94 the AD CS HTTP "
                               "enrollment client is the v0.2 deliverable. The CSR you built can be submitted "
                               "manually via /certsrv on the ICA in the meantime.")));
  }
}

// An inventory element with a key that is no record field: the pages that list fail with the
// generic error, while save and delete still work and keep that element.
TEST(CaPagesBrokenInventory, ListingPagesFailWhileSaveAndDeleteWork) {
  // A separate AppServer keeps the damaged inventory away from the server shared by the CaPages
  // suite.
  AppServer app;
  ASSERT_TRUE(app.ready());
  const auto file = app.state_dir() / "cas.json";
  Json doc = Json::parse(read_file(file));
  doc["cas"][0]["colour"] = "red";
  std::ofstream(file, std::ios::trunc) << doc.dump(2);

  for (const std::string path : {"/cas", "/cas/edit/ICA-CORP", "/cas/test/ICA-CORP", "/cas/submit/ICA-CORP"}) {
    SCOPED_TRACE(path);
    auto res = app.client()->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // The 500 page must not reveal the offending key.
    EXPECT_THAT(res->body, Not(HasSubstr("colour")));
  }
  auto saved = app.client()->Post("/cas/save", Items{{"name", "Still Works", "", ""}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 302);
  auto deleted = app.client()->Post("/cas/delete/ICA-LAB", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 302);
  Json after = Json::parse(read_file(file));
  // The odd key survives both rewrites, made by the save and by the delete.
  EXPECT_EQ(after["cas"][0]["colour"], "red");
  EXPECT_EQ(after["cas"].back()["name"], "Still Works");
  EXPECT_EQ(after["cas"].size(), 3u);  // root (odd key kept), ICA-CORP, Still Works
}

// The connection test against the real peers: a Samba domain controller (LDAPS on 636, with
// five certificate templates) and an Apache Web Enrollment stand-in demanding NTLM.
class CaTestAgainstPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Start order: the exclusive lock first, then Samba, then Apache on a fresh port, and the
    // application last. Teardown deletes in reverse, so the lock is released only after both peers
    // are gone.
    lock_ = new testing::ExclusivePeerLock("samba", 300);
    samba_ = new testing::Peer("samba.sh", {}, 90);
    samba_->start();
    apache_port_ = testing::free_port();
    apache_ = new testing::Peer("apache.sh", {std::to_string(apache_port_)}, 60);
    apache_->start();
    app_ = new AppServer();
  }
  static void TearDownTestSuite() {
    delete app_;
    delete apache_;
    delete samba_;
    delete lock_;
  }
  void SetUp() override { ASSERT_TRUE(app_->ready()); }

  static void add(const std::string& name, std::optional<std::string> domain) {
    // Every peer record points its base URL at the local Apache port, and gets a domain only when
    // one is given.
    Items items{{"name", name, "", ""}, {"base_url", "https://127.0.0.1:" + std::to_string(apache_port_), "", ""}};
    if (domain) items.push_back({"domain", *domain, "", ""});
    auto res = app_->client()->Post("/cas/save", items);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302);
  }
  static std::string run(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields) {
    auto res = app_->client()->Post("/cas/test/" + segment(name), text_items(fields));
    // On a failed request the case is marked failed and an empty body returned, so the later
    // substring checks fail instead of dereferencing a null result.
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200);
    return res->body;
  }

  static testing::ExclusivePeerLock* lock_;
  static testing::Peer* samba_;
  static testing::Peer* apache_;
  static int apache_port_;
  static AppServer* app_;
};
testing::ExclusivePeerLock* CaTestAgainstPeers::lock_ = nullptr;
testing::Peer* CaTestAgainstPeers::samba_ = nullptr;
testing::Peer* CaTestAgainstPeers::apache_ = nullptr;
int CaTestAgainstPeers::apache_port_ = 0;
AppServer* CaTestAgainstPeers::app_ = nullptr;

TEST_F(CaTestAgainstPeers, CredentialedRunListsTheTemplatesWithDecodedFlags) {
  add("Peer LAB", "LAB");
  const std::string body = run("Peer LAB", {{"probe_https", "on"},
                                            {"probe_ldaps", "on"},
                                            {"dc_host", "127.0.0.1"},
                                            {"username", "alice"},
                                            {"password", "Passw0rd!"},
                                            {"domain", ""}});
  // Web Enrollment: every layer passed, with the server certificate shown.
  EXPECT_THAT(body, HasSubstr("All layers OK"));
  EXPECT_THAT(body, Not(HasSubstr("layer fail")));
  EXPECT_THAT(body, HasSubstr("<dt>Server certificate subject</dt>"));
  // The empty domain field falls back to the CA's domain.
  EXPECT_THAT(body, HasSubstr("LDAPS bind succeeded as LAB\\alice."));
  EXPECT_THAT(body, HasSubstr("CN=Configuration,DC=lab,DC=test"));
  // The templates, sorted by display name, flags decoded beside their raw numbers.
  ASSERT_THAT(body, HasSubstr("id=\"templates\""));
  EXPECT_THAT(body, HasSubstr("Certificate templates (5)"));
  // Plain byte order would put W before a, so alpha Phone appearing first shows the sort by
  // display name ignores case.
  const auto alpha = body.find("alpha Phone");
  const auto web = body.find("Web Server");
  ASSERT_NE(alpha, std::string::npos);
  ASSERT_NE(web, std::string::npos);
  EXPECT_LT(alpha, web);
  EXPECT_THAT(body, HasSubstr("<li>enrollee supplies subject</li>"));
  EXPECT_THAT(body, HasSubstr("<li>subject require directory path</li>"));
  EXPECT_THAT(body, HasSubstr("-1509949440"));
  EXPECT_THAT(body, HasSubstr("<li>auto enrollment</li>"));
  EXPECT_THAT(body, HasSubstr("<li>serverAuth</li>"));
  EXPECT_THAT(body, HasSubstr("<li>1.2.3.4.5.6.7</li>"));
  EXPECT_THAT(body, HasSubstr("<td>4096</td>"));
  EXPECT_THAT(body, Not(HasSubstr("Passw0rd!")));
  // alice followed by a quote would mean the user name was written into an attribute value.
  EXPECT_THAT(body, Not(HasSubstr("alice\"")));
}

TEST_F(CaTestAgainstPeers, TemplatesNeedABoundUserWithPassword) {
  add("Peer No Domain", std::nullopt);
  add("Peer LAB Too", "LAB");
  struct Case {
    const char* label;
    std::string ca;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> present;
  };
  // Templates are listed only after a bind with both a user name and a password succeeds, so each
  // of these cases must leave out both the templates section and its error. A wrong password fails
  // both the LDAPS bind and the NTLM layer of the HTTPS probe.
  const Case cases[] = {
      {"anonymous",
       "Peer LAB Too",
       {{"probe_https", "on"}, {"probe_ldaps", "on"}, {"dc_host", "127.0.0.1"}},
       {"LDAPS reachable (anonymous; provide creds for bind verification).", "All layers OK", "not tried"}},
      {"user name without password",
       "Peer LAB Too",
       {{"probe_ldaps", "on"}, {"dc_host", "127.0.0.1"}, {"username", "alice"}},
       {"LDAPS reachable (anonymous; provide creds for bind verification)."}},
      {"no domain anywhere: a bare user name does not bind",
       "Peer No Domain",
       {{"probe_ldaps", "on"}, {"dc_host", "127.0.0.1"}, {"username", "alice"}, {"password", "Passw0rd!"}},
       {"LDAPS bind failed: invalidCredentials"}},
      {"wrong password",
       "Peer LAB Too",
       {{"probe_https", "on"}, {"probe_ldaps", "on"}, {"dc_host", "127.0.0.1"}, {"username", "alice"},
        {"password", "wrong"}},
       {"LDAPS bind failed: invalidCredentials", "NTLM authentication rejected (HTTP 401)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string body = run(c.ca, c.fields);
    EXPECT_THAT(body, HasSubstr("id=\"ldaps-result\""));
    EXPECT_THAT(body, Not(HasSubstr("id=\"templates\"")));
    EXPECT_THAT(body, Not(HasSubstr("id=\"templates-error\"")));
    for (const auto& text : c.present) EXPECT_THAT(body, HasSubstr(text));
  }
  // The domain typed on the form qualifies the user name.
  const std::string body = run("Peer No Domain", {{"probe_ldaps", "on"},
                                                  {"dc_host", "127.0.0.1"},
                                                  {"username", "alice"},
                                                  {"password", "Passw0rd!"},
                                                  {"domain", " LAB "}});
  // The form's domain is trimmed before it qualifies the user name, and it is used here because
  // the record has no domain of its own.
  EXPECT_THAT(body, HasSubstr("LDAPS bind succeeded as LAB\\alice."));
  EXPECT_THAT(body, HasSubstr("id=\"templates\""));
}

}  // namespace
}  // namespace quillmark

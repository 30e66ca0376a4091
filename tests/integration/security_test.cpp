// Security checks against the running application: DNS-rebinding Host values and cross-site
// requests refused, no way out of the static files or the exports folder, operator text
// escaped on every page that shows it, and no secret in standard output or in any file the
// application writes on its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/app_server.h"
#include "support/temp_home.h"
#include "ui/form.h"

namespace {

namespace fs = std::filesystem;
using httplib::Headers;
using httplib::MultipartFormDataItems;
using httplib::Params;
using quillmark::testing::AppServer;
using quillmark::testing::TempDir;

// Reads the whole file in binary. When the file cannot be opened the result is an empty string,
// and revealed() and the find() checks on cas.json rely on that.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Resolves fixtures against QUILLMARK_SOURCE_DIR, so they are read from the source tree whatever
// the working directory of the test run.
std::string fixture(const std::string& name) {
  return read_file(fs::path(QUILLMARK_SOURCE_DIR) / "tests/fixtures/certs" / name);
}

// Percent-encodes text so that a filesystem path or markup can travel in one query value or one
// path segment.
std::string encoded(const std::string& text) { return quillmark::ui::percent_encode_segment(text); }

// One server with a stand-in "xdg-open" first on its PATH that records what it was asked to open.
class Security : public ::testing::Test {
 protected:
  // Runs once for the whole suite. bin_ must exist before app_, because the server's environment
  // is built from reveal_log(), which lives in bin_.
  static void SetUpTestSuite() {
    bin_ = new TempDir();
    const fs::path script = bin_->path() / "xdg-open";
    // The script appends each argument it gets, one per line, to the file named by QM_REVEAL_LOG.
    // The temporary ofstream is closed at the end of this statement, before the permission change
    // makes the script executable.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$QM_REVEAL_LOG\"\n";
    fs::permissions(script, fs::perms::owner_all);
    // Putting bin_ first on PATH makes the server find this xdg-open before any system one.
    app_ = new AppServer({{"PATH", bin_->path().string() + ":" + std::getenv("PATH")},
                          {"QM_REVEAL_LOG", reveal_log().string()}});
  }
  // The server is deleted first, so it is stopped before the folder on its PATH is removed.
  static void TearDownTestSuite() {
    delete app_;
    delete bin_;
    app_ = nullptr;
    bin_ = nullptr;
  }
  // Every test shares one server, so each test starts by checking that the server is up, printing
  // its standard error if not. It then removes the reveal log so no earlier reveal is counted; the
  // error_code overload keeps a missing log from throwing.
  void SetUp() override {
    ASSERT_TRUE(app_->ready()) << app_->process().err();
    std::error_code ec;
    fs::remove(reveal_log(), ec);
  }

  static fs::path reveal_log() { return bin_->path() / "revealed.txt"; }
  static fs::path exports() { return app_->state_dir() / "exports"; }
  // The address this server is reached at, used to build its own Origin value.
  static std::string host() { return "127.0.0.1:" + std::to_string(app_->port()); }

  // revealed waits for the stand-in file manager, which starts without being waited for.
  static std::string revealed() {
    // A fixed 300 ms wait. The log file only exists once the script has run, so an empty string
    // means nothing was revealed within that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return read_file(reveal_log());
  }

  // Shared by every test in the suite, so files a test leaves in the state folder, such as CA
  // entries and exports, are seen by the tests after it.
  static TempDir* bin_;
  static AppServer* app_;
};
TempDir* Security::bin_ = nullptr;
AppServer* Security::app_ = nullptr;

// Only the loopback names with this server's port pass, matched without regard to case. A name
// with extra text before or after it, a missing port and an empty Host are refused, alike on a
// page, the CA list and a static file.
TEST_F(Security, RefusesHostValuesOfOtherNames) {
  const std::string port = std::to_string(app_->port());
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LOCALHOST:" + port, 200},
      {"attacker.example:" + port, 403},
      {"attacker.example", 403},
      {"127.0.0.1.attacker.example:" + port, 403},
      {"127.0.0.1:" + port + ".attacker.example", 403},
      {"127.0.0.1", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    for (const char* path : {"/", "/cas", "/static/quillmark.css"}) {
      auto res = app_->client()->Get(path, Headers{{"Host", c.host}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status) << path;
    }
  }
  // A request that changes state and carries a foreign Host must be refused before it writes
  // anything; the absence of its name in cas.json shows that.
  auto post = app_->client()->Post("/cas/save", Headers{{"Host", "attacker.example:" + port}},
                                   Params{{"name", "Rebound"}, {"base_url", "https://rebound.example"}});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403);
  EXPECT_EQ(read_file(app_->state_dir() / "cas.json").find("Rebound"), std::string::npos);
}

// A status of 302 is the redirect of an accepted request, so each case's status also says whether
// the action must have happened. Origin null passes only together with Sec-Fetch-Site same-origin,
// and same-site is refused just like cross-site.
TEST_F(Security, RefusesCrossSitePostsAndRevealButNotOwnPages) {
  struct Case {
    const char* what;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"another site's Origin", {{"Origin", "http://attacker.example"}}, 403},
      {"another port's Origin", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"a cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"Origin null without the browser's word", {{"Origin", "null"}}, 403},
      {"this app's Origin", {{"Origin", "http://" + host()}, {"Sec-Fetch-Site", "same-origin"}}, 302},
      {"Origin null from this app", {{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case saves a CA under its own name, so its trace in cas.json can be told apart from the
    // cases before it.
    const std::string name = std::string("Cross ") + c.what;
    auto res = app_->client()->Post("/cas/save", c.headers, Params{{"name", name}, {"base_url", "https://x.example"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const bool saved = read_file(app_->state_dir() / "cas.json").find(name) != std::string::npos;
    EXPECT_EQ(saved, c.status == 302);
  }

  // A real file inside the exports folder, so that only the request headers decide whether the
  // reveal runs.
  fs::create_directories(exports());
  std::ofstream(exports() / "kept.pem") << "x";
  const std::string reveal = "/reveal?path=" + encoded((exports() / "kept.pem").string());
  // Reveal is a GET that starts a program, so it gets the same checks as the POSTs. The log is
  // removed before each case so revealed() reports only that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("reveal with ") + c.what);
    std::error_code ec;
    fs::remove(reveal_log(), ec);
    auto res = app_->client()->Get(reveal, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(revealed().empty(), c.status != 302);
  }
  // A plain cross-site GET of a page that changes nothing is served.
  auto page = app_->client()->Get("/cas", Headers{{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

// Dot segments, encoded dots and slashes, a doubled slash and a templates path under /static must
// all miss with 404. No body may hold "root:", the start of a /etc/passwd line.
TEST_F(Security, NoPathLeavesTheStaticFilesOrTheExportsFolder) {
  for (const char* path : {"/static/../static/quillmark.css", "/static/%2e%2e/templates/base.html",
                           "/static/..%2f..%2fCMakeLists.txt", "/static//etc/passwd",
                           "/static/templates/base.html", "/static/%2fetc%2fpasswd"}) {
    SCOPED_TRACE(path);
    auto res = app_->client()->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("root:"), std::string::npos);
  }

  fs::create_directories(exports());
  // An ordinary file in the home folder, outside the state folder; its content is checked after
  // every delete attempt.
  const fs::path outside = app_->home() / "outside.txt";
  std::ofstream(outside) << "keep me";
  // Two links inside the exports folder point out of it: one to the home folder, one straight to
  // the outside file.
  fs::create_directory_symlink(app_->home(), exports() / "home-link");
  fs::create_symlink(outside, exports() / "outside-link.txt");
  // Paths that name something outside the exports folder: the outside file directly, the same file
  // through ".." and through either link, the state folder's cas.json, a system file, and a folder
  // whose name only begins with the exports path.
  const std::vector<std::string> escapes = {
      outside.string(),
      (exports() / ".." / ".." / ".." / "outside.txt").string(),
      (exports() / "home-link" / "outside.txt").string(),
      (exports() / "outside-link.txt").string(),
      (app_->state_dir() / "cas.json").string(),
      (exports() / ".." / "cas.json").string(),
      "/etc/passwd",
      exports().string() + "-sibling/x.pem",
  };
  // Both actions answer with a redirect whatever the path. What counts is that nothing was
  // revealed, and, after the loop, that the outside file and cas.json still exist.
  for (const auto& path : escapes) {
    SCOPED_TRACE(path);
    auto reveal = app_->client()->Get("/reveal?path=" + encoded(path));
    ASSERT_TRUE(reveal);
    EXPECT_EQ(reveal->status, 302);
    // Each call waits 300 ms in revealed(), so this loop takes at least 2.4 s for its eight paths.
    EXPECT_EQ(revealed(), "");
    auto deleted = app_->client()->Post("/exports/delete", Params{{"path", path}});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 302);
  }
  EXPECT_EQ(read_file(outside), "keep me");
  EXPECT_TRUE(fs::exists(app_->state_dir() / "cas.json"));
  // The open redirect of reveal's return address is refused too.
  for (const char* target : {"//attacker.example/", "/\\attacker.example", "https://attacker.example/"}) {
    auto res = app_->client()->Get("/reveal?path=x&return_to=" + encoded(target));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Location"), "/") << target;
  }
  // Removes the links themselves, not their targets, so later tests on the shared server find no
  // links in the exports folder.
  fs::remove(exports() / "home-link");
  fs::remove(exports() / "outside-link.txt");
}

// The payloads: markup that would run or inject if a page printed it unescaped.
const std::string SCRIPT = "<script>alert(1)</script>";
const std::string IMG = "\"><img src=x onerror=alert(2)>";

// Checks that neither payload appears as markup and that the escaped script text does appear, so a
// page that simply drops the text fails as well.
void expect_escaped(const std::string& page, const std::string& what) {
  EXPECT_EQ(page.find(SCRIPT), std::string::npos) << what << " printed a script element";
  EXPECT_EQ(page.find("<img src=x"), std::string::npos) << what << " printed an img element";
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos)
      << what << " does not show the text at all";
}

TEST_F(Security, OperatorTextComesBackEscaped) {
  // No slash in the name: a name with one cannot reach its own edit page (a %2F in a path
  // segment is decoded before routing).
  const std::string ca = "CA " + IMG + "<b>";
  // Every CA field carries a payload. The name is reached again on its edit page through a
  // percent-encoded segment.
  auto saved = app_->client()->Post("/cas/save", Params{{"name", ca}, {"base_url", "https://ca.example/" + SCRIPT},
                                                        {"default_template", "Web" + SCRIPT},
                                                        {"description", SCRIPT + IMG}});
  ASSERT_TRUE(saved);
  expect_escaped(app_->client()->Get("/cas")->body, "the CA list");
  expect_escaped(app_->client()->Get("/cas/edit/" + encoded(ca))->body, "the CA form");

  auto added = app_->client()->Post("/monitor/add", Params{{"host", "127.0.0.1"}, {"port", "1"},
                                                           {"label", "label " + SCRIPT + IMG}});
  ASSERT_TRUE(added);
  expect_escaped(app_->client()->Get("/monitor")->body, "the monitor page");

  // A request whose subject and SANs carry the payload, signed with an uploaded key; the CSR
  // page shows it and the inspection page reads it back.
  auto csr = app_->client()->Post(
      "/csr", MultipartFormDataItems{{"cn", "cn " + SCRIPT + IMG, "", ""},
                                     {"o", "o " + SCRIPT, "", ""},
                                     {"sans", "URI:https://x.example/" + SCRIPT + ", email:a" + SCRIPT + "@x", "", ""},
                                     {"key_file", fixture("ec-leaf.key"), "leaf.key", "application/octet-stream"}});
  ASSERT_TRUE(csr);
  ASSERT_EQ(csr->status, 200);
  // The request is cut from the CSR page between its first BEGIN and END markers. The length to +
  // end.size() - from keeps the END line whole, and a newline is added before the request is
  // uploaded for inspection.
  const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----";
  const std::string end = "-----END CERTIFICATE REQUEST-----";
  const auto from = csr->body.find(begin);
  const auto to = csr->body.find(end);
  ASSERT_NE(from, std::string::npos) << csr->body;
  const std::string request = csr->body.substr(from, to + end.size() - from) + "\n";
  auto inspected = app_->client()->Post(
      "/inspect", MultipartFormDataItems{{"cert_file", request, "request.pem", "application/octet-stream"}});
  ASSERT_TRUE(inspected);
  expect_escaped(inspected->body, "the inspection of the request");

  // A file name with markup, on the conversion result and the exports list.
  auto converted = app_->client()->Post(
      "/convert", MultipartFormDataItems{{"cert_file", fixture("rsa-leaf.pem"), SCRIPT + IMG + ".pem",
                                          "application/octet-stream"},
                                         {"output_format", "pem", "", ""}});
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(converted->body.find(SCRIPT), std::string::npos);
  auto listed = app_->client()->Get("/exports");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(listed->body.find(SCRIPT), std::string::npos);
}

// Every file under `dir` outside the exports folder, with its content.
std::vector<std::pair<fs::path, std::string>> files_written(const fs::path& dir, const fs::path& exports) {
  std::vector<std::pair<fs::path, std::string>> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == exports) {
      it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows symlinks, so a link to a regular file is read through to its target.
    if (it->is_regular_file()) files.emplace_back(it->path(), read_file(it->path()));
  }
  return files;
}

// Uses its own server rather than the suite's, so the home folder holds only what these requests
// write.
TEST(SecretsTest, NoPasswordOrPrivateKeyInOutputOrStateFiles) {
  AppServer app;
  ASSERT_TRUE(app.ready()) << app.process().err();
  const std::string key_pass = "Key-Passphrase-7f3a9c";
  const std::string probe_pass = "Probe-Password-51be02";
  const std::string p12_pass = "hunter2";  // the fixture's passphrase
  const std::string out_pass = "Export-Passphrase-c4d1";
  auto client = app.client();

  // Each request below hands the application a different secret: a key passphrase, the passphrase
  // of an uploaded PKCS#12 file, an output passphrase and a probe password.
  auto keygen = client->Post("/keygen", MultipartFormDataItems{{"kind", "ec", "", ""}, {"curve", "P-256", "", ""},
                                                               {"passphrase", key_pass, "", ""}});
  ASSERT_TRUE(keygen);
  ASSERT_EQ(keygen->status, 200);
  const std::string key = fixture("ec-leaf.key");
  auto csr = client->Post("/csr", MultipartFormDataItems{{"cn", "secret.example", "", ""},
                                                         {"key_file", key, "leaf.key", "application/octet-stream"},
                                                         {"out_key_passphrase", key_pass, "", ""}});
  ASSERT_TRUE(csr);
  auto inspected = client->Post("/inspect", MultipartFormDataItems{
                                                {"cert_file", fixture("modern.p12"), "server.p12", "application/octet-stream"},
                                                {"passphrase", p12_pass, "", ""}});
  ASSERT_TRUE(inspected);
  auto converted = client->Post("/convert", MultipartFormDataItems{
                                                {"cert_file", fixture("modern.p12"), "server.p12", "application/octet-stream"},
                                                {"passphrase_in", p12_pass, "", ""},
                                                {"passphrase_out", out_pass, "", ""},
                                                {"output_format", "pfx", "", ""}});
  ASSERT_TRUE(converted);
  auto saved = client->Post("/cas/save", Params{{"name", "Probe CA"}, {"base_url", "https://127.0.0.1:1/certsrv/"}});
  ASSERT_TRUE(saved);
  // The saved CA points at port 1 of the loopback address. The probe request carries a username
  // and password.
  auto probed = client->Post("/cas/test/" + encoded("Probe CA"),
                             Params{{"probe_https", "on"}, {"username", "operator"}, {"password", probe_pass}});
  ASSERT_TRUE(probed);

  // The key's base64 body, a line of it at a time, must not appear anywhere either.
  std::vector<std::string> needles = {key_pass, probe_pass, p12_pass, out_pass, "PRIVATE KEY"};
  std::istringstream key_lines(key);
  for (std::string line; std::getline(key_lines, line);) {
    // Lines holding "-----" are the PEM markers, and lines of 20 characters or fewer are left out,
    // so only longer base64 lines are searched for.
    if (line.find("-----") == std::string::npos && line.size() > 20) needles.push_back(line);
  }
  std::vector<std::pair<fs::path, std::string>> sources = files_written(app.home(), app.state_dir() / "exports");
  // Output and error are added under a label in place of a path, so a failure names where the
  // secret was found.
  sources.emplace_back("standard output", app.process().out());
  sources.emplace_back("standard error", app.process().err());
  for (const auto& [where, content] : sources) {
    for (const auto& needle : needles) {
      EXPECT_EQ(content.find(needle), std::string::npos) << where << " holds " << needle;
    }
  }
}

}  // namespace

// Runs the real executable: the conversion page writing into the exports folder, the exports
// list, and its delete and reveal actions with their containment test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "crypto/openssl_cli.h"
#include "support/app_server.h"
#include "ui/form.h"

namespace quillmark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppServer;
using testing::as_text;
using testing::openssl;
using testing::read_fixture;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Passphrase of the modern.p12 fixture; the cases that leave it out or send another one expect the
// unrecognized-format failure instead.
constexpr const char* kPass = "hunter2";

// Fixtures travel as std::string, so the same text can be both an upload body and the exact
// content expected back in a saved file.
std::string fixture(const std::string& name) { return as_text(read_fixture("certs/" + name)); }

// Reads the whole file in binary mode, so DER and PKCS#12 bytes come back unchanged; a path that
// cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies the file's bytes into the byte vector that the openssl helper takes as its input.
std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  const std::string text = slurp(path);
  return {text.begin(), text.end()};
}

// Counts matches that may overlap, because each search restarts one past the last hit: "aaa" with
// needle "aa" gives 2.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// encoded percent-encodes text for a query string, as the pages build their links.
std::string encoded(const std::string& text) { return ui::percent_encode_segment(text); }

// One server with a stand-in "xdg-open" first on its PATH, which records its arguments.
class ConvertPage : public ::testing::Test {
 protected:
  // One server serves the whole suite. The script is named xdg-open and its folder goes first on
  // the server's PATH, so the server's reveal action finds this script before any system one.
  static void SetUpTestSuite() {
    bin_ = new TempDir();
    const fs::path script = bin_->path() / "xdg-open";
    // The script appends each argument on a line of its own to the file named by QM_REVEAL_LOG.
    // That is why revealed() expects a path followed by "\n".
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$QM_REVEAL_LOG\"\n";
    // The script needs the execute bit to run; owner_all sets read, write and execute for the
    // owner only.
    fs::permissions(script, fs::perms::owner_all);
    app_ = new AppServer({{"PATH", bin_->path().string() + ":" + std::getenv("PATH")},
                          {"QM_REVEAL_LOG", reveal_log().string()}});
  }
  // Deletes both objects in reverse order of creation. It then nulls the pointers so that none of
  // them dangles between suites.
  static void TearDownTestSuite() {
    delete app_;
    delete bin_;
    app_ = nullptr;
    bin_ = nullptr;
  }
  // Each test starts with no exports folder and no reveal log, so files and reveals from earlier
  // tests cannot satisfy its checks. The error_code overloads treat an already absent path as
  // fine.
  void SetUp() override {
    ASSERT_TRUE(app_->ready()) << app_->process().err();
    std::error_code ec;
    fs::remove_all(exports(), ec);
    fs::remove(reveal_log(), ec);
  }

  // The log sits in the script's temp folder, outside the server's state directory.
  static fs::path reveal_log() { return bin_->path() / "revealed.txt"; }
  // Recomputed from the server's state directory on each call rather than cached.
  static fs::path exports() { return app_->state_dir() / "exports"; }

  // Sends the items as a multipart/form-data POST, the encoding the convert form declares.
  static httplib::Result post(const std::string& path, const httplib::MultipartFormDataItems& items) {
    return app_->client()->Post(path.c_str(), items);
  }

  // convert posts `content` as "cert_file" named `filename`, with further form fields.
  static httplib::Result convert(const std::string& filename, const std::string& content,
                                 httplib::MultipartFormDataItems fields = {}) {
    // The upload is appended after the caller's fields. `fields` is taken by value, so the
    // caller's list is left unchanged.
    fields.push_back({"cert_file", content, filename, "application/octet-stream"});
    return post("/convert", fields);
  }

  // revealed waits a little for the stand-in file manager and returns what it was given.
  static std::string revealed(std::chrono::milliseconds wait = 3s) {
    // Polls every 20 ms until the log appears or the wait runs out. Once the log exists, it waits
    // 50 ms more so the script can finish writing. An empty result means nothing was revealed
    // within the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(reveal_log())) {
        std::this_thread::sleep_for(50ms);
        return slurp(reveal_log());
      }
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  // These are shared by every test in the suite and created once in SetUpTestSuite, hence static
  // pointers.
  static AppServer* app_;
  static TempDir* bin_;
};
AppServer* ConvertPage::app_ = nullptr;
TempDir* ConvertPage::bin_ = nullptr;

// The page must be a multipart form, since files and text fields are posted together.
TEST_F(ConvertPage, FormOffersTheFieldsAsAMultipartForm) {
  auto res = app_->client()->Get("/convert");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Checks each field the convert handler reads, by its name attribute.
  for (const char* needle : {"enctype=\"multipart/form-data\"", "name=\"cert_file\"", "name=\"passphrase_in\"",
                             "name=\"passphrase_out\"", "name=\"output_format\"", "name=\"include_key\"",
                             "name=\"extra_chain\"", "name=\"extra_key\"", "name=\"pkcs12_name\"",
                             "name=\"pkcs12_compat\""}) {
    EXPECT_THAT(res->body, HasSubstr(needle));
  }
  // The compatibility option is off unless the operator ticks it.
  EXPECT_THAT(res->body, Not(HasSubstr("name=\"pkcs12_compat\" checked")));
}

// Covers two shapes of a missing upload: no cert_file part at all, and a file part with an empty
// body and no filename.
TEST_F(ConvertPage, WithoutAFileAsksForOneAndWritesNothing) {
  const std::vector<httplib::MultipartFormDataItems> posts = {
      {{"output_format", "pem", "", ""}},
      {{"cert_file", "", "", "application/octet-stream"}},  // a file input left empty
  };
  for (const auto& items : posts) {
    auto res = post("/convert", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, HasSubstr("Upload a cert file (PEM / DER / P7B / PFX)."));
  }
  // Holds when the folder was never made or when it is empty.
  EXPECT_FALSE(fs::exists(exports()) && !fs::is_empty(exports()));
}

// Every conversion is saved as "{stem}.{extension}", private to the operator, and the openssl
// tool reads it back.
TEST_F(ConvertPage, SavesEachOutputFormatUnderItsExtension) {
  // Describes one upload, the name it must be saved under, and an openssl check that reads the
  // saved file back.
  struct Case {
    std::string upload_name;
    std::string fixture;
    httplib::MultipartFormDataItems fields;
    std::string saved_name;
    std::string check;       // openssl command over the saved file
    std::string expected;    // in its output
    // Counts "subject=" lines, printed by pkcs7 and pkcs12, together with "Subject: " lines,
    // printed by storeutl -text. Each certificate prints only one of the two.
    std::size_t certs = 0;   // certificates it lists, when not 0
    std::string absent = {};  // never in its output, when not empty
  };
  // storeutl prints every certificate in a PEM file, so a chain of three yields three "Subject: "
  // lines.
  const std::string print_pem = "storeutl -certs -noout -text {in}";
  // Worked examples of the naming rule: "server.pfx" with format pem is saved as "server.pem";
  // "DER" is lowercased to ".der"; both "pkcs7" and "p7b" give ".p7b"; "pkcs12" gives ".pfx". An
  // include_key of "yes" leaves the key out, unlike "on". An empty output passphrase is opened
  // with "pass:".
  const Case cases[] = {
      {"server.pfx", "modern.p12", {{"passphrase_in", kPass, "", ""}, {"output_format", "pem", "", ""}},
       "server.pem", print_pem, "Subject: C=US, O=Quillmark Test, CN=www.example.test", 3},
      {"leaf.pem", "rsa-leaf.pem", {}, "leaf.pem", print_pem, "CN=www.example.test", 1},
      {"leaf.pem", "rsa-leaf.pem", {{"output_format", "crt", "", ""}}, "leaf.crt", print_pem, "www.example.test", 1},
      {"leaf.pem", "rsa-leaf.pem", {{"output_format", "cer", "", ""}}, "leaf.cer", print_pem, "www.example.test", 1},
      {"leaf.pem", "rsa-leaf.pem", {{"output_format", "DER", "", ""}}, "leaf.der",
       "x509 -inform DER -in {in} -noout -subject", "CN = www.example.test"},
      {"chain.p7b", "chain.p7b", {{"output_format", "pkcs7", "", ""}}, "chain.p7b",
       "pkcs7 -inform PEM -in {in} -print_certs -noout", "CN = Quillmark Test RSA Root", 3},
      {"chain.p7b", "chain-der.p7b", {{"output_format", "p7b", "", ""}}, "chain.p7b",
       "pkcs7 -inform PEM -in {in} -print_certs -noout", "CN = Quillmark Test RSA Issuing CA", 3},
      // A PKCS#12 with the extra key and the extra chain, protected by the output passphrase.
      {"leaf.cer", "rsa-leaf.pem",
       {{"output_format", "pkcs12", "", ""}, {"include_key", "on", "", ""}, {"passphrase_out", "out pass", "", ""},
        {"pkcs12_name", "  Web server  ", "", ""},
        {"extra_key", fixture("rsa-leaf.key"), "leaf.key", "application/octet-stream"},
        {"extra_chain", fixture("rsa-int.pem"), "int.pem", "application/octet-stream"}},
       "leaf.pfx", "pkcs12 -in {in} -passin 'pass:out pass' -nodes", "friendlyName: Web server", 2},
      {"leaf.pem", "modern.p12", {{"passphrase_in", kPass, "", ""}, {"output_format", "p12", "", ""}}, "leaf.p12",
       "pkcs12 -in {in} -passin pass: -nodes", "CN = www.example.test", 3, "PRIVATE KEY"},
      // Without "include_key" the key of a PKCS#12 input stays out of the output.
      {"server.pfx", "modern.p12",
       {{"passphrase_in", kPass, "", ""}, {"output_format", "pfx", "", ""}, {"include_key", "yes", "", ""}},
       "server.pfx", "pkcs12 -in {in} -passin pass: -nodes", "CN = www.example.test", 3, "PRIVATE KEY"},
      // A format written with a leading dot converts, but is saved as ".out".
      {"leaf.pem", "rsa-leaf.pem", {{"output_format", ".pem", "", ""}}, "leaf.out", print_pem, "www.example.test", 1},
      // Only the last extension goes; a name that starts with its only dot keeps it whole.
      {"site.example.cer.txt", "rsa-leaf.pem", {}, "site.example.cer.pem", print_pem, "www.example.test", 1},
      {".hidden", "rsa-leaf.pem", {}, ".hidden.pem", print_pem, "www.example.test", 1},
      {"trailing.", "rsa-leaf.pem", {}, "trailing..pem", print_pem, "www.example.test", 1},
      // Folders in the sent name are dropped, "/" and "\" alike.
      {"../../outside.pem", "rsa-leaf.pem", {}, "outside.pem", print_pem, "www.example.test", 1},
      {"C:\\certs\\win.pfx", "rsa-leaf.pem", {}, "win.pem", print_pem, "www.example.test", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upload_name + " -> " + c.saved_name);
    // All cases share one exports folder. The two leaf.pem uploads with no format differ only in
    // name, so each save overwrites or adds a file without affecting the other checks.
    auto res = convert(c.upload_name, fixture(c.fixture), c.fields);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const fs::path saved = exports() / c.saved_name;
    // The result page shows both the bare file name and the full path, each as the whole text of
    // an element.
    EXPECT_THAT(res->body, HasSubstr(">" + c.saved_name + "<"));
    EXPECT_THAT(res->body, HasSubstr(">" + saved.string() + "<"));
    // The body is printed on failure, since it carries the server's error message.
    ASSERT_TRUE(fs::is_regular_file(saved)) << res->body;
    struct stat info{};
    ASSERT_EQ(::stat(saved.c_str(), &info), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto check = openssl(c.check, bytes_of(saved));
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_THAT(check.output, HasSubstr(c.expected));
    if (c.certs > 0) {
      // Only checked when the case gives a count. The DER case prints a single subject line and
      // leaves the count at 0.
      EXPECT_EQ(count_of(check.output, "subject=") + count_of(check.output, "Subject: "), c.certs) << check.output;
    }
    if (!c.absent.empty()) {
      // Used for the PKCS#12 outputs written without include_key, whose dump must show no key
      // block.
      EXPECT_THAT(check.output, Not(HasSubstr(c.absent)));
    }
  }
  // The "../../outside.pem" upload must have landed in the exports folder, not relative to home.
  EXPECT_FALSE(fs::exists(app_->home() / "outside.pem"));
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(exports())) {
    // A name containing "quillmark-export" would be a leftover of the write that produced a saved
    // file.
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("quillmark-export")));
  }
}

TEST_F(ConvertPage, CompatibilityOptionWritesTripleDesWithASha1Mac) {
  struct Case {
    const char* compat;
    const char* cipher;
    const char* mac;
  };
  // With "on" the output uses 3DES encryption and a SHA-1 MAC; with the field empty it uses
  // AES-256-CBC and a SHA-256 MAC.
  const Case cases[] = {{"on", "pbeWithSHA1And3-KeyTripleDES-CBC", "MAC: sha1"},
                        {"", "AES-256-CBC", "MAC: sha256"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compat);
    auto res = convert("server.pfx", fixture("modern.p12"),
                       {{"passphrase_in", kPass, "", ""}, {"passphrase_out", "x", "", ""},
                        {"output_format", "pfx", "", ""}, {"include_key", "on", "", ""},
                        {"pkcs12_compat", c.compat, "", ""}});
    ASSERT_TRUE(res);
    // -info prints the encryption algorithm and MAC lines that the case compares; -noout keeps
    // certificate and key blocks out of the output.
    const auto info = openssl("pkcs12 -in {in} -passin pass:x -info -noout -legacy", bytes_of(exports() / "server.pfx"));
    EXPECT_EQ(info.exit_code, 0) << info.output;
    EXPECT_THAT(info.output, HasSubstr(c.cipher));
    EXPECT_THAT(info.output, HasSubstr(c.mac));
  }
}

// Converting the same upload again replaces the file without a question; a failed conversion
// leaves the earlier file as it was.
TEST_F(ConvertPage, ReplacesAnEarlierExportAndKeepsItWhenAConversionFails) {
  // PFX input converted to PEM by default gives "server.pem" holding the three certificates from
  // the fixture.
  ASSERT_TRUE(convert("server.pfx", fixture("modern.p12"), {{"passphrase_in", kPass, "", ""}}));
  const fs::path saved = exports() / "server.pem";
  EXPECT_EQ(count_of(slurp(saved), "BEGIN CERTIFICATE"), 3u);

  // The same upload name with different content overwrites server.pem. The PEM input comes back
  // byte for byte, so the whole file can be compared.
  auto again = convert("server.pfx", fixture("rsa-leaf.pem"));
  ASSERT_TRUE(again);
  EXPECT_THAT(again->body, HasSubstr(saved.string()));
  EXPECT_EQ(slurp(saved), fixture("rsa-leaf.pem"));

  // The failure must leave the file exactly as the second conversion wrote it.
  auto failed = convert("server.pfx", "not a certificate");
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed->body, HasSubstr("Conversion failed: unrecognized cert format"));
  EXPECT_EQ(slurp(saved), fixture("rsa-leaf.pem"));
}

TEST_F(ConvertPage, FailedConversionsShowTheToolkitsMessageAndWriteNothing) {
  struct Case {
    const char* name;
    std::string content;
    httplib::MultipartFormDataItems fields;
    std::string message;
    // Expected true only for PKCS#12 input opened without the right passphrase. Those are the only
    // cases where the page adds its PKCS#12 hint.
    bool pkcs12_hint;
  };
  const Case cases[] = {
      {"garbage", "\x30\x03\x01\x02\x03", {}, "Conversion failed: unrecognized cert format", false},
      {"empty file", "", {}, "Conversion failed: unrecognized cert format", false},
      {"PFX without passphrase", fixture("modern.p12"), {}, "Conversion failed: unrecognized cert format", true},
      {"PFX with a wrong passphrase", fixture("modern.p12"), {{"passphrase_in", "wrong", "", ""}},
       "Conversion failed: unrecognized cert format", true},
      {"chain to DER", fixture("bundle-text.pem"), {{"output_format", "der", "", ""}},
       "Conversion failed: DER output supports exactly one certificate; use pkcs7 for chains", false},
      {"unknown format", fixture("rsa-leaf.pem"), {{"output_format", "xyz", "", ""}},
       "Conversion failed: unsupported output format: xyz", false},
      {"empty format", fixture("rsa-leaf.pem"), {{"output_format", "", "", ""}},
       "Conversion failed: unsupported output format: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = convert("input.bin", c.content, c.fields);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The message must run right up to the closing tag. For the empty format, the message ends
    // with ": " and nothing after it.
    EXPECT_THAT(res->body, HasSubstr(c.message + "</div>"));
    EXPECT_EQ(res->body.find("id=\"pkcs12-hint\"") != std::string::npos, c.pkcs12_hint);
    // Checked after every case, so no failure leaves even a partial file.
    EXPECT_TRUE(!fs::exists(exports()) || fs::is_empty(exports()));
  }
}

// A folder that cannot be made, or a file that cannot be written, is the generic error; the
// temporary file of the attempt does not stay behind.
TEST_F(ConvertPage, UnwritableExportsAnswerTheGenericError) {
  // A directory named like the output file makes the final write fail.
  fs::create_directories(exports() / "leaf.pem");
  auto blocked = convert("leaf.pem", fixture("rsa-leaf.pem"));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 500);
  // The generic error must not name the file it tried to write.
  EXPECT_THAT(blocked->body, Not(HasSubstr("leaf.pem")));
  // Exactly one entry, the blocking directory, may remain; a temporary file of the attempt would
  // make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(exports()), fs::directory_iterator()), 1);

  fs::remove_all(exports());
  // A plain file where the folder belongs makes folder creation fail, for both the list and a
  // conversion.
  std::ofstream(exports()) << "a file where the folder belongs";
  auto listing = app_->client()->Get("/exports");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 500);
  auto converted = convert("leaf.pem", fixture("rsa-leaf.pem"));
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->status, 500);
  // Removes the blocking file so later tests can create the folder again.
  fs::remove(exports());
}

// The exports folder is found afresh at each request: switching portable mode on moves it
// beside the executable at once.
TEST_F(ConvertPage, ExportsFollowTheStateDirectoryWhenPortableModeIsSwitched) {
  // Skips rather than touching a portable data folder that already exists, because the test
  // deletes that folder at the end.
  const fs::path portable_data = fs::path(QUILLMARK_EXE).parent_path() / "wexmoor-data";
  if (fs::exists(portable_data)) GTEST_SKIP() << portable_data << " is in use";
  // canonical resolves the executable's folder so the expected text matches the real path the page
  // prints.
  const fs::path portable_exports = fs::canonical(fs::path(QUILLMARK_EXE).parent_path()) / "wexmoor-data" / "quillmark" / "exports";
  auto on = post("/settings/portable", {{"portable", "on", "", ""}});
  ASSERT_TRUE(on);
  auto res = app_->client()->Get("/exports");
  // Turns portable mode off, by posting without the field, before any assertion can stop the test.
  // That way a failure cannot leave the server in portable mode.
  app_->client()->Post("/settings/portable", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("id=\"exports-dir\">" + portable_exports.string() + "<"));
  EXPECT_TRUE(fs::is_directory(portable_exports));
  std::error_code ec;
  fs::remove_all(portable_data, ec);
  auto back = app_->client()->Get("/exports");
  ASSERT_TRUE(back);
  // With portable mode off, the listing is back in the server's usual state directory.
  EXPECT_THAT(back->body, HasSubstr("id=\"exports-dir\">" + exports().string() + "<"));
}

// A small file system in the exports folder, for the list and the actions.
class ExportsFolder : public ConvertPage {
 protected:
  // Builds a subfolder, three files of 0, 1280 and 1792 bytes with distinct mtimes, and a link
  // inside pointing at outside.txt. outside.txt sits in the state directory, one level above
  // exports.
  void SetUp() override {
    ConvertPage::SetUp();
    fs::create_directories(exports() / "subfolder");
    write("empty.pem", "", 1'700'000'000);
    write("half-down.pem", std::string(1280, 'a'), 1'700'000'300);
    write("half-up.pem", std::string(1792, 'b'), 1'700'000'200);
    std::ofstream(app_->state_dir() / "outside.txt") << "keep me";
    fs::create_symlink(app_->state_dir() / "outside.txt", exports() / "link-out.pem");
  }
  // Sets both access and modification time to `mtime` seconds. Flag 0 means a symlink at the path
  // would be followed.
  static void write(const std::string& name, const std::string& content, std::time_t mtime) {
    std::ofstream(exports() / name, std::ios::binary) << content;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (exports() / name).c_str(), times, 0);
  }
};

// Dating the target of link-out.pem earliest puts its row last, which shows the listing uses the
// target's time.
TEST_F(ExportsFolder, ListsFilesNewestFirstWithSizesAndUtcTimes) {
  // The link to a file outside is followed like any file; its time is that of its target.
  const timespec older[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ::utimensat(AT_FDCWD, (app_->state_dir() / "outside.txt").c_str(), older, 0);
  auto res = app_->client()->Get("/exports");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr(">" + exports().string() + "<"));
  // Captures the name, size and time cells of each row in page order.
  const std::regex row(R"re(<td class="name mono">([^<]*)</td>\s*<td class="size">([^<]*)</td>\s*<td class="mtime">([^<]*)</td>)re");
  std::vector<std::string> rows;
  for (std::sregex_iterator it(res->body.begin(), res->body.end(), row), end; it != end; ++it) {
    rows.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  }
  // Newest first: +300 s, +200 s, +0 s, then the link. The first and third rows are five minutes
  // apart. Sizes are KiB with one decimal: 1280/1024 = 1.25 shows "1.2" and 1792/1024 = 1.75 shows
  // "1.8", ties going to the even digit. The 7-byte target shows "0.0".
  EXPECT_THAT(rows, ::testing::ElementsAre("half-down.pem 1.2 2023-11-14 22:18:20",
                                           "half-up.pem 1.8 2023-11-14 22:16:40",
                                           "empty.pem 0.0 2023-11-14 22:13:20",
                                           "link-out.pem 0.0 2020-09-13 12:26:40"));
  // Folders are left out of the list.
  EXPECT_THAT(res->body, Not(HasSubstr("subfolder")));
  // Each row can be deleted by its full path, and revealed with a way back to this page.
  EXPECT_THAT(res->body, HasSubstr("name=\"path\" value=\"" + (exports() / "empty.pem").string() + "\""));
  EXPECT_THAT(res->body, HasSubstr("/reveal?path=" + encoded((exports() / "empty.pem").string())));
}

TEST_F(ExportsFolder, DeletesOnlyFilesInsideTheFolder) {
  const fs::path outside = app_->state_dir() / "outside.txt";
  struct Case {
    const char* name;
    std::string path;
    fs::path gone;  // deleted by the request; empty when nothing may change
  };
  // Worked examples: the first eight cases may change nothing. The last three each delete one
  // file: surrounding spaces and a newline are trimmed; "~" stands for the home folder; a path
  // relative to this test's working folder resolves to the same file.
  const Case cases[] = {
      {"file outside", outside.string(), {}},
      {"climbing out with ..", (exports() / ".." / "outside.txt").string(), {}},
      {"relative climb", (fs::relative(exports()) / ".." / "outside.txt").string(), {}},
      {"link to a file outside", (exports() / "link-out.pem").string(), {}},
      {"the folder itself", exports().string(), {}},
      {"subfolder", (exports() / "subfolder").string(), {}},
      {"missing file", (exports() / "never-there.pem").string(), {}},
      {"empty path", "", {}},
      {"file inside", "  " + (exports() / "empty.pem").string() + "\n", exports() / "empty.pem"},
      {"home-relative", "~/.wexmoor/quillmark/exports/half-up.pem", exports() / "half-up.pem"},
      {"working-folder-relative", fs::relative(exports() / "half-down.pem").string(), exports() / "half-down.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post("/exports/delete", {{"path", c.path, "", ""}});
    ASSERT_TRUE(res);
    // Refused and accepted deletes alike answer 302 to the list, so only the file system shows the
    // difference.
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/exports");
    if (!c.gone.empty()) {
      EXPECT_FALSE(fs::exists(c.gone));
    }
    // Checked after every case: the outside target, the link and the subfolder all survive.
    EXPECT_EQ(slurp(outside), "keep me");
    EXPECT_TRUE(fs::is_symlink(exports() / "link-out.pem"));
    EXPECT_TRUE(fs::is_directory(exports() / "subfolder"));
  }
  EXPECT_FALSE(fs::exists(exports() / "empty.pem"));
}

TEST_F(ExportsFolder, RevealRedirectsOnlyWithinTheApplication) {
  struct Case {
    std::string return_to;
    std::string location;
  };
  // A return target is kept, trimmed, only when it starts with a single "/", and not "//" or "/\",
  // and holds no control character. Anything else, or nothing, goes to "/".
  const Case cases[] = {
      {"/exports", "/exports"},
      {"  /convert ", "/convert"},
      {"", "/"},
      {"//evil", "/"},
      {"/\\evil", "/"},
      {"http://x", "/"},
      {"exports", "/"},
      {"/a\tb", "/"},
      {"/a\x7f", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.return_to);
    // An empty path leaves nothing to reveal, so only the redirect is tested.
    auto res = app_->client()->Get("/reveal?path=&return_to=" + encoded(c.return_to));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), c.location);
  }
  auto missing = app_->client()->Get("/reveal");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->get_header_value("Location"), "/");
  // Another site cannot make the file manager open.
  auto foreign = app_->client()->Get("/reveal?path=" + encoded(exports().string()),
                                     {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // Waits 300 ms to show the log never appears; SetUp removed any earlier one.
  EXPECT_EQ(revealed(300ms), "");
}

TEST_F(ExportsFolder, RevealOpensTheFolderOfAFileInsideAndNothingElse) {
  // Each of these resolves outside the exports folder, link-out.pem through its link. Each still
  // redirects to return_to but must not reach the file manager.
  for (const std::string& path : {(app_->state_dir() / "outside.txt").string(),
                                  (exports() / "link-out.pem").string(),
                                  (exports() / ".." / "cas.json").string(), std::string("/etc/passwd")}) {
    SCOPED_TRACE(path);
    auto res = app_->client()->Get("/reveal?path=" + encoded(path) + "&return_to=/exports");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->get_header_value("Location"), "/exports");
  }
  // With no return_to, the redirect falls back to "/".
  auto inside = app_->client()->Get("/reveal?path=" + encoded((exports() / "empty.pem").string()));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->get_header_value("Location"), "/");
  // Only the request for the file inside reached the file manager, with the file's folder.
  EXPECT_EQ(revealed(), fs::canonical(exports()).string() + "\n");
}

}  // namespace
}  // namespace quillmark

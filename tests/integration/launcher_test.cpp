// Runs the real executable: command line, banner, modes, the browser fallback and the frame's
// answers to requests it must refuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "support/app_server.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;
using testing::AppServer;
using testing::Process;
using testing::ProcessOptions;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Starts the built executable as a child process with a private HOME and checks its command line,
// console output, serving modes and the answers of its request frame. clean_env clears the display
// and portable-mode variables and sets BROWSER to true, the command that does nothing.
// NativeFallback replaces that with a script that records the URL it is asked to open, and expects
// the native window to be reported unavailable. Tests that need their own state or port start
// their own Process or AppServer. The Frame suite shares one server.
std::map<std::string, std::optional<std::string>> clean_env(const TempDir& home) {
  return {{"HOME", home.path().string()},
          {"WEXMOOR_PORTABLE", std::nullopt},
          {"QUILLMARK_PORTABLE", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"BROWSER", "true"}};
}

// Holds a port taken on 127.0.0.1 for the life of the object.
class TakenPort {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port; listen keeps it occupied and
  // getsockname reads back the number chosen. The port stays taken until the destructor closes the
  // socket.
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(CommandLine, HelpGoesToStandardOutput) {
  TempDir home;
  Process p(home.path(), {.args = {"--help"}, .env = clean_env(home)});
  // Help exits 0 and writes only to standard output.
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_THAT(p.out(), HasSubstr("Tandrel Quillmark 0.1.0"));
  EXPECT_THAT(p.out(), HasSubstr("--serve"));
  EXPECT_THAT(p.out(), HasSubstr("default browser instead of a native window"));
  EXPECT_THAT(p.out(), HasSubstr("native desktop application"));
  EXPECT_EQ(p.err(), "");
}

TEST(CommandLine, UsageErrorsExitWithTwoAndStartNothing) {
  // Each malformed invocation, including --port with no value or a non-integer, exits with status
  // 2. None of them creates the state directory under HOME.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--port", "abc"}, {"--port", "12.5"}, {"--port"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    TempDir home;
    Process p(home.path(), {.args = args, .env = clean_env(home)});
    EXPECT_EQ(p.wait_exit(), 2);
    EXPECT_THAT(p.err(), StartsWith("usage: quillmark"));
    EXPECT_EQ(p.out(), "");
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".wexmoor"));
  }
}

TEST(BrowserMode, PrintsTheBannerServesTheSeededHomePageAndStopsOnInterrupt) {
  AppServer app;
  ASSERT_TRUE(app.ready()) << app.process().out() << app.process().err();
  // The banner is compared exactly, blank lines before and after included.
  EXPECT_EQ(app.process().out(),
            "\n  Tandrel Quillmark 0.1.0\n  Listening on http://127.0.0.1:" + std::to_string(app.port()) + "/\n\n");
  auto res = app.client()->Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string& page = res->body;
  // The seeded inventory lists the root first, then its two issuing CAs in this order; the
  // positions of the three names in the page check the order.
  auto root = page.find("Wexmoor Offline Root CA");
  auto corp = page.find("ICA-CORP");
  auto lab = page.find("ICA-LAB");
  ASSERT_NE(root, std::string::npos);
  ASSERT_NE(corp, std::string::npos);
  ASSERT_NE(lab, std::string::npos);
  EXPECT_LT(root, corp);
  EXPECT_LT(corp, lab);
  EXPECT_THAT(page, HasSubstr("https://ica-corp.corp.wexmoor.example"));
  EXPECT_THAT(page, HasSubstr("Tandrel Quillmark"));
  EXPECT_THAT(page, HasSubstr("0.1.0"));
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_THAT(res->get_header_value("Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"));
  EXPECT_THAT(res->get_header_value("Content-Security-Policy"), HasSubstr("script-src 'self'"));
  // The state directory and its files are private to the operator.
  auto perms = std::filesystem::status(app.state_dir() / "cas.json").permissions();
  // Neither group nor others may hold any permission bit on the inventory file.
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all), std::filesystem::perms::none);

  // An interrupt is a clean shutdown with exit status 0.
  app.process().signal(SIGINT);
  EXPECT_EQ(app.process().wait_exit(), 0);
}

TEST(BrowserMode, TakenPortEndsTheProcessWithAFailure) {
  TakenPort taken;
  TempDir home;
  // In --serve mode a port already in use ends the process with a failure. Native mode instead
  // falls back to a system-assigned port.
  Process p(home.path(), {.args = {"--serve", "--no-browser", "--port", std::to_string(taken.port())}, .env = clean_env(home)});
  auto status = p.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
}

TEST(BrowserMode, WarnsWhenListeningBeyondLoopback) {
  TempDir home;
  const int port = testing::free_port();
  Process p(home.path(), {.args = {"--serve", "--no-browser", "--host", "0.0.0.0", "--port", std::to_string(port)}, .env = clean_env(home)});
  ASSERT_TRUE(p.wait_for_output("Listening on http://0.0.0.0:"));
  // Listening on all interfaces still serves, but prints a warning on standard error.
  EXPECT_THAT(p.err(), HasSubstr("no authentication"));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(BrowserMode, RunsWithoutStandardOutput) {
  TempDir home;
  const int port = testing::free_port();
  // Standard output is closed before start, so writing the banner must not end the process. The
  // loop polls up to 200 times, 25 ms apart, about 5 seconds in all.
  Process p(home.path(), {.args = {"--serve", "--no-browser", "--port", std::to_string(port)}, .env = clean_env(home), .close_stdout = true});
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    httplib::Client c("127.0.0.1", port);
    auto res = c.Get("/");
    served = res && res->status == 200;
    if (!served) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(served) << p.err();
}

class NativeFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = home_.path() / "record-browser.sh";
    // The script appends its first argument, the URL to open, to opened.txt; owner_all makes it
    // executable.
    std::ofstream(recorder_) << "#!/bin/sh\necho \"$1\" >> " << (home_.path() / "opened.txt").string() << "\n";
    std::filesystem::permissions(recorder_, std::filesystem::perms::owner_all);
  }
  // Polls up to 250 times, 20 ms apart (about 5 seconds), and returns the first line written, or
  // an empty string if the browser command never ran.
  std::string opened() {
    for (int i = 0; i < 250; ++i) {
      std::ifstream in(home_.path() / "opened.txt");
      std::string line;
      if (std::getline(in, line)) return line;
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }
  ProcessOptions options(int port) {
    auto env = clean_env(home_);
    env["BROWSER"] = recorder_.string();
    // --no-browser changes nothing in native mode: the fallback opens the browser anyway.
    return {.args = {"--port", std::to_string(port), "--no-browser"}, .env = env};
  }

  TempDir home_;
  std::filesystem::path recorder_;
};

TEST_F(NativeFallback, OpensTheBrowserAndServesUntilInterrupted) {
  const int port = testing::free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Process p(home_.path(), options(port));
  ASSERT_TRUE(p.wait_for_output("Falling back to default browser")) << p.out() << p.err();
  const std::string out = p.out();
  EXPECT_THAT(out, StartsWith("\n  Tandrel Quillmark 0.1.0\n  GUI window starting on " + url + "\n\n"));
  // Expects some line reporting the window unavailable, with a reason in parentheses, whatever its
  // wording.
  EXPECT_THAT(out, ::testing::ContainsRegex("\n  [^\n]*unavailable \\([A-Za-z]+: [^\n]+\\)\n"));
  EXPECT_THAT(out, HasSubstr("\n  Falling back to default browser at " + url + "\n"));
  EXPECT_EQ(opened(), url);
  httplib::Client c("127.0.0.1", port);
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(NativeFallback, TakenPreferredPortGivesASystemAssignedOne) {
  TakenPort taken;
  Process p(home_.path(), options(taken.port()));
  ASSERT_TRUE(p.wait_for_output("Falling back to default browser")) << p.out() << p.err();
  // The preferred port is taken, so the banner and the opened URL must name another port.
  EXPECT_THAT(p.out(), Not(HasSubstr(":" + std::to_string(taken.port()) + "/")));
  EXPECT_THAT(opened(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/"));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
}

// One server for the frame's refusals: they change nothing, so the cases can share it.
class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new AppServer(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  static AppServer* app_;
};
AppServer* Frame::app_ = nullptr;

TEST_F(Frame, AnswersWithTheStandardStatuses) {
  ASSERT_TRUE(app_->ready());
  const std::string own_host = "127.0.0.1:" + std::to_string(app_->port());
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // Host must be the loopback address or localhost with the server's own port. Any Origin but the
  // server's own is refused, "null" included, unless a null origin comes with Sec-Fetch-Site
  // same-origin; cross-site and same-site fetches are refused too. Requests that pass reach
  // routing, where POST / gives 405. Paths leaving /static, plain or percent-encoded, and endpoint
  // ids that are not numbers or overflow 64 bits give 404.
  const Case cases[] = {
      {"unknown path", "GET", "/nowhere", {}, 404},
      {"empty CA name", "GET", "/cas/edit/", {}, 404},
      {"wrong method", "POST", "/", {}, 405},
      {"GET of a POST route", "GET", "/cas/save", {}, 405},
      {"letters as endpoint id", "POST", "/monitor/scan/abc", {}, 404},
      {"endpoint id beyond 64 bits", "POST", "/monitor/delete/99999999999999999999999", {}, 404},
      {"static file", "GET", "/static/quillmark.css", {}, 200},
      {"static script", "GET", "/static/quillmark.js", {}, 200},
      {"missing static file", "GET", "/static/nothing.css", {}, 404},
      {"static traversal", "GET", "/static/../templates/base.html", {}, 404},
      {"encoded static traversal", "GET", "/static/%2e%2e/templates/base.html", {}, 404},
      {"rebinding host", "GET", "/", {{"Host", "evil.example:" + std::to_string(app_->port())}}, 403},
      {"right name, wrong port", "GET", "/", {{"Host", "127.0.0.1:1"}}, 403},
      {"localhost", "GET", "/", {{"Host", "localhost:" + std::to_string(app_->port())}}, 200},
      {"IPv6 loopback", "GET", "/", {{"Host", "[::1]:" + std::to_string(app_->port())}}, 200},
      {"cross-site origin", "POST", "/", {{"Origin", "http://evil.example"}}, 403},
      {"null origin", "POST", "/", {{"Origin", "null"}}, 403},
      {"null origin from another site", "POST", "/", {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"null origin of our own no-referrer form", "POST", "/", {{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, 405},
      {"cross-site fetch", "POST", "/", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-site fetch", "POST", "/", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"own origin reaches routing", "POST", "/", {{"Origin", "http://" + own_host}, {"Sec-Fetch-Site", "same-origin"}}, 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = app_->client();
    httplib::Result res = std::string(c.method) == "GET" ? client->Get(c.path, c.headers)
                                                           : client->Post(c.path, c.headers, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Every refusal uses the app's own error page, which links its stylesheet and is marked
    // no-store.
    if (c.status >= 400) {
      EXPECT_THAT(res->body, HasSubstr("quillmark.css"));  // the app's own look
      EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    }
    if (c.status == 405) {
      // The header lists the existing route's methods: "GET, HEAD" for POST to /, "POST" for GET
      // of /cas/save.
      EXPECT_THAT(res->get_header_value("Allow"), ::testing::AnyOf("GET, HEAD", "POST"));
    }
  }
}

TEST_F(Frame, RefusesChunkedBodies) {
  ASSERT_TRUE(app_->ready());
  // A raw socket: the whole request goes out in one write, so the refusal can't race the body.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(app_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "POST /convert HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app_->port()) +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  // Reads until the server closes the connection; only the status line is checked.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Chunked bodies are refused with 411, whatever they hold.
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 411 "));
}

TEST_F(Frame, RefusesBodiesOverTheCapWithoutRunningTheHandler) {
  ASSERT_TRUE(app_->ready());
  // A body one byte longer than 67108864 must be refused with 413. The exports directory must
  // still not exist in the state directory afterwards.
  const std::string body(67108864 + 1, 'x');
  auto res = app_->client()->Post("/convert", body, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_FALSE(std::filesystem::exists(app_->state_dir() / "exports"));
}

TEST(FrameErrors, UnreadableInventoryGivesTheGenericErrorWithoutDetails) {
  TempDir home;
  auto state = home.path() / ".wexmoor" / "quillmark";
  std::filesystem::create_directories(state);
  // The seeded inventory's entry carries an extra field. The home page must then fail with a plain
  // 500 whose body does not echo that field's name.
  std::ofstream(state / "cas.json") << R"({"cas": [{"name": "x", "base_url": "", "secret_field": "boom"}]})";
  auto port = testing::free_port();
  auto env = clean_env(home);
  Process p(home.path(), {.args = {"--serve", "--no-browser", "--port", std::to_string(port)}, .env = env});
  ASSERT_TRUE(p.wait_for_output("Listening on"));
  // The first answer decides the test; failed connections are retried up to 200 times, 25 ms
  // apart.
  for (int i = 0; i < 200; ++i) {
    httplib::Client c("127.0.0.1", port);
    if (auto res = c.Get("/")) {
      EXPECT_EQ(res->status, 500);
      EXPECT_THAT(res->body, Not(HasSubstr("secret_field")));
      EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
      return;
    }
    std::this_thread::sleep_for(25ms);
  }
  FAIL() << "the server did not answer";
}

}  // namespace
}  // namespace quillmark

#include "ca_probe/https_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "ca_probe/net.h"
#include "error.h"
#include "peers/peers.h"

namespace quillmark::ca_probe {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The expected diagnoses are kept as constants so that several cases compare against exactly the
// same text.
const char* const ALL_OK =
    "All layers OK — AD CS Web Enrollment is reachable and (if creds supplied) accepted them.";
const char* const REJECTED =
    "NTLM authentication rejected (HTTP 401). Check (a) the domain/username/password are "
    "correct, (b) the scan account has 'Allow log on locally' / 'Access this computer from the "
    "network' rights on the ICA, (c) IIS authentication on /certsrv/ is set to 'Windows "
    "Authentication' (NOT 'Anonymous').";
const char* const NOT_INSTALLED =
    "/certsrv/ returns 404 — the AD CS Web Enrollment role is NOT installed on this server, OR "
    "the role is installed but the IIS application is disabled. Install via: Server Manager → "
    "Add Roles → AD CS → 'Certification Authority Web Enrollment.' Then check IIS Manager that "
    "the 'CertSrv' application is started.";

// Rebuilds the full diagnosis for a failed TCP connect, so a test can expect it for any address
// and reason.
std::string tcp_sentence(const std::string& where, const std::string& reason) {
  return "TCP connect to " + where + " failed — " + reason +
         ". Likely causes: (a) AD CS Web Enrollment role not installed on this ICA (install via "
         "Server Manager → Add Roles → AD CS → Certification Authority Web Enrollment), (b) "
         "firewall blocking 443 from this host to the ICA, (c) ICA is using a non-default port.";
}

// The Apache stand-in, started once for the whole program.
int apache_port = 0;
std::string apache_cert;

class ApacheEnvironment : public ::testing::Environment {
 public:
  // The port is chosen before the peer starts and is passed to it as an argument. The certificate
  // path is only read once start() has returned.
  void SetUp() override {
    apache_port = testing::free_port();
    peer_.emplace("apache.sh", std::vector<std::string>{std::to_string(apache_port)}, 60);
    peer_->start();
    apache_cert = peer_->dir() + "/server.pem";
  }
  // Resetting the optional destroys the Peer after the last test has run.
  void TearDown() override { peer_.reset(); }

 private:
  std::optional<testing::Peer> peer_;
};

// Registration runs during static initialisation, before RUN_ALL_TESTS; gtest takes ownership of
// the environment object.
[[maybe_unused]] const auto* const apache_environment =
    ::testing::AddGlobalTestEnvironment(new ApacheEnvironment);

// A loopback listener for the branches the stand-in cannot produce: it either never answers
// (the kernel still accepts the connection) or answers in plain HTTP and closes.
class LoopbackListener {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, and getsockname reads it back.
  // With a backlog of 8 the kernel completes connections that are never accepted, so the silent
  // listener lets TCP connect while never sending a byte of TLS.
  explicit LoopbackListener(bool answer_plain_http) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    if (answer_plain_http) {
      // Each connection gets a plain HTTP 400 answer and is then closed, so a TLS client receives
      // bytes that are not TLS.
      server_ = std::thread([this] {
        while (!done_) {
          int c = accept(fd_, nullptr, nullptr);
          if (c < 0) return;
          const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
          [[maybe_unused]] auto n = write(c, reply, sizeof(reply) - 1);
          close(c);
        }
      });
    }
  }
  // done_ is set first, and shutdown makes the accept blocked in the thread fail so the thread
  // returns. Without that, join could wait forever on a thread stuck in accept.
  ~LoopbackListener() {
    done_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (server_.joinable()) server_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread server_;
};

// An `openssl s_server` on loopback with the stand-in's certificate and the given options.
class OpensslServer {
 public:
  explicit OpensslServer(std::vector<std::string> options) : port_(testing::free_port()) {
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-accept",
                                     "127.0.0.1:" + std::to_string(port_), "-cert", apache_cert,
                                     "-key", apache_cert.substr(0, apache_cert.size() - 4) + ".key"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // All three standard streams are bound to /dev/null, so openssl reads no input and writes
    // nothing into the test output.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) ADD_FAILURE() << "cannot start openssl s_server";
    // Polls up to 100 times at 50 ms intervals until the port accepts connections. Failures are
    // recorded with ADD_FAILURE rather than thrown, so the destructor still stops the process.
    for (int i = 0; i < 100 && !tcp_open("127.0.0.1", port_, 1.0).first; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!tcp_open("127.0.0.1", port_, 1.0).first) ADD_FAILURE() << "openssl s_server did not listen";
  }
  // SIGTERM followed by waitpid reaps the child, so no server outlives the test holding its port.
  ~OpensslServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

std::string apache_url(const std::string& path) {
  return "https://127.0.0.1:" + std::to_string(apache_port) + path;
}

TEST(WebEnrollmentProbe, WalksEveryLayerOfTheStandIn) {
  std::string alice = "alice";
  struct Case {
    const char* name;
    std::string path;
    HttpsProbeOptions options;
    bool ok;
    std::optional<int> status;
    bool auth_ok;
    std::vector<std::string> diagnosis;
  } cases[] = {
      {"anonymous 401", "", {.verify_tls = false}, true, 401, false, {ALL_OK}},
      {"NTLM with the right password", "/",
       {.username = "alice", .password = "Passw0rd!", .domain = "LAB", .verify_tls = false},
       true, 401, true, {ALL_OK}},
      {"NTLM with a non-ASCII password", "",
       {.username = "bob", .password = "P\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac" "1", .domain = "LAB",
        .verify_tls = false},
       true, 401, true, {ALL_OK}},
      {"NTLM with a wrong password", "",
       {.username = "alice", .password = "wrong", .domain = "LAB", .verify_tls = false},
       false, 401, false, {REJECTED}},
      {"a user name without a password", "",
       {.username = "alice", .password = "", .domain = "LAB", .verify_tls = false},
       true, 401, false, {ALL_OK}},
      {"no authentication needed", "/open///",
       {.username = "alice", .password = "Passw0rd!", .domain = "LAB", .verify_tls = false},
       true, 200, true, {ALL_OK}},
      {"a redirect", "/moved",
       {.username = "alice", .password = "Passw0rd!", .domain = "LAB", .verify_tls = false},
       false, 302, false,
       {"/certsrv/ returned HTTP 302 — unexpected; manual triage needed.",
        "NTLM auth got HTTP 302 — manual triage."}},
      {"not installed", "/nothing", {.verify_tls = false}, false, 404, false, {NOT_INSTALLED}},
      {"a base URL already ending in /certsrv", "/open/certsrv", {.verify_tls = false}, false,
       404, false, {NOT_INSTALLED}},
  };
  for (const auto& c : cases) {
    // The case name labels any failure, because every case shares the same expectations.
    SCOPED_TRACE(c.name);
    HttpsProbeResult r = probe_https_certsrv(apache_url(c.path), c.options);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.host, "127.0.0.1");
    EXPECT_EQ(r.port, apache_port);
    EXPECT_TRUE(r.reachable);
    EXPECT_TRUE(r.tls_ok);
    EXPECT_EQ(r.server_cert_subject, "organizationName=Quillmark Test, commonName=127.0.0.1");
    EXPECT_EQ(r.server_cert_issuer, r.server_cert_subject);
    EXPECT_EQ(r.https_status, c.status);
    EXPECT_EQ(r.certsrv_reachable, c.status == 200 || c.status == 401);
    EXPECT_EQ(r.certsrv_auth_ok, c.auth_ok);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.diagnosis, c.diagnosis);
  }
}

// With default options the self-signed certificate is refused: reachable is true, but https_status
// stays empty because no request is ever sent.
TEST(WebEnrollmentProbe, RefusesAnUntrustedCertificateBeforeAnyRequest) {
  HttpsProbeResult r = probe_https_certsrv(
      apache_url(""), {.username = "alice", .password = "Passw0rd!", .domain = "LAB"});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.reachable);
  EXPECT_FALSE(r.tls_ok);
  EXPECT_EQ(r.error, "TLS verify error: self-signed certificate");
  EXPECT_EQ(r.https_status, std::nullopt);
  EXPECT_THAT(r.diagnosis,
              ElementsAre("TLS verification failed: self-signed certificate. If this is an "
                          "internal CA-signed cert, uncheck 'Verify TLS' on the CA config (set "
                          "verify_tls=False) — but only after confirming this is the expected "
                          "internal cert."));
}

TEST(WebEnrollmentProbe, VerifiesAgainstTheAnchorsOfTheEnvironment) {
  // Both the handshake layer and the HTTP client trust SSL_CERT_FILE.
  setenv("SSL_CERT_FILE", apache_cert.c_str(), 1);
  HttpsProbeResult r = probe_https_certsrv(
      apache_url(""), {.username = "alice", .password = "Passw0rd!", .domain = "LAB"});
  // The variable is unset before any expectation runs, so a failing check cannot leave it set for
  // later tests.
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.certsrv_auth_ok);
  EXPECT_EQ(r.error, std::nullopt);
}

// Three lower-layer failures. A closed port is unreachable and gets the refused sentence. The
// silent listener, with a 0.5 s timeout, times out in the handshake. The plain HTTP service fails
// TLS with a message that is not fixed, so its expected error is empty.
TEST(WebEnrollmentProbe, ReportsTheFailingLowerLayer) {
  int closed = testing::free_port();
  LoopbackListener silent(false);
  LoopbackListener plain(true);
  std::string refused = "connection actively refused (no listener on this port, or firewall RST)";
  struct Case {
    const char* name;
    std::string url;
    double timeout;
    bool reachable;
    std::string error;
    std::string diagnosis;
  } cases[] = {
      {"a closed port", "127.0.0.1:" + std::to_string(closed), 8.0, false, refused,
       tcp_sentence("127.0.0.1:" + std::to_string(closed), refused)},
      {"a listener that never answers", "https://127.0.0.1:" + std::to_string(silent.port()), 0.5,
       true, "TLS handshake timed out", "TLS handshake failed: Timeout: TLS handshake timed out"},
      {"a plain HTTP service", "http://127.0.0.1:" + std::to_string(plain.port()), 8.0, true, "",
       "TLS handshake failed: TlsError: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsProbeResult r = probe_https_certsrv(c.url, {.verify_tls = false, .timeout = c.timeout});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reachable, c.reachable);
    EXPECT_FALSE(r.tls_ok);
    EXPECT_EQ(r.https_status, std::nullopt);
    ASSERT_EQ(r.diagnosis.size(), 1u);
    EXPECT_THAT(r.diagnosis[0], StartsWith(c.diagnosis));
    ASSERT_TRUE(r.error.has_value());
    EXPECT_THAT(*r.error, StartsWith(c.error));
    // When the error text is not fixed, the diagnosis must instead carry the actual error inside
    // it.
    if (c.error.empty()) {
      EXPECT_THAT(r.diagnosis[0], HasSubstr(*r.error));
    }
  }
}

TEST(WebEnrollmentProbe, ReportsHttpFailuresAfterAGoodHandshake) {
  // Demanding a client certificate, the server completes the TLS 1.3 handshake and then sends
  // an alert; answering lines reversed, it speaks no HTTP at all.
  OpensslServer demanding({"-Verify", "1", "-verify_return_error", "-www"});
  OpensslServer reversing({"-rev"});
  struct Case {
    const char* name;
    int port;
    std::string error;
    std::string diagnosis;
  } cases[] = {
      {"a TLS alert after the handshake", demanding.port(), "OpenSSL SSL_read: ",
       "HTTPS SSL error: OpenSSL SSL_read: "},
      {"no HTTP answer", reversing.port(), "Received HTTP/0.9 when not allowed",
       "HTTPS GET failed: NetworkError: Received HTTP/0.9 when not allowed"},
  };
  // Both servers complete the handshake, so tls_ok holds, but neither yields an HTTP status. The
  // diagnosis must embed the error text that the probe reports.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsProbeResult r = probe_https_certsrv("https://127.0.0.1:" + std::to_string(c.port),
                                             {.username = "alice", .password = "Passw0rd!",
                                              .domain = "LAB", .verify_tls = false});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.tls_ok);
    EXPECT_EQ(r.https_status, std::nullopt);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_THAT(*r.error, StartsWith(c.error));
    ASSERT_EQ(r.diagnosis.size(), 1u);
    EXPECT_THAT(r.diagnosis[0], StartsWith(c.diagnosis));
    EXPECT_THAT(r.diagnosis[0], HasSubstr(*r.error));
  }
}

TEST(WebEnrollmentProbe, TakesHostAndPortFromTheBaseUrl) {
  int closed = testing::free_port();
  std::string p = std::to_string(closed);
  struct Case {
    std::string url;
    std::string host;
    int port;
  } cases[] = {
      {"LOCALHOST:" + p, "localhost", closed},
      {"HTTPS://User@LocalHost:" + p + "/x?y", "localhost", closed},
      {"https://[::1]:" + p + "/", "::1", closed},
      {"https://", "", 443},
      {"", "", 443},
      {"http://:0/", "", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpsProbeResult r = probe_https_certsrv(c.url);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.reachable);
    if (c.host.empty()) {
      EXPECT_EQ(r.error, "could not parse hostname from base_url");
      EXPECT_THAT(r.diagnosis, IsEmpty());
    }
  }
  for (const char* url : {"https://ca:65536/", "https://ca:https/", "https://ca:-1/"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(probe_https_certsrv(url), Error);
  }
}

// Refusal yields its fixed sentence, while a name that cannot be resolved yields a
// "NameResolution: " message; .invalid names never resolve. A host containing a NUL byte throws
// Error rather than returning a pair.
TEST(TcpOpen, TellsRefusedFromUnresolvable) {
  EXPECT_EQ(tcp_open("127.0.0.1", testing::free_port()),
            std::make_pair(false, std::optional<std::string>(
                                      "connection actively refused (no listener on this port, "
                                      "or firewall RST)")));
  EXPECT_EQ(tcp_open("127.0.0.1", apache_port), std::make_pair(true, std::optional<std::string>()));
  auto [ok, message] = tcp_open("no-such-host.invalid", 443);
  EXPECT_FALSE(ok);
  EXPECT_THAT(message.value_or(""), StartsWith("NameResolution: "));
  EXPECT_THROW(tcp_open(std::string("a\0b", 3), 443), Error);
}

}  // namespace
}  // namespace quillmark::ca_probe


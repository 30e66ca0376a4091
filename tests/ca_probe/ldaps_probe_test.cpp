/*
 * Checks probe_ldaps and fetch_templates against a real Samba domain controller, which a global
 * test environment starts once while holding a lock shared across processes, so parallel runs of
 * the program take turns. probe_ldaps is driven through anonymous root DSE reads, NTLM and simple
 * binds, certificate checks with and without a trusted anchor, and refused or silent ports. Each
 * case asserts the whole result record, including the exact diagnosis sentence. fetch_templates is
 * checked for its case-insensitive, stable ordering, its decoded fields and the errors it throws,
 * which differ from probe_ldaps reporting failures inside its result.
 */
#include "ca_probe/ldaps_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "error.h"
#include "peers/peers.h"

namespace quillmark::ca_probe {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Expected sentence when the directory answers but no credentials were given, so no bind is
// attempted.
const char* const ANONYMOUS_OK = "LDAPS reachable (anonymous; provide creds for bind verification).";
// The server's refusal text for the NTLM wrong-password case; it appears verbatim both in the
// probe diagnosis and in the exception fetch_templates throws.
const char* const NTLM_WRONG_PASSWORD =
    "8009030C: LdapErr: DSID-0C0904DC, comment: AcceptSecurityContext error, data 52e, v1db1";
// The server's refusal text when a bare user name is sent by simple bind.
const char* const SIMPLE_WRONG_USER =
    "80090308: LdapErr: DSID-0C0903A9, comment: AcceptSecurityContext error, data 52e, v1db1";
// A password with multibyte UTF-8 sequences, so that both NTLM and simple bind must carry
// non-ASCII text correctly.
const std::string NON_ASCII_PASSWORD = "P\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac" "1";
// The configuration partition DN: the probe must pick it out of the naming contexts, and
// fetch_templates searches under it.
const std::string CONFIG = "CN=Configuration,DC=lab,DC=test";

// The Samba domain controller, started once for the whole program. It listens on port 636, so
// concurrent runs of this program (another build tree) wait for each other.
std::string samba_ca;

// Global gtest environment: SetUp runs once before any test and TearDown once after all of them.
class SambaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The lock is taken before the server starts, so two programs never start Samba on the same
    // fixed port at once.
    lock_.emplace("samba", 300);
    peer_.emplace("samba.sh", std::vector<std::string>{}, 90);
    peer_->start();
    // samba_ca is only meaningful after start(); a test points SSL_CERT_FILE at it to trust the
    // server's certificate.
    samba_ca = peer_->dir() + "/ca.pem";
  }
  void TearDown() override {
    // The server stops before the lock is released, so a waiting program cannot start its own
    // Samba while this one still holds the port.
    peer_.reset();
    lock_.reset();
  }

 private:
  std::optional<testing::ExclusivePeerLock> lock_;
  std::optional<testing::Peer> peer_;
};

// gtest takes ownership of the environment; the variable exists only so that the registration runs
// during static initialisation, before main.
[[maybe_unused]] const auto* const samba_environment =
    ::testing::AddGlobalTestEnvironment(new SambaEnvironment);

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // Overwrites any existing value; only the pointer is kept, so name must outlive the object.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  // Unsets the variable rather than restoring an earlier value.
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(LdapsProbe, ReadsTheRootDseAnonymously) {
  // The LDAPS port and the plain LDAP port must both answer the same root DSE read.
  for (int port : {636, 389}) {
    SCOPED_TRACE(port);
    auto began = std::chrono::steady_clock::now();
    LdapsProbeResult r = probe_ldaps("127.0.0.1", {.port = port});
    // The timing is printed for information only; no assertion depends on it.
    std::fprintf(stderr, "  anonymous probe on %d: %.0f ms\n", port,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.host, "127.0.0.1");
    EXPECT_EQ(r.port, port);
    EXPECT_TRUE(r.reachable);
    // Without credentials no bind happens and no certificate subject is recorded, yet ok is still
    // true.
    EXPECT_FALSE(r.bind_ok);
    EXPECT_EQ(r.server_cert_subject, std::nullopt);
    EXPECT_THAT(r.naming_contexts, ElementsAre("DC=lab,DC=test", CONFIG,
                                               "CN=Schema,CN=Configuration,DC=lab,DC=test"));
    // The configuration context is chosen as config_partition from the three naming contexts.
    EXPECT_EQ(r.config_partition, CONFIG);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_THAT(r.diagnosis, ElementsAre(ANONYMOUS_OK));
  }
}

TEST(LdapsProbe, BindsWithNtlmOrSimpleBindAndReportsTheDirectorysRefusal) {
  struct Case {
    const char* name;
    std::string username;
    std::string password;
    std::optional<std::string> domain;
    bool ok;
    std::string sentence;
  } cases[] = {
      {"NTLM", "alice", "Passw0rd!", "LAB", true, "LDAPS bind succeeded as LAB\\alice."},
      {"NTLM with a non-ASCII password", "dora", NON_ASCII_PASSWORD, "LAB", true,
       "LDAPS bind succeeded as LAB\\dora."},
      {"NTLM with a wrong password", "alice", "wrong", "LAB", false,
       std::string("LDAPS bind failed: invalidCredentials (") + NTLM_WRONG_PASSWORD +
           "). Check user/password/domain."},
      {"NTLM as a disabled user", "carol", "Passw0rd!", "LAB", false,
       "LDAPS bind failed: invalidCredentials (8009030C: LdapErr: DSID-0C0904DC, comment: "
       "AcceptSecurityContext error, data 533, v1db1). Check user/password/domain."},
      {"simple bind with a UPN", "alice@lab.test", "Passw0rd!", std::nullopt, true,
       "LDAPS bind succeeded as alice@lab.test."},
      {"simple bind with an empty domain", "dora@lab.test", NON_ASCII_PASSWORD, "", true,
       "LDAPS bind succeeded as dora@lab.test."},
      {"simple bind with a bare user name", "alice", "Passw0rd!", std::nullopt, false,
       std::string("LDAPS bind failed: invalidCredentials (") + SIMPLE_WRONG_USER +
           "). Check user/password/domain."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = std::chrono::steady_clock::now();
    LdapsProbeResult r = probe_ldaps(
        "127.0.0.1", {.username = c.username, .password = c.password, .domain = c.domain});
    std::fprintf(stderr, "  probe with %s: %.0f ms\n", c.name,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    // ok follows bind_ok, and error stays empty even on a refused bind: the refusal is carried
    // only by the diagnosis, and config_partition is still read.
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.bind_ok, c.ok);
    EXPECT_EQ(r.config_partition, CONFIG);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_THAT(r.diagnosis, ElementsAre(c.sentence));
  }
}

TEST(LdapsProbe, VerifiesTheCertificateOnlyAgainstTrustedAnchors) {
  {
    // The Samba CA is trusted only inside this block; when ScopedEnv goes out of scope, the
    // variable is unset for the second probe.
    ScopedEnv trust("SSL_CERT_FILE", samba_ca);
    LdapsProbeResult r = probe_ldaps(
        "127.0.0.1", {.username = "alice", .password = "Passw0rd!", .domain = "LAB", .verify_tls = true});
    EXPECT_TRUE(r.ok);
    EXPECT_THAT(r.diagnosis, ElementsAre("LDAPS bind succeeded as LAB\\alice."));
  }
  // Without the CA in the trust store the handshake fails after TCP has connected, so reachable is
  // true but nothing is read from the directory.
  LdapsProbeResult r = probe_ldaps("127.0.0.1", {.verify_tls = true});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.reachable);
  EXPECT_THAT(r.naming_contexts, IsEmpty());
  EXPECT_EQ(r.error, "TLS verify error: unable to get local issuer certificate");
  EXPECT_THAT(r.diagnosis, ElementsAre("LDAPS handshake/bind failed: TlsError: TLS verify error: "
                                       "unable to get local issuer certificate"));
}

TEST(LdapsProbe, ReportsUnreachableAndSilentServers) {
  // A port with nothing listening on it in this test, so the connect is refused rather than timing
  // out.
  int closed = testing::free_port();
  LdapsProbeResult refused = probe_ldaps("127.0.0.1", {.port = closed});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.reachable);
  EXPECT_EQ(refused.error, "connection actively refused (no listener on this port, or firewall RST)");
  EXPECT_THAT(refused.diagnosis,
              ElementsAre("TCP connect to 127.0.0.1:" + std::to_string(closed) +
                          " failed — connection actively refused (no listener on this port, or "
                          "firewall RST). For LDAPS this usually means: (a) this host isn't a "
                          "Domain Controller, (b) LDAPS isn't enabled (KB no DC has a server "
                          "cert in its NTDS store), (c) firewall blocking 636. Try port 389 "
                          "(plain LDAP + STARTTLS) as a fallback."));

  // A listener that accepts and never answers: the bind's response times out.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves port 0, so bind lets the kernel choose a free port, which
  // getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The kernel completes the TCP handshake for queued connections without accept, so the probe
  // connects but never receives a byte.
  listen(fd, 4);
  // A short timeout keeps the test fast; the timeout wording is not fixed here, so the diagnosis
  // is compared against whatever error was recorded.
  LdapsProbeResult silent = probe_ldaps("127.0.0.1", {.port = ntohs(addr.sin_port), .timeout = 0.5});
  close(fd);
  EXPECT_FALSE(silent.ok);
  EXPECT_TRUE(silent.reachable);
  ASSERT_TRUE(silent.error.has_value());
  EXPECT_THAT(silent.diagnosis, ElementsAre("LDAPS handshake/bind failed: Timeout: " + *silent.error));
}

TEST(FetchTemplates, ListsTemplatesSortedByDisplayNameIgnoringCase) {
  auto began = std::chrono::steady_clock::now();
  std::vector<TemplateInfo> t =
      fetch_templates("127.0.0.1", CONFIG, {.username = "alice", .password = "Passw0rd!", .domain = "LAB"});
  std::fprintf(stderr, "  template discovery: %.0f ms\n",
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  // The directory under CONFIG holds exactly five templates.
  ASSERT_EQ(t.size(), 5u);
  // The directory returns them as user, Web Server, User, QmSmartcard, alpha Phone: "user" and
  // "User" compare equal and keep that order.
  std::vector<std::string> names;
  for (const auto& info : t) names.push_back(info.name);
  EXPECT_THAT(names, ElementsAre("QmPhone", "QmSmartcard", "QmUser", "QmUserCopy", "QmWebServer"));

  // Display names sort case-insensitively as alpha Phone, QmSmartcard, user, User, Web Server; the
  // two equal keys keep directory order, so the sort must be stable.
  EXPECT_EQ(t[0].display_name, "alpha Phone");
  // A known EKU OID comes back as a name, an unknown one as its dotted form.
  EXPECT_THAT(t[0].ekus, ElementsAre("CAPF (Cisco Call Manager)", "1.2.3.4.5.6.7"));
  EXPECT_EQ(t[1].display_name, "QmSmartcard");  // no displayName: the common name
  // Flag attributes are read as signed 32-bit integers, so a value with the top bit set is
  // negative.
  EXPECT_EQ(t[1].enrollment_flag, -8);
  EXPECT_THAT(t[1].ekus, ElementsAre("smartcardLogon", "clientAuth"));
  const TemplateInfo& user = t[2];
  EXPECT_EQ(user.display_name, "user");
  EXPECT_EQ(user.schema_version, 2);
  EXPECT_EQ(user.key_min_bits, 2048);
  EXPECT_THAT(user.ekus, ElementsAre("clientAuth", "emailProtection", "EFS"));
  EXPECT_EQ(user.enrollment_flag, 41);
  EXPECT_EQ(user.name_flag, -1509949440);
  EXPECT_EQ(user.oid, "1.3.6.1.4.1.311.21.8.1.1");
  // raw keeps every returned attribute as a list of strings, eight for this template, with the
  // flag in its text form.
  EXPECT_THAT(user.raw.at("cn"), ElementsAre("QmUser"));
  EXPECT_THAT(user.raw.at("msPKI-Certificate-Name-Flag"), ElementsAre("-1509949440"));
  EXPECT_EQ(user.raw.size(), 8u);
  EXPECT_EQ(t[3].display_name, "User");
  EXPECT_EQ(t[4].display_name, "Web Server");
}

TEST(FetchTemplates, SimpleBindAndAWrongPartition) {
  // A UPN without a domain takes the simple bind path and finds the same five templates.
  EXPECT_EQ(fetch_templates("127.0.0.1", CONFIG, {.username = "alice@lab.test", .password = "Passw0rd!"}).size(), 5u);
  // A partition holding no templates yields an empty list rather than an error.
  EXPECT_THAT(fetch_templates("127.0.0.1", "CN=Nowhere,DC=lab,DC=test",
                              {.username = "alice", .password = "Passw0rd!", .domain = "LAB"}),
              IsEmpty());
}

TEST(FetchTemplates, RefusedBindThrowsTheDirectorysAnswer) {
  // Unlike probe_ldaps, fetch_templates throws; its message joins the result code and the server
  // text with a colon, not parentheses.
  EXPECT_THAT([] { fetch_templates("127.0.0.1", CONFIG, {.username = "alice", .password = "wrong", .domain = "LAB"}); },
              ThrowsMessage<Error>(StrEq(std::string("LDAPS bind failed: invalidCredentials: ") +
                                         NTLM_WRONG_PASSWORD)));
  // A port with no listener fails at connect, and the message comes from the LDAP library.
  EXPECT_THAT([] { fetch_templates("127.0.0.1", CONFIG, {.username = "alice", .password = "Passw0rd!", .port = testing::free_port()}); },
              ThrowsMessage<Error>(HasSubstr("Can't contact LDAP server")));
}

}  // namespace
}  // namespace quillmark::ca_probe

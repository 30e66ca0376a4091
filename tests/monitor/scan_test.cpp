/*
 * Drives scan_endpoint and scan_all against local TLS and plain TCP servers, and checks both the
 * returned Snapshot and the row written to the snapshots table. Certificates come from make_cert
 * with a controlled serial, SANs and expiry, so fingerprint, SAN filtering and days-left buckets
 * can be compared with known values. The failure cases check that network and protocol errors
 * become unreachable snapshots with a typed error prefix rather than exceptions. The last group
 * seeds snapshots directly and checks latest_snapshots ordering, bucketing and bucket_counts, plus
 * bucket on its own.
 */
#include "monitor/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "crypto/inspect.h"
#include "monitor/db.h"
#include "monitor/temp_db.h"
#include "monitor/timestamp.h"
#include "monitor/tls_peer.h"

namespace quillmark::monitor {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::CertSpec;
using testing::KeyCert;
using testing::TlsServer;

// Adds readers that go around the scan API, so tests can compare what was returned with what was
// persisted.
class ScanTest : public testing::TempDbTest {
 protected:
  // The row the database holds for a snapshot, read back by column name.
  struct StoredRow {
    // -1 marks a row that was never filled from a query.
    int reachable = -1;
    std::optional<std::string> subject, issuer, not_before, not_after, serial_hex, fingerprint,
        sans, error;
  };
  // Reads columns by name, so the check does not depend on column order. NULL columns become
  // nullopt, which tells a missing value apart from an empty string. Rows come back in id order,
  // that is, insertion order.
  std::vector<StoredRow> stored_snapshots(std::int64_t endpoint_id) {
    auto db = raw();
    SQLite::Statement query(db, "SELECT * FROM snapshots WHERE endpoint_id = ? ORDER BY id");
    query.bind(1, static_cast<int64_t>(endpoint_id));
    std::vector<StoredRow> rows;
    auto text = [&](const char* name) -> std::optional<std::string> {
      auto column = query.getColumn(name);
      if (column.isNull()) return std::nullopt;
      return column.getString();
    };
    while (query.executeStep()) {
      rows.push_back({query.getColumn("reachable").getInt(), text("subject"), text("issuer"),
                      text("not_before"), text("not_after"), text("serial_hex"),
                      text("fingerprint"), text("sans"), text("error")});
    }
    return rows;
  }

  // Picks one endpoint's row out of latest_snapshots. If none is present, it records a failure and
  // returns a default row so the test can go on.
  LatestSnapshot latest_of(std::int64_t id) {
    for (auto& row : latest_snapshots()) {
      if (row.id == id) return row;
    }
    ADD_FAILURE() << "no latest row for " << id;
    return {};
  }
};

// Each case serves a new self-signed certificate on loopback, scans it, and deletes the endpoint
// afterwards so latest_of sees one row per case. The SAN cases show that only DNS, IP (IPv4 and
// IPv6) and email entries are kept, in certificate order, as a JSON array. URI and otherName
// entries are dropped, and a certificate with none of the kept kinds gives [].
TEST_F(ScanTest, RecordsThePresentedCertificate) {
  constexpr long DAY = 86400;
  struct Case {
    const char* name;
    CertSpec spec;
    const char* want_serial;
    const char* want_sans;
    std::int64_t want_days;
    const char* want_bucket;
  };
  const Case cases[] = {
      {"all SAN kinds, 200 days",
       {.sans = "DNS:web.example.test,IP:127.0.0.1,URI:https://web.example.test/,"
                "email:ops@example.test,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:ops@corp.test,"
                "IP:2001:db8::1"},
       "1092",
       R"(["DNS:web.example.test","IP:127.0.0.1","email:ops@example.test","IP:2001:db8::1"])",
       200, "safe"},
      {"expires in 12 hours", {.not_after_offset_s = 12 * 3600, .sans = "DNS:a.test"}, "1092",
       R"(["DNS:a.test"])", 0, "30d"},
      {"expired an hour ago", {.not_after_offset_s = -3600, .sans = "DNS:a.test"}, "1092",
       R"(["DNS:a.test"])", -1, "expired"},
      {"30 days and some hours", {.not_after_offset_s = 30 * DAY + 5 * 3600}, "1092", "[]", 30,
       "30d"},
      {"90 days", {.not_after_offset_s = 90 * DAY + 3600}, "1092", "[]", 90, "90d"},
      {"91 days", {.not_after_offset_s = 91 * DAY + 3600}, "1092", "[]", 91, "safe"},
      {"serial zero", {.serial = 0}, "0", "[]", 200, "safe"},
      {"serial with a leading zero nibble", {.serial = 0x0abc}, "abc", "[]", 200, "safe"},
      {"URI and UPN only",
       {.sans = "URI:https://x.test/,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:u@corp.test"}, "1092",
       "[]", 200, "safe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertSpec spec = c.spec;
    // A case that leaves the expiry offset at its CertSpec default gets 200 days plus an hour. The
    // extra hour keeps days_left at 200 despite the seconds the scan takes.
    if (spec.not_after_offset_s == CertSpec{}.not_after_offset_s) {
      spec.not_after_offset_s = 200 * DAY + 3600;
    }
    KeyCert served = testing::make_cert(spec);
    TlsServer server(served);
    auto id = add_endpoint("127.0.0.1", server.port());

    auto result = scan_endpoint(id);

    ASSERT_TRUE(result.ok());
    const Snapshot& snap = *result.snapshot;
    EXPECT_EQ(snap.endpoint_id, id);
    EXPECT_EQ(snap.reachable, 1);
    EXPECT_EQ(snap.error, std::nullopt);
    EXPECT_EQ(snap.subject, "organizationName=Quillmark Tests, commonName=web.example.test");
    EXPECT_EQ(snap.issuer, snap.subject);
    EXPECT_EQ(snap.serial_hex, c.want_serial);
    EXPECT_EQ(snap.sans, c.want_sans);
    // Recomputes the SHA-256 of the served DER on its own, so the stored fingerprint is checked
    // against hex with no separator.
    auto der = testing::der_of(*served.cert);
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha256(), nullptr);
    EXPECT_EQ(snap.fingerprint, crypto::hex({digest, n}, ""));
    ASSERT_TRUE(snap.not_after.has_value());
    auto expiry = parse_instant(*snap.not_after);
    ASSERT_TRUE(expiry.has_value()) << *snap.not_after;
    // Expiry and scan time are compared with the clock with a 5-second tolerance for slow runs.
    EXPECT_NEAR(duration_cast<seconds>(*expiry - system_clock::now()).count(),
                spec.not_after_offset_s, 5);
    auto scanned = parse_instant(snap.scanned_at);
    ASSERT_TRUE(scanned.has_value());
    EXPECT_NEAR(duration_cast<seconds>(*scanned - system_clock::now()).count(), 0, 5);

    auto stored = stored_snapshots(id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].reachable, 1);
    EXPECT_EQ(stored[0].subject, snap.subject);
    EXPECT_EQ(stored[0].issuer, snap.issuer);
    EXPECT_EQ(stored[0].not_before, snap.not_before);
    EXPECT_EQ(stored[0].not_after, snap.not_after);
    EXPECT_EQ(stored[0].serial_hex, c.want_serial);
    EXPECT_EQ(stored[0].fingerprint, snap.fingerprint);
    EXPECT_EQ(stored[0].sans, c.want_sans);
    EXPECT_EQ(stored[0].error, std::nullopt);

    auto latest = latest_of(id);
    // Days left is floored: 12 hours gives 0 and one hour past expiry gives -1. 30 days falls in
    // 30d, 90 in 90d, and 91 is the first safe value.
    EXPECT_EQ(latest.days_left, c.want_days);
    EXPECT_EQ(latest.bucket, c.want_bucket);
    EXPECT_EQ(latest.reachable, 1);
    delete_endpoint(id);
  }
}

// Every failure kind returns ok with reachable 0 and an error starting with its category, and
// stores a row whose certificate columns are NULL.
TEST_F(ScanTest, FailuresBecomeUnreachableSnapshots) {
  // A plain TCP service that answers the client hello with text, as a misconfigured port does.
  testing::LoopbackServer not_tls([](int fd) {
    // The request is read and discarded before the reply. MSG_NOSIGNAL keeps a client that has
    // already hung up from raising SIGPIPE in the test process.
    char buffer[512];
    (void)::recv(fd, buffer, sizeof buffer, 0);
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    (void)::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
  });
  struct Case {
    const char* host;
    int port;
    const char* want_error_prefix;
  };
  // Port 70000 was accepted by add_endpoint but fails at scan time with InvalidArgument. The
  // reserved .invalid name cannot resolve.
  const Case cases[] = {
      {"127.0.0.1", testing::closed_port(), "ConnectionRefused: "},
      {"127.0.0.1", not_tls.port(), "TlsError: "},
      {"no-such-host.invalid", 443, "NameResolution: "},
      {"127.0.0.1", 70000, "InvalidArgument: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_error_prefix);
    auto id = add_endpoint(c.host, c.port);
    auto result = scan_endpoint(id);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.snapshot->reachable, 0);
    ASSERT_TRUE(result.snapshot->error.has_value());
    EXPECT_THAT(*result.snapshot->error, StartsWith(c.want_error_prefix));

    auto stored = stored_snapshots(id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].reachable, 0);
    EXPECT_EQ(stored[0].error, result.snapshot->error);
    EXPECT_EQ(stored[0].subject, std::nullopt);
    EXPECT_EQ(stored[0].not_after, std::nullopt);
    EXPECT_EQ(stored[0].fingerprint, std::nullopt);
    EXPECT_EQ(stored[0].sans, std::nullopt);

    auto latest = latest_of(id);
    EXPECT_EQ(latest.bucket, "unreachable");
    EXPECT_EQ(latest.days_left, std::nullopt);
    // With no certificate, latest still reports an empty SAN list for the NULL sans column.
    EXPECT_THAT(latest.sans, IsEmpty());
  }
}

// The socket accepts connections at the kernel level but never runs a handshake, so only the
// handshake timeout can end the scan. The 4.5 to 8 second window allows scheduling slack around a
// five-second limit.
TEST_F(ScanTest, ListenerThatNeverAnswersTimesOutAfterFiveSeconds) {
  int port = 0;
  auto silent = testing::listen_loopback(&port);  // accepts into its backlog, never speaks
  auto id = add_endpoint("127.0.0.1", port);
  auto start = steady_clock::now();
  auto result = scan_endpoint(id);
  auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start).count();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.snapshot->error, "Timeout: TLS handshake timed out");
  EXPECT_GE(elapsed, 4500);
  EXPECT_LE(elapsed, 8000);
}

// The server answers app.internal with its own certificate and any other name with the fallback,
// and records the name each client sent. An explicit sni wins; without one the host is sent. An
// IP-literal host sends no name (recorded as empty), an sni that is itself an address is not sent,
// and an empty sni falls back to the host.
TEST_F(ScanTest, SendsSniNameOrHostButNeverAnAddress) {
  KeyCert fallback = testing::make_cert({.common_name = "default.test"});
  KeyCert hidden = testing::make_cert({.common_name = "app.internal"});
  TlsServer server(fallback, {{"app.internal", &hidden}});
  struct Case {
    const char* host;
    std::optional<std::string> sni;
    const char* want_sent;
    const char* want_cn;
  };
  const Case cases[] = {
      {"127.0.0.1", "app.internal", "app.internal", "app.internal"},
      {"localhost", std::nullopt, "localhost", "default.test"},
      {"127.0.0.1", std::nullopt, "", "default.test"},
      {"localhost", "127.0.0.1", "", "default.test"},
      {"localhost", "", "localhost", "default.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.sni.value_or("(none)"));
    auto id = add_endpoint(c.host, server.port(), {.sni = c.sni});
    auto result = scan_endpoint(id);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.snapshot->error, std::nullopt);
    EXPECT_THAT(result.snapshot->subject.value_or(""),
                HasSubstr(std::string("commonName=") + c.want_cn));
    ASSERT_FALSE(server.names_seen().empty());
    // back() is this case's name, because each case makes exactly one handshake against the shared
    // server.
    EXPECT_EQ(server.names_seen().back(), c.want_sent);
  }
}

// A missing endpoint is reported in the result rather than thrown, unlike the insert failure in
// the next test.
TEST_F(ScanTest, UnknownEndpointIsNotFoundAndWritesNothing) {
  auto result = scan_endpoint(31337);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error, "endpoint not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), 0);
}

// The server callback deletes the endpoint while the scan is running, so the later insert fails
// the foreign key and throws SQLite::Exception. id is captured by reference because the server's
// port must exist before the endpoint can be added.
TEST_F(ScanTest, EndpointDeletedDuringTheFetchFailsTheInsertAndWritesNothing) {
  KeyCert served = testing::make_cert({});
  std::int64_t id = 0;
  TlsServer server(served, std::nullopt, [&] { delete_endpoint(id); });
  id = add_endpoint("127.0.0.1", server.port());
  EXPECT_THROW(scan_endpoint(id), SQLite::Exception);
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), 0);
}

// Every endpoint is on a closed port, so each scan is a fast refusal. Only a parsable future
// instant skips: the one-day snooze and the far-future +01:00 value are skipped. Zero days, the
// unparsable value and the zoneless value are scanned along with plain, giving 4.
TEST_F(ScanTest, ScanAllSkipsOnlyEndpointsSnoozedIntoTheFuture) {
  // Every scan is a quick refusal from a closed loopback port.
  auto watch = [](const char* label) {
    return add_endpoint("127.0.0.1", testing::closed_port(), {.label = label});
  };
  auto snoozed = watch("a snoozed");
  snooze_endpoint(snoozed, 1);
  auto unsnoozed = watch("b zero days");
  snooze_endpoint(unsnoozed, 0);
  auto garbage = watch("c garbage");
  auto zoneless = watch("d zoneless");
  auto offset = watch("e offset");
  auto plain = watch("f plain");
  {
    auto db = raw();
    db.exec("UPDATE endpoints SET snoozed_until = 'tomorrow' WHERE id = " +
            std::to_string(garbage));
    db.exec("UPDATE endpoints SET snoozed_until = '2999-01-01T00:00:00' WHERE id = " +
            std::to_string(zoneless));
    db.exec("UPDATE endpoints SET snoozed_until = '2999-01-01T00:00:00+01:00' WHERE id = " +
            std::to_string(offset));
  }

  EXPECT_EQ(scan_all(), 4);

  for (auto [id, want] : std::vector<std::pair<std::int64_t, std::size_t>>{
           {snoozed, 0}, {unsnoozed, 1}, {garbage, 1}, {zoneless, 1}, {offset, 0}, {plain, 1}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(stored_snapshots(id).size(), want);
  }
  // A snooze only affects passes: the endpoint can still be scanned on its own.
  EXPECT_TRUE(scan_endpoint(snoozed).ok());
  EXPECT_EQ(stored_snapshots(snoozed).size(), 1u);
}

// Seeds snapshots directly; a missing not_after inserts a failed scan with an error instead. The
// newest row is chosen by scanned_at, so "old then new" uses its 45-day row even though it was
// inserted first. For a tie within the same second the later insert wins, leaving "same second"
// unreachable.
TEST_F(ScanTest, LatestSnapshotsOrderAndBucketsFollowTheNewestScan) {
  auto now = system_clock::now();
  // All expiries are relative to one captured now, so days_left is fixed; for example 30 days plus
  // 3 hours floors to 30.
  auto at = [&](seconds offset) { return utc_timestamp(now + offset); };
  struct Row {
    const char* label;
    std::vector<std::pair<const char*, std::optional<std::string>>> scans;  // scanned_at, not_after
  };
  const std::string far = at(days{400});
  std::vector<Row> rows = {
      {"never", {}},
      {"failed latest", {{"2026-01-01T00:00:00Z", far}, {"2026-01-02T00:00:00Z", std::nullopt}}},
      {"same second", {{"2026-01-01T00:00:00Z", far}, {"2026-01-01T00:00:00Z", std::nullopt}}},
      {"Soon", {{"2026-01-01T00:00:00Z", at(hours{12})}}},
      {"expired", {{"2026-01-01T00:00:00Z", at(seconds{-1})}}},
      {"thirty", {{"2026-01-01T00:00:00Z", at(days{30} + hours{3})}}},
      {"ninety", {{"2026-01-01T00:00:00Z", at(days{90} + hours{1})}}},
      {"ninety-one", {{"2026-01-01T00:00:00Z", at(days{91} + hours{1})}}},
      {"garbage", {{"2026-01-01T00:00:00Z", std::string("soon-ish")}}},
      {"forever", {{"2026-01-01T00:00:00Z", std::string("9999-12-31T23:59:59Z")}}},
      {"old then new",
       {{"2026-01-03T00:00:00Z", at(days{45} + hours{1})}, {"2026-01-01T00:00:00Z", at(days{-5})}}},
  };
  for (const auto& row : rows) {
    auto id = add_endpoint(std::string(row.label) + ".test", 443, {.label = row.label});
    for (const auto& [scanned_at, not_after] : row.scans) {
      insert_snapshot(id, scanned_at, not_after ? not_after->c_str() : nullptr,
                      not_after ? nullptr : "ConnectionRefused: refused");
    }
  }

  auto latest = latest_snapshots();
  // The far-future expiry minus the floored now, floored to whole days, as days_left is computed
  // for the other rows.
  const std::int64_t forever_days =
      floor<days>(sys_days{9999y / December / 31} + 23h + 59min + 59s - floor<seconds>(now)).count();

  struct Want {
    const char* label;
    std::optional<std::int64_t> days;
    const char* bucket;
    std::size_t sans;
  };
  // Rows with a days_left come first, in ascending order; the unparsable expiry follows, then the
  // rows without an expiry ordered by label. 45 days lands in 60d, since 31 to 60 map there.
  const Want want[] = {
      {"expired", -1, "expired", 1},   {"Soon", 0, "30d", 1},
      {"thirty", 30, "30d", 1},        {"old then new", 45, "60d", 1},
      {"ninety", 90, "90d", 1},        {"ninety-one", 91, "safe", 1},
      {"forever", forever_days, "safe", 1},
      {"garbage", std::nullopt, "unknown", 1},
      {"failed latest", std::nullopt, "unreachable", 0},
      {"never", std::nullopt, "unscanned", 0},
      {"same second", std::nullopt, "unreachable", 0},
  };
  ASSERT_EQ(latest.size(), std::size(want));
  for (std::size_t i = 0; i < latest.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(latest[i].label, want[i].label);
    EXPECT_EQ(latest[i].days_left, want[i].days);
    EXPECT_EQ(latest[i].bucket, want[i].bucket);
    EXPECT_EQ(latest[i].sans.size(), want[i].sans);
  }
  // Index 9 is "never", which has no snapshot, so its scan fields are empty; index 8 is "failed
  // latest", whose newest row carries the refused error.
  EXPECT_EQ(latest[9].scanned_at, std::nullopt);
  EXPECT_EQ(latest[9].reachable, std::nullopt);
  EXPECT_EQ(latest[8].error, "ConnectionRefused: refused");
  EXPECT_EQ(latest[8].reachable, 0);
  // Each seeded certificate row carries the single SAN DNS:a.test, which is why those rows count
  // 1.
  EXPECT_THAT(latest[0].sans, ElementsAre("DNS:a.test"));

  // unreachable counts both "failed latest" and "same second", and total counts all 11 endpoints,
  // including the one never scanned.
  EXPECT_THAT(bucket_counts(),
              ElementsAre(std::pair<std::string, std::int64_t>{"safe", 2},
                          std::pair<std::string, std::int64_t>{"90d", 1},
                          std::pair<std::string, std::int64_t>{"60d", 1},
                          std::pair<std::string, std::int64_t>{"30d", 2},
                          std::pair<std::string, std::int64_t>{"expired", 1},
                          std::pair<std::string, std::int64_t>{"unreachable", 2},
                          std::pair<std::string, std::int64_t>{"unscanned", 1},
                          std::pair<std::string, std::int64_t>{"unknown", 1},
                          std::pair<std::string, std::int64_t>{"total", 11}));
}

// With no endpoints every fixed bucket and the total are zero, and unknown is absent, so it is
// listed only when some row falls into it.
TEST_F(ScanTest, EmptyWatchlistCountsZeroEverywhere) {
  EXPECT_THAT(latest_snapshots(), IsEmpty());
  BucketCounts want = {{"safe", 0},    {"90d", 0},         {"60d", 0},       {"30d", 0},
                       {"expired", 0}, {"unreachable", 0}, {"unscanned", 0}, {"total", 0}};
  EXPECT_EQ(bucket_counts(), want);
}

// Each bucket includes its upper bound: 0 to 30 is 30d, 31 to 60 is 60d, 61 to 90 is 90d, and
// above 90 is safe. Any negative value is expired, and a missing value is unknown.
TEST(BucketTest, SortsDaysLeftIntoBuckets) {
  const std::pair<std::optional<std::int64_t>, const char*> cases[] = {
      {std::nullopt, "unknown"}, {-400, "expired"}, {-1, "expired"}, {0, "30d"},
      {30, "30d"},   {31, "60d"},       {60, "60d"},      {61, "90d"},
      {90, "90d"},   {91, "safe"},      {5000, "safe"},
  };
  for (const auto& [days, want] : cases) {
    // -9999 only labels the nullopt case in trace output.
    SCOPED_TRACE(days.value_or(-9999));
    EXPECT_EQ(bucket(days), want);
  }
}

}  // namespace
}  // namespace quillmark::monitor

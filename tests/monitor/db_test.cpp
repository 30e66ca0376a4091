/*
 * Exercises the endpoint watchlist store: adding, replacing, deleting, snoozing, updating and
 * listing rows, against the temporary database location that the TempDbTest fixture provides. Most
 * tests call the public functions and then read back through detail::get_endpoint, list_endpoints
 * or raw SQL counts, so they pin down both return values and what is left on disk. The later tests
 * cover the database file itself: recreation after deletion, adding a missing index to an older
 * schema, and foreign-key enforcement on each connection.
 */
#include "monitor/db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include "error.h"
#include "monitor/temp_db.h"
#include "monitor/timestamp.h"

namespace quillmark::monitor {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Adds nothing to the fixture; it only gives these tests their own suite name.
class MonitorDbTest : public testing::TempDbTest {};

// Keeps the order of the input, so ElementsAre checks can assert how list_endpoints orders rows.
std::vector<std::string> labels(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(e.label);
  return out;
}

TEST_F(MonitorDbTest, AddStoresTrimmedHostAndDefaultLabel) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string label;
    std::string want_host;
    std::string want_label;
  };
  const Case cases[] = {
      {"  web.example.test \t", 443, "", "web.example.test", "web.example.test:443"},
      {"10.0.0.5", 8443, "", "10.0.0.5", "10.0.0.5:8443"},
      {"mail.example.test", 993, "  Mail (IMAPS) ", "mail.example.test", "  Mail (IMAPS) "},
      {"odd.example.test", 70000, "", "odd.example.test", "odd.example.test:70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto id = add_endpoint(c.host, c.port, {.label = c.label});
    auto stored = detail::get_endpoint(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->host, c.want_host);
    EXPECT_EQ(stored->port, c.port);
    EXPECT_EQ(stored->label, c.want_label);
    EXPECT_EQ(stored->impact, std::nullopt);
    EXPECT_EQ(stored->sni, std::nullopt);
    EXPECT_EQ(stored->snoozed_until, std::nullopt);
    // Only checks that added_at parses as an instant, since its exact value depends on the clock.
    EXPECT_TRUE(parse_instant(stored->added_at).has_value()) << stored->added_at;
  }
}

// Blank covers empty and whitespace-only hosts; the empty list afterwards shows that a refused add
// leaves no partial row.
TEST_F(MonitorDbTest, RefusesBlankHostAndWritesNothing) {
  for (const char* host : {"", "   ", "\t\n "}) {
    SCOPED_TRACE(host);
    EXPECT_THAT([&] { add_endpoint(host); },
                ThrowsMessage<Error>(StrEq("host is required")));
  }
  EXPECT_TRUE(list_endpoints().empty());
}

// Re-adding the same host and port deletes the old row and its snapshots and inserts a new one.
// The new id is greater than that of the endpoint added in between, and label, impact, sni and
// snooze fall back to defaults because the second call supplies none.
TEST_F(MonitorDbTest, ReAddReplacesRowWithNewIdWithoutHistoryOrSnooze) {
  auto first = add_endpoint("app.example.test", 443,
                            {.label = "App", .impact = "payroll", .sni = "app.internal"});
  insert_snapshot(first, "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z");
  insert_snapshot(first, "2026-01-02T00:00:00Z", "2027-01-01T00:00:00Z");
  snooze_endpoint(first, 10);
  auto other = add_endpoint("other.example.test");
  insert_snapshot(other, "2026-01-01T00:00:00Z", nullptr, "TlsError: boom");

  // The padded host still matches the existing row because it is trimmed before the key
  // comparison.
  auto second = add_endpoint(" app.example.test ", 443);

  EXPECT_GT(second, other);
  EXPECT_EQ(detail::get_endpoint(first), std::nullopt);
  auto row = detail::get_endpoint(second);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->label, "app.example.test:443");
  EXPECT_EQ(row->impact, std::nullopt);
  EXPECT_EQ(row->sni, std::nullopt);
  EXPECT_EQ(row->snoozed_until, std::nullopt);
  EXPECT_EQ(list_endpoints().size(), 2u);
  // Zero snapshots under the old id shows its history is removed with the row, not moved to the
  // new id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots WHERE endpoint_id = " + std::to_string(first)),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), 1);  // the other endpoint's history stays
}

// Deleting the highest id and then the rest must not let the next add reuse b's id, which fits the
// AUTOINCREMENT key in the schema used below.
TEST_F(MonitorDbTest, IdsAreNeverReusedAfterDeletes) {
  auto a = add_endpoint("a.test");
  auto b = add_endpoint("b.test");
  delete_endpoint(b);
  delete_endpoint(a);
  EXPECT_GT(add_endpoint("c.test"), b);
}

// Host comparison is case-sensitive, so Host.test and host.test are separate rows, while a
// repeated host and port collapses into one; three rows remain, listed by label.
TEST_F(MonitorDbTest, HostAndPortTogetherAreTheNaturalKey) {
  add_endpoint("Host.test", 443);
  add_endpoint("host.test", 443);
  add_endpoint("host.test", 8443);
  add_endpoint("host.test", 8443);
  EXPECT_THAT(labels(list_endpoints()),
              ElementsAre("Host.test:443", "host.test:443", "host.test:8443"));
}

// Deleting cascades to the endpoint's snapshots, and an id with no row is a silent no-op rather
// than an error.
TEST_F(MonitorDbTest, DeleteRemovesHistoryAndIgnoresUnknownIds) {
  auto keep = add_endpoint("keep.test");
  auto gone = add_endpoint("gone.test");
  insert_snapshot(keep, "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z");
  insert_snapshot(gone, "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z");
  insert_snapshot(gone, "2026-01-02T00:00:00Z", nullptr, "Timeout: timed out");

  delete_endpoint(gone);
  delete_endpoint(9999);

  EXPECT_THAT(labels(list_endpoints()), ElementsAre("keep.test:443"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), 1);
}

// Each snooze stores now plus days times 24 hours, truncated to whole seconds, as a 20-character
// timestamp that parse_instant accepts. Bracketing the call between two floored clock readings
// tolerates a second ticking over. Zero and negative days are accepted and give an instant now or
// in the past.
TEST_F(MonitorDbTest, SnoozeStoresNowPlusDaysInWholeSeconds) {
  using namespace std::chrono;
  auto id = add_endpoint("snooze.test");
  for (std::int64_t days : {1, 30, 0, -3}) {
    SCOPED_TRACE(days);
    auto before = floor<seconds>(system_clock::now());
    snooze_endpoint(id, days);
    auto after = floor<seconds>(system_clock::now());
    auto stored = detail::get_endpoint(id)->snoozed_until;
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 20u) << *stored;
    auto until = parse_instant(*stored);
    ASSERT_TRUE(until.has_value());
    EXPECT_GE(*until, before + hours{24 * days});
    EXPECT_LE(*until, after + hours{24 * days});
  }
  snooze_endpoint(12345, 5);  // unknown id: no change, no error
}

// 3,000,000 days is about 8,200 years ahead and -800,000 days about 2,190 years back, while the
// last value overflows days times 86400 in 64 bits. Each throws the same message and leaves the
// earlier snooze unchanged.
TEST_F(MonitorDbTest, SnoozeBeyondYear9999FailsAndWritesNothing) {
  auto id = add_endpoint("snooze.test");
  snooze_endpoint(id, 2);
  auto before = detail::get_endpoint(id)->snoozed_until;
  for (std::int64_t days : {3'000'000LL, -800'000LL, 9'000'000'000'000'000'000LL}) {
    SCOPED_TRACE(days);
    EXPECT_THAT([&] { snooze_endpoint(id, days); },
                ThrowsMessage<Error>(StrEq("days out of range")));
  }
  EXPECT_EQ(detail::get_endpoint(id)->snoozed_until, before);
}

// Fields left out of the update are untouched. An empty label is stored as empty rather than
// replaced by the default, and an unknown id changes nothing and inserts nothing.
TEST_F(MonitorDbTest, UpdateSetsOnlySuppliedFields) {
  auto id = add_endpoint("upd.test", 443, {.label = "Old", .impact = "HR portal"});
  update_endpoint(id, {.label = ""});
  auto row = detail::get_endpoint(id);
  EXPECT_EQ(row->label, "");
  EXPECT_EQ(row->impact, "HR portal");

  update_endpoint(id, {.label = "New", .impact = "all staff"});
  row = detail::get_endpoint(id);
  EXPECT_EQ(row->label, "New");
  EXPECT_EQ(row->impact, "all staff");

  update_endpoint(777, {.label = "nobody"});
  EXPECT_EQ(list_endpoints().size(), 1u);
}

// Points the database under a regular file, where no directory can be created. The update with no
// fields then succeeds only because it returns before connecting, while any call that needs a
// connection throws Error.
TEST_F(MonitorDbTest, UpdateWithNothingSuppliedNeverOpensTheDatabase) {
  // A database location that cannot be created: opening it would fail.
  std::filesystem::create_directories(dir_);
  { std::ofstream(dir_ / "a-file") << "x"; }
  set_db_path(dir_ / "a-file" / "cert-monitor.db");
  EXPECT_NO_THROW(update_endpoint(1, {}));
  EXPECT_THROW(update_endpoint(1, {.impact = "x"}), Error);
  EXPECT_THROW(list_endpoints(), Error);
}

// Ordering is by raw bytes: digits before uppercase, uppercase before underscore, underscore
// before lowercase, and the multibyte é after all ASCII letters.
TEST_F(MonitorDbTest, ListOrdersLabelsByteByByte) {
  for (const char* label : {"apple", "Zebra", "éclair", "_under", "Apple", "10 gateway"}) {
    add_endpoint(std::string(label) + ".test", 443, {.label = label});
  }
  EXPECT_THAT(labels(list_endpoints()),
              ElementsAre("10 gateway", "Apple", "Zebra", "_under", "apple", "éclair"));
}

// Removing the state directory between calls makes the next call recreate it with an empty
// database that accepts new rows.
TEST_F(MonitorDbTest, DeletedDatabaseFileIsRecreatedEmpty) {
  add_endpoint("a.test");
  ASSERT_TRUE(std::filesystem::exists(db_path()));
  std::filesystem::remove_all(dir_ / "state");
  EXPECT_TRUE(list_endpoints().empty());
  EXPECT_TRUE(std::filesystem::exists(db_path()));
  EXPECT_GT(add_endpoint("b.test"), 0);
}

// Builds a schema that lacks idx_snapshots_endpoint_when and holds one row. The first normal call
// must add that index and keep the row.
TEST_F(MonitorDbTest, OlderDatabaseGainsTheMissingIndexWithoutLosingRows) {
  std::filesystem::create_directories(db_path().parent_path());
  {
    auto db = raw();
    db.exec(
        "CREATE TABLE endpoints (id INTEGER PRIMARY KEY AUTOINCREMENT, host TEXT NOT NULL, "
        "port INTEGER NOT NULL DEFAULT 443, label TEXT NOT NULL, impact TEXT, sni TEXT, "
        "added_at TEXT NOT NULL, snoozed_until TEXT, UNIQUE(host, port));"
        "CREATE TABLE snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint_id INTEGER NOT "
        "NULL REFERENCES endpoints(id) ON DELETE CASCADE, scanned_at TEXT NOT NULL, reachable "
        "INTEGER NOT NULL DEFAULT 0, subject TEXT, issuer TEXT, not_before TEXT, not_after TEXT, "
        "serial_hex TEXT, fingerprint TEXT, sans TEXT, error TEXT);"
        "CREATE INDEX idx_snapshots_endpoint ON snapshots(endpoint_id);"
        "CREATE INDEX idx_snapshots_when ON snapshots(scanned_at);"
        "INSERT INTO endpoints (host, port, label, added_at) "
        "VALUES ('old.test', 443, 'Old', '2025-01-01T00:00:00Z');");
  }
  EXPECT_THAT(labels(list_endpoints()), ElementsAre("Old"));

  // Only idx_-prefixed names are collected, which leaves out the indexes SQLite creates
  // automatically for UNIQUE constraints.
  std::set<std::string> indexes;
  auto db = raw();
  SQLite::Statement query(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                              "name LIKE 'idx_%'");
  while (query.executeStep()) indexes.insert(query.getColumn(0).getString());
  EXPECT_THAT(indexes, ElementsAre("idx_snapshots_endpoint", "idx_snapshots_endpoint_when",
                                   "idx_snapshots_when"));
}

// SQLite's foreign_keys setting is per connection, so opening a connection must turn it on. A
// snapshot pointing at a nonexistent endpoint then fails the REFERENCES check.
TEST_F(MonitorDbTest, ForeignKeysAreEnforcedOnEveryConnection) {
  auto db = detail::open_connection();
  EXPECT_EQ(db.execAndGet("PRAGMA foreign_keys").getInt(), 1);
  EXPECT_THROW(db.exec("INSERT INTO snapshots (endpoint_id, scanned_at) VALUES (42, 'x')"),
               SQLite::Exception);
}

}  // namespace
}  // namespace quillmark::monitor

/*
 * Stores the monitor's watched endpoints in SQLite at the path set by set_db_path. Each public
 * function opens its own connection through open_connection, which creates the folder, applies the
 * schema and enables foreign keys, and closes it on return. Writes run inside a
 * SQLite::Transaction that is committed only after every statement succeeds; an exception skips
 * the commit, and the transaction rolls back when destroyed. endpoint_from_row turns a result row
 * into an Endpoint, mapping NULL columns to empty optionals.
 */
#include "monitor/db.h"

#include <chrono>
#include <system_error>

#include "error.h"
#include "monitor/timestamp.h"

namespace quillmark::monitor {

namespace {

using detail::bind_optional;
using detail::optional_text;

// Until set_db_path is called, this bare name resolves against the working directory.
std::filesystem::path g_db_path = DB_FILE_NAME;

// The schema only ever adds what is missing, so an older database gains new indexes on its next
// open. The index on (endpoint_id, scanned_at) lets the latest-snapshot lookup of each endpoint
// read a single index entry instead of the endpoint's whole history.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS endpoints (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  host TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 443,
  label TEXT NOT NULL,
  impact TEXT,
  sni TEXT,
  added_at TEXT NOT NULL,
  snoozed_until TEXT,
  UNIQUE(host, port)
);
CREATE TABLE IF NOT EXISTS snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  endpoint_id INTEGER NOT NULL REFERENCES endpoints(id) ON DELETE CASCADE,
  scanned_at TEXT NOT NULL,
  reachable INTEGER NOT NULL DEFAULT 0,
  subject TEXT,
  issuer TEXT,
  not_before TEXT,
  not_after TEXT,
  serial_hex TEXT,
  fingerprint TEXT,
  sans TEXT,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_snapshots_endpoint ON snapshots(endpoint_id);
CREATE INDEX IF NOT EXISTS idx_snapshots_when ON snapshots(scanned_at);
CREATE INDEX IF NOT EXISTS idx_snapshots_endpoint_when ON snapshots(endpoint_id, scanned_at);
)sql";

// How long a connection waits for another connection's lock before SQLite reports busy.
constexpr int BUSY_TIMEOUT_MS = 5000;

std::string trim(const std::string& text) {
  constexpr const char* blanks = " \t\n\r\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(blanks);
  // For example, "  a b \n" becomes "a b"; a string of only blanks becomes empty.
  return text.substr(first, last - first + 1);
}

Endpoint endpoint_from_row(SQLite::Statement& row) {
  // Columns are read by name, so the column order of SELECT * does not matter.
  return Endpoint{
      .id = row.getColumn("id").getInt64(),
      .host = row.getColumn("host").getString(),
      .port = row.getColumn("port").getInt64(),
      .label = row.getColumn("label").getString(),
      .impact = optional_text(row.getColumn("impact")),
      .sni = optional_text(row.getColumn("sni")),
      .added_at = row.getColumn("added_at").getString(),
      .snoozed_until = optional_text(row.getColumn("snoozed_until")),
  };
}

}  // namespace

void set_db_path(std::filesystem::path path) { g_db_path = std::move(path); }

const std::filesystem::path& db_path() { return g_db_path; }

namespace detail {

void bind_optional(SQLite::Statement& statement, const char* name,
                   const std::optional<std::string>& value) {
  if (value) {
    statement.bind(name, *value);
  } else {
    // Binding with no value sets the parameter to NULL.
    statement.bind(name);
  }
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}


SQLite::Database open_connection() {
  const auto& path = db_path();
  // A bare file name has no parent, so no folder is created for it.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      throw Error(ErrorKind::IoError,
                  "cannot create folder " + path.parent_path().string() + ": " + ec.message());
    }
  }
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                      BUSY_TIMEOUT_MS);
  // Every statement uses IF NOT EXISTS, so running the schema on each open only adds what is
  // missing.
  db.exec(SCHEMA);
  // Foreign keys are off by default in each SQLite connection; without this the ON DELETE CASCADE
  // to snapshots would not run.
  db.exec("PRAGMA foreign_keys=ON");
  return db;
}

std::optional<Endpoint> get_endpoint(std::int64_t endpoint_id) {
  auto db = open_connection();
  SQLite::Statement query(db, "SELECT * FROM endpoints WHERE id = :id");
  query.bind(":id", endpoint_id);
  if (!query.executeStep()) return std::nullopt;
  return endpoint_from_row(query);
}

}  // namespace detail

std::int64_t add_endpoint(const std::string& host, std::int64_t port, const AddOptions& options) {
  std::string trimmed = trim(host);
  if (trimmed.empty()) throw Error(ErrorKind::InvalidArgument, "host is required");
  // For example, " example.org " on port 443 with no label becomes "example.org:443".
  std::string label =
      options.label.empty() ? trimmed + ":" + std::to_string(port) : options.label;

  auto db = detail::open_connection();
  SQLite::Transaction transaction(db);
  // REPLACE resolves the UNIQUE(host, port) conflict by deleting the old row, and AUTOINCREMENT
  // gives the new row a higher id.
  SQLite::Statement insert(db,
                           "INSERT OR REPLACE INTO endpoints "
                           "(host, port, label, impact, sni, added_at) "
                           "VALUES (:host, :port, :label, :impact, :sni, :added_at)");
  insert.bind(":host", trimmed);
  insert.bind(":port", port);
  insert.bind(":label", label);
  bind_optional(insert, ":impact", options.impact);
  bind_optional(insert, ":sni", options.sni);
  insert.bind(":added_at", now_timestamp());
  insert.exec();
  // Read on the same connection before commit, so it is the id of this insert.
  std::int64_t id = db.getLastInsertRowid();
  transaction.commit();
  return id;
}

void delete_endpoint(std::int64_t endpoint_id) {
  auto db = detail::open_connection();
  SQLite::Transaction transaction(db);
  SQLite::Statement remove(db, "DELETE FROM endpoints WHERE id = :id");
  remove.bind(":id", endpoint_id);
  // With foreign keys on, the endpoint's snapshots are removed in the same transaction.
  remove.exec();
  transaction.commit();
}

void snooze_endpoint(std::int64_t endpoint_id, std::int64_t days) {
  using namespace std::chrono;
  // Keeps the arithmetic far from overflow; the year check below gives the exact bound.
  constexpr std::int64_t MAX_DAYS = 10'000LL * 366;
  auto now = floor<seconds>(system_clock::now());
  // Checked before multiplying; 24 × 3,660,000 hours stays far inside the clock's range.
  if (days > MAX_DAYS || days < -MAX_DAYS) {
    throw Error(ErrorKind::InvalidArgument, "days out of range");
  }
  // Zero days gives now itself, so the snooze ends at once.
  auto until = now + hours{24 * days};
  year_month_day ymd{floor<std::chrono::days>(until)};
  // A count within MAX_DAYS can still pass the year 9999; for example, 3,000,000 days is over
  // 8,000 years ahead.
  if (ymd.year() < year{1} || ymd.year() > year{9999}) {
    throw Error(ErrorKind::InvalidArgument, "days out of range");
  }

  auto db = detail::open_connection();
  SQLite::Transaction transaction(db);
  SQLite::Statement update(db, "UPDATE endpoints SET snoozed_until = :until WHERE id = :id");
  update.bind(":until", utc_timestamp(until));
  update.bind(":id", endpoint_id);
  update.exec();
  transaction.commit();
}

void update_endpoint(std::int64_t endpoint_id, const UpdateOptions& fields) {
  // Nothing to set, so the database is left untouched.
  if (!fields.label && !fields.impact) return;
  std::string sql = "UPDATE endpoints SET ";
  if (fields.label) sql += "label = :label";
  if (fields.label && fields.impact) sql += ", ";
  if (fields.impact) sql += "impact = :impact";
  // For example, a label alone gives "UPDATE endpoints SET label = :label WHERE id = :id"; only
  // fixed text is joined, and values are bound.
  sql += " WHERE id = :id";

  auto db = detail::open_connection();
  SQLite::Transaction transaction(db);
  SQLite::Statement update(db, sql);
  if (fields.label) update.bind(":label", *fields.label);
  if (fields.impact) update.bind(":impact", *fields.impact);
  update.bind(":id", endpoint_id);
  update.exec();
  transaction.commit();
}

std::vector<Endpoint> list_endpoints() {
  auto db = detail::open_connection();
  // BINARY is SQLite's default collation; naming it keeps the byte order explicit.
  SQLite::Statement query(db, "SELECT * FROM endpoints ORDER BY label COLLATE BINARY ASC");
  std::vector<Endpoint> endpoints;
  while (query.executeStep()) endpoints.push_back(endpoint_from_row(query));
  return endpoints;
}

}  // namespace quillmark::monitor

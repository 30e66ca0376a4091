#pragma once

// The monitor's watchlist of TLS endpoints and the history of their scans, kept in one SQLite
// database file. Every operation opens its own connection, uses it and closes it; every write is
// one transaction that is rolled back, writing nothing, when the operation fails.

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmark::monitor {

// DB_FILE_NAME is the database file's name inside the state directory.
inline constexpr const char* DB_FILE_NAME = "cert-monitor.db";

// set_db_path fixes the database file's location for the life of the process. It is called once
// at start, before any other operation of the monitor and before the scanner thread starts.
void set_db_path(std::filesystem::path path);

// db_path returns the location fixed by set_db_path.
const std::filesystem::path& db_path();

// Endpoint is one watched TLS endpoint, a row of the "endpoints" table.
struct Endpoint {
  std::int64_t id = 0;
  std::string host{};
  std::int64_t port = 443;
  std::string label{};
  std::optional<std::string> impact{};         // what the certificate's expiry would affect
  std::optional<std::string> sni{};            // server name sent instead of the host
  std::string added_at{};                      // UTC timestamp of the insert
  std::optional<std::string> snoozed_until{};  // UTC timestamp until which passes skip it
};

struct AddOptions {
  std::string label{};  // empty: "{host}:{port}"
  std::optional<std::string> impact{};
  std::optional<std::string> sni{};
};

// add_endpoint watches `host` (trimmed) on `port` and returns the new row's id. An existing
// endpoint with the same host and port is replaced: its history and any snooze go with it, and
// the new row has a new, higher id. Throws Error{InvalidArgument, "host is required"} when the
// host is blank; database errors reach the caller.
std::int64_t add_endpoint(const std::string& host, std::int64_t port = 443,
                          const AddOptions& options = {});

// delete_endpoint removes the endpoint and all of its snapshots; an unknown id changes nothing.
void delete_endpoint(std::int64_t endpoint_id);

// snooze_endpoint makes scan passes skip the endpoint until now plus `days` × 24 hours (whole
// seconds). Zero or negative days end a snooze. Throws Error{InvalidArgument, "days out of
// range"}, writing nothing, when the instant would fall outside the years 1 to 9999. An unknown
// id changes nothing.
void snooze_endpoint(std::int64_t endpoint_id, std::int64_t days);

struct UpdateOptions {
  std::optional<std::string> label{};   // supplied, even empty, sets the label
  std::optional<std::string> impact{};  // supplied, even empty, sets the note
};

// update_endpoint sets the supplied fields of the endpoint. When neither is supplied the database
// is not opened at all. An unknown id changes nothing.
void update_endpoint(std::int64_t endpoint_id, const UpdateOptions& fields);

// list_endpoints returns every endpoint ordered by label, compared byte by byte (upper-case
// letters before lower-case ones).
std::vector<Endpoint> list_endpoints();

namespace detail {

// open_connection opens the database ready for use: it creates the folder and the file when they
// are missing, adds any missing table or index, switches foreign keys on for the connection and
// waits a few seconds for another connection's lock. Throws Error{IoError, …} when the folder
// cannot be created; SQLite's errors pass through as SQLite::Exception.
SQLite::Database open_connection();

// bind_optional binds `value`, or NULL when it is absent, to the named parameter.
void bind_optional(SQLite::Statement& statement, const char* name,
                   const std::optional<std::string>& value);

// optional_text reads a TEXT column; nothing for NULL.
std::optional<std::string> optional_text(const SQLite::Column& column);

// get_endpoint reads one endpoint with its own connection; nothing when the id is unknown.
std::optional<Endpoint> get_endpoint(std::int64_t endpoint_id);

}  // namespace detail

}  // namespace quillmark::monitor

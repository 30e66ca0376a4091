#pragma once

// A fixture that points the monitor at a fresh database in its own temporary folder, and helpers
// to read and write the database directly, as another program would.

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "monitor/db.h"

namespace quillmark::monitor::testing {

class TempDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-monitor-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // A folder that does not exist yet: the first operation must create it.
    set_db_path(dir_ / "state" / "cert-monitor.db");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // raw opens the database file directly, with foreign keys on.
  SQLite::Database raw() {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA foreign_keys=ON");
    return db;
  }

  long long count(const std::string& sql) {
    auto db = raw();
    return db.execAndGet(sql).getInt64();
  }

  // insert_snapshot writes a snapshot row as a scan would.
  void insert_snapshot(std::int64_t endpoint_id, const std::string& scanned_at,
                       const char* not_after, const char* error = nullptr) {
    auto db = raw();
    SQLite::Statement insert(db,
                             "INSERT INTO snapshots (endpoint_id, scanned_at, reachable, "
                             "not_after, error, sans) VALUES (?, ?, ?, ?, ?, ?)");
    insert.bind(1, static_cast<int64_t>(endpoint_id));
    insert.bind(2, scanned_at);
    insert.bind(3, not_after ? 1 : 0);
    if (not_after) insert.bind(4, not_after); else insert.bind(4);
    if (error) insert.bind(5, error); else insert.bind(5);
    if (not_after) insert.bind(6, "[\"DNS:a.test\"]"); else insert.bind(6);
    insert.exec();
  }

  std::filesystem::path dir_;
};

}  // namespace quillmark::monitor::testing

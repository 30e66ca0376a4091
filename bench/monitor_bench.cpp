// Measures the monitor page and its reads over a watchlist with a long history: 1,000 endpoints with a
// year of six-hourly scans (1,500 snapshots each), and smaller shapes beside it, to show that the
// time follows the number of endpoints and not the number of snapshots.
//
//   build/<tree>/monitor_bench [--benchmark_filter=...]
//
// The databases are built once under $TMPDIR/quillmark-bench and reused by later runs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "monitor/db.h"
#include "monitor/scan.h"
#include "monitor/timestamp.h"
#include "ui/pages.h"

namespace {

using namespace quillmark::monitor;

// Each shape describes one database layout. fill expects endpoints × snapshots_per_endpoint
// snapshot rows, so {1000, 1500} means 1,500,000 rows.
struct Shape {
  int endpoints;
  int snapshots_per_endpoint;
};

// Each shape gets its own file, named from both of its numbers; {100, 1500} becomes
// "e100-s1500.db". Two shapes therefore never share or overwrite a database.
std::filesystem::path bench_db(const Shape& shape) {
  return std::filesystem::temp_directory_path() / "quillmark-bench" /
         ("e" + std::to_string(shape.endpoints) + "-s" +
          std::to_string(shape.snapshots_per_endpoint) + ".db");
}

// Produces `digits` lowercase hex characters that depend only on `seed`. Each step advances a
// 64-bit linear congruential state, which wraps on overflow, and uses bits 59 to 62 as one digit.
// The same endpoint therefore gets the same serial and fingerprint on every pass.
std::string hex_of(std::uint64_t seed, int digits) {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out += HEX[(seed >> 59) & 15];
  }
  return out;
}

// Fills a database as a year of passes would: pass after pass, every endpoint once per pass, so an
// endpoint's snapshots are spread over the whole file.
void fill(const Shape& shape) {
  auto path = bench_db(shape);
  set_db_path(path);
  // An existing file is reused only when its snapshot count equals endpoints ×
  // snapshots_per_endpoint. A fill that was interrupted, or built for another shape, fails this
  // test and is rebuilt.
  if (std::filesystem::exists(path)) {
    auto db = detail::open_connection();
    auto rows = db.execAndGet("SELECT COUNT(*) FROM snapshots").getInt64();
    if (rows == static_cast<std::int64_t>(shape.endpoints) * shape.snapshots_per_endpoint) return;
    // Assigning an in-memory database to db releases the handle on the file before remove deletes
    // it.
    db = SQLite::Database(":memory:");
    std::filesystem::remove(path);
  }
  std::cerr << "filling " << path << " ..." << std::endl;
  auto started = std::chrono::steady_clock::now();
  auto db = detail::open_connection();
  // With the journal and syncing off, a crash can leave a partial file; the count check catches it
  // on the next run.
  db.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
  // All inserts run in one transaction, which is committed only after the last snapshot.
  SQLite::Transaction transaction(db);
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  {
    SQLite::Statement insert(db,
                             "INSERT INTO endpoints (host, port, label, impact, added_at) "
                             "VALUES (?, 443, ?, ?, ?)");
    for (int e = 0; e < shape.endpoints; ++e) {
      char host[64], label[64];
      std::snprintf(host, sizeof host, "host-%04d.corp.example", e);
      std::snprintf(label, sizeof label, "Service %04d", e);
      insert.bind(1, host);
      insert.bind(2, label);
      insert.bind(3, "Staff portal and the payroll batch interface");
      // The added_at time is 400 days back, which is before the first pass of every shape: 1,500
      // passes × 6 hours is 375 days.
      insert.bind(4, utc_timestamp(now - std::chrono::days(400)));
      insert.exec();
      insert.reset();
    }
  }
  SQLite::Statement insert(
      db,
      "INSERT INTO snapshots (endpoint_id, scanned_at, reachable, subject, issuer, not_before, "
      "not_after, serial_hex, fingerprint, sans, error) VALUES (?,?,?,?,?,?,?,?,?,?,?)");
  // Passes are six hours apart, and the last one is six hours before now. With 1,500 passes the
  // first is 9,000 hours back.
  auto first_pass = now - std::chrono::hours(6) * shape.snapshots_per_endpoint;
  // Passes form the outer loop and endpoints the inner one, so consecutive rows belong to
  // different endpoints.
  for (int pass = 0; pass < shape.snapshots_per_endpoint; ++pass) {
    auto when = utc_timestamp(first_pass + std::chrono::hours(6) * pass);
    for (int e = 0; e < shape.endpoints; ++e) {
      // e + 1 matches the endpoint inserted e-th above, provided the new table numbers its rows
      // from 1.
      insert.bind(1, static_cast<int64_t>(e + 1));
      insert.bind(2, when);
      // About one row in 97 is an unreachable scan. Adding pass to e moves the failures around:
      // endpoint 0 fails at passes 0, 97, 194, and endpoint 1 at passes 96, 193.
      if ((pass + e) % 97 == 0) {
        insert.bind(3, 0);
        // bind(c) with no value binds NULL to each certificate column of an unreachable row.
        for (int c = 4; c <= 10; ++c) insert.bind(c);
        insert.bind(11, "Timeout: TLS handshake timed out");
      } else {
        char subject[128];
        std::snprintf(subject, sizeof subject,
                      "countryName=DE, organizationName=Example Corp, commonName=host-%04d.corp.example", e);
        // Expiries spread over the coming 400 days, some already past.
        auto not_after = now + std::chrono::days((e * 37) % 420 - 20);
        // With expiries of (e × 37) % 420 − 20 days, e = 0 expired 20 days ago and e = 12 expires
        // in 24 − 20 = 4 days.
        insert.bind(3, 1);
        insert.bind(4, subject);
        insert.bind(5, "domainComponent=example, domainComponent=corp, commonName=Example Issuing CA 2");
        insert.bind(6, utc_timestamp(not_after - std::chrono::days(397)));
        insert.bind(7, utc_timestamp(not_after));
        insert.bind(8, hex_of(e * 7919ULL + 1, 32));
        insert.bind(9, hex_of(e * 104729ULL + 3, 64));
        insert.bind(10, "[\"DNS:host-" + std::to_string(e) + ".corp.example\",\"DNS:www.corp.example\"]");
        // reset keeps earlier bindings, so both branches bind all eleven columns; otherwise a
        // value would carry over to the next row.
        insert.bind(11);
      }
      insert.exec();
      insert.reset();
    }
  }
  transaction.commit();
  // ANALYZE gathers table statistics, so the benchmarks run the query plan SQLite picks for data
  // of this size.
  db.exec("ANALYZE");
  std::cerr << "  done in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                started)
                   .count()
            << " s" << std::endl;
}

// Prints the plan SQLite chooses for a latest-snapshot join. Column 3 of each EXPLAIN QUERY PLAN
// row is its detail text.
void print_query_plan(const Shape& shape) {
  set_db_path(bench_db(shape));
  auto db = detail::open_connection();
  SQLite::Statement plan(db,
                         "EXPLAIN QUERY PLAN SELECT e.id, s.not_after FROM endpoints e LEFT JOIN "
                         "snapshots s ON s.id = (SELECT latest.id FROM snapshots latest WHERE "
                         "latest.endpoint_id = e.id ORDER BY latest.scanned_at DESC, latest.id "
                         "DESC LIMIT 1) ORDER BY s.not_after IS NULL, s.not_after, e.label");
  std::cerr << "query plan of the latest-snapshot read:" << std::endl;
  while (plan.executeStep()) std::cerr << "  " << plan.getColumn(3).getString() << std::endl;
}

void BM_LatestSnapshots(benchmark::State& state, Shape shape) {
  set_db_path(bench_db(shape));
  std::size_t rows = 0;
  // The path is set outside the loop, so only the read itself is timed.
  for (auto _ : state) {
    auto latest = latest_snapshots();
    rows = latest.size();
    benchmark::DoNotOptimize(latest);
  }
  // Reports the row count from the last iteration.
  state.counters["endpoints"] = static_cast<double>(rows);
}

// The page's database work: the latest state, then the counts as a second, separate read.
void BM_MonitorPageReads(benchmark::State& state, Shape shape) {
  set_db_path(bench_db(shape));
  for (auto _ : state) {
    auto latest = latest_snapshots();
    auto counts = bucket_counts();
    benchmark::DoNotOptimize(latest);
    benchmark::DoNotOptimize(counts);
  }
}

// The whole page as a browser gets it: both reads, the timeline and the rendered template.
void BM_MonitorPage(benchmark::State& state, Shape shape) {
  set_db_path(bench_db(shape));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh request and response each iteration keep the body from growing across iterations.
    quillmark::ui::Request req;
    quillmark::ui::Response res;
    quillmark::ui::monitor_view(req, res);
    bytes = res.body.size();
    benchmark::DoNotOptimize(res.body);
  }
  // The page size from the last iteration, in KiB.
  state.counters["page_kb"] = static_cast<double>(bytes) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  // The first three shapes vary endpoints at 1,500 snapshots each, and the first plus the last two
  // vary snapshots at 1,000 endpoints.
  const std::vector<Shape> shapes = {
      {1000, 1500}, {100, 1500}, {300, 1500}, {1000, 150}, {1000, 15}};
  // Every database is filled before any benchmark runs, so fill time never falls inside a
  // measurement.
  for (const auto& shape : shapes) fill(shape);
  // Shows the plan for the largest shape only.
  print_query_plan(shapes.front());
  for (const auto& shape : shapes) {
    // For example, {100, 1500} gives "/endpoints:100/snapshots_each:1500".
    std::string suffix =
        "/endpoints:" + std::to_string(shape.endpoints) + "/snapshots_each:" +
        std::to_string(shape.snapshots_per_endpoint);
    benchmark::RegisterBenchmark(("latest_snapshots" + suffix).c_str(), BM_LatestSnapshots, shape)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("monitor_page_reads" + suffix).c_str(), BM_MonitorPageReads,
                                 shape)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("monitor_page" + suffix).c_str(), BM_MonitorPage, shape)
        ->Unit(benchmark::kMillisecond);
  }
  // Runs after registration and consumes the --benchmark_ flags, such as --benchmark_filter.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

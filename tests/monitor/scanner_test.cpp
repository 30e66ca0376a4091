// The background scanner, in its own test program: the thread it starts lives until the process
// ends, so no other test shares the process with it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "monitor/db.h"
#include "monitor/scan.h"
#include "monitor/temp_db.h"

namespace quillmark::monitor {
namespace {

// Counts this process's threads that carry the scanner's name.
int scanner_threads() {
  int found = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == SCANNER_THREAD_NAME) ++found;
  }
  return found;
}

class ScannerTest : public testing::TempDbTest {};

TEST_F(ScannerTest, FailedPassPrintsTheErrorLineWithoutTheKind) {
  std::filesystem::create_directories(dir_);
  { std::ofstream(dir_ / "a-file") << "x"; }
  set_db_path(dir_ / "a-file" / "cert-monitor.db");
  std::ostringstream out;
  detail::run_scan_pass(out);
  EXPECT_EQ(out.str(), "  [cert-monitor] scan loop error: cannot create folder " +
                           (dir_ / "a-file").string() + ": Not a directory\n");
}

TEST_F(ScannerTest, SuccessfulPassPrintsNothing) {
  add_endpoint("127.0.0.1", 1, {.label = "refused"});  // a scan error is a snapshot, not a failure
  std::ostringstream out;
  detail::run_scan_pass(out);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), 1);
}

TEST_F(ScannerTest, StartsOneNamedThreadOncePerProcess) {
  EXPECT_FALSE(background_scanner_started());
  EXPECT_EQ(scanner_threads(), 0);
  start_background_scanner();
  EXPECT_TRUE(background_scanner_started());
  EXPECT_EQ(scanner_threads(), 1);
  start_background_scanner(60);
  start_background_scanner();
  EXPECT_EQ(scanner_threads(), 1);
}

}  // namespace
}  // namespace quillmark::monitor

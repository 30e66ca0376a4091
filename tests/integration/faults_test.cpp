// Faults: a process killed (SIGKILL) in the middle of inventory saves and monitor writes, many
// times at random moments, and the state directory removed under a running application. After
// each kill the inventory must still be a readable inventory holding the content of one complete
// save, and the monitor database must pass SQLite's integrity check with consistent rows.

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cas.h"
#include "monitor/db.h"
#include "monitor/scan.h"
#include "support/app_server.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using quillmark::testing::AppServer;
using quillmark::testing::TempDir;

constexpr int KILL_ROUNDS = 60;
// Records (and endpoints) that the writers cycle through: generation K writes slot K % SLOTS.
constexpr std::int64_t SLOTS = 8;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ChildWriter forks a process that runs `loop` until it is killed; the destructor makes sure it
// is gone even when an assertion ends the test early.
class ChildWriter {
 public:
  template <typename Loop>
  explicit ChildWriter(Loop loop) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);  // never outlive a test that lost track of it
      loop();
      ::_exit(0);
    }
  }
  ~ChildWriter() { kill(); }
  ChildWriter(const ChildWriter&) = delete;
  ChildWriter& operator=(const ChildWriter&) = delete;

  // kill sends SIGKILL and reaps the child; true when it really died of the signal.
  bool kill() {
    if (pid_ <= 0) return true;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
};

// The moments at which the writers are killed: spread over the first 40 ms of their run, from a
// fixed seed so a failing round can be replayed.
class KillClock {
 public:
  std::chrono::microseconds next() { return std::chrono::microseconds(delay_(engine_)); }

 private:
  std::mt19937 engine_{20261215};
  std::uniform_int_distribution<int> delay_{0, 40'000};
};

std::int64_t generation_of(const std::string& text) {
  const std::string prefix = "generation ";
  if (text.rfind(prefix, 0) != 0) return -1;
  return std::stoll(text.substr(prefix.size()));
}

// The inventory record that generation `k` saves; the long domain makes every save a write of
// tens of kilobytes, so kills land inside writes too.
quillmark::cas::CAConfig inventory_record(std::int64_t k) {
  quillmark::cas::CAConfig ca;
  ca.name = "CA " + std::to_string(k % SLOTS);
  ca.base_url = "https://ca" + std::to_string(k % SLOTS) + ".example/certsrv/";
  ca.domain = std::string(4000, 'd');
  ca.description = "generation " + std::to_string(k);
  return ca;
}

// check_inventory asserts that cas.json is a readable inventory holding exactly the state after
// some complete save: for its latest generation G, every slot holds the latest generation up
// to G that wrote it. Returns G.
std::int64_t check_inventory(const fs::path& dir) {
  const std::string text = read_file(dir / "cas.json");
  const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << "cas.json does not parse:\n" << text.substr(0, 200);
  if (doc.is_discarded()) return -1;
  const auto records = quillmark::cas::list_cas();
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(records.size(), static_cast<std::size_t>(SLOTS));
  std::map<std::string, std::int64_t> by_name;
  std::int64_t latest = 0;
  for (const auto& ca : records) {
    const std::int64_t k = generation_of(ca.description.value_or(""));
    by_name[ca.name] = k;
    latest = std::max(latest, k);
  }
  for (std::int64_t k = latest - SLOTS + 1; k <= latest; ++k) {
    EXPECT_EQ(by_name["CA " + std::to_string(k % SLOTS)], k) << "after generation " << latest;
  }
  return latest;
}

TEST(Faults, InventoryIsAlwaysOneCompleteSaveAfterSigkill) {
  TempDir dir;
  quillmark::cas::set_config_dir(dir.path());
  for (std::int64_t k = 1; k <= SLOTS; ++k) {
    auto ca = inventory_record(k);
    quillmark::cas::save_ca(ca);
  }
  std::int64_t saved = SLOTS;
  KillClock clock;
  for (int round = 0; round < KILL_ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      ChildWriter writer([start = saved + 1] {
        for (std::int64_t k = start;; ++k) {
          auto ca = inventory_record(k);
          quillmark::cas::save_ca(ca);
        }
      });
      std::this_thread::sleep_for(clock.next());
      ASSERT_TRUE(writer.kill());
    }
    const std::int64_t now_saved = check_inventory(dir.path());
    ASSERT_GE(now_saved, saved) << "a completed save was lost";
    saved = now_saved;
  }
  // The rounds did write: the kills were not all before the first save. (How many rounds get a
  // save in depends on the machine and the sanitizers, so only progress itself is required.)
  EXPECT_GT(saved, SLOTS);
}

// Endpoints on loopback ports where nothing listens: a scan fails at once with a refused
// connection and writes its error snapshot.
std::int64_t endpoint_port(std::int64_t k) { return 1 + k % SLOTS; }

void monitor_writes(std::int64_t k) {
  namespace monitor = quillmark::monitor;
  const std::int64_t id = monitor::add_endpoint("127.0.0.1", endpoint_port(k),
                                                {.label = "generation " + std::to_string(k)});
  monitor::scan_endpoint(id);
  monitor::snooze_endpoint(id, k % 3);
  monitor::update_endpoint(id, {.impact = "impact of generation " + std::to_string(k)});
}

// check_monitor asserts the database's integrity and the writers' invariants and returns the
// latest generation it holds.
std::int64_t check_monitor() {
  namespace monitor = quillmark::monitor;
  {
    SQLite::Database db(monitor::db_path().string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    SQLite::Statement orphans(db, "PRAGMA foreign_key_check");
    EXPECT_FALSE(orphans.executeStep()) << "a snapshot outlived its endpoint";
    // add_endpoint replaces an endpoint with its history: each holds at most its one scan.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM (SELECT endpoint_id FROM snapshots GROUP BY "
                            "endpoint_id HAVING COUNT(*) > 1)")
                  .getInt64(),
              0);
  }
  std::int64_t latest = 0;
  std::set<std::int64_t> ports;
  for (const auto& endpoint : monitor::list_endpoints()) {
    const std::int64_t k = generation_of(endpoint.label);
    EXPECT_GE(k, 0) << endpoint.label;
    EXPECT_EQ(endpoint.port, endpoint_port(k)) << endpoint.label;
    EXPECT_TRUE(ports.insert(endpoint.port).second) << "port " << endpoint.port << " twice";
    if (endpoint.impact) {
      EXPECT_EQ(*endpoint.impact, "impact of " + endpoint.label);
    }
    latest = std::max(latest, k);
  }
  // The page's read works on what the kill left.
  EXPECT_EQ(monitor::latest_snapshots().size(), ports.size());
  return latest;
}

TEST(Faults, MonitorDatabaseStaysConsistentAfterSigkill) {
  TempDir dir;
  quillmark::monitor::set_db_path(dir.path() / "cert-monitor.db");
  monitor_writes(1);
  std::int64_t written = 1;
  KillClock clock;
  for (int round = 0; round < KILL_ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      ChildWriter writer([start = written + 1] {
        for (std::int64_t k = start;; ++k) monitor_writes(k);
      });
      std::this_thread::sleep_for(clock.next());
      ASSERT_TRUE(writer.kill());
    }
    const std::int64_t now_written = check_monitor();
    ASSERT_GE(now_written, written) << "a committed write was lost";
    written = now_written;
    // A kill inside a transaction leaves no lock behind: the next write goes through.
    EXPECT_NO_THROW(quillmark::monitor::snooze_endpoint(quillmark::monitor::list_endpoints().front().id, 0));
  }
  EXPECT_GT(written, 1);  // progress; how much depends on the machine and the sanitizers
}

TEST(Faults, RemovingTheStateDirectoryWhileRunningLosesNothingWrittenAfter) {
  AppServer app;
  ASSERT_TRUE(app.ready()) << app.process().err();
  auto client = app.client();
  ASSERT_EQ(client->Get("/cas")->status, 200);
  ASSERT_TRUE(fs::exists(app.state_dir() / "cas.json"));

  fs::remove_all(app.state_dir());

  auto saved = client->Post("/cas/save", httplib::Params{{"name", "After Removal"},
                                                          {"base_url", "https://after.example/certsrv/"}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 302);
  const auto doc = nlohmann::json::parse(read_file(app.state_dir() / "cas.json"));
  bool found = false;
  for (const auto& record : doc["cas"]) found = found || record["name"] == "After Removal";
  EXPECT_TRUE(found) << doc.dump();

  auto added = client->Post("/monitor/add", httplib::Params{{"host", "127.0.0.1"}, {"port", "1"},
                                                            {"label", "After Removal"}});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 302);
  SQLite::Database db((app.state_dir() / "cert-monitor.db").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM endpoints WHERE label = 'After Removal'").getInt64(), 1);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM snapshots").getInt64(), 1);

  fs::remove_all(app.state_dir());
  const std::string pem = read_file(fs::path(QUILLMARK_SOURCE_DIR) / "tests/fixtures/certs/rsa-leaf.pem");
  auto converted = client->Post("/convert", httplib::MultipartFormDataItems{
                                                {"cert_file", pem, "leaf.pem", "application/octet-stream"},
                                                {"output_format", "der", "", ""}});
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->status, 200);
  EXPECT_TRUE(fs::is_regular_file(app.state_dir() / "exports" / "leaf.der"));
}

// A full disk under the exports folder: a small tmpfs, filled to the last byte before the export.
TEST(Faults, FullDiskOnExportGivesTheGenericErrorAndLeavesNoPartialFile) {
  AppServer app;
  ASSERT_TRUE(app.ready()) << app.process().err();
  const fs::path exports = app.state_dir() / "exports";
  fs::create_directories(exports);
  if (::mount("tmpfs", exports.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{exports};
  {
    std::ofstream filler(exports / "filler.bin", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  const auto used_before = fs::file_size(exports / "filler.bin");

  const std::string bundle =
      read_file(fs::path(QUILLMARK_SOURCE_DIR) / "tests/fixtures/certs/p7-and-cert.pem");
  auto converted = app.client()->Post("/convert", httplib::MultipartFormDataItems{
                                                      {"cert_file", bundle, "bundle.pem", "application/octet-stream"},
                                                      {"output_format", "pem", "", ""}});
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->status, 500);
  EXPECT_EQ(converted->body.find("bundle.pem"), std::string::npos);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(exports)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"filler.bin"});
  EXPECT_EQ(fs::file_size(exports / "filler.bin"), used_before);
}

}  // namespace

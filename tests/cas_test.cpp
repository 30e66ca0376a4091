/*
 * Checks the CA inventory kept as cas.json in a configurable folder, covering listing, lookup,
 * save, delete and default seeding. Each Inventory test points set_config_dir at a fresh temporary
 * folder, writes or reads the file directly, and asserts both the returned records and the exact
 * bytes on disk. The tests pin down formatting and preserved foreign members, duplicate names,
 * strict reads against preserving writes, setting aside corrupt files and cleaning up leftover
 * temporaries. They also check that concurrent saves from threads or forked processes lose no
 * record.
 */
#include "cas.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "error.h"
#include "support/temp_home.h"

namespace quillmark::cas {
namespace {

namespace fs = std::filesystem;
using quillmark::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Record names in file order.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& ca : list_cas()) out.push_back(ca.name);
  return out;
}

class Inventory : public ::testing::Test {
 protected:
  // Each test gets its own empty folder, so no inventory state leaks between tests.
  void SetUp() override { set_config_dir(dir_.path()); }
  fs::path file() const { return dir_.path() / "cas.json"; }
  // A reference file from the source tree, whose bytes are the expected result of a load and save
  // round trip.
  std::string fixture() const { return read_file(fs::path(QUILLMARK_SOURCE_DIR) / "tests/data/cas/inventory.json"); }

  TempDir dir_;
};

// A minimal record with a fixed added_at, so saved output is predictable.
CAConfig record(const std::string& name, const std::string& stamp = "2026-03-01T00:00:00Z") {
  CAConfig ca;
  ca.name = name;
  ca.base_url = "https://" + name + ".example";
  ca.added_at = stamp;
  return ca;
}

TEST_F(Inventory, MissingFileIsEmpty) {
  EXPECT_TRUE(list_cas().empty());
  // A missing file reads as empty, and reading does not create it.
  EXPECT_FALSE(get_ca("anything"));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Inventory, EmptyInventoryIsWrittenAsThreeLines) {
  // Loading a missing file and saving it writes an empty array with no trailing newline.
  save_blob(load_blob());
  EXPECT_EQ(read_file(file()), "{\n  \"cas\": []\n}");
}

TEST_F(Inventory, RewritesAFileByteForByte) {
  // The fixture holds an em dash, a character beyond U+FFFF, JSON escapes and a member other
  // than "cas"; it was written by Python's json module, not by us.
  write_file(file(), fixture());
  // A load and save must reproduce the fixture exactly, escapes and member order included.
  save_blob(load_blob());
  EXPECT_EQ(read_file(file()), fixture());
  const auto cas = list_cas();
  ASSERT_EQ(cas.size(), 2u);
  // Names come back as UTF-8 even though the file stores them escaped.
  EXPECT_EQ(cas[0].name, "Root \xE2\x80\x94 G2");
  EXPECT_EQ(cas[1].name, "ICA-\xF0\x9D\x92\xAC");
  EXPECT_FALSE(cas[1].verify_tls);
  EXPECT_EQ(cas[1].default_template, "WebServer");
}

TEST_F(Inventory, SavingAppendsWithTheTenFieldsInOrder) {
  write_file(file(), fixture());
  CAConfig ca = record("New");
  // Unset fields are written as null or defaults: auth_type ntlm, role issuing, verify_tls true.
  ca.domain = "LAB";
  save_ca(ca);
  const std::string text = read_file(file());
  const std::string expected_tail =
      "    },\n"
      "    {\n"
      "      \"name\": \"New\",\n"
      "      \"base_url\": \"https://New.example\",\n"
      "      \"domain\": \"LAB\",\n"
      "      \"auth_type\": \"ntlm\",\n"
      "      \"default_template\": null,\n"
      "      \"description\": null,\n"
      "      \"role\": \"issuing\",\n"
      "      \"parent\": null,\n"
      "      \"verify_tls\": true,\n"
      "      \"added_at\": \"2026-03-01T00:00:00Z\"\n"
      "    }\n"
      "  ]\n"
      "}";
  // Everything before the fixture's last ten bytes must survive unchanged; the new record is
  // checked through the tail.
  EXPECT_EQ(text.substr(0, fixture().size() - 10), fixture().substr(0, fixture().size() - 10));
  EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail);
  EXPECT_THAT(text, StartsWith("{\n  \"site\": {"));  // the other member keeps its place
}

TEST_F(Inventory, SaveReplacesInPlaceAndMatchesNamesExactly) {
  CAConfig a = record("A"), b = record("B"), lower_a = record("a");
  save_ca(a);
  save_ca(b);
  save_ca(lower_a);
  CAConfig changed = record("A");
  changed.description = "changed";
  // Saving an existing name replaces that record in place instead of appending; names are
  // case-sensitive, so "a" is a separate record.
  save_ca(changed);
  EXPECT_THAT(names(), ElementsAre("A", "B", "a"));
  EXPECT_EQ(get_ca("A")->description, "changed");
  EXPECT_FALSE(get_ca("a")->description);
}

TEST_F(Inventory, SaveStampsOnlyAnEmptyAddedAt) {
  CAConfig kept = record("kept", "2020-01-01T00:00:00Z");
  CAConfig unset = record("unset");
  // A reset and an empty added_at are both stamped with UTC time to the second, and save_ca writes
  // the stamp back into the caller's record, which the loop checks.
  unset.added_at.reset();
  CAConfig empty = record("empty", "");
  save_ca(kept);
  save_ca(unset);
  save_ca(empty);
  EXPECT_EQ(get_ca("kept")->added_at, "2020-01-01T00:00:00Z");
  for (const CAConfig* ca : {&unset, &empty}) {
    ASSERT_TRUE(ca->added_at);
    EXPECT_THAT(*ca->added_at, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
    EXPECT_EQ(get_ca(ca->name)->added_at, ca->added_at);
  }
}

TEST_F(Inventory, DuplicateNamesAreFoundFirstReplacedAndDeletedTogether) {
  write_file(file(),
             R"({"cas": [{"name": "X", "base_url": "1"}, {"name": "Y", "base_url": "2"}, {"name": "X", "base_url": "3"}]})");
  // Lookup returns the first record with the name.
  EXPECT_EQ(get_ca("X")->base_url, "1");
  CAConfig x = record("X");
  // Saving replaces every record with that name, the first and the third, and delete then removes
  // them all.
  save_ca(x);
  auto cas = list_cas();
  ASSERT_EQ(cas.size(), 3u);
  EXPECT_EQ(cas[0].base_url, "https://X.example");
  EXPECT_EQ(cas[2].base_url, "https://X.example");
  EXPECT_TRUE(delete_ca("X"));
  EXPECT_THAT(names(), ElementsAre("Y"));
}

TEST_F(Inventory, DeletingAnUnknownNameLeavesTheFileUntouched) {
  write_file(file(), fixture());
  // Nothing matched, so the file must not be rewritten at all, which an unchanged modification
  // time shows.
  const auto before = fs::last_write_time(file());
  EXPECT_FALSE(delete_ca("nobody"));
  EXPECT_EQ(read_file(file()), fixture());
  EXPECT_EQ(fs::last_write_time(file()), before);
}

TEST_F(Inventory, DeletingTheLastRecordLeavesAnEmptyArrayAndOtherMembers) {
  write_file(file(), R"({"site": 1, "cas": [{"name": "only", "base_url": ""}]})");
  EXPECT_TRUE(delete_ca("only"));
  // The other member stays, and the emptied array is written as [].
  EXPECT_EQ(read_file(file()), "{\n  \"site\": 1,\n  \"cas\": []\n}");
}

TEST_F(Inventory, UnknownFieldFailsTheListingButSavingKeepsIt) {
  write_file(file(), R"({"cas": [{"name": "odd", "base_url": "", "colour": "blue"}]})");
  // Reading rejects an unknown record field, while save and delete carry it through untouched.
  EXPECT_THROW(list_cas(), Error);
  EXPECT_THROW(seed_default_topology(), Error);
  CAConfig other = record("other");
  save_ca(other);
  EXPECT_THAT(read_file(file()), HasSubstr("\"colour\": \"blue\""));
  EXPECT_TRUE(delete_ca("other"));
  EXPECT_THAT(read_file(file()), HasSubstr("\"colour\": \"blue\""));
}

TEST_F(Inventory, OtherShapesFailEveryOperation) {
  // A root that is not an object, cas that is not an array and an element that is not an object
  // each make every operation throw and leave the file as it was.
  for (const char* text : {"[]", R"({"cas": {}})", R"({"cas": [1]})"}) {
    SCOPED_TRACE(text);
    write_file(file(), text);
    EXPECT_THROW(list_cas(), Error);
    CAConfig ca = record("x");
    EXPECT_THROW(save_ca(ca), Error);
    EXPECT_THROW(delete_ca("x"), Error);
    EXPECT_EQ(read_file(file()), text);
  }
}

TEST_F(Inventory, CorruptFileIsSetAsideAndReadsAsEmpty) {
  // Both invalid JSON and invalid UTF-8 count as corrupt.
  for (const std::string& text : {std::string("{\"cas\": [ truncated"), std::string("{\"cas\": [], \"x\": \"\xff\xfe\"}")}) {
    SCOPED_TRACE(text);
    // Clears the folder so that each case sees exactly one set-aside copy.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    write_file(file(), text);
    // A corrupt file is renamed to a cas.json.corrupt- name and then reads as empty.
    EXPECT_TRUE(list_cas().empty());
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind("cas.json.corrupt-", 0) == 0) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), text);
    EXPECT_FALSE(fs::exists(file()));
  }
}

TEST_F(Inventory, SaveRemovesTemporariesOfAKilledSave) {
  // A leftover temporary, as an interrupted save would leave behind.
  write_file(dir_.path() / "cas.json.tmp-Ab12Cd", "{\"cas\": [");
  CAConfig ca = record("x");
  save_ca(ca);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(Inventory, SeedsTheDefaultTopologyOnlyWhenEmpty) {
  // On an empty inventory, seeding writes an offline root with no URL or domain and two issuing
  // CAs, each named after its domain with the root as parent.
  seed_default_topology();
  const auto cas = list_cas();
  ASSERT_EQ(cas.size(), 3u);
  EXPECT_EQ(cas[0].role, "offline-root");
  EXPECT_EQ(cas[0].base_url, "");
  EXPECT_FALSE(cas[0].domain);
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cas[i].role, "issuing");
    EXPECT_EQ(cas[i].name, "ICA-" + *cas[i].domain);
    EXPECT_EQ(cas[i].parent, cas[0].name);
    EXPECT_EQ(cas[i].description, "Issuing CA \xE2\x80\x94 " + *cas[i].domain + " domain");
    EXPECT_THAT(cas[i].base_url, StartsWith("https://ica-"));
    EXPECT_TRUE(cas[i].verify_tls);
    EXPECT_TRUE(cas[i].added_at);
  }
  EXPECT_THAT(read_file(file()), HasSubstr("Offline root CA \\u2014 not reached over the network. Bundled into output chains."));
  // A second call finds records and adds nothing.
  seed_default_topology();
  EXPECT_EQ(list_cas().size(), 3u);
}

TEST_F(Inventory, ConcurrentSavesFromThreadsLoseNothing) {
  std::vector<std::thread> threads;
  // Eight threads each save ten distinct names, and all 80 must survive, so saves must serialise
  // their read-modify-write of the file.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        CAConfig ca = record("t" + std::to_string(t) + "-" + std::to_string(i));
        save_ca(ca);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(list_cas().size(), 80u);
}

TEST_F(Inventory, ConcurrentSavesFromTwoProcessesLoseNothing) {
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    // Two processes save 25 names each; counting distinct names shows neither overwrote the
    // other's records.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 25; ++i) {
        CAConfig ca = record("p" + std::to_string(p) + "-" + std::to_string(i));
        save_ca(ca);
      }
      // _exit skips atexit handlers and stdio flushing, so the child does not repeat the parent's
      // buffered output or teardown.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto all = names();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 50u);
}

TEST_F(Inventory, UnwritableFolderFailsWithIoError) {
  TempDir other;
  // Root ignores permission bits, so a regular file is placed where a folder would have to be
  // created.
  if (geteuid() == 0) {
    // root ignores permissions; use a file where the folder should be instead
    write_file(other.path() / "blocker", "x");
    set_config_dir(other.path() / "blocker" / "state");
  } else {
    // Read and execute only: the folder can be listed, but no file can be created in it.
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  CAConfig ca = record("x");
  try {
    save_ca(ca);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // The failure must be reported as IoError rather than another kind.
    EXPECT_EQ(e.kind(), ErrorKind::IoError);
  }
  // Restores write access so the temporary folder can be removed.
  fs::permissions(dir_.path(), fs::perms::owner_all);
}

}  // namespace
}  // namespace quillmark::cas

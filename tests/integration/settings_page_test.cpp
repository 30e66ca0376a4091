// The settings page against the running executable: where the data lives, the record counts,
// the size on disk, portable mode (marker and environment) and clearing all data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "monitor/db.h"
#include "support/app_server.h"

namespace quillmark {
namespace {

namespace fs = std::filesystem;
using testing::AppServer;
using testing::Process;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Items = httplib::MultipartFormDataItems;

// The names the seeded inventory holds, in file order. inventory_names must return exactly these
// after a clear.
const std::vector<std::string> DEFAULT_CAS = {"Wexmoor Offline Root CA", "ICA-CORP", "ICA-LAB"};

// Creates the parent folders first and truncates, so a second write replaces the content rather
// than adding to it.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Reads the whole file; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder of portable mode: beside the executable under test.
fs::path portable_root() { return fs::canonical(QUILLMARK_EXE).parent_path() / "wexmoor-data"; }
// The data folder the settings page reports while portable mode is on.
fs::path portable_dir() { return portable_root() / "quillmark"; }

// Removes the portable folder before and after a test that switches portable mode on.
class PortableFolderGuard {
 public:
  // Starts from no portable folder. The destructor's error_code form keeps a failed removal from
  // throwing out of a destructor.
  PortableFolderGuard() { fs::remove_all(portable_root()); }
  ~PortableFolderGuard() {
    std::error_code ec;
    fs::remove_all(portable_root(), ec);
  }
};

// The figures of the settings page, read from its <dd id="..."> elements.
struct Figures {
  std::string data_dir;
  std::string portable;
  std::string cas_count;
  std::string monitor_endpoints;
  std::string disk_kb;
  // These two flags come from text anywhere on the page, not from a <dd> element.
  bool marker_present = false;
  bool box_ticked = false;
};

// Returns the text of the first <dd> whose id attribute is the last one before its ">", and that
// text must hold no "<". A missing element gives "(missing id)", which then shows up in the failed
// comparison.
std::string dd(const std::string& body, const std::string& id) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("<dd[^>]*id=\"" + id + "\">([^<]*)</dd>"))) return "(missing " + id + ")";
  return m[1].str();
}

// On a failed request it records a failure and returns empty figures, so the caller's checks fail
// instead of dereferencing a null result.
Figures figures(httplib::Client& client) {
  auto res = client.Get("/settings");
  Figures f;
  if (!res || res->status != 200) {
    ADD_FAILURE() << "GET /settings failed" << (res ? " with " + std::to_string(res->status) : "");
    return f;
  }
  f.data_dir = dd(res->body, "data-dir");
  f.portable = dd(res->body, "portable-mode");
  f.cas_count = dd(res->body, "cas-count");
  f.monitor_endpoints = dd(res->body, "monitor-endpoints");
  f.disk_kb = dd(res->body, "disk-kb");
  f.marker_present = res->body.find("(present)") != std::string::npos;
  // Depends on the exact attribute order name="portable" checked in the page's markup.
  f.box_ticked = res->body.find("name=\"portable\" checked") != std::string::npos;
  return f;
}

// post sends a form as multipart, or, without fields, as the empty URL-encoded body a browser
// sends for a form whose only checkbox is unticked.
void post(httplib::Client& client, const std::string& path, const Items& items) {
  // Every form post, refused clears included, must end in a 302 back to /settings.
  auto res = items.empty() ? client.Post(path, "", "application/x-www-form-urlencoded") : client.Post(path, items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/settings");
}

// Collects every "name": "..." pair in order and relies on the ": " spacing of the inventory file.
// A name holding an escaped quote would be cut at it.
std::vector<std::string> inventory_names(const fs::path& file) {
  std::vector<std::string> names;
  std::smatch m;
  const std::string text = read_file(file);
  std::regex name("\"name\": \"([^\"]*)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1].str());
  }
  return names;
}

// regular_bytes adds up the regular files below `dir` as the test sees them.
std::uintmax_t regular_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // is_regular_file follows links, so !is_symlink is what keeps a link to a large outside file
    // out of the sum. The iterator does not enter linked folders by default.
    if (entry.is_regular_file() && !entry.is_symlink()) total += entry.file_size();
  }
  return total;
}

TEST(SettingsPage, ShowsWhereTheDataLivesAndTheRecordCounts) {
  AppServer app;
  ASSERT_TRUE(app.ready());
  auto client = app.client();
  Figures before = figures(*client);
  EXPECT_EQ(before.data_dir, app.state_dir().string());
  EXPECT_EQ(before.portable, "off");
  EXPECT_FALSE(before.marker_present);
  EXPECT_FALSE(before.box_ticked);
  EXPECT_EQ(before.cas_count, "3");
  EXPECT_EQ(before.monitor_endpoints, "0");
  auto page = client->Get("/settings");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr((app.home() / ".wexmoor" / ".portable-mode").string()));
  EXPECT_THAT(page->body, HasSubstr("action=\"/settings/clear\""));
  EXPECT_THAT(page->body, HasSubstr("name=\"confirm\""));

  monitor::set_db_path(app.state_dir() / "cert-monitor.db");
  monitor::add_endpoint("127.0.0.1", 1);
  monitor::add_endpoint("127.0.0.1", 2);
  ASSERT_EQ(client->Post("/cas/save", Items{{"name", "Extra CA", "", ""}})->status, 302);
  Figures after = figures(*client);
  EXPECT_EQ(after.cas_count, "4");
  EXPECT_EQ(after.monitor_endpoints, "2");
}

TEST(SettingsPage, SizeCountsEveryRegularFileAndRoundsHalvesToEven) {
  AppServer app;
  ASSERT_TRUE(app.ready());
  auto client = app.client();
  figures(*client);  // creates the monitor database, so the sizes below stay put
  // A link to a large file outside the folder is not a file of the folder.
  TempDir outside;
  write_file(outside.path() / "big.bin", std::string(100000, 'x'));
  fs::create_symlink(outside.path() / "big.bin", app.state_dir() / "link-to-big.bin");
  // Measured after the link exists, so base already leaves the link out.
  const std::uintmax_t base = regular_bytes(app.state_dir());

  // Totals that are odd multiples of 256 bytes fall exactly halfway between two tenths of a KiB.
  std::uintmax_t quarters = (base + 256) / 256;  // in units of 256 bytes, above what is there
  // Finds the smallest q at or above quarters with q % 4 == rest. From quarters 4, rest 1 gives 5
  // (1280 bytes, 1.25 KiB) and rest 3 gives 7 (1792 bytes, 1.75 KiB).
  auto next_with_rest = [&](std::uintmax_t rest) {
    std::uintmax_t q = quarters;
    while (q % 4 != rest) ++q;
    return q;
  };
  const std::uintmax_t low_tie = next_with_rest(1);   // N.25 KiB
  const std::uintmax_t high_tie = next_with_rest(3);  // N.75 KiB
  struct Case {
    const char* label;
    std::uintmax_t total;
    std::string shown;
  };
  // With those numbers, 1280 bytes show as "1.2 KiB", 1792 as "1.8 KiB", 1281 as "1.3 KiB", and (5
  // + 3) × 256 = 2048 as "2.0 KiB". low_tie % 4 == 1 makes low_tie + 3 a multiple of 4.
  const Case cases[] = {
      {"N.25 goes down to the even digit", low_tie * 256, std::to_string(low_tie / 4) + ".2 KiB"},
      {"N.75 goes up to the even digit", high_tie * 256, std::to_string(high_tie / 4) + ".8 KiB"},
      {"just above N.25 goes up", low_tie * 256 + 1, std::to_string(low_tie / 4) + ".3 KiB"},
      {"a whole number keeps its decimal", (low_tie + 3) * 256, std::to_string((low_tie + 3) / 4) + ".0 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The padding lies hidden, two folders deep.
    write_file(app.state_dir() / ".deep" / "inner" / ".pad", std::string(c.total - base, 'p'));
    EXPECT_EQ(figures(*client).disk_kb, c.shown);
  }
}

TEST(SettingsPage, ClearingNeedsExactlyDELETE) {
  AppServer app;
  ASSERT_TRUE(app.ready());
  auto client = app.client();
  const fs::path keep = app.state_dir() / "exports" / "kept.pem";
  write_file(keep, "kept");
  const std::string inventory = read_file(app.state_dir() / "cas.json");
  // A different case, surrounding whitespace, a newline, an empty value and no field at all must
  // each be refused. post() sends the no-field case as an empty URL-encoded body.
  const std::optional<std::string> refused[] = {"delete", " DELETE", "DELETE ", "DELETE\n", "Delete", "", std::nullopt};
  for (const auto& confirm : refused) {
    SCOPED_TRACE(confirm ? "\"" + *confirm + "\"" : "no field");
    Items items;
    if (confirm) items.push_back({"confirm", *confirm, "", ""});
    post(*client, "/settings/clear", items);
    EXPECT_TRUE(fs::exists(keep));
    // The inventory must stay byte for byte as it was.
    EXPECT_EQ(read_file(app.state_dir() / "cas.json"), inventory);
  }
}

// Fills the state folder with an extra CA, a monitor endpoint, an export, hidden and nested files,
// and links to a folder and a file outside it, with one more link nested inside "deep".
TEST(SettingsPage, ClearingRemovesEverythingInsideAndSeedsAgain) {
  AppServer app;
  ASSERT_TRUE(app.ready());
  auto client = app.client();
  const fs::path state = app.state_dir();
  ASSERT_EQ(client->Post("/cas/save", Items{{"name", "Extra CA", "", ""}})->status, 302);
  monitor::set_db_path(state / "cert-monitor.db");
  monitor::add_endpoint("127.0.0.1", 1);
  write_file(state / "exports" / "cert.pem", "pem");
  write_file(state / ".hidden", "h");
  write_file(state / "deep" / "er" / "and" / ".deeper.txt", "d");
  TempDir outside;
  write_file(outside.path() / "folder" / "content.txt", "outside");
  write_file(outside.path() / "file.txt", "outside");
  fs::create_directory_symlink(outside.path() / "folder", state / "link-to-folder");
  fs::create_symlink(outside.path() / "file.txt", state / "link-to-file");
  fs::create_directory_symlink(outside.path() / "folder", state / "deep" / "inner-link");

  Figures before = figures(*client);
  ASSERT_EQ(before.cas_count, "4");
  ASSERT_EQ(before.monitor_endpoints, "1");

  post(*client, "/settings/clear", Items{{"confirm", "DELETE", "", ""}});

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(state)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 is a starts-with test, so entries beginning "cas.json." are left out
    // of the comparison.
    if (name.rfind("cas.json.", 0) != 0) left.push_back(name);  // the inventory's own lock file
  }
  std::sort(left.begin(), left.end());
  // Only the link to a folder stays, with the re-seeded inventory.
  EXPECT_THAT(left, ElementsAre("cas.json", "link-to-folder"));
  // The inventory is seeded again with the defaults only, so "Extra CA" is gone.
  EXPECT_EQ(inventory_names(state / "cas.json"), DEFAULT_CAS);
  // The targets of the removed links outside the folder are untouched.
  EXPECT_EQ(read_file(outside.path() / "folder" / "content.txt"), "outside");
  EXPECT_EQ(read_file(outside.path() / "file.txt"), "outside");

  Figures after = figures(*client);
  // Both counts return to the seeded state: three CAs and no endpoints.
  EXPECT_EQ(after.cas_count, "3");
  EXPECT_EQ(after.monitor_endpoints, "0");
}

// Makes a file immutable (chattr +i), so that not even root can remove it, and frees it again.
class ImmutableFile {
 public:
  explicit ImmutableFile(fs::path path) : path_(std::move(path)) {
    write_file(path_, "stuck");
    // ok_ is true only when chattr exits with 0. That needs the right to set the immutable flag
    // and a filesystem that supports it; chattr's error output is discarded.
    ok_ = std::system(("chattr +i '" + path_.string() + "' 2>/dev/null").c_str()) == 0;
  }
  // Clears the flag whatever ok_ says. Because the object is declared after the AppServer in the
  // test, it is destroyed first, so the file is freed before the AppServer is destroyed.
  ~ImmutableFile() { std::system(("chattr -i '" + path_.string() + "' 2>/dev/null").c_str()); }
  bool ok() const { return ok_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

// Removing the stuck folder fails, yet the other entries must still go and the inventory must
// still be seeded again.
TEST(SettingsPage, ClearingSkipsWhatCannotBeRemovedAndGoesOn) {
  AppServer app;
  ASSERT_TRUE(app.ready());
  const fs::path state = app.state_dir();
  ImmutableFile stuck(state / "a-stuck" / "keep.txt");
  // Skips rather than fails where the flag cannot be set.
  if (!stuck.ok()) GTEST_SKIP() << "chattr +i is not available here";
  write_file(state / "b-file.txt", "b");
  write_file(state / "c-folder" / "inner" / "c.txt", "c");
  write_file(state / "z-file.txt", "z");

  post(*app.client(), "/settings/clear", Items{{"confirm", "DELETE", "", ""}});

  EXPECT_TRUE(fs::exists(state / "a-stuck" / "keep.txt"));
  EXPECT_FALSE(fs::exists(state / "b-file.txt"));
  EXPECT_FALSE(fs::exists(state / "c-folder"));
  EXPECT_FALSE(fs::exists(state / "z-file.txt"));
  EXPECT_EQ(inventory_names(state / "cas.json"), DEFAULT_CAS);
}

TEST(SettingsPage, PortableMarkerMovesThePageAndSurvivesClearing) {
  PortableFolderGuard guard;
  AppServer app;
  ASSERT_TRUE(app.ready());
  auto client = app.client();
  const fs::path marker = app.home() / ".wexmoor" / ".portable-mode";

  // Ticking the box writes the marker "1\n" under the home folder. The page then reports the
  // portable folder, which is empty at 0.0 KiB.
  post(*client, "/settings/portable", Items{{"portable", "on", "", ""}});
  EXPECT_EQ(read_file(marker), "1\n");
  Figures on = figures(*client);
  EXPECT_EQ(on.data_dir, portable_dir().string());
  EXPECT_EQ(on.portable, "on, set by the marker file");
  EXPECT_TRUE(on.marker_present);
  EXPECT_TRUE(on.box_ticked);
  EXPECT_EQ(on.disk_kb, "0.0 KiB");
  EXPECT_EQ(on.cas_count, "3");  // the inventory stays where it was at start

  write_file(portable_dir() / ".small", std::string(256, 's'));
  // 256 bytes are 0.25 KiB, a tie that rounds to the even digit, giving "0.2 KiB".
  EXPECT_EQ(figures(*client).disk_kb, "0.2 KiB");

  // Clearing empties the new folder, keeps the marker and the inventory at its old place.
  post(*client, "/settings/clear", Items{{"confirm", "DELETE", "", ""}});
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(portable_dir() / ".small"));
  EXPECT_TRUE(fs::exists(app.state_dir() / "cas.json"));
  Figures cleared = figures(*client);
  EXPECT_EQ(cleared.portable, "on, set by the marker file");
  EXPECT_EQ(cleared.disk_kb, "0.0 KiB");

  // An empty form is an unticked box: the marker goes and the page reports the state folder again.
  post(*client, "/settings/portable", Items{});
  EXPECT_FALSE(fs::exists(marker));
  Figures off = figures(*client);
  EXPECT_EQ(off.data_dir, app.state_dir().string());
  EXPECT_EQ(off.portable, "off");
  EXPECT_FALSE(off.box_ticked);
}

TEST(SettingsPage, EnvironmentKeepsPortableModeOnAfterTheMarkerIsRemoved) {
  PortableFolderGuard guard;
  TempDir home;
  const fs::path marker = home.path() / ".wexmoor" / ".portable-mode";
  write_file(marker, "1\n");
  // Started by hand instead of through AppServer so that its environment can set WEXMOOR_PORTABLE.
  const int port = testing::free_port();
  Process process(home.path(), {.args = {"--serve", "--no-browser", "--port", std::to_string(port)},
                                .env = {{"HOME", home.path().string()},
                                        {"WEXMOOR_PORTABLE", "1"},
                                        {"QUILLMARK_PORTABLE", std::nullopt},
                                        {"BROWSER", "true"}}});
  // After the listening line appears, the test polls a static file up to 200 times at 25 ms, five
  // seconds in all, until a request succeeds.
  ASSERT_TRUE(process.wait_for_output("Listening on ")) << process.err();
  httplib::Client client("127.0.0.1", port);
  // With redirects not followed, post() sees the 302 itself.
  client.set_follow_location(false);
  for (int i = 0; i < 200 && !client.Get("/static/quillmark.css"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  Figures before = figures(client);
  EXPECT_THAT(before.portable, StartsWith("on, set by the environment"));
  EXPECT_EQ(before.data_dir, portable_dir().string());
  EXPECT_TRUE(before.marker_present);

  // Unticking removes the marker, yet the environment keeps the mode on and the data in the
  // portable folder.
  post(client, "/settings/portable", Items{});
  EXPECT_FALSE(fs::exists(marker));
  Figures after = figures(client);
  EXPECT_THAT(after.portable, StartsWith("on, set by the environment"));
  EXPECT_EQ(after.data_dir, portable_dir().string());
  EXPECT_FALSE(after.marker_present);
  EXPECT_FALSE(after.box_ticked);
}

}  // namespace
}  // namespace quillmark

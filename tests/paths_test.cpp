/*
 * Tests how the data folder is chosen. A portable variable holding a recognised true word turns
 * portable mode on; otherwise the marker file under the home folder decides. Portable data lives
 * in wexmoor-data beside the executable, and default data lives under the home folder. Each test
 * runs inside TempHome, which points HOME at a fresh folder and clears both variables. Tests that
 * reach portable mode remove wexmoor-data themselves, because TempHome does not clean it up.
 */
#include "paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "error.h"
#include "support/temp_home.h"

namespace quillmark::paths {
namespace {

using quillmark::testing::ScopedEnv;
using quillmark::testing::TempHome;
namespace fs = std::filesystem;

void write_marker(const fs::path& home, const std::string& content) {
  fs::create_directories(home / ".wexmoor");
  std::ofstream(home / ".wexmoor" / ".portable-mode") << content;
}

TEST(PortableMode, DecidedByEnvironmentThenMarker) {
  struct Case {
    const char* name;
    std::optional<std::string> wexmoor;
    std::optional<std::string> quillmark;
    std::optional<std::string> marker;  // content of the marker file, or no file
    bool env_override;
    bool portable;
  };
  // In these rows a variable overrides only when its whole value is 1, true, yes or on in any
  // case, so surrounding spaces or newlines count as no match. A value that does not match, such
  // as 0 or false, neither overrides nor turns a marker off. A marker of any content, even empty,
  // makes the mode portable.
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, false, false},
      {"1", "1", std::nullopt, std::nullopt, true, true},
      {"TRUE in capitals", "TRUE", std::nullopt, std::nullopt, true, true},
      {"Yes mixed case", "Yes", std::nullopt, std::nullopt, true, true},
      {"oN", std::nullopt, "oN", std::nullopt, true, true},
      {"leading space", " 1", std::nullopt, std::nullopt, false, false},
      {"trailing newline", "1\n", std::nullopt, std::nullopt, false, false},
      {"empty value", "", std::nullopt, std::nullopt, false, false},
      {"0 does not switch the marker off", "0", std::nullopt, "1\n", false, true},
      {"false does not switch the marker off", std::nullopt, "false", "", false, true},
      {"second variable alone", "no", "yes", std::nullopt, true, true},
      {"empty marker file", std::nullopt, std::nullopt, "", false, true},
      {"marker with any text", std::nullopt, std::nullopt, "whatever", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TempHome comes first so that its own clearing runs before the two ScopedEnv objects set this
    // row's values. They are destroyed in reverse order at the end of each pass.
    TempHome home;
    ScopedEnv a("WEXMOOR_PORTABLE", c.wexmoor);
    ScopedEnv b("QUILLMARK_PORTABLE", c.quillmark);
    if (c.marker) write_marker(home.path(), *c.marker);
    EXPECT_EQ(env_override(), c.env_override);
    EXPECT_EQ(is_portable(), c.portable);
    const fs::path expected = c.portable ? portable_anchor() / "wexmoor-data" / "quillmark"
                                         : home.path() / ".wexmoor" / "quillmark";
    EXPECT_EQ(base_dir(), expected);
    // Cleared after each portable row so that folder does not remain next to the executable for
    // later rows and tests.
    if (c.portable) fs::remove_all(portable_anchor() / "wexmoor-data");
  }
}

TEST(PortableMode, AnchorIsTheExecutablesFolder) {
  EXPECT_EQ(portable_anchor(), fs::canonical("/proc/self/exe").parent_path());
}

TEST(BaseDir, CreatesTheDefaultStateDirectory) {
  TempHome home;
  const fs::path dir = home.path() / ".wexmoor" / "quillmark";
  ASSERT_FALSE(fs::exists(dir));
  EXPECT_EQ(base_dir(), dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(base_dir(), dir);  // an existing folder is left as it is
}

TEST(BaseDir, FailsWithIoErrorWhenTheFolderCannotBeCreated) {
  TempHome home;
  // A plain file at .wexmoor blocks creating .wexmoor/quillmark beneath it, so base_dir must throw
  // rather than return.
  std::ofstream(home.path() / ".wexmoor") << "a file where the folder belongs";
  try {
    base_dir();
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::IoError);
  }
}

TEST(SetPortable, WritesAndRemovesTheMarker) {
  TempHome home;
  const fs::path marker = home.path() / ".wexmoor" / ".portable-mode";
  set_portable(true);
  std::ifstream in(marker, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "1\n");
  set_portable(false);
  EXPECT_FALSE(fs::exists(marker));
  set_portable(false);  // removing a missing marker does nothing
  EXPECT_FALSE(fs::exists(marker));
}

TEST(LocationSummary, ShowsEnvironmentOverrideWithMarkerRemoved) {
  TempHome home;
  ScopedEnv env("QUILLMARK_PORTABLE", "1");
  // Setting and then clearing the marker leaves no marker file, so portable mode here rests on the
  // variable alone. The summary still reports where the marker would go, under the home folder.
  set_portable(true);
  set_portable(false);
  const LocationSummary summary = location_summary();
  EXPECT_TRUE(summary.portable);
  EXPECT_TRUE(summary.env_override);
  EXPECT_FALSE(summary.marker_set);
  EXPECT_EQ(summary.data_dir, (portable_anchor() / "wexmoor-data" / "quillmark").string());
  EXPECT_EQ(summary.marker_path, (home.path() / ".wexmoor" / ".portable-mode").string());
  EXPECT_TRUE(fs::is_directory(summary.data_dir));
  fs::remove_all(portable_anchor() / "wexmoor-data");
}

TEST(LocationSummary, DefaultModeCreatesTheStateDirectory) {
  TempHome home;
  const LocationSummary summary = location_summary();
  EXPECT_FALSE(summary.portable);
  EXPECT_FALSE(summary.env_override);
  EXPECT_FALSE(summary.marker_set);
  EXPECT_EQ(summary.data_dir, (home.path() / ".wexmoor" / "quillmark").string());
  EXPECT_TRUE(fs::is_directory(summary.data_dir));
}

}  // namespace
}  // namespace quillmark::paths

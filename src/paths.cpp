/*
 * Works out where the application keeps its state. It finds the home folder, reads two environment
 * switches and a marker file, and picks a data folder either under the home folder or beside the
 * executable. is_portable combines env_override and marker_set, and base_dir relies on it before
 * creating the folder. set_portable creates or removes the marker. marker_mutex guards
 * fixed_marker, so after fix_marker_path the marker location stays put even if HOME changes later.
 */
#include "paths.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>

#include "error.h"

namespace quillmark::paths {
namespace fs = std::filesystem;

namespace {

// Serialises marker_path and fix_marker_path, which may run on any server thread.
std::mutex marker_mutex;
// While empty, every marker_path call recomputes the path from the current HOME.
std::optional<fs::path> fixed_marker;

bool env_says_portable(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  std::string value(raw);
  // For example "On" becomes "on" and counts, while "off", "2" or an empty value give false.
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

fs::path compute_marker_path() { return home_dir() / ".wexmoor" / ".portable-mode"; }

}  // namespace

fs::path home_dir() {
  // A set HOME wins even when empty; the password database is consulted only when HOME is unset.
  if (const char* home = std::getenv("HOME"); home != nullptr) return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
  throw Error(ErrorKind::IoError, "cannot determine the home folder");
}

fs::path marker_path() {
  std::lock_guard lock(marker_mutex);
  if (fixed_marker) return *fixed_marker;
  return compute_marker_path();
}

void fix_marker_path() {
  std::lock_guard lock(marker_mutex);
  fixed_marker = compute_marker_path();
}

bool env_override() {
  return env_says_portable("WEXMOOR_PORTABLE") || env_says_portable("QUILLMARK_PORTABLE");
}

// The error code keeps symlink_status from throwing, so an unreadable path counts as no marker.
bool marker_set() {
  std::error_code ec;
  // symlink_status: a dangling link at the marker's path is still "something".
  return fs::exists(fs::symlink_status(marker_path(), ec));
}

// The environment is checked first and short-circuits, so the filesystem is touched only when no
// switch is on.
bool is_portable() { return env_override() || marker_set(); }

fs::path portable_anchor() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(ErrorKind::IoError, "cannot locate the running executable: " + ec.message());
  fs::path resolved = fs::weakly_canonical(exe, ec);
  // When canonicalising fails, the unresolved link target still gives a folder.
  return (ec ? exe : resolved).parent_path();
}

fs::path base_dir() {
  fs::path dir = is_portable() ? portable_anchor() / "wexmoor-data" / "quillmark"
                               : home_dir() / ".wexmoor" / "quillmark";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // is_directory also rejects a path that already exists as something other than a folder.
  if (ec || !fs::is_directory(dir)) {
    throw Error(ErrorKind::IoError,
                "cannot create state directory " + dir.string() + ": " +
                    (ec ? ec.message() : std::string("not a folder")));
  }
  return dir;
}

void set_portable(bool enabled) {
  // The marker always lives under the home folder, not beside the executable, so toggling works
  // from either mode.
  const fs::path marker = marker_path();
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  if (ec) {
    throw Error(ErrorKind::IoError, "cannot create " + marker.parent_path().string() + ": " + ec.message());
  }
  if (enabled) {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << "1\n";
    out.close();
    if (!out) throw Error(ErrorKind::IoError, "cannot write " + marker.string());
    return;
  }
  // Removing a missing file is not an error, so disabling twice succeeds.
  fs::remove(marker, ec);
  if (ec) throw Error(ErrorKind::IoError, "cannot remove " + marker.string() + ": " + ec.message());
}

LocationSummary location_summary() {
  LocationSummary summary;
  summary.env_override = env_override();
  summary.marker_set = marker_set();
  summary.portable = summary.env_override || summary.marker_set;
  summary.data_dir = base_dir().string();
  summary.marker_path = marker_path().string();
  return summary;
}

std::string utc_timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills a local tm, so concurrent callers don't share the static buffer of gmtime.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace quillmark::paths

#pragma once

#include <filesystem>
#include <string>

namespace quillmark::paths {

// home_dir returns $HOME, or the password database's home folder when HOME is unset.
std::filesystem::path home_dir();

// marker_path returns "~/.wexmoor/.portable-mode" with the home folder expanded. After
// fix_marker_path() it is the path as it was then, for the rest of the process.
std::filesystem::path marker_path();
void fix_marker_path();

// env_override is true when WEXMOOR_PORTABLE or QUILLMARK_PORTABLE holds, lower-cased and
// untrimmed, exactly "1", "true", "yes" or "on".
bool env_override();

// marker_set is true when anything exists at the marker file's path; its content is not read.
bool marker_set();

// is_portable decides portable mode: the environment first, then the marker file.
bool is_portable();

// portable_anchor returns the folder holding the running executable, links resolved.
std::filesystem::path portable_anchor();

// base_dir resolves the state directory afresh and creates it with any missing parents:
// "~/.wexmoor/quillmark", or "<anchor>/wexmoor-data/quillmark" in portable mode.
// Throws Error{IoError} when the folder cannot be created.
std::filesystem::path base_dir();

// set_portable writes "1\n" to the marker file (enabled) or removes it (disabled).
// Throws Error{IoError} when the marker cannot be written or removed.
void set_portable(bool enabled);

struct LocationSummary {
  bool portable = false;
  bool env_override = false;
  bool marker_set = false;
  std::string data_dir;
  std::string marker_path;
};

// location_summary reports where the state lives and why; it calls base_dir, so it creates the
// state directory too.
LocationSummary location_summary();

// utc_timestamp returns the current time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_timestamp();

}  // namespace quillmark::paths

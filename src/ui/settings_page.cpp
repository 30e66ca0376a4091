// The settings page: where the stored state lives and how much of it there is, portable mode,
// and clearing all stored data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cas.h"
#include "monitor/db.h"
#include "paths.h"
#include "ui/page.h"
#include "ui/pages.h"

namespace quillmark::ui {
namespace {

namespace fs = std::filesystem;

// total_file_bytes adds up the sizes of the regular files at any depth below `dir`, hidden
// ones included. Links are neither followed nor counted, so nothing outside the folder counts.
// Nothing when any step of the walk fails.
std::optional<std::uintmax_t> total_file_bytes(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return std::nullopt;
  std::uintmax_t total = 0;
  for (const fs::recursive_directory_iterator end; it != end;) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::nullopt;
    if (fs::is_regular_file(status)) {
      const std::uintmax_t size = it->file_size(ec);
      if (ec) return std::nullopt;
      total += size;
    }
    it.increment(ec);
    if (ec) return std::nullopt;
  }
  return total;
}

// kib_text writes `bytes` in KiB with one decimal, an exact half going to the even digit
// (256 bytes give "0.2", 768 bytes "0.8"). Integer arithmetic keeps the halves exact.
std::string kib_text(std::uintmax_t bytes) {
  std::uintmax_t tenths = bytes * 10 / 1024;
  const std::uintmax_t twice_rest = (bytes * 10 % 1024) * 2;
  if (twice_rest > 1024 || (twice_rest == 1024 && tenths % 2 == 1)) ++tenths;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// remove_tree removes a folder with its content, links inside it unlinked and never followed.
// It stops at the first entry that can't be removed and leaves the rest of the folder.
bool remove_tree(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
  if (ec) return false;
  for (const auto& child : children) {
    const fs::file_status status = fs::symlink_status(child, ec);
    if (ec) return false;
    if (fs::is_directory(status)) {
      if (!remove_tree(child)) return false;
    } else if (fs::remove(child, ec); ec) {
      return false;
    }
  }
  fs::remove(dir, ec);
  return !ec;
}

// clear_state_dir removes every entry directly inside `base`, skipping any that can't be
// removed. A link that leads to a folder is left alone: neither it nor its target goes.
void clear_state_dir(const fs::path& base) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const auto& entry : entries) {
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) continue;
    if (fs::is_symlink(status)) {
      if (fs::is_directory(fs::status(entry, ec))) continue;
      fs::remove(entry, ec);
    } else if (fs::is_directory(status)) {
      remove_tree(entry);
    } else {
      fs::remove(entry, ec);
    }
  }
}

}  // namespace

void settings_view(const Request&, Response& res) {
  const paths::LocationSummary location = paths::location_summary();
  const std::size_t cas_count = cas::list_cas().size();
  const std::size_t monitor_endpoints = monitor::list_endpoints().size();
  const std::string disk_kb = kib_text(total_file_bytes(location.data_dir).value_or(0));

  Page page("settings.html", "Settings", "settings");
  auto& dict = page.dict();
  set_text(dict, "data_dir", location.data_dir);
  set_text(dict, "marker_path", location.marker_path);
  set_text(dict, "cas_count", std::to_string(cas_count));
  set_text(dict, "monitor_endpoints", std::to_string(monitor_endpoints));
  set_text(dict, "disk_kb", disk_kb);
  if (location.env_override) {
    dict.ShowSection("PORTABLE_BY_ENV");
  } else if (location.marker_set) {
    dict.ShowSection("PORTABLE_BY_MARKER");
  } else {
    dict.ShowSection("NOT_PORTABLE");
  }
  dict.ShowSection(location.marker_set ? "MARKER_SET" : "MARKER_ABSENT");
  send_page(res, page);
}

void settings_toggle_portable(const Request& req, Response& res) {
  paths::set_portable(checkbox(req, "portable"));
  redirect(res, "settings_view");
}

void settings_clear_data(const Request& req, Response& res) {
  const auto confirm = field(req, "confirm");
  if (!confirm || *confirm != "DELETE") return redirect(res, "settings_view");
  clear_state_dir(paths::base_dir());
  try {
    cas::seed_default_topology();
  } catch (...) {
    // The inventory is seeded again at the next start.
  }
  redirect(res, "settings_view");
}

}  // namespace quillmark::ui

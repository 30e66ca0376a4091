// The CA inventory reader on an arbitrary cas.json. Unparsable content must be set aside whole,
// never lost; a readable inventory must survive a save and a delete with its other records intact.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cas.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmark::cas;
using quillmark::fuzz::refused;

const fs::path& state_dir() {
  static const fs::path dir = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path made = base / ("quillmark-inventory-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(made);
    set_config_dir(made);
    std::atexit([] { fs::remove_all(state_dir()); });
    return made;
  }();
  return dir;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void clear(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

// The content of the one file set aside as corrupt; aborts when there is none.
std::string set_aside_content(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("cas.json.corrupt-")) return read_file(entry.path());
  }
  std::abort();
}

bool same_record(const CAConfig& a, const CAConfig& b) {
  return a.name == b.name && a.base_url == b.base_url && a.domain == b.domain &&
         a.auth_type == b.auth_type && a.default_template == b.default_template &&
         a.description == b.description && a.role == b.role && a.parent == b.parent &&
         a.verify_tls == b.verify_tls && a.added_at == b.added_at;
}

// Saving and deleting a record named "Fuzz CA" leaves every other record as it was, in order.
void check_save_and_delete(const std::vector<CAConfig>& before) {
  CAConfig added{.name = "Fuzz CA", .base_url = "https://ca.example/certsrv/"};
  save_ca(added);
  std::vector<CAConfig> others;
  for (const auto& ca : before) {
    if (ca.name != added.name) others.push_back(ca);
  }
  auto found = get_ca(added.name);
  if (!found || !same_record(*found, added)) std::abort();
  delete_ca(added.name);
  std::vector<CAConfig> after = list_cas();
  if (after.size() != others.size()) std::abort();
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (!same_record(after[i], others[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = state_dir();
  clear(dir);
  const std::string content(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(dir / "cas.json", std::ios::binary);
    out << content;
  }
  const bool parses = !nlohmann::ordered_json::parse(content, nullptr, false).is_discarded();
  std::vector<CAConfig> listed;
  const bool was_refused = refused([&] { listed = list_cas(); });
  if (!parses) {
    if (was_refused || !listed.empty() || fs::exists(dir / "cas.json")) std::abort();
    if (set_aside_content(dir) != content) std::abort();
    return 0;
  }
  if (read_file(dir / "cas.json") != content) std::abort();  // reading never rewrites
  if (!was_refused) check_save_and_delete(listed);
  return 0;
}

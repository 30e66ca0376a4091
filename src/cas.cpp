/*
 * Keeps the CA inventory as one JSON document in cas.json and always reads and rewrites it whole.
 * Every access runs under FileLock, a process-wide mutex plus an exclusive flock on a sibling lock
 * file, so the load and save inside save_ca and delete_ca form a single read-modify-write.
 * from_json and to_json convert between records and CAConfig, rejecting unknown keys and wrongly
 * typed values. A save writes a temporary file, fsyncs it, renames it over cas.json, then fsyncs
 * the folder.
 */
#include "cas.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "error.h"
#include "paths.h"

namespace quillmark::cas {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Guards fixed_dir; an empty fixed_dir means no folder is chosen yet, and config_dir fills it from
// paths::base_dir on first use.
std::mutex dir_mutex;
fs::path fixed_dir;

// Serialises the read-modify-writes of this process; the lock file serialises them between
// processes.
std::mutex write_mutex;

// The only keys from_json accepts, so a new CAConfig member must be added here as well as in
// from_json and to_json.
const char* const FIELDS[] = {"name",   "base_url", "domain",     "auth_type", "default_template",
                              "description", "role", "parent", "verify_tls", "added_at"};

// Takes the error number as an argument so callers can save errno before close() or other calls
// overwrite it.
[[noreturn]] void io_error(const std::string& what, int err) {
  throw Error(ErrorKind::IoError, what + ": " + std::strerror(err));
}

// FileLock holds an exclusive advisory lock on "cas.json.lock" beside the inventory.
class FileLock {
 public:
  // guard_ is initialised first, so write_mutex is held before the flock. Neither lock is
  // reentrant: code holding a FileLock must use load_unlocked and save_unlocked, because load_blob
  // or save_blob would deadlock on write_mutex.
  FileLock() : guard_(write_mutex) {
    fs::path dir = config_dir();
    std::error_code ec;
    // The error is ignored here; if the folder is still missing, open() fails and reports it.
    fs::create_directories(dir, ec);
    fs::path path = dir / "cas.json.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) io_error("cannot open " + path.string(), errno);
    // flock is retried when a signal interrupts it; any other failure closes the descriptor before
    // throwing.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        ::close(fd_);
        io_error("cannot lock " + path.string(), err);
      }
    }
  }
  // Closing the descriptor drops the flock; guard_ is destroyed after this body, so the mutex is
  // released last.
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

json empty_document() {
  json doc = json::object();
  doc["cas"] = json::array();
  return doc;
}

// Picks the first free name, adding -1, -2 and so on after the timestamp. symlink_status makes
// even a dangling symlink count as taken.
void set_aside_corrupt(const fs::path& file) {
  fs::path target = file;
  target += ".corrupt-" + paths::utc_timestamp();
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(target, ec)); ++n) {
    target = file;
    target += ".corrupt-" + paths::utc_timestamp() + "-" + std::to_string(n);
  }
  fs::rename(file, target, ec);
}

// A missing or unreadable file yields an empty document and is left in place; only text that fails
// to parse is set aside. The document's shape is not checked here but in cas_array.
json load_unlocked() {
  const fs::path file = config_file();
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return empty_document();
  std::ifstream in(file, std::ios::binary);
  if (!in) return empty_document();
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return empty_document();
  // With exceptions off, a parse failure returns a discarded value instead of throwing.
  json doc = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Unparsable text or bytes that are not UTF-8: keep the operator's content aside.
    set_aside_corrupt(file);
    return empty_document();
  }
  return doc;
}

// Adds an empty "cas" array when the key is absent; this changes only the in-memory document until
// it is saved.
json& cas_array(json& doc) {
  if (!doc.is_object()) throw Error(ErrorKind::InvalidArgument, "inventory document is not a JSON object");
  if (!doc.contains("cas")) doc["cas"] = json::array();
  json& arr = doc["cas"];
  if (!arr.is_array()) throw Error(ErrorKind::InvalidArgument, "inventory member \"cas\" is not an array");
  for (const auto& element : arr) {
    if (!element.is_object()) throw Error(ErrorKind::InvalidArgument, "inventory record is not a JSON object");
  }
  return arr;
}

std::optional<std::string> optional_text(const json& value, const char* key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    throw Error(ErrorKind::InvalidArgument, std::string("inventory field \"") + key + "\" is not text");
  }
  return value.get<std::string>();
}

std::string required_text(const json& value, const char* key) {
  auto text = optional_text(value, key);
  if (!text) throw Error(ErrorKind::InvalidArgument, std::string("inventory field \"") + key + "\" is not text");
  return *text;
}

// Both name and base_url must be present strings. auth_type and role may be absent, keeping "ntlm"
// and "issuing", but not null. Optional fields accept null. For example,
// {"name":"A","base_url":"u","verify_tls":"yes"} throws because verify_tls is not a boolean.
CAConfig from_json(const json& element) {
  for (const auto& [key, value] : element.items()) {
    bool known = false;
    for (const char* field : FIELDS) known = known || key == field;
    if (!known) throw Error(ErrorKind::InvalidArgument, "unexpected inventory field \"" + key + "\"");
  }
  if (!element.contains("name")) throw Error(ErrorKind::InvalidArgument, "inventory record without \"name\"");
  if (!element.contains("base_url")) {
    throw Error(ErrorKind::InvalidArgument, "inventory record without \"base_url\"");
  }
  CAConfig ca;
  ca.name = required_text(element["name"], "name");
  ca.base_url = required_text(element["base_url"], "base_url");
  if (element.contains("domain")) ca.domain = optional_text(element["domain"], "domain");
  if (element.contains("auth_type")) ca.auth_type = required_text(element["auth_type"], "auth_type");
  if (element.contains("default_template")) {
    ca.default_template = optional_text(element["default_template"], "default_template");
  }
  if (element.contains("description")) ca.description = optional_text(element["description"], "description");
  if (element.contains("role")) ca.role = required_text(element["role"], "role");
  if (element.contains("parent")) ca.parent = optional_text(element["parent"], "parent");
  if (element.contains("verify_tls")) {
    const json& v = element["verify_tls"];
    if (!v.is_boolean()) throw Error(ErrorKind::InvalidArgument, "inventory field \"verify_tls\" is not a boolean");
    ca.verify_tls = v.get<bool>();
  }
  if (element.contains("added_at")) ca.added_at = optional_text(element["added_at"], "added_at");
  return ca;
}

// Writes all ten keys in a fixed order (ordered_json), with null for empty optionals, so every
// saved record passes from_json.
json to_json(const CAConfig& ca) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  json obj = json::object();
  obj["name"] = ca.name;
  obj["base_url"] = ca.base_url;
  obj["domain"] = opt(ca.domain);
  obj["auth_type"] = ca.auth_type;
  obj["default_template"] = opt(ca.default_template);
  obj["description"] = opt(ca.description);
  obj["role"] = ca.role;
  obj["parent"] = opt(ca.parent);
  obj["verify_tls"] = ca.verify_tls;
  obj["added_at"] = opt(ca.added_at);
  return obj;
}

// A record whose name is missing or not a string never matches.
bool named(const json& element, const std::string& name) {
  auto it = element.find("name");
  return it != element.end() && it->is_string() && it->get<std::string>() == name;
}

// Loops because write() may accept fewer bytes than requested; EINTR retries without advancing.
void write_all(int fd, const std::string& text, const fs::path& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      io_error("cannot write " + path.string(), errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

// remove_stale_temporaries deletes temporary files left by a save that was killed mid-write. Saves
// happen only under the lock, so while it is held any such file is stale.
void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("cas.json.tmp-", 0) == 0) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Must run under FileLock, both because remove_stale_temporaries assumes no other save is in
// progress and so that the rename replaces the file in one step for any reader.
void save_unlocked(const json& document) {
  const fs::path dir = config_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(ErrorKind::IoError, "cannot create " + dir.string() + ": " + ec.message());
  remove_stale_temporaries(dir);
  const std::string text = dump_document(document);
  // mkstemp overwrites the XXXXXX in tmpl in place with a unique suffix and creates the file
  // exclusively.
  std::string tmpl = (dir / "cas.json.tmp-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) io_error("cannot write " + config_file().string(), errno);
  const fs::path tmp(tmpl);
  try {
    write_all(fd, text, tmp);
    if (::fsync(fd) != 0) io_error("cannot flush " + tmp.string(), errno);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  // The temporary file is in the same folder, so rename replaces cas.json atomically; readers see
  // either the old document or the new one.
  if (::rename(tmp.c_str(), config_file().c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    io_error("cannot replace " + config_file().string(), err);
  }
  // Syncing the folder makes the rename itself durable. Failing to open the folder is ignored,
  // because the data is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

void set_config_dir(const fs::path& dir) {
  std::lock_guard lock(dir_mutex);
  fixed_dir = dir;
}

fs::path config_dir() {
  std::lock_guard lock(dir_mutex);
  // Calling set_config_dir after this point replaces the chosen folder for later calls.
  if (fixed_dir.empty()) fixed_dir = paths::base_dir();
  return fixed_dir;
}

fs::path config_file() { return config_dir() / "cas.json"; }

std::string dump_document(const json& document) {
  return document.dump(2, ' ', /*ensure_ascii=*/true);
}

json load_blob() {
  FileLock lock;
  return load_unlocked();
}

void save_blob(const json& document) {
  FileLock lock;
  save_unlocked(document);
}

std::vector<CAConfig> list_cas() {
  // load_blob releases the lock before the records are converted, so the result is a snapshot that
  // later saves may outdate.
  json doc = load_blob();
  std::vector<CAConfig> out;
  for (const auto& element : cas_array(doc)) out.push_back(from_json(element));
  return out;
}

std::optional<CAConfig> get_ca(const std::string& name) {
  for (auto& ca : list_cas()) {
    if (ca.name == name) return ca;
  }
  return std::nullopt;
}

void save_ca(CAConfig& record) {
  // Stamped before the lock is taken; the caller's record is updated through the reference.
  if (!record.added_at || record.added_at->empty()) record.added_at = paths::utc_timestamp();
  const json fields = to_json(record);
  FileLock lock;
  json doc = load_unlocked();
  json& arr = cas_array(doc);
  bool replaced = false;
  // Every record with that name is replaced, so duplicates all become identical copies.
  for (auto& element : arr) {
    if (named(element, record.name)) {
      element = fields;
      replaced = true;
    }
  }
  if (!replaced) arr.push_back(fields);
  save_unlocked(doc);
}

bool delete_ca(const std::string& name) {
  FileLock lock;
  json doc = load_unlocked();
  json& arr = cas_array(doc);
  json kept = json::array();
  for (auto& element : arr) {
    if (!named(element, name)) kept.push_back(std::move(element));
  }
  // Equal sizes mean nothing matched; returning here skips the write.
  if (kept.size() == arr.size()) return false;
  arr = std::move(kept);
  save_unlocked(doc);
  return true;
}

void seed_default_topology() {
  // The root is saved first so the issuing CAs' parent names a saved record; each save_ca is its
  // own locked write.
  if (!list_cas().empty()) return;
  const std::string root = "Wexmoor Offline Root CA";
  CAConfig offline_root;
  offline_root.name = root;
  offline_root.description = "Offline root CA \u2014 not reached over the network. Bundled into output chains.";
  offline_root.role = "offline-root";
  save_ca(offline_root);
  struct Site {
    const char* domain;
    const char* zone;
  };
  for (const Site& site : {Site{"CORP", "corp.wexmoor.example"}, Site{"LAB", "lab.wexmoor.example"}}) {
    std::string short_lower = site.domain;
    for (char& c : short_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    CAConfig issuing;
    issuing.name = std::string("ICA-") + site.domain;
    issuing.base_url = "https://ica-" + short_lower + "." + site.zone;
    issuing.domain = site.domain;
    issuing.description = std::string("Issuing CA \u2014 ") + site.domain + " domain";
    issuing.parent = root;
    save_ca(issuing);
  }
}

}  // namespace quillmark::cas

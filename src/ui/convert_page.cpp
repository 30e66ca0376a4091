// The conversion page, the exports list and its reveal and delete actions. Converted files are
// collected in the exports folder under the state directory; they are never sent back through
// the browser.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/convert.h"
#include "error.h"
#include "paths.h"
#include "ui/page.h"
#include "ui/pages.h"

extern char** environ;

namespace quillmark::ui {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoUpload = "Upload a cert file (PEM / DER / P7B / PFX).";

// FileDescriptor closes its descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // close closes the descriptor now and reports whether that succeeded.
  bool close() {
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// qm_exports_dir returns the exports folder of the state directory as it is now, creating it with
// any missing parents. Throws Error{IoError} when it cannot be created.
fs::path qm_exports_dir() {
  const fs::path dir = paths::base_dir() / "exports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    throw Error(ErrorKind::IoError, "cannot create the exports folder " + dir.string() + ": " +
                                        (ec ? ec.message() : std::string("not a folder")));
  }
  return dir;
}

// upload_stem returns the upload's file name without folders and without its final extension.
// Browsers on Windows once sent whole paths, so a backslash also separates folders here.
std::string upload_stem(std::string_view filename) {
  while (!filename.empty() && (filename.back() == '/' || filename.back() == '\\')) {
    filename.remove_suffix(1);
  }
  const std::size_t cut = filename.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? filename : filename.substr(cut + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return std::string(last);
  return std::string(last.substr(0, dot));
}

// extension_for returns the file extension under which an output format is saved.
std::string extension_for(std::string_view output_format) {
  std::string format(output_format);
  std::transform(format.begin(), format.end(), format.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
      {"pem", "pem"}, {"crt", "crt"}, {"cer", "cer"},   {"der", "der"},    {"p7b", "p7b"},
      {"pkcs7", "p7b"}, {"pfx", "pfx"}, {"p12", "p12"}, {"pkcs12", "pfx"},
  };
  for (const auto& [name, extension] : kExtensions) {
    if (format == name) return std::string(extension);
  }
  return "out";
}

// write_private_file writes `bytes` to `target` readable by the operator alone (mode 0600). The
// bytes go to a temporary file in the same folder first, which then replaces `target` in one
// step, so a full disk or a crash never leaves a partial export behind. Throws Error{IoError}.
void write_private_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
  std::string temp = (target.parent_path() / ".quillmark-export-XXXXXX").string();
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    throw Error(ErrorKind::IoError, "cannot create a file in " + target.parent_path().string() +
                                        ": " + std::strerror(errno));
  }
  struct RemoveUnlessKept {
    const std::string& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) ::unlink(path.c_str());
    }
  } temp_file{temp};

  auto fail = [&](const char* what) {
    throw Error(ErrorKind::IoError,
                std::string(what) + " " + target.string() + ": " + std::strerror(errno));
  };
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) fail("cannot protect");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail("cannot write");
  if (!fd.close()) fail("cannot write");
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("cannot replace");
  temp_file.keep = true;
}

// is_unopened_pkcs12 is true when `data` is a PKCS#12 file that does not open with `passphrase`.
bool is_unopened_pkcs12(std::span<const std::uint8_t> data, std::string_view passphrase) {
  ossl::MarkErrors keep_queue_clean;
  const unsigned char* p = data.data();
  ossl::Pkcs12 file(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  return file && crypto::detect_format(data, passphrase) != "pkcs12";
}

// resolved returns `candidate` with a leading "~" expanded to the home folder, made absolute
// from the working folder, with symbolic links resolved and "." and ".." removed. A path that
// does not exist is resolved as far as it exists. Nothing when it cannot be resolved at all.
std::optional<fs::path> resolved(std::string_view candidate) {
  try {
    fs::path path;
    if (candidate == "~" || candidate.starts_with("~/")) {
      path = paths::home_dir() / candidate.substr(std::min<std::size_t>(candidate.size(), 2));
    } else {
      path = fs::path(candidate);
    }
    return fs::weakly_canonical(fs::absolute(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// contained_path returns the resolved form of `candidate` when it is the exports folder or lies
// below it, links resolved on both sides; nothing otherwise. Used by reveal and delete, so that
// no request can reach a file outside the folder, through ".." or a link.
std::optional<fs::path> contained_path(std::string_view candidate) {
  if (candidate.empty() || candidate.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<fs::path> path = resolved(candidate);
  std::optional<fs::path> root = resolved(qm_exports_dir().string());
  if (!path || !root) return std::nullopt;
  auto [root_end, path_at] = std::mismatch(root->begin(), root->end(), path->begin(), path->end());
  if (root_end != root->end()) return std::nullopt;
  return path;
}

// SpawnActions and SpawnAttributes own the posix_spawn set-up objects.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// qm_reveal_in_os starts the system file manager at `path` and does not wait for it: "open -R"
// on macOS selects the file; elsewhere "xdg-open" opens the folder that holds it (or the folder
// itself when `path` is one). Returns whether the program was started; never throws.
bool qm_reveal_in_os(const fs::path& path) {
  try {
#ifdef __APPLE__
    std::vector<std::string> args = {"open", "-R", path.string()};
#else
    std::error_code ec;
    const fs::path folder = fs::is_directory(path, ec) ? path : path.parent_path();
    std::vector<std::string> args = {"xdg-open", folder.string()};
#endif
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The child gets no standard streams of ours and none of our sockets, and starts with an
    // empty signal mask and default signal actions: the server's threads block SIGINT and
    // SIGTERM, and a file manager that inherited that would ignore the operator's Ctrl-C.
    SpawnActions actions;
    posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.actions, 1, 2);
#ifndef __APPLE__
    posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
#endif
    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes.attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions.actions, &attributes.attributes, argv.data(), environ) != 0) {
      return false;
    }
    // Reaped on a thread of its own so that it leaves no zombie and the request does not wait.
    try {
      std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the child is reaped when the process ends.
    }
    return true;
  } catch (...) {
    return false;
  }
}

// is_local_path is true for a path on this application: it begins with "/", its second character
// is neither "/" nor a backslash (which browsers read as another host), and it holds no control
// characters (C0, DEL, or C1 in UTF-8).
bool is_local_path(std::string_view target) {
  if (target.empty() || target[0] != '/') return false;
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < target.size()) {
      const auto next = static_cast<unsigned char>(target[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// reveal_url returns the link that reveals `path` and brings the operator back to `return_to`.
std::string reveal_url(const std::string& path, std::string_view return_to) {
  return url_for("reveal") + "?path=" + percent_encode_segment(path) +
         "&return_to=" + percent_encode_segment(return_to);
}

// size_kb_text returns `bytes` / 1024 rounded to one decimal, an exact half going to the even
// digit ("1.2" for 1280 bytes, "1.8" for 1792).
std::string size_kb_text(std::uintmax_t bytes) {
  const std::uintmax_t scaled = bytes * 10;
  std::uintmax_t tenths = scaled / 1024;
  const std::uintmax_t rest = scaled % 1024;
  if (rest * 2 > 1024 || (rest * 2 == 1024 && tenths % 2 == 1)) ++tenths;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string utc_text(std::time_t seconds) {
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

struct ExportFile {
  std::string name;
  std::string path;
  std::uintmax_t size = 0;
  timespec mtime{};
};

bool newer(const ExportFile& a, const ExportFile& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  return a.mtime.tv_nsec > b.mtime.tv_nsec;
}

}  // namespace

void convert_form(const Request&, Response& res) {
  Page page("convert.html", "Convert", "convert");
  send_page(res, page);
}

void convert_submit(const Request& req, Response& res) {
  Page page("convert.html", "Convert", "convert");
  const std::optional<Upload> cert_file = upload(req, "cert_file");
  if (!cert_file) {
    page.error(kNoUpload);
    return send_page(res, page);
  }
  const std::string passphrase_in = field_or(req, "passphrase_in");
  const std::string passphrase_out = field_or(req, "passphrase_out");
  const std::string output_format = field_or(req, "output_format", "pem");
  const std::optional<Upload> extra_chain = upload(req, "extra_chain");
  const std::optional<Upload> extra_key = upload(req, "extra_key");
  const auto input = crypto::as_bytes(cert_file->content);
  const std::span<const std::uint8_t> no_bytes;

  crypto::Bytes converted;
  try {
    converted = crypto::convert(
        input, {.output_format = output_format,
                .passphrase_in = passphrase_in,
                .passphrase_out = passphrase_out,
                .include_key = checkbox(req, "include_key"),
                .extra_key_pem = extra_key ? crypto::as_bytes(extra_key->content) : no_bytes,
                .extra_chain_pem = extra_chain ? crypto::as_bytes(extra_chain->content) : no_bytes,
                .pkcs12_name = trim(field_or(req, "pkcs12_name")),
                .pkcs12_compatibility = checkbox(req, "pkcs12_compat")});
  } catch (const std::exception& e) {
    page.error("Conversion failed: " + std::string(e.what()));
    if (is_unopened_pkcs12(input, passphrase_in)) page.dict().ShowSection("PKCS12_HINT");
    return send_page(res, page);
  }

  const std::string name = upload_stem(cert_file->filename) + "." + extension_for(output_format);
  const fs::path target = qm_exports_dir() / name;
  write_private_file(target, converted);
  set_text(page.dict(), "saved_path", target.string());
  set_text(page.dict(), "saved_name", name);
  set_text(page.dict(), "reveal_url", reveal_url(target.string(), url_for("convert_form")));
  page.dict().ShowSection("SAVED");
  send_page(res, page);
}

void reveal(const Request& req, Response& res) {
  const std::string path = trim(query(req, "path").value_or(""));
  if (std::optional<fs::path> target = contained_path(path)) qm_reveal_in_os(*target);
  const std::string return_to = trim(query(req, "return_to").value_or(""));
  res.set_redirect(is_local_path(return_to) ? return_to : "/", 302);
}

void exports_list(const Request&, Response& res) {
  Page page("exports.html", "Exports", "exports");
  const fs::path dir = qm_exports_dir();
  std::vector<ExportFile> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    struct stat info{};
    if (::stat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    files.push_back({.name = entry.path().filename().string(),
                     .path = (dir / entry.path().filename()).string(),
                     .size = static_cast<std::uintmax_t>(info.st_size),
                     .mtime = info.st_mtim});
  }
  std::stable_sort(files.begin(), files.end(), newer);

  set_text(page.dict(), "exports_dir", dir.string());
  set_text(page.dict(), "reveal_dir_url", reveal_url(dir.string(), url_for("exports_list")));
  if (files.empty()) page.dict().ShowSection("NO_ITEMS");
  for (const ExportFile& file : files) {
    auto* row = page.dict().AddSectionDictionary("ITEM");
    set_text(*row, "name", file.name);
    set_text(*row, "path", file.path);
    set_text(*row, "size_kb", size_kb_text(file.size));
    set_text(*row, "mtime", utc_text(file.mtime.tv_sec));
    set_text(*row, "reveal_url", reveal_url(file.path, url_for("exports_list")));
  }
  send_page(res, page);
}

void exports_delete(const Request& req, Response& res) {
  const std::string path = trim(field_or(req, "path"));
  // unlink, not remove: the folder itself and subfolders are never deleted. A file that is
  // already gone, or that cannot be deleted, is passed over without a message.
  if (std::optional<fs::path> target = contained_path(path)) ::unlink(target->c_str());
  redirect(res, "exports_list");
}

}  // namespace quillmark::ui

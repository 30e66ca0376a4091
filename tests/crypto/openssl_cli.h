#pragma once

// Test helpers: files of the fixture folder, and the openssl command-line tool as an independent
// reader of what the toolkit writes.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark::testing {

inline std::vector<std::uint8_t> read_fixture(const std::string& relative) {
  std::ifstream in(std::string(QUILLMARK_SOURCE_DIR) + "/tests/fixtures/" + relative,
                   std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + relative);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string as_text(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

struct CliResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// TempFile holds bytes in a file of its own for as long as it lives.
class TempFile {
 public:
  explicit TempFile(std::span<const std::uint8_t> bytes) {
    char name[] = "/tmp/quillmark-test-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = name;
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// openssl runs `openssl {args}` with every "{in}" in `args` replaced by a file holding `input`.
inline CliResult openssl(std::string args, std::span<const std::uint8_t> input = {}) {
  TempFile file(input);
  for (std::size_t at = args.find("{in}"); at != std::string::npos; at = args.find("{in}")) {
    args.replace(at, 4, file.path());
  }
  std::string command = "openssl " + args + " 2>&1 </dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  CliResult result;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    result.output.append(buffer, n);
  int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace quillmark::testing

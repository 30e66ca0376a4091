#pragma once

// Test support: the real executable serving in browser mode on a free loopback port, with HOME
// in a fresh temporary folder.

#include <httplib.h>

#include <memory>

#include "support/process.h"
#include "support/temp_home.h"

namespace quillmark::testing {

class AppServer {
 public:
  explicit AppServer(std::map<std::string, std::optional<std::string>> env = {}) : port_(free_port()) {
    env["HOME"] = home_.path().string();
    env["WEXMOOR_PORTABLE"] = std::nullopt;
    env["QUILLMARK_PORTABLE"] = std::nullopt;
    env["BROWSER"] = "true";
    process_ = std::make_unique<Process>(
        home_.path(),
        ProcessOptions{.args = {"--serve", "--no-browser", "--port", std::to_string(port_)}, .env = env});
    ready_ = process_->wait_for_output("Listening on ") && wait_until_serving();
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path state_dir() const { return home_.path() / ".wexmoor" / "quillmark"; }
  Process& process() { return *process_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // client returns an HTTP client for this server; redirects are not followed.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(60, 0);
    c->set_follow_location(false);
    return c;
  }

 private:
  bool wait_until_serving() {
    for (int i = 0; i < 200; ++i) {
      httplib::Client c("127.0.0.1", port_);
      if (auto res = c.Get("/static/quillmark.css")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  TempDir home_;
  int port_;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

}  // namespace quillmark::testing

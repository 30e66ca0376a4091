#pragma once

// Starting and stopping the real peers of the integration tests (scripts beside this file).
// A peer that does not come up fails the whole test program at once, loudly: a silent skip
// would hide a broken test set-up.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"  // free_port

namespace quillmark::testing {

inline std::string peers_dir() { return std::string(QUILLMARK_SOURCE_DIR) + "/tests/peers"; }

// shell_quote quotes `text` for /bin/sh.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Peer runs `script start DIR ARGS... OWNER_PID` in a fresh temporary folder and
// `script stop DIR` when stopped or destroyed; the script also stops the peer by itself once
// this process has ended, so a crashed test leaves nothing running.
class Peer {
 public:
  Peer(std::string script, std::vector<std::string> args, int start_limit_seconds)
      : script_(peers_dir() + "/" + script), args_(std::move(args)), limit_(start_limit_seconds) {}
  ~Peer() { stop(); }

  // start runs the script with a time limit and exits the program when it fails.
  void start() {
    char pattern[] = "/tmp/quillmark-peer-XXXXXX";
    if (mkdtemp(pattern) == nullptr) die("cannot create a temporary folder");
    dir_ = pattern;
    std::string command = "timeout " + std::to_string(limit_) + " " + shell_quote(script_) +
                          " start " + shell_quote(dir_);
    for (const auto& a : args_) command += " " + shell_quote(a);
    command += " " + std::to_string(getpid()) + " >" + shell_quote(dir_ + "/start.log") + " 2>&1";
    auto began = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (rc != 0) {
      std::string log = dir_ + "/start.log";
      std::fprintf(stderr, "peer %s failed to start (status %d); its log:\n", script_.c_str(), rc);
      std::system(("cat " + shell_quote(log) + " >&2").c_str());
      stop();
      die("peer start-up failed");
    }
    std::fprintf(stderr, "  peer %s up in %.1f s\n", script_.c_str(), seconds_);
  }

  void stop() {
    if (dir_.empty()) return;
    std::string command = "timeout 30 " + shell_quote(script_) + " stop " + shell_quote(dir_) +
                          " >/dev/null 2>&1";
    std::system(command.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }

  const std::string& dir() const { return dir_; }

 private:
  [[noreturn]] static void die(const char* why) {
    std::fprintf(stderr, "FATAL: %s\n", why);
    std::fflush(stderr);
    std::_Exit(1);
  }

  std::string script_;
  std::vector<std::string> args_;
  int limit_;
  std::string dir_;
  double seconds_ = 0;
};

// ExclusivePeerLock serialises test programs that need the same fixed port (Samba on 636):
// it waits up to `limit_seconds` for the lock and exits the program when it cannot get it.
// The lock goes away with the process, even when it crashes.
class ExclusivePeerLock {
 public:
  ExclusivePeerLock(const char* name, int limit_seconds) {
    fd_ = open((std::string("/tmp/quillmark-peer-") + name + ".lock").c_str(), O_CREAT | O_RDWR, 0666);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
    while (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "FATAL: another test run holds the %s peer\n", name);
        std::_Exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ~ExclusivePeerLock() {
    if (fd_ >= 0) close(fd_);
  }
  ExclusivePeerLock(const ExclusivePeerLock&) = delete;
  ExclusivePeerLock& operator=(const ExclusivePeerLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quillmark::testing

#pragma once

#include <string>

namespace quillmark::launcher {

struct Options {
  std::string host = "127.0.0.1";
  int port = 9988;
  bool no_browser = false;
  bool app = false;
  bool serve = false;
};

// main runs the program with the command line and returns the exit status: 0 after a normal
// end or help, 2 for a usage error, 1 when the state directory or (browser mode) the port can't
// be had.
int main(int argc, char** argv);

// pick_free_port returns `preferred` when it can be bound on 127.0.0.1, else a port the system
// assigns. Throws Error{NetworkError} when neither can be bound.
int pick_free_port(int preferred);

// run_native serves on a background thread and shows the native window (or, without one, opens
// the browser and serves until interrupted). Returns the exit status.
int run_native(const std::string& host, int port);

// run_browser serves on the calling thread until the server stops. Returns the exit status.
int run_browser(const Options& options);

// open_in_browser starts the desktop's URL opener without waiting for it; failures are ignored.
void open_in_browser(const std::string& url);

}  // namespace quillmark::launcher

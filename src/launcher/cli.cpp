/*
 * Runs the desktop program: it parses the command line, prepares the process (standard streams,
 * umask, SIGPIPE, a signal thread), points the state files at one directory, then serves the web
 * interface either behind a native window or in the browser. Three atomics link the signal thread
 * with the run functions. server_to_stop names the server an interrupt should stop, interrupted
 * records that one arrived, and window_open makes an interrupt exit at once while the GTK loop
 * runs. start_signal_thread must run before any other thread starts, so that every later thread
 * inherits the blocked signal mask.
 */
#include "launcher/cli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "cas.h"
#include "error.h"
#include "launcher/window.h"
#include "monitor/db.h"
#include "paths.h"
#include "ui/app.h"
#include "version.h"

extern char** environ;

namespace quillmark::launcher {
namespace {

constexpr const char* USAGE = "usage: quillmark [-h] [--host HOST] [--port PORT] [--no-browser] [--app] [--serve]";

std::atomic<httplib::Server*> server_to_stop{nullptr};
std::atomic<bool> interrupted{false};
std::atomic<bool> window_open{false};

// A program started without a console has no standard streams; writing the banner must not
// fail, and the next file opened must not land on descriptor 1 or 2.
void attach_null_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD fails with EBADF only when the descriptor is closed.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = open("/dev/null", O_RDWR);
      // open returns the lowest free descriptor, so when it equals fd the hole is already filled
      // and nothing more is needed.
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
}

// Interrupts are taken by one thread with sigwait, so stopping the server happens outside a
// signal handler.
void start_signal_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask is inherited by threads created later, so SIGINT and SIGTERM reach only sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    pthread_setname_np(pthread_self(), "quillmark-sig");
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      // While the native window runs, the process exits at once with 128 plus the signal number,
      // for example 130 for SIGINT.
      if (window_open.load()) _exit(128 + sig);
      interrupted = true;
      // Stopping the server makes its listen call return; an interrupt before registration is kept
      // in interrupted.
      if (auto* server = server_to_stop.load()) server->stop();
    }
  }).detach();
}

bool is_loopback_host(const std::string& host) {
  // A prefix test, so any 127.x.y.z address counts, as do both forms of IPv6 loopback.
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

void fix_state_locations() {
  paths::fix_marker_path();
  const auto state = paths::base_dir();
  cas::set_config_dir(state);
  // The monitor database shares the state directory, so this must run before the UI opens it.
  monitor::set_db_path(state / "cert-monitor.db");
}

void print_banner(const std::string& line) {
  std::cout << "\n  " << PRODUCT << ' ' << VERSION << "\n  " << line << "\n" << std::endl;
}

bool port_open(const std::string& host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An unresolvable host counts as not open.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // A non-blocking socket makes connect return EINPROGRESS, so poll can bound the wait by
    // timeout.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    bool ok = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      if (poll(&pfd, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR gives the outcome of the pending connect; zero means it succeeded.
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    close(fd);
    if (ok) return true;
  }
  return false;
}

void wait_until_ready(const std::string& host, int port) {
  using clock = std::chrono::steady_clock;
  // Tries for up to about 8 seconds (each attempt up to 250 ms plus a 100 ms pause), then returns
  // quietly either way.
  const auto deadline = clock::now() + std::chrono::milliseconds(8000);
  while (clock::now() < deadline) {
    if (port_open(host, port, std::chrono::milliseconds(250))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int bind_probe(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    // For port 0, getsockname reports the port the kernel assigned.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) result = ntohs(addr.sin_port);
  }
  // The socket is closed, so the port is only probed and not held.
  close(fd);
  return result;
}

}  // namespace

int pick_free_port(int preferred) {
  // For example, with 9988 busy the probe returns -1 and a system-assigned port is tried next.
  if (bind_probe(preferred) == preferred) return preferred;
  int assigned = bind_probe(0);
  // errno still holds the failure of the last bind or socket call.
  if (assigned <= 0) throw Error(ErrorKind::NetworkError, std::string("cannot bind 127.0.0.1: ") + std::strerror(errno));
  return assigned;
}

void open_in_browser(const std::string& url) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // Without an empty mask the opener would inherit SIGINT and SIGTERM blocked from
  // start_signal_thread.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  // Nothing was started, so there is no child to reap.
  if (rc != 0) return;
  // Reaps the opener whenever it ends, without making anyone wait for it.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

int run_native(const std::string& host, int port) {
  const int chosen = pick_free_port(port);
  const std::string url = "http://" + host + ":" + std::to_string(chosen) + "/";
  auto server = ui::create_app({.host = host, .port = chosen});
  // Registered before the server thread starts, so an interrupt can stop it right away.
  server_to_stop = server.get();
  // The server is captured by reference; the join below keeps it alive until the thread ends.
  std::thread server_thread([&server, host, chosen] {
    pthread_setname_np(pthread_self(), "quillmark-http");
    server->listen(host, chosen);
  });
  // The window loads the page only once the port accepts connections, or after the wait times out.
  wait_until_ready(host, chosen);
  print_banner("GUI window starting on " + url);
  int status = 0;
  try {
    window_open = true;
    show_native_window(PRODUCT, url);
    window_open = false;
  } catch (const std::exception& e) {
    window_open = false;
    std::cout << "  Native window unavailable (" << error_summary(e) << ")\n"
              << "  Falling back to default browser at " << url << std::endl;
    open_in_browser(url);
    while (!interrupted.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // stop must come before join, or join would wait forever on the listening thread.
  server->stop();
  server_thread.join();
  server_to_stop = nullptr;
  return status;
}

int run_browser(const Options& options) {
  const std::string url = "http://" + options.host + ":" + std::to_string(options.port) + "/";
  auto server = ui::create_app({.host = options.host, .port = options.port});
  print_banner("Listening on " + url);
  if (!options.no_browser) open_in_browser(url);
  // Binding first lets a busy port be reported with errno before the server blocks.
  if (!server->bind_to_port(options.host, options.port)) {
    std::cerr << "  Cannot listen on " << options.host << ":" << options.port << ": "
              << std::strerror(errno) << std::endl;
    return 1;
  }
  server_to_stop = server.get();
  // An interrupt that came before registration would otherwise be lost, and listening would never
  // end.
  if (interrupted.load()) server->stop();
  server->listen_after_bind();
  server_to_stop = nullptr;
  return 0;
}

int main(int argc, char** argv) {
  attach_null_streams();
  // New files get no group or other permissions.
  umask(077);
  // A peer that hangs up mid-write (a browser, a TLS endpoint) is an error to handle where it
  // happens, not a reason for the whole program to die.
  signal(SIGPIPE, SIG_IGN);

  Options options;
  CLI::App app{std::string(PRODUCT) + " " + VERSION, "quillmark"};
  app.add_option("--host", options.host, "address the HTTP server listens on (default 127.0.0.1)");
  app.add_option("--port", options.port, "port of the HTTP server (default 9988)")->check(CLI::Range(1, 65535));
  app.add_flag("--no-browser", options.no_browser, "with --serve: don't open the browser");
  app.add_flag("--app", options.app, "launch as a native desktop application (the default behaviour)");
  app.add_flag("--serve", options.serve, "run the web interface in the default browser instead of a native window");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << USAGE << "\nquillmark: error: " << e.what() << std::endl;
    return 2;
  }

  if (!is_loopback_host(options.host)) {
    std::cerr << "  Warning: the interface has no authentication; anyone who can reach "
              << options.host << ":" << options.port << " can use it." << std::endl;
  }
  start_signal_thread();
  try {
    fix_state_locations();
  } catch (const std::exception& e) {
    std::cerr << "  " << error_summary(e) << std::endl;
    return 1;
  }
  try {
    // The native window is the default; only --serve picks the browser.
    return options.serve ? run_browser(options) : run_native(options.host, options.port);
  } catch (const std::exception& e) {
    std::cerr << "  " << error_summary(e) << std::endl;
    return 1;
  }
}

}  // namespace quillmark::launcher

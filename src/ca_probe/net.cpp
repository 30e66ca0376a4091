/*
 * Opens TCP connections and runs TLS client handshakes for the probes, always on non-blocking
 * sockets bounded by poll deadlines. connect_tcp resolves the host, tries each address under one
 * shared deadline and hands back an Fd that owns the socket. tls_handshake builds on it: it drives
 * SSL_connect to completion, then reads the peer certificate and the verification result. tcp_open
 * turns connect_tcp's errors into the (reachable, message) pair the probes report. Failures travel
 * as Error values whose kind tells refusal, timeout, name resolution, TLS and other network
 * trouble apart.
 */
#include "ca_probe/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "error.h"

namespace quillmark::ca_probe {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr release a getaddrinfo list; unique_ptr never calls the deleter for a null
// pointer, so wrapping the result of a failed lookup is harmless.
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

// A negative or zero timeout gives a deadline of now, so the first poll returns at once.
Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}

// Milliseconds left until `deadline`, never negative.
int remaining_ms(Clock::time_point deadline) {
  // Truncates to whole milliseconds: 0.7 ms left yields 0, which makes poll check once without
  // waiting.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events`; false when the time ran out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // POLLERR and POLLHUP also make poll return a positive count, so a failed connect still counts
  // as ready and the caller learns the failure from SO_ERROR. A signal restarts the wait with only
  // the time that is left.
  while (true) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) throw Error(ErrorKind::NetworkError, std::strerror(errno));
  }
}

// Only refusal and ETIMEDOUT get kinds of their own; every other errno becomes NetworkError.
Error socket_error(int code) {
  if (code == ECONNREFUSED) return Error(ErrorKind::ConnectionRefused, std::strerror(code));
  if (code == ETIMEDOUT) return Error(ErrorKind::Timeout, std::strerror(code));
  return Error(ErrorKind::NetworkError, std::strerror(code));
}

// The text of the TLS failure that SSL_get_error reported as `code`.
std::string tls_failure_text(int code) {
  // SSL_ERROR_SYSCALL with an empty error queue means the socket itself failed or hit end of file.
  // errno is zeroed before each SSL_connect, so a nonzero value here is the OS error.
  if (code == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
    ERR_clear_error();
    return errno != 0 ? std::string(std::strerror(errno)) : "connection closed during TLS handshake";
  }
  if (code == SSL_ERROR_ZERO_RETURN) return "connection closed during TLS handshake";
  return ossl::last_error_text("TLS handshake failed");
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the socket already held before taking over the other one; the self-check keeps a
// self-move from closing the only copy.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Fd connect_tcp(const std::string& host, int port, double timeout) {
  // c_str() would end the name at the NUL, so a different host would be looked up.
  if (host.find('\0') != std::string::npos) {
    throw Error(ErrorKind::InvalidArgument, "host name contains a NUL character");
  }
  auto deadline = deadline_after(timeout);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  AddrInfo addresses(found);
  if (rc == EAI_SYSTEM) throw Error(ErrorKind::NetworkError, std::strerror(errno));
  if (rc != 0) throw Error(ErrorKind::NameResolution, gai_strerror(rc));

  // Starts as refusal, so a lookup that yields no addresses reports ConnectionRefused.
  int last_error = ECONNREFUSED;
  for (addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    // Non-blocking, so connect returns EINPROGRESS and poll enforces the deadline.
    Fd fd(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last_error = errno;
      continue;
    }
    // The deadline is shared by all addresses, so a later address gets only what the earlier ones
    // left.
    if (!wait_for(fd.get(), POLLOUT, deadline)) {
      throw Error(ErrorKind::Timeout, "timed out");
    }
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    // SO_ERROR holds the outcome of the finished non-blocking connect; zero means it succeeded.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error == 0) return fd;
    last_error = so_error;
  }
  throw socket_error(last_error);
}

TlsOutcome tls_handshake(const std::string& host, int port, bool verify, double timeout) {
  // Declared first so it is destroyed last, after the SSL object that uses its descriptor.
  Fd fd = connect_tcp(host, port, timeout);
  ossl::ClearErrorsOnReturn clear_errors;
  ossl::SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw Error(ErrorKind::TlsError, ossl::last_error_text("TLS set-up failed"));
  if (verify) SSL_CTX_set_default_verify_paths(ctx.get());
  // The handshake always completes so the certificate can be shown; the verification result is
  // read afterwards and nothing is sent over an unverified connection.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  ossl::Ssl ssl(SSL_new(ctx.get()));
  if (!ssl) throw Error(ErrorKind::TlsError, ossl::last_error_text("TLS set-up failed"));
  bool ip = is_ip_literal(host);
  // Server name indication carries only host names, never address literals.
  if (!ip) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  if (verify) {
    // An IP literal is matched against the certificate's addresses, a name against its host names.
    int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str())
                 : SSL_set1_host(ssl.get(), host.c_str());
    if (set != 1) throw Error(ErrorKind::TlsError, ossl::last_error_text("bad host name"));
  }
  SSL_set_fd(ssl.get(), fd.get());

  while (true) {
    // Renewed on every pass, so each read or write wait gets the full timeout and the whole
    // handshake may take longer than it.
    auto step_deadline = deadline_after(timeout);
    errno = 0;
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int code = SSL_get_error(ssl.get(), rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      short events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (!wait_for(fd.get(), events, step_deadline)) {
        throw Error(ErrorKind::Timeout, "TLS handshake timed out");
      }
      continue;
    }
    throw Error(ErrorKind::TlsError, tls_failure_text(code));
  }

  TlsOutcome out;
  out.server_cert.reset(SSL_get1_peer_certificate(ssl.get()));
  if (verify) {
    long result = SSL_get_verify_result(ssl.get());
    if (!out.server_cert) {
      out.verify_error = "the server presented no certificate";
    } else if (result != X509_V_OK) {
      out.verify_error = X509_verify_cert_error_string(result);
    }
  }
  // Sends close_notify without waiting for the peer's answer; the socket closes when fd goes away.
  SSL_shutdown(ssl.get());
  return out;
}

std::string default_ca_file() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  return env && *env ? env : X509_get_default_cert_file();
}

std::string default_ca_dir() {
  const char* env = std::getenv(X509_get_default_cert_dir_env());
  return env && *env ? env : X509_get_default_cert_dir();
}

}  // namespace detail

std::pair<bool, std::optional<std::string>> tcp_open(const std::string& host, int port,
                                                      double timeout) {
  try {
    // The connection closes when fd leaves scope; nothing is written to it.
    detail::Fd fd = detail::connect_tcp(host, port, timeout);
    return {true, std::nullopt};
  } catch (const Error& e) {
    switch (e.kind()) {
      case ErrorKind::ConnectionRefused: return {false, TCP_REFUSED_MESSAGE};
      case ErrorKind::Timeout: return {false, TCP_TIMEOUT_MESSAGE};
      case ErrorKind::NameResolution:
      case ErrorKind::NetworkError: return {false, e.summary()};
      // InvalidArgument and any other kind are rethrown to the caller.
      default: throw;
    }
  }
}

}  // namespace quillmark::ca_probe

#pragma once

// TCP and TLS helpers shared by the Web Enrollment and LDAPS probes.

#include <optional>
#include <string>
#include <utility>

#include "crypto/ossl.h"

namespace quillmark::ca_probe {

// The messages of the TCP reachability check.
inline constexpr const char* TCP_REFUSED_MESSAGE =
    "connection actively refused (no listener on this port, or firewall RST)";
inline constexpr const char* TCP_TIMEOUT_MESSAGE =
    "TCP connect timed out (firewall drop or host unreachable)";

// tcp_open opens a TCP connection to `host`:`port` within `timeout` seconds and closes it at
// once, sending nothing. Returns (true, null) on success; (false, TCP_REFUSED_MESSAGE) when the
// connection is refused; (false, TCP_TIMEOUT_MESSAGE) when it times out; (false, the error
// summary) for any other network failure, name resolution included. Throws
// Error{InvalidArgument, …} for a host that cannot be looked up at all (an embedded NUL).
std::pair<bool, std::optional<std::string>> tcp_open(const std::string& host, int port,
                                                      double timeout = 4.0);

namespace detail {

// Fd owns a socket and closes it when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// connect_tcp connects to `host`:`port`, trying each address the name resolves to, within
// `timeout` seconds in all. Throws Error with kind ConnectionRefused, Timeout, NameResolution or
// NetworkError, or InvalidArgument for a host holding a NUL.
Fd connect_tcp(const std::string& host, int port, double timeout);

// is_ip_literal tells an IPv4 or IPv6 address literal from a host name.
bool is_ip_literal(const std::string& host);

// TlsOutcome is what a completed handshake showed.
struct TlsOutcome {
  ossl::Cert server_cert;                     // null when the server sent none
  std::optional<std::string> verify_error;    // set when verification was asked for and failed
};

// tls_handshake connects to `host`:`port` and completes a TLS client handshake, `timeout`
// seconds bounding the connect and each step, sending `host` as server name unless it is an IP
// literal. With `verify` the chain is checked against OpenSSL's default trust anchors (which
// honour SSL_CERT_FILE and SSL_CERT_DIR) and the certificate must match the host name or IP
// address; a failed check comes back in `verify_error`. The connection is closed before it
// returns; nothing is sent after the handshake. Throws Error{TlsError | Timeout |
// ConnectionRefused | NameResolution | NetworkError, …} for any other failure.
TlsOutcome tls_handshake(const std::string& host, int port, bool verify, double timeout);

// default_ca_file returns the trust anchor file OpenSSL uses by default: SSL_CERT_FILE when set,
// else the library's compiled-in file.
std::string default_ca_file();
// default_ca_dir returns SSL_CERT_DIR when set, else the compiled-in directory.
std::string default_ca_dir();

}  // namespace detail
}  // namespace quillmark::ca_probe

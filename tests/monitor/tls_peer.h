#pragma once

// Real TLS peers for the monitor's scan tests, all on 127.0.0.1: certificates made on the spot,
// a small OpenSSL server thread (optionally choosing its certificate by SNI name), a listener
// that never answers, a closed port and a plain-TCP talker that is no TLS server at all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ossl.h"
#include "monitor/unique_fd.h"

namespace quillmark::monitor::testing {

struct CertSpec {
  std::string common_name = "web.example.test";
  long serial = 4242;
  long not_before_offset_s = -86400;      // relative to now
  long not_after_offset_s = 200L * 86400;  // relative to now
  std::string sans{};                     // OpenSSL config syntax; empty: no extension
};

struct KeyCert {
  ossl::PrivateKey key;
  ossl::Cert cert;
};

inline KeyCert make_cert(const CertSpec& spec) {
  KeyCert made{ossl::PrivateKey(EVP_EC_gen("P-256")), ossl::Cert(X509_new())};
  X509* cert = made.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.not_before_offset_s);
  X509_gmtime_adj(X509_getm_notAfter(cert), spec.not_after_offset_s);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Quillmark Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, made.key.get());
  if (!spec.sans.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ossl::Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                            spec.sans.c_str()));
    EXPECT_TRUE(ext != nullptr) << spec.sans;
    if (ext) X509_add_ext(cert, ext.get(), -1);
  }
  EXPECT_GT(X509_sign(cert, made.key.get(), EVP_sha256()), 0);
  return made;
}

inline std::vector<std::uint8_t> der_of(const X509& cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(&cert, &out);
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
inline UniqueFd listen_loopback(int* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  socklen_t len = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &len);
  *port = ntohs(address.sin_port);
  return fd;
}

// closed_port returns a loopback port on which nothing listens.
inline int closed_port() {
  int port = 0;
  listen_loopback(&port);  // closed again at once
  return port;
}

// Serves on a thread until destroyed: `on_connection` handles each accepted connection.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> on_connection)
      : on_connection_(std::move(on_connection)) {
    ::signal(SIGPIPE, SIG_IGN);
    listener_ = listen_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiter{listener_.get(), POLLIN, 0};
      if (::poll(&waiter, 1, 20) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      timeval tv{2, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      on_connection_(conn.get());
    }
  }

  std::function<void(int)> on_connection_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// TlsServer completes handshakes with the default certificate, or with the named one when the
// client asks for that server name, and records the server name each client sent.
class TlsServer {
 public:
  explicit TlsServer(const KeyCert& default_cert,
                     std::optional<std::pair<std::string, const KeyCert*>> named = {},
                     std::function<void()> before_handshake = {})
      : before_handshake_(std::move(before_handshake)) {
    ctx_ = context_for(default_cert);
    if (named) {
      named_name_ = named->first;
      named_ctx_ = context_for(*named->second);
      SSL_CTX_set_tlsext_servername_callback(ctx_.get(), &TlsServer::on_server_name);
      SSL_CTX_set_tlsext_servername_arg(ctx_.get(), this);
    }
    server_.emplace([this](int fd) { handshake(fd); });
  }
  int port() const { return server_->port(); }
  std::vector<std::string> names_seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_seen_;
  }

 private:
  static ossl::SslCtx context_for(const KeyCert& kc) {
    ossl::SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), kc.cert.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), kc.key.get()), 1);
    return ctx;
  }
  static int on_server_name(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TlsServer*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name != nullptr && self->named_name_ == name) SSL_set_SSL_CTX(ssl, self->named_ctx_.get());
    return SSL_TLSEXT_ERR_OK;
  }
  void handshake(int fd) {
    if (before_handshake_) before_handshake_();
    ossl::Ssl ssl(SSL_new(ctx_.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
      std::lock_guard<std::mutex> lock(mutex_);
      names_seen_.push_back(name ? name : "");
      SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
  }

  std::function<void()> before_handshake_;
  ossl::SslCtx ctx_;
  ossl::SslCtx named_ctx_;
  std::string named_name_;
  std::mutex mutex_;
  std::vector<std::string> names_seen_;
  std::optional<LoopbackServer> server_;  // last: stops before the contexts go
};

}  // namespace quillmark::monitor::testing

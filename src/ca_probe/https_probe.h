#pragma once

// The Web Enrollment probe: walks TCP, TLS, HTTP and NTLM against a CA's "/certsrv/" and says
// at which layer and why it fails. Network trouble never throws; it ends up in the record.

#include <optional>
#include <string>
#include <vector>

namespace quillmark::ca_probe {

// HttpsProbeResult holds one flag per layer, what the server showed and the diagnosis.
struct HttpsProbeResult {
  bool ok = false;
  std::string host;  // from the base URL, lower case; empty when none could be taken
  int port = 0;
  bool reachable = false;
  bool tls_ok = false;
  std::optional<std::string> server_cert_subject;
  std::optional<std::string> server_cert_issuer;
  std::optional<int> https_status;  // of the unauthenticated request
  bool certsrv_reachable = false;
  bool certsrv_auth_ok = false;
  std::optional<std::string> error;
  std::vector<std::string> diagnosis;
};

struct HttpsProbeOptions {
  // Credentials count only when both user name and password are non-empty; the domain only then.
  std::optional<std::string> username = {};
  std::optional<std::string> password = {};
  std::optional<std::string> domain = {};
  bool verify_tls = true;
  double timeout = 8.0;  // seconds, for the TLS layer's steps and each HTTP request
};

// probe_https_certsrv probes the Web Enrollment service at `base_url` ("https://" is assumed
// when it names no scheme) layer by layer. Throws Error{InvalidArgument, "invalid port in
// base_url: {port}"} for a port that is not a number from 0 to 65535, and passes on the
// non-network errors of tcp_open; everything else is reported in the record.
HttpsProbeResult probe_https_certsrv(const std::string& base_url,
                                     const HttpsProbeOptions& options = {});

}  // namespace quillmark::ca_probe

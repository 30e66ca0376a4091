#pragma once

// The LDAPS probe and certificate template discovery: whether a domain controller answers on
// TCP and LDAP(S), where its configuration partition lies, whether the operator's credentials
// bind, and which certificate templates the directory publishes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmark::ca_probe {

// LdapsProbeResult holds one flag per step, what the root DSE showed and the diagnosis.
struct LdapsProbeResult {
  bool ok = false;
  std::string host;
  int port = 0;
  bool reachable = false;
  bool bind_ok = false;
  std::optional<std::string> server_cert_subject = {};  // never filled by the probe
  std::vector<std::string> naming_contexts = {};
  std::optional<std::string> config_partition = {};
  std::optional<std::string> error = {};
  std::vector<std::string> diagnosis = {};
};

struct LdapsProbeOptions {
  // Credentials count only when both user name and password are non-empty; the domain only
  // then. With a domain the bind is NTLM as "{domain}\{username}", else a simple bind.
  std::optional<std::string> username = {};
  std::optional<std::string> password = {};
  std::optional<std::string> domain = {};
  int port = 636;         // 636 is LDAPS (TLS from the first byte); any other port plain LDAP
  double timeout = 8.0;   // seconds, for the connect and each response
  bool verify_tls = false;
};

// probe_ldaps checks `host` step by step: TCP, an anonymous LDAP(S) connection reading the
// root DSE's naming contexts, and a bind with the credentials when there are any. Network
// trouble never throws; it ends up in the record. Throws only the non-network errors of
// tcp_open.
LdapsProbeResult probe_ldaps(const std::string& host, const LdapsProbeOptions& options = {});

// TemplateInfo is one certificate template of the directory.
struct TemplateInfo {
  std::string name;          // cn
  std::string display_name;  // displayName, or the cn when that is absent or empty
  std::optional<std::int64_t> schema_version = {};
  std::optional<std::int64_t> key_min_bits = {};
  std::vector<std::string> ekus = {};  // short names from EKU_NAMES, else dotted OIDs
  std::optional<std::int64_t> enrollment_flag = {};
  std::optional<std::int64_t> name_flag = {};
  std::optional<std::string> oid = {};
  std::map<std::string, std::vector<std::string>> raw = {};  // every attribute returned
};

// EKU_NAMES maps the key-purpose OIDs that template listings name to their short names.
extern const std::map<std::string, std::string> EKU_NAMES;

struct FetchTemplatesOptions {
  std::string username;
  std::string password;
  std::optional<std::string> domain = {};
  int port = 636;
  double timeout = 10.0;
};

// fetch_templates binds to `host` (without checking the server certificate) and lists the
// certificate templates below "CN=Certificate Templates,CN=Public Key Services,CN=Services,"
// + `config_partition`, sorted by display name without regard to letter case, ties keeping the
// directory's order. A search the directory refuses (a wrong partition) gives an empty list.
// Throws Error{RuntimeError, "LDAPS bind failed: {description}: {message}"} when the bind is
// refused, and Error{ConnectionRefused | Timeout | TlsError | NetworkError, …} when the
// connection fails, during the search included.
std::vector<TemplateInfo> fetch_templates(const std::string& host,
                                          const std::string& config_partition,
                                          const FetchTemplatesOptions& options);

}  // namespace quillmark::ca_probe

/*
 * Checks a directory server over LDAP or LDAPS and reads certificate templates from it.
 * probe_ldaps works in layers: a TCP check, then an anonymous connection that reads the root DSE's
 * naming contexts and picks the configuration partition, then, with credentials, a fresh
 * connection that binds. It records every outcome in an LdapsProbeResult instead of throwing.
 * fetch_templates binds, searches the template container under a given configuration partition,
 * turns each entry into a TemplateInfo and sorts them by case-folded display name. Both share
 * connect, bind and client_error, and own every libldap allocation through the unique_ptr wrappers
 * below.
 */
#include "ca_probe/ldaps_probe.h"

#include <ldap.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <memory>
#include <string_view>

#include "ca_probe/net.h"
#include "ca_probe/ntlm.h"
#include "crypto/ossl.h"
#include "error.h"

namespace quillmark::ca_probe {

// template_from uses this table to turn extended key usage OIDs into readable names. Any OID
// missing from the table is kept as its dotted text.
const std::map<std::string, std::string> EKU_NAMES = {
    {"1.3.6.1.5.5.7.3.1", "serverAuth"},
    {"1.3.6.1.5.5.7.3.2", "clientAuth"},
    {"1.3.6.1.5.5.7.3.3", "codeSigning"},
    {"1.3.6.1.5.5.7.3.4", "emailProtection"},
    {"1.3.6.1.5.5.7.3.5", "ipsecEndSystem"},
    {"1.3.6.1.5.5.7.3.6", "ipsecTunnel"},
    {"1.3.6.1.5.5.7.3.7", "ipsecUser"},
    {"1.3.6.1.5.5.7.3.8", "timeStamping"},
    {"1.3.6.1.5.5.7.3.9", "OCSPSigning"},
    {"1.3.6.1.4.1.311.20.2.2", "smartcardLogon"},
    {"1.3.6.1.4.1.311.10.3.4", "EFS"},
    {"1.3.6.1.4.1.311.10.3.4.1", "EFS-Recovery"},
    {"1.3.6.1.4.1.9.21.5.3.6", "CAPF (Cisco Call Manager)"},
    {"1.3.6.1.4.1.9.22.1.0", "Cisco-IPCC"},
};

namespace {

// Owners of libldap's handles.
struct LdapUnbind {
  // Unbinding also frees the handle and closes any connection it opened. Its result is discarded.
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using Ldap = std::unique_ptr<LDAP, LdapUnbind>;
struct MsgFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MsgFree>;
// A second argument of 0 frees the cursor from ldap_first_attribute but leaves the buffer it
// points into.
struct BerFree {
  void operator()(BerElement* b) const { ber_free(b, 0); }
};
using Ber = std::unique_ptr<BerElement, BerFree>;
struct MemFree {
  void operator()(char* p) const { ldap_memfree(p); }
};
using LdapText = std::unique_ptr<char, MemFree>;
// Frees the array from ldap_get_values_len together with every value in it.
struct ValuesFree {
  void operator()(berval** v) const { ldap_value_free_len(v); }
};
using Values = std::unique_ptr<berval*, ValuesFree>;
// Owns the server credentials that ldap_sasl_bind_s hands back, on success and failure alike.
struct BervalFree {
  void operator()(berval* v) const { ber_bvfree(v); }
};
using Berval = std::unique_ptr<berval, BervalFree>;

// Seconds allowed for the plain TCP check. This is fixed and independent of the caller's timeout
// option.
constexpr int TCP_CHECK_TIMEOUT = 4;

// The list ends in nullptr, as ldap_search_ext_s expects. It holds exactly the attributes that
// template_from reads.
const char* const TEMPLATE_ATTRIBUTES[] = {
    "cn", "displayName", "msPKI-Template-Schema-Version", "msPKI-Minimal-Key-Size",
    "pKIExtendedKeyUsage", "msPKI-Enrollment-Flag", "msPKI-Certificate-Name-Flag",
    "msPKI-Cert-Template-OID", nullptr};

// The RFC 4511 name of an LDAP result code, as operators find it in Microsoft's documentation.
std::string result_name(int code) {
  // Only directory answers (zero or positive) reach this function, because callers send libldap's
  // negative client codes to client_error. A code with no name here, such as 9, becomes
  // "resultCode9".
  switch (code) {
    case 0: return "success";
    case 1: return "operationsError";
    case 2: return "protocolError";
    case 3: return "timeLimitExceeded";
    case 4: return "sizeLimitExceeded";
    case 5: return "compareFalse";
    case 6: return "compareTrue";
    case 7: return "authMethodNotSupported";
    case 8: return "strongerAuthRequired";
    case 10: return "referral";
    case 11: return "adminLimitExceeded";
    case 12: return "unavailableCriticalExtension";
    case 13: return "confidentialityRequired";
    case 14: return "saslBindInProgress";
    case 16: return "noSuchAttribute";
    case 17: return "undefinedAttributeType";
    case 18: return "inappropriateMatching";
    case 19: return "constraintViolation";
    case 20: return "attributeOrValueExists";
    case 21: return "invalidAttributeSyntax";
    case 32: return "noSuchObject";
    case 33: return "aliasProblem";
    case 34: return "invalidDNSyntax";
    case 36: return "aliasDereferencingProblem";
    case 48: return "inappropriateAuthentication";
    case 49: return "invalidCredentials";
    case 50: return "insufficientAccessRights";
    case 51: return "busy";
    case 52: return "unavailable";
    case 53: return "unwillingToPerform";
    case 54: return "loopDetect";
    case 64: return "namingViolation";
    case 65: return "objectClassViolation";
    case 66: return "notAllowedOnNonLeaf";
    case 67: return "notAllowedOnRDN";
    case 68: return "entryAlreadyExists";
    case 69: return "objectClassModsProhibited";
    case 71: return "affectsMultipleDSAs";
    case 80: return "other";
    default: return "resultCode" + std::to_string(code);
  }
}

// libldap hands over its own allocation, or none. LdapText frees it on every path, and the result
// is empty when no diagnostic is set.
std::string diagnostic_message(LDAP* ld) {
  char* raw = nullptr;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &raw);
  LdapText text(raw);
  return text ? std::string(text.get()) : std::string();
}

// The error of a libldap client failure (a negative result code): connection, TLS, time-out.
Error client_error(LDAP* ld, int code, bool tls) {
  // The result is ldap_err2string's text, followed by the handle's diagnostic in parentheses when
  // that diagnostic says something.
  std::string message = ldap_err2string(code);
  std::string diagnostic = diagnostic_message(ld);
  // libldap's TLS layer often has nothing better to add than "(unknown error code)".
  if (!diagnostic.empty() && diagnostic != "(unknown error code)") message += " (" + diagnostic + ")";
  // LDAP_TIMEOUT maps to Timeout. Server-down and connect errors map to TlsError over TLS and
  // NetworkError otherwise. Every other negative code maps to NetworkError.
  switch (code) {
    case LDAP_TIMEOUT: return Error(ErrorKind::Timeout, message);
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
      // The TCP check has just succeeded, so over TLS this is the handshake or the
      // certificate; libldap reports both as "Can't contact LDAP server".
      return Error(tls ? ErrorKind::TlsError : ErrorKind::NetworkError, message);
    default: return Error(ErrorKind::NetworkError, message);
  }
}

struct Server {
  std::string host;
  int port = 636;
  bool verify = false;
  double timeout = 8.0;
  bool tls() const { return port == 636; }
};

// The whole seconds and the remainder are split and truncated. For example, 8.25 gives tv_sec 8
// and tv_usec 250000.
void set_timeval(LDAP* ld, int option, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  ldap_set_option(ld, option, &tv);
}

// connect prepares a handle for `server`: LDAP v3, no referrals, the time-outs, and for LDAPS
// the certificate policy. libldap connects on the first operation.
Ldap connect(const Server& server) {
  std::string host = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
  std::string uri = std::string(server.tls() ? "ldaps://" : "ldap://") + host + ":" +
                    std::to_string(server.port);
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, uri.c_str());
  Ldap ld(raw);
  // Nothing has been sent yet, so a failure here comes only from the URI itself.
  if (rc != LDAP_SUCCESS || !ld) {
    throw Error(ErrorKind::NetworkError, std::string("invalid LDAP address: ") + ldap_err2string(rc));
  }
  int version = LDAP_VERSION3;
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  // With referrals off, a referral comes back as a result code and is never chased to another
  // server.
  ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // The network time-out bounds the connect, and LDAP_OPT_TIMEOUT bounds each synchronous
  // operation.
  set_timeval(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, server.timeout);
  set_timeval(ld.get(), LDAP_OPT_TIMEOUT, server.timeout);
  if (server.tls()) {
    // With NEVER, any server certificate is accepted. With HARD, the handshake fails unless the
    // chain verifies against the CA file set below.
    int require = server.verify ? LDAP_OPT_X_TLS_HARD : LDAP_OPT_X_TLS_NEVER;
    ldap_set_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
    if (server.verify) {
      // The same default anchors as the Web Enrollment probe: OpenSSL's, honouring
      // SSL_CERT_FILE.
      std::string ca_file = detail::default_ca_file();
      ldap_set_option(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str());
    }
    // NEWCTX builds this handle's TLS context from the options set just before it, so it must come
    // last. The value 0 asks for a client-side context.
    int client = 0;
    rc = ldap_set_option(ld.get(), LDAP_OPT_X_TLS_NEWCTX, &client);
    if (rc != LDAP_OPT_SUCCESS) throw client_error(ld.get(), rc, true);
  }
  return ld;
}

// BindOutcome is the directory's answer to a bind it processed.
struct BindOutcome {
  bool ok = false;
  std::string description;  // the result name
  std::string message;      // the server's diagnostic text
};

// Used for a bind the directory answered with a non-success code. The outcome pairs the result
// name with the server's diagnostic text.
BindOutcome refused(LDAP* ld, int code) {
  return {false, result_name(code), diagnostic_message(ld)};
}

BindOutcome simple_bind(LDAP* ld, const std::string& user, const std::string& password,
                        bool tls) {
  // cred points into password without copying it, which is enough because the call is synchronous.
  // An empty user and password make the anonymous bind that probe_ldaps uses.
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int rc = ldap_sasl_bind_s(ld, user.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  // A negative code is a client-side failure and is thrown. A positive code is the directory's
  // answer and is returned as an outcome.
  if (rc < 0) throw client_error(ld, rc, tls);
  if (rc != LDAP_SUCCESS) return refused(ld, rc);
  return {true, "success", ""};
}

// The RFC 5929 channel bindings of the TLS connection `ld` holds, when it holds one.
std::optional<ntlm::Key16> tls_channel_bindings(LDAP* ld) {
  // A plain-LDAP handle, or one that is not yet connected, has no peer certificate. The result is
  // then nullopt, and NTLM goes on without channel bindings.
  berval der{};
  if (ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &der) != LDAP_OPT_SUCCESS || der.bv_val == nullptr) {
    return std::nullopt;
  }
  // The DER buffer belongs to libldap's allocator and is released with ldap_memfree. If d2i_X509
  // cannot parse it, the result is nullopt.
  std::unique_ptr<char, MemFree> owner(der.bv_val);
  const auto* p = reinterpret_cast<const unsigned char*>(der.bv_val);
  ossl::ClearErrorsOnReturn clear_errors;
  ossl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.bv_len)));
  if (!cert) return std::nullopt;
  return ntlm::channel_bindings_hash(*cert);
}

// Builds a non-owning view, so `bytes` must outlive the bind call that reads it.
berval as_berval(const ntlm::Bytes& bytes) {
  return berval{static_cast<ber_len_t>(bytes.size()),
                reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data()))};
}

// The NTLM token inside a bind's server credentials: SPNEGO-wrapped, or raw NTLMSSP.
ntlm::Bytes challenge_token(const berval* server_cred) {
  // Absent or empty server credentials after saslBindInProgress are reported as a DecodeError.
  if (server_cred == nullptr || server_cred->bv_len == 0) {
    throw Error(ErrorKind::DecodeError, "the directory sent no NTLM challenge");
  }
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(server_cred->bv_val),
                                      server_cred->bv_len);
  // Comparing 8 bytes includes the NUL ending "NTLMSSP", so this matches the signature with its
  // trailing zero byte. Anything else is parsed as a SPNEGO reply, and its response token is used.
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "NTLMSSP", 8) == 0) {
    return ntlm::Bytes(bytes.begin(), bytes.end());
  }
  return ntlm::parse_spnego_reply(bytes).response_token;
}

// ntlm_bind runs the two-leg SASL GSS-SPNEGO bind carrying our NTLMSSP messages, never asking
// for signing or sealing (directories refuse those over TLS), with channel bindings over TLS.
BindOutcome ntlm_bind(LDAP* ld, const std::string& user, const std::string& domain,
                      const std::string& password, bool tls) {
  // The client keeps its state across both legs: the negotiate message first, then authenticate
  // against the server's challenge.
  ntlm::Client client(user, domain, password);
  ntlm::Bytes negotiate_token = ntlm::spnego_init_token(client.negotiate());
  berval first = as_berval(negotiate_token);
  berval* raw_cred = nullptr;
  // The first leg sends an empty DN and the negotiate message wrapped in a SPNEGO init token. The
  // expected answer is saslBindInProgress, with the challenge in the server credentials. Immediate
  // success is accepted, and any other code is a refusal.
  int rc = ldap_sasl_bind_s(ld, "", "GSS-SPNEGO", &first, nullptr, nullptr, &raw_cred);
  // Ownership is taken before any throw, so the credentials are freed on every path.
  Berval server_cred(raw_cred);
  if (rc < 0) throw client_error(ld, rc, tls);
  if (rc == LDAP_SUCCESS) return {true, "success", ""};
  if (rc != LDAP_SASL_BIND_IN_PROGRESS) return refused(ld, rc);

  ntlm::Bytes challenge = challenge_token(server_cred.get());
  // The first leg opened the connection; only now is the server certificate known.
  if (tls) client.set_channel_bindings(tls_channel_bindings(ld));
  ntlm::Bytes authenticate = client.authenticate(challenge);
  ntlm::Bytes response = ntlm::spnego_response_token(authenticate, client);
  berval second = as_berval(response);
  raw_cred = nullptr;
  rc = ldap_sasl_bind_s(ld, "", "GSS-SPNEGO", &second, nullptr, nullptr, &raw_cred);
  // reset frees the first leg's credentials and takes ownership of the second leg's.
  server_cred.reset(raw_cred);
  if (rc < 0) throw client_error(ld, rc, tls);
  if (rc != LDAP_SUCCESS) return refused(ld, rc);
  return {true, "success", ""};
}

BindOutcome bind(LDAP* ld, const Server& server, const std::string& username,
                 const std::string& password, const std::string& domain) {
  // A non-empty domain selects NTLM, with user and domain kept separate. Without one, the user
  // name goes unchanged into a simple bind.
  if (!domain.empty()) return ntlm_bind(ld, username, domain, password, server.tls());
  return simple_bind(ld, username, password, server.tls());
}

// Used only for messages. For example, domain "CORP" and user "svc" give "CORP\svc".
std::string bind_user(const std::string& username, const std::string& domain) {
  return domain.empty() ? username : domain + "\\" + username;
}

// Lower-cases UTF-8 text code point by code point for comparisons; bytes that are not UTF-8
// keep their value.
std::wstring fold_case(const std::string& text) {
  // The locale is created once per process. uselocale switches only the calling thread, and only
  // for the loop, so that mbrtowc and towlower see UTF-8. If "C.UTF-8" is unavailable, the
  // thread's current locale is used.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::wstring out;
  std::mbstate_t state{};
  locale_t previous = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
  for (std::size_t i = 0; i < text.size();) {
    wchar_t wc = 0;
    std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
    // An invalid sequence (-1), a truncated one (-2) or a NUL (0) emits the byte's own value,
    // resets the shift state and advances one byte. A lone 0xFF byte becomes 255, and a NUL
    // becomes 0.
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
      state = std::mbstate_t{};
      out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(text[i])));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(wc))));
    i += n;
  }
  if (utf8) uselocale(previous);
  return out;
}

// Only the first value counts, and it must be entirely a decimal integer that fits in int64. For
// example, "2048" gives 2048 and "-1" gives -1, while "", " 5", "12a" and overflowing text give
// nullopt.
std::optional<std::int64_t> whole_number(const std::vector<std::string>* values) {
  if (values == nullptr || values->empty()) return std::nullopt;
  const std::string& text = values->front();
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Attribute names are case-insensitive; the directory may spell them its own way.
const std::vector<std::string>* find_attribute(
    const std::map<std::string, std::vector<std::string>>& attributes, std::string_view name) {
  // This is a linear scan with ASCII-only case folding. If the directory returned one name in two
  // spellings, the first in map order wins.
  for (const auto& [key, values] : attributes) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &values;
    }
  }
  return nullptr;
}

// attributes is taken by value and moved into raw only after every lookup, because each lookup
// returns a pointer into it.
TemplateInfo template_from(std::map<std::string, std::vector<std::string>> attributes) {
  TemplateInfo t;
  const auto* cn = find_attribute(attributes, "cn");
  t.name = cn && !cn->empty() ? cn->front() : "";
  const auto* display = find_attribute(attributes, "displayName");
  // An absent or empty displayName falls back to the cn, which is itself "" when absent.
  t.display_name = display && !display->empty() && !display->front().empty() ? display->front() : t.name;
  t.schema_version = whole_number(find_attribute(attributes, "msPKI-Template-Schema-Version"));
  t.key_min_bits = whole_number(find_attribute(attributes, "msPKI-Minimal-Key-Size"));
  if (const auto* ekus = find_attribute(attributes, "pKIExtendedKeyUsage")) {
    for (const auto& oid : *ekus) {
      auto known = EKU_NAMES.find(oid);
      t.ekus.push_back(known != EKU_NAMES.end() ? known->second : oid);
    }
  }
  t.enrollment_flag = whole_number(find_attribute(attributes, "msPKI-Enrollment-Flag"));
  t.name_flag = whole_number(find_attribute(attributes, "msPKI-Certificate-Name-Flag"));
  const auto* oid = find_attribute(attributes, "msPKI-Cert-Template-OID");
  // oid stays unset when the attribute is missing or its first value is empty.
  if (oid && !oid->empty() && !oid->front().empty()) t.oid = oid->front();
  t.raw = std::move(attributes);
  return t;
}

// Every attribute name becomes a key, even when its values cannot be read, in which case the list
// is empty.
std::map<std::string, std::vector<std::string>> entry_attributes(LDAP* ld, LDAPMessage* entry) {
  std::map<std::string, std::vector<std::string>> out;
  BerElement* raw_ber = nullptr;
  LdapText name(ldap_first_attribute(ld, entry, &raw_ber));
  Ber ber(raw_ber);
  while (name) {
    Values values(ldap_get_values_len(ld, entry, name.get()));
    auto& list = out[name.get()];
    if (values) {
      // Each value is copied with its length, so binary values and embedded NULs survive.
      for (berval** v = values.get(); *v != nullptr; ++v) list.emplace_back((*v)->bv_val, (*v)->bv_len);
    }
    // reset frees the previous name. A null result ends the walk.
    name.reset(ldap_next_attribute(ld, entry, ber.get()));
  }
  return out;
}

// libldap reports a certificate it refuses as "Can't contact LDAP server"; a handshake of our
// own over OpenSSL names the reason, as the Web Enrollment probe does.
Error explain_tls_failure(const Error& e, const Server& server) {
  // Only a TlsError on the LDAPS port is examined, and anything else passes through unchanged. A
  // fresh verifying handshake replaces libldap's vague text with the OpenSSL verify error when one
  // is reported.
  if (e.kind() != ErrorKind::TlsError || !server.tls()) return e;
  try {
    auto outcome = detail::tls_handshake(server.host, server.port, true, server.timeout);
    if (outcome.verify_error) return Error(ErrorKind::TlsError, "TLS verify error: " + *outcome.verify_error);
  } catch (const Error&) {
    // The handshake itself fails: libldap's own words stand.
  }
  return e;
}

}  // namespace

LdapsProbeResult probe_ldaps(const std::string& host, const LdapsProbeOptions& options) {
  LdapsProbeResult result;
  result.host = host;
  result.port = options.port;

  // The TCP check comes first. Its failure fills error and diagnosis and returns before any LDAP
  // traffic.
  auto [reachable, reason] = tcp_open(host, options.port, TCP_CHECK_TIMEOUT);
  result.reachable = reachable;
  if (!reachable) {
    result.error = reason;
    result.diagnosis.push_back(
        "TCP connect to " + host + ":" + std::to_string(options.port) + " failed — " +
        reason.value_or("") +
        ". For LDAPS this usually means: (a) this host isn't a Domain Controller, (b) LDAPS "
        "isn't enabled (KB no DC has a server cert in its NTDS store), (c) firewall blocking "
        "636. Try port 389 (plain LDAP + STARTTLS) as a fallback.");
    return result;
  }

  // Both the user name and the password must be non-empty. Without them the domain is dropped too,
  // so no NTLM bind can happen.
  bool credentials = options.username && !options.username->empty() && options.password &&
                     !options.password->empty();
  std::string domain = credentials ? options.domain.value_or("") : "";
  Server server{host, options.port, options.verify_tls, options.timeout};
  try {
    // The anonymous connection reads the root DSE.
    {
      Ldap ld = connect(server);
      // A refused anonymous bind is thrown as a RuntimeError, caught below, and ends the probe
      // with that message as the error.
      BindOutcome anonymous = simple_bind(ld.get(), "", "", server.tls());
      if (!anonymous.ok) {
        throw Error(ErrorKind::RuntimeError, "anonymous bind refused: " + anonymous.description +
                                                 " (" + anonymous.message + ")");
      }
      const char* attributes[] = {"namingContexts", nullptr};
      LDAPMessage* raw = nullptr;
      // This is a base search of the empty DN, which is the root DSE, asking only for
      // namingContexts. A negative code is thrown, and a positive non-success code leaves the
      // contexts empty.
      int rc = ldap_search_ext_s(ld.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)",
                                 const_cast<char**>(attributes), 0, nullptr, nullptr, nullptr, 0,
                                 &raw);
      Message answer(raw);
      if (rc < 0) throw client_error(ld.get(), rc, server.tls());
      // A root DSE the directory does not show leaves the naming contexts empty.
      if (LDAPMessage* entry = rc == LDAP_SUCCESS ? ldap_first_entry(ld.get(), answer.get()) : nullptr) {
        auto found = entry_attributes(ld.get(), entry);
        if (const auto* contexts = find_attribute(found, "namingContexts")) {
          result.naming_contexts = *contexts;
        }
      }
      // The first context that starts with "CN=CONFIGURATION," after upper-casing becomes the
      // configuration partition. For example, "CN=Configuration,DC=example,DC=com" matches.
      for (const auto& context : result.naming_contexts) {
        std::string upper = context;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (upper.rfind("CN=CONFIGURATION,", 0) == 0) {
          result.config_partition = context;
          break;
        }
      }
    }  // unbinds; errors of the unbind are ignored

    if (credentials) {
      // The credentialed bind runs on a fresh connection. A refusal only adds a diagnosis line, so
      // ok stays false while error stays unset.
      Ldap ld = connect(server);
      BindOutcome outcome = bind(ld.get(), server, *options.username, *options.password, domain);
      if (outcome.ok) {
        result.bind_ok = true;
        result.diagnosis.push_back("LDAPS bind succeeded as " +
                                   bind_user(*options.username, domain) + ".");
      } else {
        result.diagnosis.push_back("LDAPS bind failed: " + outcome.description + " (" +
                                   outcome.message + "). Check user/password/domain.");
      }
    }
  } catch (const Error& e) {
    // Both handlers record a diagnosis and an error, then return with ok still false. Time-outs,
    // TLS and NTLM decode failures all arrive here.
    Error reported = options.verify_tls ? explain_tls_failure(e, server) : e;
    result.diagnosis.push_back("LDAPS handshake/bind failed: " + reported.summary());
    result.error = reported.message();
    return result;
  } catch (const std::exception& e) {
    result.diagnosis.push_back("LDAPS handshake/bind failed: " + error_summary(e));
    result.error = e.what();
    return result;
  }

  // With credentials, success means the bind succeeded. Without them, it means at least one naming
  // context was read.
  result.ok = result.reachable && (credentials ? result.bind_ok : !result.naming_contexts.empty());
  if (result.ok && !credentials) {
    result.diagnosis.push_back("LDAPS reachable (anonymous; provide creds for bind verification).");
  }
  return result;
}

std::vector<TemplateInfo> fetch_templates(const std::string& host,
                                          const std::string& config_partition,
                                          const FetchTemplatesOptions& options) {
  // This function binds even with empty credentials, never checks the server certificate, and
  // throws instead of recording.
  std::string domain = options.domain.value_or("");
  Server server{host, options.port, false, options.timeout};
  Ldap ld = connect(server);
  BindOutcome outcome = bind(ld.get(), server, options.username, options.password, domain);
  if (!outcome.ok) {
    throw Error(ErrorKind::RuntimeError,
                "LDAPS bind failed: " + outcome.description + ": " + outcome.message);
  }

  // For example, a partition of "CN=Configuration,DC=example,DC=com" gives "CN=Certificate
  // Templates,CN=Public Key Services,CN=Services,CN=Configuration,DC=example,DC=com".
  std::string base =
      "CN=Certificate Templates,CN=Public Key Services,CN=Services," + config_partition;
  LDAPMessage* raw = nullptr;
  int rc = ldap_search_ext_s(ld.get(), base.c_str(), LDAP_SCOPE_SUBTREE,
                             "(objectClass=pKICertificateTemplate)",
                             const_cast<char**>(TEMPLATE_ATTRIBUTES), 0, nullptr, nullptr, nullptr,
                             0, &raw);
  Message answer(raw);
  // The directory's refusal (a base that does not exist) means no templates; a broken
  // connection is an error, not an empty directory.
  if (rc < 0) throw client_error(ld.get(), rc, server.tls());

  std::vector<TemplateInfo> templates;
  for (LDAPMessage* entry = ldap_first_entry(ld.get(), answer.get()); entry != nullptr;
       entry = ldap_next_entry(ld.get(), entry)) {
    templates.push_back(template_from(entry_attributes(ld.get(), entry)));
  }
  // The sort compares folded names code point by code point. stable_sort keeps directory order for
  // names that fold alike, such as "Web" and "WEB".
  std::stable_sort(templates.begin(), templates.end(), [](const TemplateInfo& a, const TemplateInfo& b) {
    return fold_case(a.display_name) < fold_case(b.display_name);
  });
  return templates;
}

}  // namespace quillmark::ca_probe

/*
 * Checks a certificate enrollment web endpoint one layer at a time: TCP connect, TLS handshake, an
 * HTTP GET of /certsrv/, then an optional NTLM login. The result carries a human-readable
 * diagnosis. parse_base_url turns the inventory's base URL into scheme, host and port. tcp_open
 * and detail::tls_handshake test the two lower layers. HttpClient wraps one libcurl handle, so the
 * plain GET and the NTLM legs go over the same connection. The NTLM layer reads the server
 * certificate that libcurl recorded during that GET, so it must run afterwards on the same
 * HttpClient. A failure in any layer before NTLM returns at once; an NTLM failure only adds a
 * diagnosis.
 */
#include "ca_probe/https_probe.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "ca_probe/net.h"
#include "ca_probe/ntlm.h"
#include "crypto/inspect.h"
#include "crypto/ossl.h"
#include "error.h"

namespace quillmark::ca_probe {

namespace {

// Deleters for unique_ptr, so a libcurl handle or header list is released on every path, including
// when an exception is thrown.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlFree>;
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Seconds allowed for the TCP layer. This value is fixed and does not follow options.timeout.
constexpr int TCP_CHECK_TIMEOUT = 4;

const char* const NOT_INSTALLED_SENTENCE =
    "/certsrv/ returns 404 — the AD CS Web Enrollment role is NOT installed on this server, OR "
    "the role is installed but the IIS application is disabled. Install via: Server Manager → "
    "Add Roles → AD CS → 'Certification Authority Web Enrollment.' Then check IIS Manager that "
    "the 'CertSrv' application is started.";
const char* const NTLM_REJECTED_SENTENCE =
    "NTLM authentication rejected (HTTP 401). Check (a) the domain/username/password are "
    "correct, (b) the scan account has 'Allow log on locally' / 'Access this computer from the "
    "network' rights on the ICA, (c) IIS authentication on /certsrv/ is set to 'Windows "
    "Authentication' (NOT 'Anonymous').";
const char* const ALL_OK_SENTENCE =
    "All layers OK — AD CS Web Enrollment is reachable and (if creds supplied) accepted them.";

// Each char is passed to tolower as unsigned char, because a negative char value is not a valid
// argument to tolower.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The pieces of a base URL. port is always filled in, either explicitly or from the scheme's
// default.
struct BaseUrl {
  std::string url;  // with a scheme
  std::string scheme;
  std::string host;
  int port = 0;
};

// Parses the base URL the way the operator's inventory holds it: "https://" is assumed when no
// scheme is given, user information is skipped, an IPv6 host is written in brackets.
BaseUrl parse_base_url(const std::string& base_url) {
  BaseUrl out;
  out.url = base_url.find("://") == std::string::npos ? "https://" + base_url : base_url;
  std::size_t scheme_end = out.url.find("://");
  out.scheme = lower(out.url.substr(0, scheme_end));
  std::string rest = out.url.substr(scheme_end + 3);
  std::string netloc = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = netloc.rfind('@');
  std::string hostinfo = at == std::string::npos ? netloc : netloc.substr(at + 1);

  std::string port_text;
  if (!hostinfo.empty() && hostinfo[0] == '[') {
    std::size_t close = hostinfo.find(']');
    // The host is taken without its brackets. When no "]" is present, everything after "[" becomes
    // the host.
    out.host = hostinfo.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    // A port is read only when ":" comes directly after the closing bracket.
    if (close != std::string::npos && close + 1 < hostinfo.size() && hostinfo[close + 1] == ':') {
      port_text = hostinfo.substr(close + 2);
    }
  } else {
    // Without brackets, the first colon splits host from port: "ca01:8443" gives host "ca01" and
    // port text "8443".
    std::size_t colon = hostinfo.find(':');
    out.host = hostinfo.substr(0, colon);
    if (colon != std::string::npos) port_text = hostinfo.substr(colon + 1);
  }
  out.host = lower(out.host);

  int port = 0;
  if (!port_text.empty()) {
    // The five-digit limit keeps stoi from overflowing. "99999" passes the digit test but fails
    // the 65535 check. A sign character such as "+" or "-" fails the digit test and is refused.
    bool digits = port_text.size() <= 5 &&
                  std::all_of(port_text.begin(), port_text.end(),
                              [](unsigned char c) { return c >= '0' && c <= '9'; });
    if (digits) port = std::stoi(port_text);
    if (!digits || port > 65535) {
      throw Error(ErrorKind::InvalidArgument, "invalid port in base_url: " + port_text);
    }
  }
  // A port of 0 (from "ca01:0") is treated the same as no port. Any scheme other than https,
  // including an unknown one, defaults to 80.
  out.port = port != 0 ? port : (out.scheme == "https" ? 443 : 80);
  return out;
}

std::string base64(std::span<const std::uint8_t> data) {
  // Base64 needs 4 characters for every 3 bytes, rounded up: 5 bytes need 8 characters. The string
  // is then resized to the length EVP_EncodeBlock reports.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Decodes strict base64; nullopt for anything else.
std::optional<ntlm::Bytes> unbase64(const std::string& text) {
  // Strict means the text is non-empty and its length is a multiple of 4; anything else is refused
  // before decoding.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  ntlm::Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock returns -1 for invalid characters. It counts padding as output bytes, so the
  // padding is subtracted afterwards: "QQ==" gives n = 3, minus 2, which is 1 byte.
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Whether a libcurl failure is a TLS one: handshake (35), verification (60), the rest of the
// SSL family, and a read or write failure that OpenSSL reported (a TLS alert after the
// handshake).
bool is_tls_failure(CURLcode code, const std::string& message) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // For these two codes, the error text alone separates a failure reported by OpenSSL from a
      // plain socket error. rfind(prefix, 0) == 0 is a starts-with test.
      return message.rfind("OpenSSL SSL_read", 0) == 0 || message.rfind("OpenSSL SSL_write", 0) == 0;
    default:
      return false;
  }
}

// Maps the non-TLS libcurl failures to error kinds; any code not listed becomes NetworkError.
ErrorKind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: return ErrorKind::ConnectionRefused;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST: return ErrorKind::NameResolution;
    default: return ErrorKind::NetworkError;
  }
}

// The final status code and the header lines of the last header block of one answer.
struct HttpAnswer {
  long status = 0;
  std::vector<std::string> headers;
};

// HttpClient sends GET requests over one libcurl handle, so consecutive requests share one
// kept-alive connection as NTLM needs. Failures throw Error, of kind TlsError for TLS ones.
class HttpClient {
 public:
  HttpClient(bool verify_tls, double timeout) {
    // The function-local static runs curl_global_init once per process. A failure is remembered,
    // so every later construction throws. curl_ is already set at this point and is null if
    // curl_easy_init failed.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised || !curl_) throw Error(ErrorKind::RuntimeError, "HTTP client unavailable");
    // The timeout is given in seconds and converted to milliseconds (2.5 becomes 2500). It bounds
    // both the connect phase and the whole transfer.
    long ms = static_cast<long>(timeout * 1000);
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed, so the status reported is that of /certsrv/ itself; a 302, for
    // example, ends up in the "unexpected" branch.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
    // HTTP/1.1 is kept so that the NTLM legs reuse the persistent connection of the first request.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Direct connections, like the TCP and TLS layers: a proxy would hide the CA's own answer
    // and break connection-bound NTLM.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify_tls ? 1L : 0L);
    // A value of 2 checks that the certificate names the host. Both peer and host checks are off
    // when verify_tls is false.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify_tls ? 2L : 0L);
    // One trust store for the handshake layer and this client: OpenSSL's defaults, which
    // honour SSL_CERT_FILE and SSL_CERT_DIR.
    if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file) {
      curl_easy_setopt(c, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv(X509_get_default_cert_dir_env()); dir && *dir) {
      curl_easy_setopt(c, CURLOPT_CAPATH, dir);
    }
    // CERTINFO makes libcurl record the peer's certificate chain, which server_cert reads later.
    curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
    // libcurl keeps pointers to error_buffer_ and headers_. The object must therefore stay where
    // it was constructed and must not be copied or moved.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer_);
    // The body is thrown away; only the status and headers are used.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &HttpClient::discard);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &HttpClient::collect_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers_);
  }

  HttpAnswer get(const std::string& url, const std::string& authorization = {}) {
    // The header list must stay alive during curl_easy_perform. It is detached from the handle
    // afterwards, so the handle never points at the freed list.
    Slist request_headers;
    if (!authorization.empty()) {
      std::string line = "Authorization: " + authorization;
      request_headers.reset(curl_slist_append(nullptr, line.c_str()));
      if (!request_headers) throw Error(ErrorKind::RuntimeError, "out of memory");
    }
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, request_headers.get());
    // Both are cleared so that an earlier request's headers or error text cannot appear in this
    // answer.
    headers_.clear();
    error_buffer_[0] = '\0';
    CURLcode code = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    if (code != CURLE_OK) {
      // When libcurl left the buffer empty, the generic text for the code is used instead.
      std::string message = error_buffer_[0] ? error_buffer_ : curl_easy_strerror(code);
      throw Error(is_tls_failure(code, message) ? ErrorKind::TlsError : failure_kind(code), message);
    }
    HttpAnswer answer;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.headers = headers_;
    return answer;
  }

  // The certificate the server presented on the current connection, when libcurl recorded it.
  ossl::Cert server_cert() {
    // Returns a null Cert when libcurl recorded no chain.
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(curl_.get(), CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
        info->num_of_certs < 1) {
      return {};
    }
    // Only the first recorded certificate is examined, and only its "Cert:" entry holds PEM text.
    for (curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
      std::string_view entry(item->data);
      if (entry.rfind("Cert:", 0) != 0) continue;
      entry.remove_prefix(5);
      // Clears any OpenSSL error left by a failed PEM parse, so it cannot be attributed to later
      // calls.
      ossl::ClearErrorsOnReturn clear_errors;
      ossl::Bio bio(BIO_new_mem_buf(entry.data(), static_cast<int>(entry.size())));
      if (!bio) return {};
      return ossl::Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }
    return {};
  }

 private:
  // The callback must return the full byte count; a smaller value would make libcurl abort the
  // transfer.
  static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }
  static size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::string>*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // A new status line (an interim 100 Continue) starts a new header block.
    if (line.rfind("HTTP/", 0) == 0) headers->clear();
    // libcurl calls this once per header line, with the CR LF trimmed above. The blank line that
    // ends a block is stored too.
    headers->push_back(std::move(line));
    return size * count;
  }

  // Initialised before the constructor body runs, where a null handle makes the constructor throw.
  Curl curl_{curl_easy_init()};
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::vector<std::string> headers_;
};

// The NTLM challenge carried in a "WWW-Authenticate: NTLM <base64>" header.
std::optional<ntlm::Bytes> ntlm_challenge(const std::vector<std::string>& headers) {
  // Both the header name and the "NTLM " prefix are compared case-insensitively. A bare "NTLM"
  // without a token fails the length test. The first header whose token is valid base64 wins.
  for (const auto& line : headers) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || lower(line.substr(0, colon)) != "www-authenticate") continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (value.size() < 5 || lower(value.substr(0, 5)) != "ntlm ") continue;
    std::string token = value.substr(5);
    token.erase(0, token.find_first_not_of(" \t"));
    token.erase(token.find_last_not_of(" \t") + 1);
    if (auto bytes = unbase64(token)) return bytes;
  }
  return std::nullopt;
}

// Runs the three NTLM legs on `client`'s connection; returns the status of the last answer.
long ntlm_get(HttpClient& http, const std::string& url, ntlm::Client& ntlm_client) {
  // Only a 401 answer that carries a challenge leads to the third leg. Otherwise the first status
  // is returned as it is: a 200, or a 401 with no NTLM challenge.
  HttpAnswer first = http.get(url, "NTLM " + base64(ntlm_client.negotiate()));
  auto challenge = first.status == 401 ? ntlm_challenge(first.headers) : std::nullopt;
  if (!challenge) return first.status;
  // The authenticate message goes over the same handle, and so over the same connection that
  // received the challenge.
  HttpAnswer last = http.get(url, "NTLM " + base64(ntlm_client.authenticate(*challenge)));
  return last.status;
}

}  // namespace

// An invalid port in base_url throws InvalidArgument to the caller before any network work starts.
HttpsProbeResult probe_https_certsrv(const std::string& base_url, const HttpsProbeOptions& options) {
  BaseUrl url = parse_base_url(base_url);
  HttpsProbeResult result;
  result.host = url.host;
  result.port = url.port;
  if (url.host.empty()) {
    result.error = "could not parse hostname from base_url";
    return result;
  }
  std::string where = result.host + ":" + std::to_string(result.port);

  // TCP layer.
  auto [reachable, reason] = tcp_open(url.host, url.port, TCP_CHECK_TIMEOUT);
  // When the connect fails, reason holds the text used for both the error and the diagnosis.
  result.reachable = reachable;
  if (!reachable) {
    result.error = reason;
    result.diagnosis.push_back(
        "TCP connect to " + where + " failed — " + reason.value_or("") +
        ". Likely causes: (a) AD CS Web Enrollment role not installed on this ICA (install via "
        "Server Manager → Add Roles → AD CS → Certification Authority Web Enrollment), (b) "
        "firewall blocking 443 from this host to the ICA, (c) ICA is using a non-default port.");
    return result;
  }

  // TLS layer.
  try {
    detail::TlsOutcome tls = detail::tls_handshake(url.host, url.port, options.verify_tls,
                                                   options.timeout);
    // A verification failure stops the probe here, with tls_ok false and no HTTP request made.
    if (tls.verify_error) {
      result.diagnosis.push_back(
          "TLS verification failed: " + *tls.verify_error +
          ". If this is an internal CA-signed cert, uncheck 'Verify TLS' on the CA config (set "
          "verify_tls=False) — but only after confirming this is the expected internal cert.");
      result.tls_ok = false;
      result.error = "TLS verify error: " + *tls.verify_error;
      return result;
    }
    result.tls_ok = true;
    // The subject and issuer are recorded only when the handshake returned a certificate.
    if (tls.server_cert) {
      result.server_cert_subject = crypto::name_to_str(*X509_get_subject_name(tls.server_cert.get()));
      result.server_cert_issuer = crypto::name_to_str(*X509_get_issuer_name(tls.server_cert.get()));
    }
  } catch (const std::exception& e) {
    // InvalidArgument is rethrown so the caller sees the bad input. Every other exception becomes
    // a TLS diagnosis.
    if (const auto* ours = dynamic_cast<const Error*>(&e);
        ours && ours->kind() == ErrorKind::InvalidArgument) {
      throw;
    }
    result.diagnosis.push_back("TLS handshake failed: " + error_summary(e));
    result.error = e.what();
    return result;
  }

  // HTTP layer.
  std::string request_url = url.url;
  while (!request_url.empty() && request_url.back() == '/') request_url.pop_back();
  request_url += "/certsrv/";
  // Kept in an optional so the client outlives the try block and the NTLM layer can reuse its
  // connection.
  std::optional<HttpClient> http;
  try {
    http.emplace(options.verify_tls, options.timeout);
    long status = http->get(request_url).status;
    result.https_status = static_cast<int>(status);
    // 401 and 403 count as reachable, because the page exists and only asks for authentication.
    if (status == 200 || status == 401 || status == 403) {
      result.certsrv_reachable = true;
    } else if (status == 404) {
      result.diagnosis.push_back(NOT_INSTALLED_SENTENCE);
      return result;
    } else {
      // Any other status adds a diagnosis but does not return. certsrv_reachable stays false, so
      // ok ends up false.
      result.diagnosis.push_back("/certsrv/ returned HTTP " + std::to_string(status) +
                                 " — unexpected; manual triage needed.");
    }
  } catch (const std::exception& e) {
    const auto* ours = dynamic_cast<const Error*>(&e);
    // A TLS failure on the HTTP request gets its own wording, separate from other GET failures.
    if (ours && ours->kind() == ErrorKind::TlsError) {
      result.diagnosis.push_back(std::string("HTTPS SSL error: ") + e.what());
    } else {
      result.diagnosis.push_back("HTTPS GET failed: " + error_summary(e));
    }
    result.error = e.what();
    return result;
  }

  // NTLM layer.
  bool credentials = options.username && !options.username->empty() && options.password &&
                     !options.password->empty();
  // Both a username and a password must be non-empty for the NTLM layer to run. The domain is
  // optional and defaults to empty.
  if (credentials) {
    try {
      std::optional<ntlm::Key16> bindings;
      // Channel bindings are used only over https, and only when libcurl recorded the server's
      // certificate; otherwise the login is sent without them.
      if (url.scheme == "https") {
        if (ossl::Cert cert = http->server_cert()) bindings = ntlm::channel_bindings_hash(*cert);
      }
      ntlm::Client client(*options.username, options.domain.value_or(""), *options.password,
                          bindings);
      long status = ntlm_get(*http, request_url, client);
      if (status == 200) {
        result.certsrv_auth_ok = true;
      } else if (status == 401) {
        result.diagnosis.push_back(NTLM_REJECTED_SENTENCE);
      } else {
        result.diagnosis.push_back("NTLM auth got HTTP " + std::to_string(status) +
                                   " — manual triage.");
      }
    } catch (const std::exception& e) {
      // An NTLM failure does not return early. certsrv_auth_ok stays false, so ok is false below.
      result.diagnosis.push_back("NTLM auth attempt failed: " + error_summary(e));
    }
  }

  // For example, a 403 on /certsrv/ with no credentials gives ok true. The same 403 with rejected
  // credentials gives ok false.
  result.ok = result.certsrv_reachable && (!credentials || result.certsrv_auth_ok);
  if (result.ok) result.diagnosis.push_back(ALL_OK_SENTENCE);
  return result;
}

}  // namespace quillmark::ca_probe

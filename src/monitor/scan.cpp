/*
 * Records the TLS certificate each watched endpoint presents and reports how close each
 * certificate is to expiry. A scan resolves the host and connects with a time-out, then completes
 * an unverified handshake. It turns the leaf certificate into a Snapshot of text facts, or records
 * the failure text, and inserts that as one row. Reads join every endpoint with its newest row and
 * classify it by whole days left into a bucket, which the counts then tally. A detached thread,
 * started at most once per process under a mutex-guarded flag, repeats the full scan after a fixed
 * first delay and then after each pass.
 */
#include "monitor/scan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>

#include "crypto/inspect.h"
#include "error.h"
#include "monitor/db.h"
#include "monitor/timestamp.h"
#include "monitor/unique_fd.h"

namespace quillmark::monitor {

namespace {

using detail::bind_optional;
using detail::optional_text;

// Error text for a handshake that succeeded but gave no peer certificate; it becomes the
// snapshot's error.
constexpr const char* NO_CERTIFICATE = "no certificate presented";
constexpr auto FIRST_PASS_DELAY = std::chrono::seconds(10);

// ---- network -------------------------------------------------------------------------------

struct AddrInfoFree {
  // Deleter for the getaddrinfo list, so the whole chain is released with freeaddrinfo when the
  // owning pointer goes.
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

// True when the name parses as an IPv4 or IPv6 address; such names are kept out of the TLS server
// name extension, which carries host names only.
bool is_ip_literal(const std::string& name) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

// Splits milliseconds into seconds and microseconds for the socket time-out options: 2500 ms gives
// 2 s and 500000 µs.
timeval to_timeval(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

// Maps an errno from connecting to the error kind callers see: refused and timed-out connects get
// their own kinds, and anything else is a network error with the system's message.
[[noreturn]] void throw_socket_error(int err, const std::string& what) {
  if (err == ECONNREFUSED) throw Error(ErrorKind::ConnectionRefused, what + ": " + std::strerror(err));
  if (err == ETIMEDOUT) throw Error(ErrorKind::Timeout, what + " timed out");
  throw Error(ErrorKind::NetworkError, what + ": " + std::strerror(err));
}

// Connects one socket within `timeout`; returns the error number on failure.
int try_connect(const addrinfo& address, std::chrono::milliseconds timeout, UniqueFd& out) {
  // The socket starts non-blocking so that connect returns at once and the wait below can be
  // bounded by poll; close-on-exec keeps it out of child processes.
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       address.ai_protocol));
  if (!fd) return errno;
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
    // EINPROGRESS means the connect is under way; any other failure is final for this address.
    if (errno != EINPROGRESS) return errno;
    pollfd waiter{fd.get(), POLLOUT, 0};
    int ready;
    do {
      // Writability signals the end of the connect, successful or not; a poll interrupted by a
      // signal is restarted with the full time-out.
      ready = ::poll(&waiter, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return errno;
    // Zero ready descriptors means the time-out passed before the connect finished, reported as
    // ETIMEDOUT so that it maps to a Timeout error.
    if (ready == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // Once the socket is writable, SO_ERROR holds the connect's own outcome, for example
    // ECONNREFUSED.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    if (err != 0) return err;
  }
  // From here on the socket blocks, each read and write bounded by the time-out.
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Once blocking, a read or write that outlasts the receive or send time-out fails with EAGAIN or
  // EWOULDBLOCK; handshake relies on this to report a Timeout.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  timeval tv = to_timeval(timeout);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return errno;
  }
  // `out` is only set on success, so a caller holds a descriptor exactly when 0 is returned.
  out = std::move(fd);
  return 0;
}

// Opens a TCP connection to host:port, trying each resolved address in turn.
UniqueFd tcp_connect(const std::string& host, std::int64_t port,
                     std::chrono::milliseconds timeout) {
  // Checked before resolution, since the port is passed to getaddrinfo as text.
  if (port < 0 || port > 65535) {
    throw Error(ErrorKind::InvalidArgument, "port must be 0-65535");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV treats the service as a port number and skips any service-name lookup;
  // AF_UNSPEC lets the host resolve to IPv4 and IPv6 addresses alike.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // Wrapped before the return code is checked so the list is freed on every exit; a failed lookup
  // leaves it null, and the deleter is then not called.
  AddrInfo addresses(found);
  if (rc != 0) {
    throw Error(ErrorKind::NameResolution, host + ": " + ::gai_strerror(rc));
  }
  // Only the last address's error is reported: a time-out on IPv4 followed by a refusal on IPv6
  // gives ConnectionRefused. EHOSTUNREACH stands only if no address was tried.
  int last_error = EHOSTUNREACH;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd;
    last_error = try_connect(*a, timeout, fd);
    if (last_error == 0) return fd;
  }
  throw_socket_error(last_error, "connect to " + host + ":" + std::to_string(port));
}

// A read or write on a socket whose peer has gone raises SIGPIPE, which would end the process.
// While a handshake runs the signal is blocked on this thread, and one it raised is discarded.
class SigpipeBlock {
 public:
  // Records whether SIGPIPE was already pending before blocking it, so that the destructor
  // discards only a signal raised while the block held.
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that became pending meanwhile is consumed by a zero-wait sigtimedwait, retried on
    // EINTR; otherwise restoring the mask would deliver it.
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) == -1 && errno == EINTR) {
      }
    }
    // The previous mask is restored last, after any signal raised during the block is gone.
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
  // True when SIGPIPE was pending before the block; such a signal is left for the old mask to
  // deliver.
  bool was_pending_ = false;
};

// Completes the handshake and returns the presented leaf certificate, or none.
ossl::Cert handshake(const std::string& host, std::int64_t port, const FetchOptions& options) {
  ossl::ClearErrorsOnReturn clear_errors;
  auto timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::llround(options.timeout_seconds * 1000.0)));
  ossl::SslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw Error(ErrorKind::TlsError, ossl::last_error_text());
  // With verification off, the handshake completes and the certificate is returned even when it is
  // expired, self-signed or issued for another name.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  UniqueFd fd = tcp_connect(host, port, timeout);
  ossl::Ssl ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
    throw Error(ErrorKind::TlsError, ossl::last_error_text());
  }
  // An empty sni counts as absent and falls back to the host; the result is sent only when it is
  // non-empty and not an IP literal.
  std::string server_name = options.sni && !options.sni->empty() ? *options.sni : host;
  if (!server_name.empty() && !is_ip_literal(server_name)) {
    if (SSL_set_tlsext_host_name(ssl.get(), server_name.c_str()) != 1) {
      throw Error(ErrorKind::TlsError, ossl::last_error_text("invalid server name"));
    }
  }

  // Held from here to the return, covering the handshake and the shutdown, the calls that write to
  // the peer.
  SigpipeBlock no_sigpipe;
  // Cleared so that a non-zero errno after a failed handshake comes from this handshake's socket
  // calls.
  errno = 0;
  int rc = SSL_connect(ssl.get());
  if (rc != 1) {
    int saved_errno = errno;
    // SSL_ERROR_SSL means a protocol or library failure and takes precedence. Otherwise errno
    // decides: EAGAIN, EWOULDBLOCK (from the socket time-outs) or ETIMEDOUT mean a timeout,
    // another errno a network error, and none at all a peer that closed the connection.
    int reason = SSL_get_error(ssl.get(), rc);
    if (reason == SSL_ERROR_SSL) {
      throw Error(ErrorKind::TlsError, ossl::last_error_text("TLS handshake failed"));
    }
    if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == ETIMEDOUT) {
      throw Error(ErrorKind::Timeout, "TLS handshake timed out");
    }
    if (saved_errno != 0) {
      throw Error(ErrorKind::NetworkError, std::string("TLS handshake: ") + std::strerror(saved_errno));
    }
    throw Error(ErrorKind::TlsError, "connection closed during the TLS handshake");
  }
  // Takes its own reference to the leaf certificate, so it outlives the connection; it is null
  // when the server sent none.
  ossl::Cert cert(SSL_get1_peer_certificate(ssl.get()));
  SSL_shutdown(ssl.get());  // a close_notify; no application data is sent
  return cert;
}

// ---- certificate facts ---------------------------------------------------------------------

std::string time_text(const ASN1_TIME* time) {
  // A missing or unparsable time throws DecodeError; tm_year counts from 1900 and tm_mon from 0,
  // hence the corrections below.
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    throw Error(ErrorKind::DecodeError, "unreadable validity time");
  }
  using namespace std::chrono;
  year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                     day{static_cast<unsigned>(tm.tm_mday)}};
  return utc_timestamp(sys_days{ymd} + hours{tm.tm_hour} + minutes{tm.tm_min} +
                       seconds{tm.tm_sec});
}

std::string serial_text(const X509& cert) {
  // The serial goes through a big number because serials can be longer than any fixed-width
  // integer.
  ossl::BigNum number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(&cert), nullptr));
  if (!number) throw Error(ErrorKind::DecodeError, "unreadable serial number");
  std::unique_ptr<char, void (*)(char*)> hex(BN_bn2hex(number.get()),
                                             [](char* p) { OPENSSL_free(p); });
  if (!hex) throw Error(ErrorKind::CryptoError, ossl::last_error_text());
  std::string text(hex.get());
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // BN_bn2hex writes whole bytes ("0A"); the stored form has no leading zeros.
  bool negative = !text.empty() && text[0] == '-';
  std::string digits = text.substr(negative ? 1 : 0);
  auto first = digits.find_first_not_of('0');
  // For example "0A" becomes "a", "-00FF" becomes "-ff", and "00" becomes "0", so zero keeps one
  // digit.
  digits = first == std::string::npos ? "0" : digits.substr(first);
  return (negative ? "-" : "") + digits;
}

std::string fingerprint_text(const X509& cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest is taken over the certificate's DER encoding; SHA-256 gives 32 bytes.
  if (X509_digest(&cert, EVP_sha256(), digest, &length) != 1) {
    throw Error(ErrorKind::CryptoError, ossl::last_error_text());
  }
  return crypto::hex(std::span<const std::uint8_t>(digest, length), "");
}

// Builds a reachable snapshot from the certificate; any unreadable part throws, so a partly filled
// row is never returned.
Snapshot snapshot_of(std::int64_t endpoint_id, std::string scanned_at, const X509& cert) {
  const X509_NAME* subject = X509_get_subject_name(&cert);
  const X509_NAME* issuer = X509_get_issuer_name(&cert);
  if (subject == nullptr || issuer == nullptr) {
    throw Error(ErrorKind::DecodeError, "certificate without a subject or issuer");
  }
  // Invalid UTF-8 in a name is replaced rather than failing the scan: the JSON stays valid.
  std::string sans = nlohmann::json(monitored_sans(cert))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The designated initialisers leave `error` empty, so a reachable row carries no error.
  return Snapshot{
      .endpoint_id = endpoint_id,
      .scanned_at = std::move(scanned_at),
      .reachable = 1,
      .subject = crypto::name_to_str(*subject),
      .issuer = crypto::name_to_str(*issuer),
      .not_before = time_text(X509_get0_notBefore(&cert)),
      .not_after = time_text(X509_get0_notAfter(&cert)),
      .serial_hex = serial_text(cert),
      .fingerprint = fingerprint_text(cert),
      .sans = std::move(sans),
  };
}

void insert_snapshot(const Snapshot& row) {
  auto db = detail::open_connection();
  // The insert runs in a transaction committed at the end; if exec throws, SQLiteCpp rolls back
  // the uncommitted transaction when it goes out of scope.
  SQLite::Transaction transaction(db);
  SQLite::Statement insert(
      db,
      "INSERT INTO snapshots (endpoint_id, scanned_at, reachable, subject, issuer, not_before, "
      "not_after, serial_hex, fingerprint, sans, error) VALUES (:endpoint_id, :scanned_at, "
      ":reachable, :subject, :issuer, :not_before, :not_after, :serial_hex, :fingerprint, :sans, "
      ":error)");
  insert.bind(":endpoint_id", row.endpoint_id);
  insert.bind(":scanned_at", row.scanned_at);
  insert.bind(":reachable", row.reachable);
  bind_optional(insert, ":subject", row.subject);
  bind_optional(insert, ":issuer", row.issuer);
  bind_optional(insert, ":not_before", row.not_before);
  bind_optional(insert, ":not_after", row.not_after);
  bind_optional(insert, ":serial_hex", row.serial_hex);
  bind_optional(insert, ":fingerprint", row.fingerprint);
  bind_optional(insert, ":sans", row.sans);
  bind_optional(insert, ":error", row.error);
  insert.exec();
  transaction.commit();
}

// Absent or empty text, text that is not JSON, or JSON that is not an array gives no entries, and
// non-string items are skipped, so a bad stored value never fails a read.
std::vector<std::string> decode_sans(const std::optional<std::string>& text) {
  std::vector<std::string> sans;
  if (!text || text->empty()) return sans;
  // The last argument turns off exceptions: invalid text yields a discarded value, which is not an
  // array.
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return sans;
  for (const auto& item : parsed) {
    if (item.is_string()) sans.push_back(item.get<std::string>());
  }
  return sans;
}

// The current time in microseconds: nanosecond time points overflow after the year 2262, and
// certificates that run until 9999 are common.
std::chrono::sys_time<std::chrono::microseconds> now_precise() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The days left and the bucket of an endpoint from its latest snapshot's scan time and end of
// validity (both empty when it was never scanned).
std::pair<std::optional<std::int64_t>, std::string> classify(
    const std::optional<std::string>& scanned_at, const std::optional<std::string>& not_after,
    std::chrono::sys_time<std::chrono::microseconds> now) {
  // A row without an end of validity is either a failed scan or no scan at all; a scan time exists
  // only when the join found a snapshot.
  if (!not_after || not_after->empty()) {
    return {std::nullopt, scanned_at ? "unreachable" : "unscanned"};
  }
  std::optional<std::int64_t> days_left;
  // An unparsable end of validity leaves days_left empty and the bucket "unknown". Flooring counts
  // partial days toward the past: 12 hours left gives 0 days and bucket "30d", while 12 hours past
  // gives -1 and "expired".
  if (auto expiry = parse_instant(*not_after)) {
    days_left = std::chrono::floor<std::chrono::days>(*expiry - now).count();
  }
  return {days_left, bucket(days_left)};
}

// Joins every endpoint with its newest snapshot. The subquery finds it through the
// (endpoint_id, scanned_at) index; of two with the same second, the one inserted last counts.
constexpr const char* LATEST_JOIN = R"sql(
FROM endpoints e
LEFT JOIN snapshots s ON s.id = (
  SELECT latest.id FROM snapshots latest
  WHERE latest.endpoint_id = e.id
  ORDER BY latest.scanned_at DESC, latest.id DESC
  LIMIT 1)
)sql";

// ---- background scanner --------------------------------------------------------------------

std::mutex g_scanner_lock;
// Set once and never cleared, so any later start in the same process returns without creating a
// thread.
bool g_scanner_started = false;  // guarded by g_scanner_lock

}  // namespace

// Every exception from the handshake, including an out-of-range port or a failed resolution,
// becomes an error text, so callers only inspect the result.
FetchResult fetch_cert(const std::string& host, std::int64_t port, const FetchOptions& options) {
  try {
    ossl::Cert cert = handshake(host, port, options);
    if (!cert) return FetchResult{.error = NO_CERTIFICATE};
    return FetchResult{.cert = std::move(cert)};
  } catch (const std::exception& e) {
    return FetchResult{.error = error_summary(e)};
  }
}

std::vector<std::string> monitored_sans(const X509& cert) {
  std::vector<std::string> kept;
  for (auto& text : crypto::san_texts(cert)) {
    // Only these three case-sensitive prefixes are kept, and the text is kept as produced, prefix
    // included.
    if (text.starts_with("DNS:") || text.starts_with("IP:") || text.starts_with("email:")) {
      kept.push_back(std::move(text));
    }
  }
  return kept;
}

ScanResult scan_endpoint(std::int64_t endpoint_id) {
  auto endpoint = detail::get_endpoint(endpoint_id);
  // Looked up before fetching, so an unknown id returns at once with neither a fetch nor a write.
  if (!endpoint) return ScanResult{.error = ENDPOINT_NOT_FOUND};

  // Only the server name comes from the endpoint; the time-out stays at the default.
  FetchResult fetched = fetch_cert(endpoint->host, endpoint->port, {.sni = endpoint->sni});
  // The scan time is taken after the fetch, so it marks when the result was known.
  std::string scanned_at = now_timestamp();
  // A failed fetch still writes a row, with reachable 0 and the fetch error. snapshot_of can
  // throw, and then nothing is inserted.
  Snapshot row = fetched.cert ? snapshot_of(endpoint_id, scanned_at, *fetched.cert)
                              : Snapshot{.endpoint_id = endpoint_id,
                                         .scanned_at = scanned_at,
                                         .reachable = 0,
                                         .error = fetched.error};
  insert_snapshot(row);
  return ScanResult{.snapshot = std::move(row)};
}

std::int64_t scan_all() {
  std::int64_t scanned = 0;
  for (const auto& endpoint : list_endpoints()) {
    // A snooze that is empty, unparsable or already past does not skip the endpoint; the current
    // time is read afresh for each endpoint.
    if (endpoint.snoozed_until && !endpoint.snoozed_until->empty()) {
      auto until = parse_instant(*endpoint.snoozed_until);
      if (until && *until > now_precise()) continue;
    }
    // Endpoints are scanned one at a time; an error thrown here leaves the loop, so the count is
    // never returned.
    scan_endpoint(endpoint.id);
    ++scanned;
  }
  return scanned;
}

std::vector<LatestSnapshot> latest_snapshots() {
  // "s.not_after IS NULL" sorts false before true, so endpoints with an end of validity come
  // first. Stored timestamps sort by text in time order, and the label breaks ties.
  const std::string query_text =
      "SELECT e.id AS id, e.host AS host, e.port AS port, e.label AS label, e.impact AS impact, "
      "e.snoozed_until AS snoozed_until, s.scanned_at AS scanned_at, s.reachable AS reachable, "
      "s.subject AS subject, s.issuer AS issuer, s.not_before AS not_before, "
      "s.not_after AS not_after, s.serial_hex AS serial_hex, s.fingerprint AS fingerprint, "
      "s.sans AS sans, s.error AS error " +
      std::string(LATEST_JOIN) + " ORDER BY s.not_after IS NULL, s.not_after ASC, e.label ASC";
  std::vector<LatestSnapshot> rows;
  {
    // The connection lives only in this block and is closed before classification, which needs no
    // database.
    auto db = detail::open_connection();
    SQLite::Statement query(db, query_text);
    while (query.executeStep()) {
      LatestSnapshot row{
          .id = query.getColumn("id").getInt64(),
          .host = query.getColumn("host").getString(),
          .port = query.getColumn("port").getInt64(),
          .label = query.getColumn("label").getString(),
          .impact = optional_text(query.getColumn("impact")),
          .snoozed_until = optional_text(query.getColumn("snoozed_until")),
          .scanned_at = optional_text(query.getColumn("scanned_at")),
          .subject = optional_text(query.getColumn("subject")),
          .issuer = optional_text(query.getColumn("issuer")),
          .not_before = optional_text(query.getColumn("not_before")),
          .not_after = optional_text(query.getColumn("not_after")),
          .serial_hex = optional_text(query.getColumn("serial_hex")),
          .fingerprint = optional_text(query.getColumn("fingerprint")),
          .sans = decode_sans(optional_text(query.getColumn("sans"))),
          .error = optional_text(query.getColumn("error")),
      };
      auto reachable = query.getColumn("reachable");
      // Never-scanned endpoints read a null reachable from the LEFT JOIN and keep an empty
      // optional.
      if (!reachable.isNull()) row.reachable = reachable.getInt();
      rows.push_back(std::move(row));
    }
  }

  // One current time serves all rows, so every row is classified against the same moment.
  auto now = now_precise();
  for (auto& row : rows) {
    std::tie(row.days_left, row.bucket) = classify(row.scanned_at, row.not_after, now);
  }
  return rows;
}

// The bounds are inclusive: 30 days gives "30d", 31 gives "60d", 90 gives "90d", 91 gives "safe",
// and -1 gives "expired".
std::string bucket(std::optional<std::int64_t> days_left) {
  if (!days_left) return "unknown";
  if (*days_left < 0) return "expired";
  if (*days_left <= 30) return "30d";
  if (*days_left <= 60) return "60d";
  if (*days_left <= 90) return "90d";
  return "safe";
}

BucketCounts count_buckets(const std::vector<LatestSnapshot>& rows) {
  // Seeded with the seven fixed buckets at zero, so they always appear in this order, even with no
  // rows.
  BucketCounts counts = {{"safe", 0},    {"90d", 0},         {"60d", 0},      {"30d", 0},
                         {"expired", 0}, {"unreachable", 0}, {"unscanned", 0}};
  for (const auto& row : rows) {
    auto entry = std::find_if(counts.begin(), counts.end(),
                              [&](const auto& pair) { return pair.first == row.bucket; });
    if (entry == counts.end()) {
      // A bucket outside the seeded list is appended after them in the order first met; the only
      // such bucket classify can give is "unknown".
      counts.emplace_back(row.bucket, 1);
    } else {
      ++entry->second;
    }
  }
  std::int64_t total = 0;
  for (const auto& [name, n] : counts) total += n;
  // The total sums every count, appended ones included, so it equals the number of rows.
  counts.emplace_back("total", total);
  return counts;
}

BucketCounts bucket_counts() {
  // The same latest state as latest_snapshots, read again, but only the two columns that decide
  // the bucket: the page calls both, and the counts need no certificate text.
  std::vector<LatestSnapshot> rows;
  {
    auto db = detail::open_connection();
    SQLite::Statement query(
        db, "SELECT s.scanned_at AS scanned_at, s.not_after AS not_after " + std::string(LATEST_JOIN));
    while (query.executeStep()) {
      // Only the two columns that decide the bucket are filled; the other fields keep their
      // defaults.
      rows.push_back({.scanned_at = optional_text(query.getColumn("scanned_at")),
                      .not_after = optional_text(query.getColumn("not_after"))});
    }
  }
  auto now = now_precise();
  for (auto& row : rows) {
    std::tie(row.days_left, row.bucket) = classify(row.scanned_at, row.not_after, now);
  }
  return count_buckets(rows);
}

namespace detail {

void run_scan_pass(std::ostream& out) {
  try {
    // Any exception from the pass is caught here so the scanner loop keeps running. The pass
    // itself stops at the first error, leaving later endpoints for the next pass.
    scan_all();
  } catch (const std::exception& e) {
    // std::endl flushes, so the line appears at once.
    out << "  [cert-monitor] scan loop error: " << e.what() << std::endl;
  }
}

}  // namespace detail

void start_background_scanner(std::int64_t interval_seconds) {
  {
    std::lock_guard<std::mutex> lock(g_scanner_lock);
    // Checking and setting the flag under one lock lets only the first caller start the thread.
    if (g_scanner_started) return;
    g_scanner_started = true;
  }
  // The interval is captured by value and counted from the end of each pass, so passes never
  // overlap.
  std::thread scanner([interval_seconds] {
    std::this_thread::sleep_for(FIRST_PASS_DELAY);
    for (;;) {
      detail::run_scan_pass(std::cout);
      std::this_thread::sleep_for(std::chrono::seconds(interval_seconds));
    }
  });
  // The name is set from the starting thread through the native handle, which is valid only until
  // the detach below.
  pthread_setname_np(scanner.native_handle(), SCANNER_THREAD_NAME);
  // Once detached, the thread runs for the life of the process and is never joined.
  scanner.detach();
}

bool background_scanner_started() {
  // Read under the same lock that guards the start.
  std::lock_guard<std::mutex> lock(g_scanner_lock);
  return g_scanner_started;
}

}  // namespace quillmark::monitor

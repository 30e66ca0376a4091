#pragma once

// Scanning watched endpoints: a TLS handshake without verification, the presented certificate's
// facts (or the failure) recorded as a snapshot row, the latest state of every endpoint sorted
// into expiry buckets, and the background thread that scans the watchlist every six hours.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include "crypto/ossl.h"

namespace quillmark::monitor {

// Snapshot is one scan's record, a row of the "snapshots" table. With a certificate, `reachable`
// is 1 and the certificate fields are set; without one, `reachable` is 0 and only `error` is set.
struct Snapshot {
  std::int64_t endpoint_id = 0;
  std::string scanned_at{};  // UTC timestamp of the moment the fetch ended
  int reachable = 0;
  std::optional<std::string> subject{};      // DN display string
  std::optional<std::string> issuer{};       // DN display string
  std::optional<std::string> not_before{};   // UTC timestamp
  std::optional<std::string> not_after{};    // UTC timestamp
  std::optional<std::string> serial_hex{};   // lower-case hexadecimal, "0" for zero
  std::optional<std::string> fingerprint{};  // SHA-256 of the DER, 64 lower-case hex digits
  std::optional<std::string> sans{};         // JSON array of SAN texts
  std::optional<std::string> error{};        // why no certificate was obtained
};

// ENDPOINT_NOT_FOUND is the error of a scan whose endpoint id names no endpoint.
inline constexpr const char* ENDPOINT_NOT_FOUND = "endpoint not found";

// ScanResult is the snapshot a scan wrote, or no snapshot and the error ENDPOINT_NOT_FOUND.
struct ScanResult {
  std::optional<Snapshot> snapshot{};
  std::string error{};
  bool ok() const { return snapshot.has_value(); }
};

// LatestSnapshot is one endpoint together with its most recent snapshot (all snapshot fields
// empty when it was never scanned), its whole days left and its bucket.
struct LatestSnapshot {
  std::int64_t id = 0;
  std::string host{};
  std::int64_t port = 443;
  std::string label{};
  std::optional<std::string> impact{};
  std::optional<std::string> snoozed_until{};
  std::optional<std::string> scanned_at{};
  std::optional<int> reachable{};
  std::optional<std::string> subject{};
  std::optional<std::string> issuer{};
  std::optional<std::string> not_before{};
  std::optional<std::string> not_after{};
  std::optional<std::string> serial_hex{};
  std::optional<std::string> fingerprint{};
  std::vector<std::string> sans{};  // decoded; empty when none were stored
  std::optional<std::string> error{};
  std::optional<std::int64_t> days_left{};  // whole days to not_after, rounded toward the past
  std::string bucket{};
};

// BucketCounts maps each bucket to its number of endpoints, in display order, "total" last.
using BucketCounts = std::vector<std::pair<std::string, std::int64_t>>;

struct FetchOptions {
  std::optional<std::string> sni{};  // sent instead of the host when non-empty
  double timeout_seconds = 5.0;      // bounds the connect and each read and write
};

// FetchResult holds exactly one of a certificate and an error text.
struct FetchResult {
  ossl::Cert cert{};
  std::optional<std::string> error{};
};

// fetch_cert completes a TLS handshake with host:port without verifying anything and returns the
// leaf certificate the server presented. The server name sent is `sni` when non-empty, else the
// host, and never an IP-address literal. Never throws for network trouble: a failure gives the
// error summary "{kind}: {message}", a handshake without a certificate "no certificate presented".
FetchResult fetch_cert(const std::string& host, std::int64_t port, const FetchOptions& options = {});

// monitored_sans returns the certificate's DNS, IP and e-mail SAN texts in extension
// order; URIs, other names, directory names and registered IDs are left out.
std::vector<std::string> monitored_sans(const X509& cert);

// scan_endpoint fetches the endpoint's certificate, holding no database connection meanwhile,
// and writes the snapshot. An unknown id returns ENDPOINT_NOT_FOUND and writes nothing. Errors
// after the fetch (reading the certificate, the insert, e.g. when the endpoint was deleted during
// the fetch) reach the caller and write nothing.
ScanResult scan_endpoint(std::int64_t endpoint_id);

// scan_all scans every endpoint in label order, skipping those snoozed into the future, and
// returns how many it scanned. The first error ends the pass and reaches the caller.
std::int64_t scan_all();

// latest_snapshots returns every endpoint with its most recent snapshot, in one read: those with
// an end of validity first, soonest expiry first, then by label; the others by label.
std::vector<LatestSnapshot> latest_snapshots();

// bucket returns the expiry bucket of a number of days left: "unknown" for none, "expired"
// below 0, "30d" up to 30, "60d" up to 60, "90d" up to 90, "safe" above.
std::string bucket(std::optional<std::int64_t> days_left);

// bucket_counts counts the endpoints per bucket: "safe", "90d", "60d", "30d", "expired",
// "unreachable", "unscanned" always, any other bucket met after them, "total" last.
BucketCounts bucket_counts();

// count_buckets is bucket_counts over rows already read.
BucketCounts count_buckets(const std::vector<LatestSnapshot>& rows);

// SCANNER_THREAD_NAME is the background scanner thread's name as the system shows it (thread
// names are limited to 15 characters, so "quillmark-monitor" is cut short).
inline constexpr const char* SCANNER_THREAD_NAME = "quillmark-monit";

// start_background_scanner starts, at most once per process, a daemon thread that scans the
// watchlist 10 seconds after the start and then `interval_seconds` after the end of each pass.
// A failed pass prints "  [cert-monitor] scan loop error: {message}" to standard output.
void start_background_scanner(std::int64_t interval_seconds = 21600);

// background_scanner_started tells whether the scanner thread has been started in this process.
bool background_scanner_started();

namespace detail {

// run_scan_pass runs one pass and, when it fails, writes the scanner's error line to `out`.
void run_scan_pass(std::ostream& out);

}  // namespace detail

}  // namespace quillmark::monitor

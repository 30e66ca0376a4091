/*
 * Serves the certificate expiry monitor. monitor_view reads the latest snapshot of each watched
 * endpoint and the bucket counts, then fills monitor.html with one row per endpoint, an inline SVG
 * timeline and links built from route names. The add, scan, snooze, delete and scan-all handlers
 * change state through monitor:: and then redirect back to the view, or answer 404 for a path id
 * that does not fit. The CSV and iCalendar downloads are built by the detail helpers from the same
 * latest snapshots.
 */
#include "ui/monitor_page.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>

#include "error.h"
#include "monitor/db.h"
#include "monitor/scan.h"
#include "monitor/timestamp.h"
#include "ui/page.h"
#include "version.h"

namespace quillmark::ui {

namespace {

using monitor::LatestSnapshot;

// Port used when the form leaves port missing or empty; DEFAULT_SNOOZE_DAYS plays the same role
// for the snooze form's days field.
constexpr std::int64_t DEFAULT_PORT = 443;
constexpr std::int64_t DEFAULT_SNOOZE_DAYS = 30;
// The timeline spans today to 120 days ahead: ticks every 30 days give 0, 30, 60, 90 and 120, and
// endpoints further out get no mark.
constexpr int TIMELINE_DAYS = 120;

// Missing, empty or all-white-space fields become nullopt, so add_endpoint receives no impact or
// SNI rather than blank text.
std::optional<std::string> trimmed_or_null(const Request& req, const char* name) {
  std::string value = trim(field_or(req, name));
  if (value.empty()) return std::nullopt;
  return value;
}

// A missing or empty field gives the default; any other text must be a whole number.
std::int64_t number_field(const Request& req, const char* name, std::int64_t fallback) {
  // Only a missing or zero-length field falls back; a field of spaces reaches whole_number, trims
  // to nothing and is refused.
  auto value = field(req, name);
  if (!value || value->empty()) return fallback;
  return detail::whole_number(*value);
}

// The badge look of a bucket: red for expired and unreachable, amber within 60 days, green beyond.
const char* badge_class(const std::string& bucket) {
  // Bucket names not listed give an empty class; the "total" count in monitor_view is one of
  // those.
  if (bucket == "expired" || bucket == "unreachable") return "expired";
  if (bucket == "30d" || bucket == "60d") return "warn";
  if (bucket == "90d" || bucket == "safe") return "ok";
  return "";
}

// Fill colour of a timeline mark; any other bucket, such as "safe", gets the last green.
const char* bucket_colour(const std::string& bucket) {
  if (bucket == "expired") return "#b3261e";
  if (bucket == "30d") return "#c2410c";
  if (bucket == "60d") return "#b7791f";
  if (bucket == "90d") return "#2f855a";
  return "#276749";
}

// Escapes the five XML special characters so a label or bucket can sit inside the SVG title text.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string id_text(std::int64_t id) { return std::to_string(id); }

// Sets the fields every row has, then picks one state: never scanned shows NEVER_SCANNED, a failed
// scan shows SCAN_ERROR, and only a reachable result fills the CERT section with the certificate's
// details.
void fill_row(ctemplate::TemplateDictionary& row, const LatestSnapshot& s,
              std::chrono::sys_seconds now) {
  set_text(row, "id", id_text(s.id));
  set_text(row, "label", s.label);
  set_text(row, "host", s.host);
  set_text(row, "port", std::to_string(s.port));
  set_text(row, "bucket", s.bucket);
  set_text(row, "bucket_class", badge_class(s.bucket));
  set_text(row, "days_left", s.days_left ? std::to_string(*s.days_left) : "—");
  set_text(row, "scan_url", url_for("monitor_scan", {id_text(s.id)}));
  set_text(row, "snooze_url", url_for("monitor_snooze", {id_text(s.id)}));
  set_text(row, "delete_url", url_for("monitor_delete", {id_text(s.id)}));
  if (s.impact && !s.impact->empty()) {
    set_text(*row.AddSectionDictionary("IMPACT"), "impact", *s.impact);
  }
  if (s.snoozed_until && !s.snoozed_until->empty()) {
    auto* snooze = row.AddSectionDictionary("SNOOZE");
    set_text(*snooze, "snoozed_until", *s.snoozed_until);
    auto until = monitor::parse_instant(*s.snoozed_until);
    // An instant that does not parse, or that is not after now, reads as ended: a snooze that ran
    // until yesterday shows "snooze ended".
    set_text(*snooze, "snooze_state", until && *until > now ? "snoozed until" : "snooze ended");
  }
  if (!s.scanned_at) {
    row.ShowSection("NEVER_SCANNED");
    return;
  }
  set_text(row, "scanned_at", *s.scanned_at);
  row.ShowSection("SCANNED");
  // A missing reachable flag counts as a failure just as 0 does, so only exactly 1 goes on to the
  // certificate.
  if (s.reachable.value_or(0) != 1) {
    set_text(*row.AddSectionDictionary("SCAN_ERROR"), "error", s.error.value_or(""));
    return;
  }
  auto* cert = row.AddSectionDictionary("CERT");
  set_text(*cert, "subject", s.subject.value_or(""));
  set_text(*cert, "issuer", s.issuer.value_or(""));
  set_text(*cert, "not_before", s.not_before.value_or(""));
  set_text(*cert, "not_after", s.not_after.value_or(""));
  set_text(*cert, "serial_hex", s.serial_hex.value_or(""));
  set_text(*cert, "fingerprint", s.fingerprint.value_or(""));
  for (const auto& san : s.sans) set_text(*cert->AddSectionDictionary("SAN"), "san", san);
  if (s.sans.empty()) cert->ShowSection("NO_SANS");
}

// ---- CSV and iCalendar ---------------------------------------------------------------------

std::string csv_cell(std::string_view text, bool is_text) {
  std::string value(text);
  // A spreadsheet runs a cell that starts with one of these as a formula; a certificate's subject
  // or a label is never meant as one.
  if (is_text && !value.empty() && std::string_view("=+-@\t\r").find(value[0]) != std::string_view::npos) {
    value.insert(value.begin(), '\'');
  }
  // Quotes only when a comma, quote or line break is present; inner quotes double, so a"b,c
  // becomes "a""b,c".
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Escapes TEXT values of RFC 5545: backslash, semicolon, comma and line breaks.
std::string ics_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      // A carriage return is dropped, so a CRLF line break becomes a single \n escape.
      case '\r': break;
      default: out += c;
    }
  }
  return out;
}

// Folds a content line at 75 octets, never inside a UTF-8 sequence, and ends it with CRLF.
std::string ics_line(std::string_view line) {
  std::string out;
  std::size_t limit = 75;
  while (line.size() > limit) {
    // The cut backs up past UTF-8 continuation bytes (10xxxxxx) to the start of their sequence. A
    // 160-octet ASCII line comes out as 75 octets, then a space plus 74, then a space plus 11.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out.append(line.substr(0, cut));
    out += "\r\n ";
    line.remove_prefix(cut);
    limit = 74;  // the leading space of a continuation counts
  }
  out.append(line);
  out += "\r\n";
  return out;
}

// Writes a DATE value as four-digit year, then two-digit month and day with no separators; month
// 3, day 7 become 0307.
std::string ics_date(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// "2026-03-07T04:05:06Z" → "20260307T040506Z".
std::string ics_stamp(const std::string& timestamp) {
  // Only '-' and ':' are dropped, so the input must already have the shape shown above.
  std::string out;
  for (char c : timestamp) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

}  // namespace

namespace detail {

// Trims white space, takes at most one sign, then requires digits only: " -42 " gives -42, while
// "4 2" and "12abc" throw. Unlike ui::whole_number, a value beyond the int64 range throws instead
// of clamping, because from_chars reports it as an error.
std::int64_t whole_number(const std::string& text) {
  std::string_view digits = text;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!digits.empty() && blank(digits.front())) digits.remove_prefix(1);
  while (!digits.empty() && blank(digits.back())) digits.remove_suffix(1);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digit check is what refuses a second sign: from "--5" one '-' is removed, and from_chars
  // would itself accept the remaining "-5".
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front())) ||
      ec != std::errc() || end != digits.data() + digits.size()) {
    throw Error(ErrorKind::InvalidArgument, "not a whole number: " + text);
  }
  return negative ? -value : value;
}

// x_of maps days 0..120 linearly onto x 30..700 (SPAN 670); 60 days gives 30 + 670 × 60 / 120 =
// 365, and expired certificates clamp to x 30 under the "today / expired" tick.
std::string expiry_timeline_svg(const std::vector<LatestSnapshot>& rows) {
  constexpr int WIDTH = 720, HEIGHT = 130, LEFT = 30, RIGHT = 20, TOP = 12, AXIS_Y = 100;
  constexpr double SPAN = WIDTH - LEFT - RIGHT;
  auto x_of = [&](std::int64_t days) {
    return LEFT + SPAN * static_cast<double>(std::clamp<std::int64_t>(days, 0, TIMELINE_DAYS)) /
                      TIMELINE_DAYS;
  };
  std::string svg =
      "<svg class=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
      std::to_string(WIDTH) + " " + std::to_string(HEIGHT) +
      "\" role=\"img\" aria-label=\"Certificate expiries over the next 120 days\">";
  for (int day = 0; day <= TIMELINE_DAYS; day += 30) {
    char tick[320];
    std::snprintf(tick, sizeof tick,
                  "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#cbd5e1\"/>"
                  "<text x=\"%.1f\" y=\"%d\" font-size=\"11\" text-anchor=\"middle\" "
                  "fill=\"#64748b\">%s</text>",
                  x_of(day), TOP, x_of(day), AXIS_Y, x_of(day), AXIS_Y + 16,
                  day == 0 ? "today / expired" : (std::to_string(day) + " d").c_str());
    svg += tick;
  }
  // Marks that fall on the same day stack upwards, so none hides another.
  std::map<std::int64_t, int> stacked;
  // Rows with no days_left or beyond the window get no mark, and expired rows share slot 0 with
  // those expiring today. The level modulo 9 keeps a mark between y 92 (level 0) and y 16 (level
  // 8), above the axis at 100.
  for (const auto& row : rows) {
    if (!row.days_left || *row.days_left > TIMELINE_DAYS) continue;
    std::int64_t slot = std::max<std::int64_t>(*row.days_left, 0);
    int level = stacked[slot]++;
    double y = AXIS_Y - 8 - (level % 9) * 9.5;
    char mark[200];
    std::snprintf(mark, sizeof mark,
                  "<circle class=\"mark\" cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\" fill=\"%s\">",
                  x_of(*row.days_left), y, bucket_colour(row.bucket));
    svg += mark;
    svg += "<title>" + xml_escape(row.label) + ": " + std::to_string(*row.days_left) +
           " days left (" + xml_escape(row.bucket) + ")</title></circle>";
  }
  svg += "</svg>";
  return svg;
}

// The header and each row's cells share one column order, and rows end in CRLF. Port and days left
// are numbers written without csv_cell, and a missing value becomes an empty cell.
std::string latest_csv(const std::vector<LatestSnapshot>& rows) {
  std::string out =
      "label,host,port,bucket,days left,not after,subject,issuer,fingerprint,scanned at,error\r\n";
  for (const auto& r : rows) {
    const std::string cells[] = {
        csv_cell(r.label, true),
        csv_cell(r.host, true),
        std::to_string(r.port),
        csv_cell(r.bucket, true),
        r.days_left ? std::to_string(*r.days_left) : "",
        csv_cell(r.not_after.value_or(""), true),
        csv_cell(r.subject.value_or(""), true),
        csv_cell(r.issuer.value_or(""), true),
        csv_cell(r.fingerprint.value_or(""), true),
        csv_cell(r.scanned_at.value_or(""), true),
        csv_cell(r.error.value_or(""), true),
    };
    for (std::size_t i = 0; i < std::size(cells); ++i) {
      if (i > 0) out += ',';
      out += cells[i];
    }
    out += "\r\n";
  }
  return out;
}

// Emits one all-day VEVENT per endpoint whose last scan was reachable and whose not_after parses.
// The UID joins the endpoint id with the fingerprint ("none" when absent), so a renewed
// certificate yields a new event. TRANSP:TRANSPARENT keeps the event from marking the day as busy.
std::string expiry_calendar(const std::vector<LatestSnapshot>& rows,
                            const std::string& now_timestamp) {
  std::string out;
  out += ics_line("BEGIN:VCALENDAR");
  out += ics_line("VERSION:2.0");
  out += ics_line(std::string("PRODID:-//Tandrel//") + PRODUCT + " " + VERSION + "//EN");
  out += ics_line("CALSCALE:GREGORIAN");
  out += ics_line("X-WR-CALNAME:" + ics_text(std::string(PRODUCT) + " certificate expiries"));
  for (const auto& r : rows) {
    if (!r.not_after || r.reachable.value_or(0) != 1) continue;
    auto expiry = monitor::parse_instant(*r.not_after);
    if (!expiry) continue;
    // Flooring to days gives the UTC date of expiry; DTEND is the following day because the end of
    // an all-day DATE event is exclusive.
    auto day = std::chrono::floor<std::chrono::days>(*expiry);
    std::string description = r.host + ":" + std::to_string(r.port) +
                              "\nExpires " + *r.not_after +
                              "\nSubject: " + r.subject.value_or("") +
                              "\nIssuer: " + r.issuer.value_or("");
    if (r.impact && !r.impact->empty()) description += "\nImpact: " + *r.impact;
    out += ics_line("BEGIN:VEVENT");
    out += ics_line("UID:endpoint-" + std::to_string(r.id) + "-" + r.fingerprint.value_or("none") +
                    "@quillmark.local");
    out += ics_line("DTSTAMP:" + ics_stamp(now_timestamp));
    out += ics_line("DTSTART;VALUE=DATE:" + ics_date(day));
    out += ics_line("DTEND;VALUE=DATE:" + ics_date(day + std::chrono::days(1)));
    out += ics_line("SUMMARY:" + ics_text("Certificate expires: " + r.label));
    out += ics_line("DESCRIPTION:" + ics_text(description));
    out += ics_line("TRANSP:TRANSPARENT");
    out += ics_line("END:VEVENT");
  }
  out += ics_line("END:VCALENDAR");
  return out;
}

}  // namespace detail

// now is taken once, at second precision, so every row's snooze state is judged against the same
// instant.
void monitor_view(const Request&, Response& res) {
  const auto rows = monitor::latest_snapshots();
  const auto counts = monitor::bucket_counts();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  Page page("monitor.html", "Expiry monitor", "monitor");
  auto& dict = page.dict();
  // The entry named "total" goes into TOTAL; every other bucket becomes one COUNT entry.
  for (const auto& [name, number] : counts) {
    auto* entry = dict.AddSectionDictionary(name == "total" ? "TOTAL" : "COUNT");
    set_text(*entry, "bucket", name);
    set_text(*entry, "bucket_class", badge_class(name));
    set_text(*entry, "count", std::to_string(number));
  }
  if (rows.empty()) dict.ShowSection("NO_ENDPOINTS");
  for (const auto& row : rows) fill_row(*dict.AddSectionDictionary("ENDPOINT"), row, now);
  set_text(dict, "timeline_svg", detail::expiry_timeline_svg(rows));
  set_text(dict, "add_url", url_for("monitor_add"));
  set_text(dict, "scan_all_url", url_for("monitor_scan_all"));
  set_text(dict, "csv_url", url_for("monitor_export_csv"));
  set_text(dict, "ics_url", url_for("monitor_expiry_ics"));
  send_page(res, page);
}

// Every field is read before the host check, so a non-numeric port throws even when host is empty.
// An empty host adds nothing and just returns to the view.
void monitor_add(const Request& req, Response& res) {
  const std::string host = trim(field_or(req, "host"));
  const std::int64_t port = number_field(req, "port", DEFAULT_PORT);
  const std::string label = trim(field_or(req, "label"));
  const auto impact = trimmed_or_null(req, "impact");
  const auto sni = trimmed_or_null(req, "sni");
  if (host.empty()) return redirect(res, "monitor_view");

  const auto id = monitor::add_endpoint(host, port, {.label = label, .impact = impact, .sni = sni});
  try {
    monitor::scan_endpoint(id);
  } catch (...) {
    // The endpoint stays watched; it shows as not yet scanned until a later scan succeeds.
  }
  redirect(res, "monitor_view");
}

// Here, unlike in monitor_add, an error from scan_endpoint is not caught and leaves the handler
// before the redirect.
void monitor_scan(const Request& req, Response& res) {
  auto id = path_id(req);
  if (!id) return not_found(res);
  monitor::scan_endpoint(*id);
  redirect(res, "monitor_view");
}

void monitor_snooze(const Request& req, Response& res) {
  auto id = path_id(req);
  if (!id) return not_found(res);
  // The days text is checked before snooze_endpoint is called: a non-numeric value throws and the
  // call never happens.
  monitor::snooze_endpoint(*id, number_field(req, "days", DEFAULT_SNOOZE_DAYS));
  redirect(res, "monitor_view");
}

// A path id that does not fit int64 answers 404 without calling delete_endpoint.
void monitor_delete(const Request& req, Response& res) {
  auto id = path_id(req);
  if (!id) return not_found(res);
  monitor::delete_endpoint(*id);
  redirect(res, "monitor_view");
}

void monitor_scan_all(const Request&, Response& res) {
  monitor::scan_all();
  redirect(res, "monitor_view");
}

// Content-Disposition with attachment makes the browser save the CSV under the given file name
// rather than show it.
void monitor_export_csv(const Request&, Response& res) {
  res.set_header("Content-Disposition", "attachment; filename=\"cert-monitor.csv\"");
  res.set_content(detail::latest_csv(monitor::latest_snapshots()), "text/csv; charset=utf-8");
}

void monitor_expiry_ics(const Request&, Response& res) {
  res.set_header("Content-Disposition", "attachment; filename=\"certificate-expiry.ics\"");
  res.set_content(detail::expiry_calendar(monitor::latest_snapshots(), monitor::now_timestamp()),
                  "text/calendar; charset=utf-8");
}

}  // namespace quillmark::ui

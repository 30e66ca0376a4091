/*
 * Tests the monitor web handlers and their helpers: adding, scanning, snoozing and deleting
 * endpoints, the HTML view, the CSV and calendar downloads, the number parser and the SVG
 * timeline. Handler tests run on a temporary database from TempDbTest and build requests through
 * call(), which fills form params and matches the path against a route regex so the id sits in the
 * first capture group. Fixture tests skip when the monitor routes are absent from the route table.
 * Helper tests build LatestSnapshot rows directly with cert_row and need no database.
 */
#include "ui/monitor_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "error.h"
#include "monitor/db.h"
#include "monitor/scan.h"
#include "monitor/temp_db.h"
#include "monitor/timestamp.h"
#include "monitor/tls_peer.h"

namespace quillmark::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using monitor::LatestSnapshot;

using Handler = void (*)(const Request&, Response&);

// Calls a handler as the server would: form fields in the body, the id taken from the path.
Response call(Handler handler, const std::map<std::string, std::string>& form = {},
              const std::string& path = "", const char* pattern = "/monitor/\\w+/(\\d+)") {
  Request req;
  for (const auto& [name, value] : form) req.params.emplace(name, value);
  req.path = path;
  // Matching is attempted only for a non-empty path, so calls without a path leave req.matches
  // empty; the default pattern's single group captures the digits after the action name.
  if (!path.empty()) std::regex_match(req.path, req.matches, std::regex(pattern));
  Response res;
  handler(req, res);
  return res;
}

// Returns false when looking up either route name throws std::out_of_range; any other exception
// passes through to the caller.
bool monitor_routes_registered() {
  try {
    url_for("monitor_view");
    url_for("monitor_export_csv");
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

class MonitorPageTest : public monitor::testing::TempDbTest {
 protected:
  void SetUp() override {
    TempDbTest::SetUp();
    // The base SetUp runs first so the temporary database exists either way; GTEST_SKIP here skips
    // the test body.
    if (!monitor_routes_registered()) GTEST_SKIP() << "the monitor routes are not in the route table";
  }
  // Every form handler tested here answers with a 302 whose Location is exactly /monitor.
  static void expect_redirect_to_monitor(const Response& res) {
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.get_header_value("Location"), "/monitor");
  }
};

// whole_number accepts surrounding spaces, one leading sign and leading zeros, and throws Error
// for decimals, exponents, trailing letters, a lone or doubled sign, blank text and a value above
// the 64-bit maximum of 9223372036854775807.
TEST(WholeNumberTest, ReadsDecimalTextLikeTheFormsExpect) {
  const std::pair<const char*, std::int64_t> good[] = {
      {"443", 443}, {" 8443 ", 8443}, {"+5", 5}, {"-3", -3}, {"0", 0}, {"007", 7}};
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(detail::whole_number(text), want);
  }
  for (const char* text : {"abc", "4.5", " ", "1e3", "99999999999999999999", "--1", "+", "12a"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(detail::whole_number(text), Error);
  }
}

// A host of only spaces is blank once trimmed, and a missing host field is treated the same way:
// both redirect and store no row.
TEST_F(MonitorPageTest, AddWithBlankHostStoresNothing) {
  expect_redirect_to_monitor(call(monitor_add, {{"host", "   "}, {"label", "x"}}));
  expect_redirect_to_monitor(call(monitor_add, {}));
  EXPECT_TRUE(monitor::list_endpoints().empty());
}

TEST_F(MonitorPageTest, NonNumericPortOrDaysEndTheRequestWithAnError) {
  // The port is read before the host is checked, so a blank host does not save the request.
  EXPECT_THROW(call(monitor_add, {{"host", ""}, {"port", "https"}}), Error);
  // Non-numeric days throws before the endpoint is touched, so snoozed_until remains unset.
  auto id = monitor::add_endpoint("a.test");
  EXPECT_THROW(call(monitor_snooze, {{"days", "soon"}}, "/monitor/snooze/" + std::to_string(id)),
               Error);
  EXPECT_EQ(monitor::list_endpoints().front().snoozed_until, std::nullopt);
}

// The host is trimmed, the port defaults to 443, an empty label becomes host:port and a
// whitespace-only impact is stored as null; the add also scans at once, leaving one snapshot even
// though nothing listens on the port.
TEST_F(MonitorPageTest, AddWithHostOnlyWatchesPort443AndScansAtOnce) {
  expect_redirect_to_monitor(call(monitor_add, {{"host", " 127.0.0.1 "}, {"label", ""}, {"impact", "  "}}));
  auto endpoints = monitor::list_endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].host, "127.0.0.1");
  EXPECT_EQ(endpoints[0].port, 443);
  EXPECT_EQ(endpoints[0].label, "127.0.0.1:443");
  EXPECT_EQ(endpoints[0].impact, std::nullopt);
  EXPECT_EQ(endpoints[0].sni, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), 1);
}

// Adding the same host and port twice leaves one listed entry whose id is above the first one,
// keeps only the new scan, and does not carry over the impact given in the first add; the default
// certificate from make_cert is bucketed safe.
TEST_F(MonitorPageTest, ReAddShowsOneEntryWithOnlyTheNewScan) {
  monitor::testing::KeyCert served = monitor::testing::make_cert({});
  monitor::testing::TlsServer server(served);
  const std::string port = std::to_string(server.port());
  call(monitor_add, {{"host", "127.0.0.1"}, {"port", port}, {"impact", "HR"}, {"sni", "hr.test"}});
  auto first = monitor::list_endpoints().front().id;
  call(monitor_add, {{"host", "127.0.0.1"}, {"port", port}});

  auto rows = monitor::latest_snapshots();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_GT(rows[0].id, first);
  EXPECT_EQ(rows[0].impact, std::nullopt);
  EXPECT_EQ(rows[0].bucket, "safe");
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), 1);
}

// Missing or empty days falls back to 30, spaces around a number are trimmed, and 0 sets the
// snooze end to now.
TEST_F(MonitorPageTest, SnoozeDefaultsToThirtyDaysAndZeroEndsIt) {
  using namespace std::chrono;
  auto id = monitor::add_endpoint("a.test");
  const std::string path = "/monitor/snooze/" + std::to_string(id);
  struct Case {
    std::map<std::string, std::string> form;
    int days;
  };
  const Case cases[] = {{{}, 30}, {{{"days", ""}}, 30}, {{{"days", " 7 "}}, 7}, {{{"days", "0"}}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    // Flooring now to whole seconds keeps the lower bound valid if the stored time drops
    // sub-second digits; the upper bound allows two seconds for the request to finish.
    auto before = floor<seconds>(system_clock::now());
    expect_redirect_to_monitor(call(monitor_snooze, c.form, path));
    auto until = monitor::parse_instant(*monitor::list_endpoints().front().snoozed_until);
    ASSERT_TRUE(until.has_value());
    EXPECT_GE(*until, before + days{c.days});
    EXPECT_LE(*until, before + days{c.days} + seconds{2});
  }
}

// Both endpoints point at closed ports, so each scan fails but still records a snapshot; one
// snapshot in total proves only the endpoint snoozed for 3 days was skipped.
TEST_F(MonitorPageTest, ScanAllSkipsSnoozedEndpoints) {
  auto snoozed = monitor::add_endpoint("127.0.0.1", monitor::testing::closed_port());
  monitor::snooze_endpoint(snoozed, 3);
  monitor::add_endpoint("127.0.0.1", monitor::testing::closed_port());
  expect_redirect_to_monitor(call(monitor_scan_all));
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots WHERE endpoint_id = " + std::to_string(snoozed)), 0);
}

// Id 999 names no endpoint, so scan, snooze and delete each redirect and no endpoint or snapshot
// changes.
TEST_F(MonitorPageTest, ActionsOnUnknownIdsChangeNothing) {
  monitor::add_endpoint("a.test");
  expect_redirect_to_monitor(call(monitor_scan, {}, "/monitor/scan/999"));
  expect_redirect_to_monitor(call(monitor_snooze, {}, "/monitor/snooze/999"));
  expect_redirect_to_monitor(call(monitor_delete, {}, "/monitor/delete/999"));
  EXPECT_EQ(monitor::list_endpoints().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM snapshots"), 0);
  // An id too large for a whole number matches the route but names nothing: not found.
  EXPECT_EQ(call(monitor_scan, {}, "/monitor/scan/99999999999999999999").status, 404);
}

// keep is only needed to show that it survives; the last pair from bucket_counts is the total,
// which drops from 2 to 1.
TEST_F(MonitorPageTest, DeleteRemovesTheEntryAndLowersTheTotal) {
  auto keep = monitor::add_endpoint("keep.test");
  auto gone = monitor::add_endpoint("gone.test");
  (void)keep;
  expect_redirect_to_monitor(call(monitor_delete, {}, "/monitor/delete/" + std::to_string(gone)));
  auto page = call(monitor_view).body;
  EXPECT_THAT(page, HasSubstr("keep.test:443"));
  EXPECT_THAT(page, Not(HasSubstr("gone.test")));
  EXPECT_EQ(monitor::bucket_counts().back(), (std::pair<std::string, std::int64_t>{"total", 1}));
}

// The certificate expires 10 days after it is made, yet the view shows 9 days left, so days are
// counted down from the time remaining; 9 days falls in the 30d bucket and never.test counts as
// unscanned.
TEST_F(MonitorPageTest, ViewShowsEntriesFormsCountsAndTimeline) {
  monitor::testing::KeyCert served =
      monitor::testing::make_cert({.not_after_offset_s = 10 * 86400, .sans = "DNS:web.example.test"});
  monitor::testing::TlsServer server(served);
  auto id = monitor::add_endpoint("127.0.0.1", server.port(),
                                  {.label = "<b>Payroll</b>", .impact = "pay & benefits"});
  monitor::scan_endpoint(id);
  monitor::add_endpoint("never.test");

  auto res = call(monitor_view);
  EXPECT_EQ(res.status, 200);
  const std::string& page = res.body;
  // The label and impact are HTML-escaped, while the timeline SVG is inserted as markup.
  EXPECT_THAT(page, HasSubstr("&lt;b&gt;Payroll&lt;/b&gt;"));
  EXPECT_THAT(page, Not(HasSubstr("<b>Payroll")));
  EXPECT_THAT(page, HasSubstr("pay &amp; benefits"));
  EXPECT_THAT(page, HasSubstr("action=\"/monitor/scan/" + std::to_string(id) + "\""));
  EXPECT_THAT(page, HasSubstr("action=\"/monitor/snooze/" + std::to_string(id) + "\""));
  EXPECT_THAT(page, HasSubstr("action=\"/monitor/delete/" + std::to_string(id) + "\""));
  EXPECT_THAT(page, HasSubstr("action=\"/monitor/add\""));
  EXPECT_THAT(page, HasSubstr("action=\"/monitor/scan-all\""));
  EXPECT_THAT(page, HasSubstr("name=\"days\""));
  EXPECT_THAT(page, HasSubstr("DNS:web.example.test"));
  EXPECT_THAT(page, HasSubstr("not scanned yet"));
  EXPECT_THAT(page, HasSubstr("<svg class=\"timeline\""));  // drawn, not escaped
  EXPECT_THAT(page, HasSubstr("&lt;b&gt;Payroll&lt;/b&gt;: 9 days left"));
  EXPECT_THAT(page, HasSubstr("30d <strong>1</strong>"));
  EXPECT_THAT(page, HasSubstr("unscanned <strong>1</strong>"));
  EXPECT_THAT(page, HasSubstr("total <strong>2</strong>"));
  EXPECT_THAT(page, HasSubstr("Tandrel Quillmark"));
}

// The CSV row for an unscanned endpoint carries label, host, port and bucket and leaves the
// certificate cells empty.
TEST_F(MonitorPageTest, ExportsAnswerAsDownloads) {
  monitor::add_endpoint("a.test");
  auto csv = call(monitor_export_csv);
  EXPECT_EQ(csv.get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_THAT(csv.body, HasSubstr("a.test:443,a.test,443,unscanned,"));
  auto ics = call(monitor_expiry_ics);
  EXPECT_EQ(ics.get_header_value("Content-Type"), "text/calendar; charset=utf-8");
  EXPECT_THAT(ics.body, HasSubstr("BEGIN:VCALENDAR\r\n"));
}

// Builds a reachable snapshot with fixed certificate fields; the bucket comes from monitor::bucket
// so rows match real bucketing.
LatestSnapshot cert_row(std::int64_t id, const std::string& label, std::int64_t days_left,
                        const std::string& not_after) {
  LatestSnapshot row;
  row.id = id;
  row.host = "h" + std::to_string(id) + ".test";
  row.label = label;
  row.scanned_at = "2026-01-01T00:00:00Z";
  row.reachable = 1;
  row.not_after = not_after;
  row.subject = "commonName=h.test";
  row.issuer = "commonName=CA";
  row.fingerprint = "ab12";
  row.days_left = days_left;
  row.bucket = monitor::bucket(days_left);
  return row;
}

// Cells containing quotes or commas are wrapped in double quotes with inner quotes doubled, a cell
// starting with = gets a leading apostrophe, and lines end in CRLF; the port shows 443 though
// neither row sets it, so that is LatestSnapshot's default.
TEST(MonitorExportTest, CsvQuotesCellsAndDefusesFormulas) {
  auto row = cert_row(1, "=HYPERLINK(\"http://x\")", 12, "2026-03-01T00:00:00Z");
  row.subject = "commonName=a, organizationName=\"Quoted\" Inc";
  LatestSnapshot failed;
  failed.id = 2;
  failed.host = "down.test";
  failed.label = "down";
  failed.scanned_at = "2026-01-01T00:00:00Z";
  failed.reachable = 0;
  failed.error = "ConnectionRefused: connect to down.test:443: Connection refused";
  failed.bucket = "unreachable";

  // The unreachable row leaves every certificate cell empty and fills only scanned at and error.
  EXPECT_EQ(detail::latest_csv({row, failed}),
            "label,host,port,bucket,days left,not after,subject,issuer,fingerprint,scanned at,error\r\n"
            "\"'=HYPERLINK(\"\"http://x\"\")\",h1.test,443,30d,12,2026-03-01T00:00:00Z,"
            "\"commonName=a, organizationName=\"\"Quoted\"\" Inc\",commonName=CA,ab12,"
            "2026-01-01T00:00:00Z,\r\n"
            "down,down.test,443,unreachable,,,,,,2026-01-01T00:00:00Z,"
            "ConnectionRefused: connect to down.test:443: Connection refused\r\n");
}

// Only row 7 yields an event: the unscanned row has no expiry and "soon" is not a parseable time.
// The event is all-day, starting on the UTC date of not_after and ending the next day.
TEST(MonitorExportTest, CalendarHasOneAllDayEventPerCertificate) {
  auto row = cert_row(7, "Payroll; HR, EU", 40, "2026-03-01T23:30:00Z");
  // The 201-character impact forces the description across several folded lines.
  row.impact = std::string(100, 'x') + "é" + std::string(100, 'y');
  LatestSnapshot never;
  never.id = 8;
  never.label = "never";
  never.bucket = "unscanned";
  auto unknown = cert_row(9, "odd", 0, "soon");

  auto ics = detail::expiry_calendar({row, never, unknown}, "2026-01-02T03:04:05Z");

  EXPECT_THAT(ics, HasSubstr("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"));
  EXPECT_THAT(ics, HasSubstr("UID:endpoint-7-ab12@quillmark.local\r\n"));
  EXPECT_THAT(ics, HasSubstr("DTSTAMP:20260102T030405Z\r\n"));
  EXPECT_THAT(ics, HasSubstr("DTSTART;VALUE=DATE:20260301\r\nDTEND;VALUE=DATE:20260302\r\n"));
  // Semicolons and commas in the label are escaped with a backslash.
  EXPECT_THAT(ics, HasSubstr("SUMMARY:Certificate expires: Payroll\\; HR\\, EU\r\n"));
  EXPECT_THAT(ics, HasSubstr("END:VCALENDAR\r\n"));
  std::size_t events = 0;
  for (auto pos = ics.find("BEGIN:VEVENT"); pos != std::string::npos; pos = ics.find("BEGIN:VEVENT", pos + 1)) ++events;
  EXPECT_EQ(events, 1u);
  // Every line fits in 75 octets and no UTF-8 character is split by a fold.
  std::size_t start = 0;
  std::string unfolded;
  // Each CRLF must close a line of at most 75 octets; ASSERT_NE also requires the output to end in
  // CRLF.
  while (start < ics.size()) {
    auto end = ics.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 75u);
    std::string line = ics.substr(start, end - start);
    // A continuation line begins with one space, which is dropped before joining it to the
    // previous line; any other line starts a new logical line.
    unfolded += line[0] == ' ' ? line.substr(1) : "\n" + line;
    start = end + 2;
  }
  EXPECT_THAT(unfolded, HasSubstr("Impact: " + *row.impact));
}

// Rows from 10 days overdue up to 120 days left get a circle, while the row at 121 days and the
// unscanned row get none; the overdue row sits at x 30.0 and the 120-day row at x 700.0.
TEST(MonitorTimelineTest, MarksEndpointsWithinTheNext120Days) {
  std::vector<LatestSnapshot> rows = {
      cert_row(1, "gone", -10, "x"),    cert_row(2, "<soon>", 5, "x"),
      cert_row(3, "later", 120, "x"),   cert_row(4, "far", 121, "x"),
  };
  LatestSnapshot unscanned;
  unscanned.bucket = "unscanned";
  rows.push_back(unscanned);

  auto svg = detail::expiry_timeline_svg(rows);
  std::size_t marks = 0;
  for (auto pos = svg.find("<circle"); pos != std::string::npos; pos = svg.find("<circle", pos + 1)) ++marks;
  EXPECT_EQ(marks, 3u);
  EXPECT_THAT(svg, HasSubstr("cx=\"30.0\" cy=\"92.0\" r=\"4.5\" fill=\"#b3261e\"><title>gone: -10 days"));
  // Labels inside the SVG title are escaped, and the title includes the bucket.
  EXPECT_THAT(svg, HasSubstr("<title>&lt;soon&gt;: 5 days left (30d)</title>"));
  EXPECT_THAT(svg, HasSubstr("cx=\"700.0\""));
  EXPECT_THAT(svg, Not(HasSubstr("far")));
}

}  // namespace
}  // namespace quillmark::ui

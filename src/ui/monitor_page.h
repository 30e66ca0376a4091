#pragma once

// Helpers of the monitor page (monitor_page.cpp), whose handlers are declared in ui/pages.h: the
// expiry timeline, and the exports of the latest state as CSV and as an iCalendar file.

#include <string>
#include <vector>

#include "monitor/scan.h"
#include "ui/pages.h"

namespace quillmark::ui {

namespace detail {

// expiry_timeline_svg draws one mark per endpoint with 120 days or fewer left, by days left,
// coloured by bucket; expired ones sit at the left edge. Text in it is escaped.
std::string expiry_timeline_svg(const std::vector<monitor::LatestSnapshot>& rows);

// latest_csv returns the rows as CSV (RFC 4180, CRLF line ends) with a header line.
std::string latest_csv(const std::vector<monitor::LatestSnapshot>& rows);

// expiry_calendar returns an iCalendar document with one all-day event per endpoint whose latest
// certificate has a readable end of validity, on that day (UTC). `now` stamps the events.
std::string expiry_calendar(const std::vector<monitor::LatestSnapshot>& rows,
                            const std::string& now_timestamp);

// whole_number reads a form field as Python's int() would for plain decimal text: optional
// surrounding white space and sign, then digits. Throws Error{InvalidArgument} otherwise, which
// the server turns into its generic error response.
std::int64_t whole_number(const std::string& text);

}  // namespace detail

}  // namespace quillmark::ui

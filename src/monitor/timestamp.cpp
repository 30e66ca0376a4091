/*
 * Formats instants as the monitor's fixed UTC text and parses ISO 8601 text that carries a zone
 * back into whole-second instants. Parsing is a single left-to-right pass: read_digits and take
 * share one position and consume nothing when they fail, so any mismatch ends the parse with no
 * result. Fields are range-checked only after all are read, and the zone offset is applied last.
 */
#include "monitor/timestamp.h"

#include <cctype>
#include <cstdio>

namespace quillmark::monitor {

namespace {

// Reads exactly `width` decimal digits at `pos`, advancing it.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t width) {
  // Fails when fewer than `width` characters remain or any of them is not a digit, and pos moves
  // only on success. Widths here are at most 4, so the value cannot overflow.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

// Consumes the single character c only if it is next; the end of the text counts as no match.
bool take(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Flooring drops the fraction rather than rounding it: 10:00:59.9 becomes 10:00:59, and this
  // also holds before the epoch.
  auto seconds = floor<std::chrono::seconds>(when);
  auto day = floor<days>(seconds);
  year_month_day ymd{day};
  // The time of day is what remains after the whole days: 37 hours past a midnight gives the next
  // day at 13:00:00.
  hh_mm_ss<std::chrono::seconds> tod{seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return text;
}

std::string now_timestamp() { return utc_timestamp(std::chrono::system_clock::now()); }

std::optional<Instant> parse_instant(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  auto y = read_digits(text, pos, 4);
  if (!y || !take(text, pos, '-')) return std::nullopt;
  auto mo = read_digits(text, pos, 2);
  if (!mo || !take(text, pos, '-')) return std::nullopt;
  auto d = read_digits(text, pos, 2);
  if (!d) return std::nullopt;
  // The date and time may be separated by T or a space; the required part ends with the minutes,
  // and seconds are optional.
  if (!take(text, pos, 'T') && !take(text, pos, ' ')) return std::nullopt;
  auto h = read_digits(text, pos, 2);
  if (!h || !take(text, pos, ':')) return std::nullopt;
  auto mi = read_digits(text, pos, 2);
  if (!mi) return std::nullopt;
  int s = 0;
  if (take(text, pos, ':')) {
    auto sec = read_digits(text, pos, 2);
    if (!sec) return std::nullopt;
    s = *sec;
    // A fraction after the seconds, introduced by a dot or a comma, must have at least one digit
    // and is skipped, not rounded.
    if (take(text, pos, '.') || take(text, pos, ',')) {
      std::size_t start = pos;
      while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
      if (pos == start) return std::nullopt;
    }
  }
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)},
                     day{static_cast<unsigned>(*d)}};
  // ymd.ok rejects impossible dates such as month 13 or the 30th of February, and a seconds value
  // of 60 is refused as well.
  if (*y < 1 || !ymd.ok() || *h > 23 || *mi > 59 || s > 59) return std::nullopt;
  Instant local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{s};

  // A date and time without a zone is refused rather than taken as UTC.
  if (pos == text.size()) return std::nullopt;  // no zone: not an instant
  if (take(text, pos, 'Z') || take(text, pos, 'z')) {
    return pos == text.size() ? std::optional<Instant>(local) : std::nullopt;
  }
  int sign = 0;
  if (take(text, pos, '+')) sign = 1;
  else if (take(text, pos, '-')) sign = -1;
  else return std::nullopt;
  auto oh = read_digits(text, pos, 2);
  if (!oh || *oh > 23) return std::nullopt;
  int om = 0;
  // After the offset hours, an optional colon and two minute digits may follow; anything else left
  // over fails the end check below.
  if (pos < text.size()) {
    take(text, pos, ':');
    auto m = read_digits(text, pos, 2);
    if (!m || *m > 59) return std::nullopt;
    om = *m;
  }
  if (pos != text.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00-02:00 has sign -1 and gives 14:00Z, while
  // 10:00+05:30 gives 04:30Z.
  return local - sign * (hours{*oh} + minutes{om});
}

}  // namespace quillmark::monitor

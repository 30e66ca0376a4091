#pragma once

// UTC timestamps as the monitor stores them: "%Y-%m-%dT%H:%M:%SZ", whole seconds and a literal Z,
// so that their text order is their time order.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillmark::monitor {

using Instant = std::chrono::sys_seconds;

// utc_timestamp returns `when` as "%Y-%m-%dT%H:%M:%SZ"; a fraction of a second is dropped
// (rounded toward the past).
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// now_timestamp returns the current time as a UTC timestamp.
std::string now_timestamp();

// parse_instant reads an ISO 8601 date and time that carries a zone: "Z" (UTC) or an offset
// "+HH:MM", "+HHMM" or "+HH" (or with "-"); "T" or a space between date and time, seconds and
// a fraction of a second optional (the fraction is dropped). Returns nothing for any other text,
// a date and time without a zone included.
std::optional<Instant> parse_instant(std::string_view text);

}  // namespace quillmark::monitor

/*
 * Checks that utc_timestamp writes whole UTC seconds ending in Z and that parse_instant accepts
 * only full date-times with a zone. Accepted rows name the same instant in different spellings,
 * and rejected rows cover a missing zone, an impossible day or hour, trailing text and a one-digit
 * offset.
 */
#include "monitor/timestamp.h"

#include <gtest/gtest.h>

namespace quillmark::monitor {
namespace {

using namespace std::chrono;

TEST(UtcTimestampTest, WritesWholeSecondsWithLiteralZ) {
  // The 987ms is dropped, not rounded up, so the text still shows second 06.
  auto when = sys_days{2026y / March / 7} + 4h + 5min + 6s + 987ms;
  EXPECT_EQ(utc_timestamp(when), "2026-03-07T04:05:06Z");
  EXPECT_EQ(utc_timestamp(sys_days{1999y / December / 31} + 23h + 59min + 59s),
            "1999-12-31T23:59:59Z");
}

TEST(ParseInstantTest, ReadsOnlyDateTimesWithAZone) {
  const Instant base = sys_days{2026y / March / 7} + 4h + 5min + 6s;
  struct Case {
    const char* text;
    std::optional<Instant> want;
  };
  // Offsets are subtracted: 06:05:06+02:00 and 01:35:06-0230 both come to 04:05:06 UTC, and the
  // form without seconds falls 6 s short of base.
  const Case cases[] = {
      {"2026-03-07T04:05:06Z", base},
      {"2026-03-07 04:05:06Z", base},
      {"2026-03-07T04:05:06.123456Z", base},
      {"2026-03-07T06:05:06+02:00", base},
      {"2026-03-07T01:35:06-0230", base},
      {"2026-03-07T05:05:06+01", base},
      {"2026-03-07T04:05Z", base - 6s},
      {"2026-03-07T04:05:06", std::nullopt},     // no zone
      {"2026-03-07", std::nullopt},              // a date alone
      {"2026-02-30T00:00:00Z", std::nullopt},    // no such day
      {"2026-03-07T24:00:00Z", std::nullopt},
      {"2026-03-07T04:05:06Zjunk", std::nullopt},
      {"2026-03-07T04:05:06+2", std::nullopt},
      {"not a date", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_instant(c.text), c.want);
  }
}

}  // namespace
}  // namespace quillmark::monitor

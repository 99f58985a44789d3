#pragma once
// Time texts: RFC 3339 with the local offset, the log prefix, English month
// names whatever the locale, and compact durations ("4m59s").
#include <chrono>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace vigrel {

// Broken-down local time (the machine's zone, or UTC when utc is set).
struct CivilTime {
  int year = 0, month = 0, day = 0;  // month 1..12
  int hour = 0, minute = 0, second = 0;
  long nanos = 0;
  int weekday = 0;        // 0 Sunday .. 6 Saturday
  int offset_seconds = 0; // east of UTC
};
CivilTime ToLocal(WallTime t);
CivilTime ToUTC(WallTime t);
// The start of the local day t falls on. On a day the clocks change, that
// is not t minus the local time of day.
WallTime LocalMidnight(WallTime t);

// "2006-01-02T15:04:05.999999999-07:00": up to 9 fraction digits with
// trailing zeros dropped, "Z" for a zero offset.
std::string FormatRFC3339(WallTime t);          // local zone
std::string FormatRFC3339UTC(WallTime t);
Result<WallTime> ParseRFC3339(std::string_view s);

// "2006/01/02 15:04:05 " — the prefix of every log line (local time).
std::string LogPrefix(WallTime t);

// English month abbreviations: "Jan" .. "Dec" (month 1..12).
std::string_view MonthAbbrev(int month);

// Go-style duration text: "0s", "1.5s", "4m59s", "1h0m0s", "26h3m0s", "250ms".
std::string FormatDuration(std::chrono::nanoseconds d);
// Rounds d to a multiple of unit, halves away from zero.
std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

// HTTP Date header in any of its three forms (RFC 1123, RFC 850, asctime).
Result<WallTime> ParseHTTPDate(std::string_view s);

}  // namespace vigrel

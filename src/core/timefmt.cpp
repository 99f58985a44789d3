/*
 * Turns moments and durations into text and reads two families of date text back. Formatting goes
 * through civil, which breaks a moment down in the local zone or UTC. The parsers read fixed
 * columns with digits, check the fields with validDate and only then let fromCivil compute the
 * moment, without asking the machine's zone. That order matters, since the year limits in
 * validDate keep the nanosecond count within range. Month and day names come from fixed English
 * tables, so the locale plays no part.
 */
#include "core/timefmt.h"

#include "core/posix.h"

#include <array>
#include <cstdio>

namespace vigrel {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

CivilTime civil(WallTime t, bool utc) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor rounds towards the past, so nanos stays within 0..999999999 before 1970 too: a quarter
  // second before the epoch is second -1 with 750000000 ns.
  auto secs = floor<seconds>(since);
  long nanos = static_cast<long>(duration_cast<nanoseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanos = nanos;
  c.weekday = tm.tm_wday;
  // Derived from this very broken-down time, so the offset is the one in force at t, summer time
  // included.
  c.offset_seconds = utc ? 0 : static_cast<int>(TmOffset(tm));
  return c;
}

std::string rfc3339(const CivilTime& c) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // The leading zeros must be there before the trailing ones are cut: 50000000 ns is "050000000"
    // and prints as ".05".
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (c.offset_seconds == 0) {
    out += 'Z';
  } else {
    // The sign is split off first because division and remainder would both come out negative:
    // -12600 prints as "-03:30".
    int off = c.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to land in the right 400-year
  // era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Month 0 is March here. 1970-01-01 becomes year 1969 with month 10: doy is 306, doe 135080, and
  // 4 * 146097 + 135080 - 719468 is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Accepts exactly n ASCII digits, no sign or space, and checks the bounds itself. out is left
// alone on failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = v;
  return true;
}

// Expects fields that passed validDate. The offset is subtracted to reach UTC: 12:00 at +02:00 is
// 10:00. A second of 60 runs over into the next minute.
WallTime fromCivil(int y, int mo, int d, int h, int mi, int s, long nanos, int offset) {
  using namespace std::chrono;
  std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset;
  return WallTime{} + duration_cast<WallClock::duration>(seconds(secs) + nanoseconds(nanos));
}

// Case-sensitive; 0 means no such month, which ParseHTTPDate refuses at its end.
int monthIndex(std::string_view m) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == m) return static_cast<int>(i) + 1;
  }
  return 0;
}

// The wall clock counts nanoseconds in 64 bits: years 1678 to 2262. Dates
// beyond what it can hold are refused rather than wrapped.
constexpr int kFirstYear = 1678;
// The clock's range ends within 2262, so the bound is the last whole year, which also leaves room
// for the offset applied afterwards.
constexpr int kLastYear = 2261;

bool validDate(int y, int mo, int d, int h, int mi, int s) {
  static constexpr int kDim[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < kFirstYear || y > kLastYear) return false;
  // The month is checked before it indexes kDim. The time fields need only upper bounds, as digits
  // yields no negative numbers; second 60 is let through for leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || d > kDim[mo - 1] || h > 23 || mi > 59 || s > 60) return false;
  if (mo == 2 && d == 29) {
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (!leap) return false;
  }
  return true;
}

}  // namespace

CivilTime ToLocal(WallTime t) { return civil(t, false); }
CivilTime ToUTC(WallTime t) { return civil(t, true); }

WallTime LocalMidnight(WallTime t) {
  using namespace std::chrono;
  std::time_t tt = static_cast<std::time_t>(floor<seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Clearing the fields and resolving them again, rather than subtracting the time of day, gives
  // the right moment on a day of 23 or 25 hours.
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;  // whatever the zone says for that moment
  std::time_t m = std::mktime(&tm);
  // mktime reports failure as -1; the caller then gets t back unchanged.
  if (m == static_cast<std::time_t>(-1)) return t;
  return WallTime{} + seconds(m);
}
std::string FormatRFC3339(WallTime t) { return rfc3339(civil(t, false)); }
std::string FormatRFC3339UTC(WallTime t) { return rfc3339(civil(t, true)); }

Result<WallTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {:?}: not RFC 3339", std::string(s)); };
  int y, mo, d, h, mi, sec;
  // The size test comes before the first direct index. 20 is the shortest form,
  // "2006-01-02T15:04:05Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  std::size_t pos = 19;
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // scale reaches 0 after nine digits; further ones are read past without rounding. ".5" adds
      // 5 * 100000000 ns.
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left after the zone makes the whole input invalid.
  if (pos != s.size() || !validDate(y, mo, d, h, mi, sec)) return bad();
  return fromCivil(y, mo, d, h, mi, sec, nanos, offset);
}

std::string LogPrefix(WallTime t) {
  CivilTime c = civil(t, false);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string_view MonthAbbrev(int month) {
  if (month < 1 || month > 12) return "";
  return kMonths[static_cast<std::size_t>(month - 1)];
}

std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  if (unit.count() <= 0) return d;
  auto r = d % unit;
  if (d.count() < 0) {
    r = -r;
    if (r + r < unit) return d + r;
    return d - unit + r;
  }
  if (r + r < unit) return d - r;
  return d + unit - r;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The lowest int64_t has no positive counterpart, so 1 is added before negating and restored
  // once the value is unsigned.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  auto frac = [](std::uint64_t v, int prec) {
    // v has prec fractional digits; print without trailing zeros.
    std::uint64_t p = 1;
    for (int i = 0; i < prec; ++i) p *= 10;
    std::string s = std::to_string(v / p);
    std::uint64_t f = v % p;
    if (f != 0) {
      // Padding to prec digits keeps the inner zeros: 1050 with prec 3 is "1.05".
      std::string fs = fmt::format("{:0{}d}", f, prec);
      while (!fs.empty() && fs.back() == '0') fs.pop_back();
      s += "." + fs;
    }
    return s;
  };
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = frac(u, 3) + "µs";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    std::uint64_t secs = u / 1000000000ULL;
    std::uint64_t ns = u % 1000000000ULL;
    std::uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    // Seconds and nanoseconds are joined into one number with nine fraction digits, so 1.5 s is
    // 1500000000 and prints "1.5".
    std::string sec = frac(s * 1000000000ULL + ns, 9) + "s";
    if (h > 0) {
      // Zero minutes are still written once there are hours, "1h0m0s", and hours are not folded
      // into days.
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

Result<WallTime> ParseHTTPDate(std::string_view s) {
  // RFC 1123: "Mon, 02 Jan 2006 15:04:05 GMT"
  // RFC 850:  "Monday, 02-Jan-06 15:04:05 GMT"
  // asctime:  "Mon Jan  2 15:04:05 2006"
  auto bad = [&] { return Failf("bad http date {:?}", std::string(s)); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  auto time3 = [&](std::size_t pos) {
    return digits(s, pos, 2, h) && s.size() > pos + 2 && s[pos + 2] == ':' &&
           digits(s, pos + 3, 2, mi) && s.size() > pos + 5 && s[pos + 5] == ':' &&
           digits(s, pos + 6, 2, sec);
  };
  // The comma decides the form: at index 3 RFC 1123, elsewhere RFC 850, none asctime. The result
  // is taken as UTC in all three, and the weekday is not compared with the date.
  auto comma = s.find(',');
  if (comma == 3) {
    // RFC 1123
    if (s.size() != 29 || s.substr(25) != " GMT" || s[4] != ' ' || !digits(s, 5, 2, d) ||
        s[7] != ' ' || s[11] != ' ' || !digits(s, 12, 4, y) || s[16] != ' ' || !time3(17)) {
      return bad();
    }
    mo = monthIndex(s.substr(8, 3));
    bool dayOk = false;
    for (auto dn : kDays) dayOk = dayOk || dn == s.substr(0, 3);
    if (!dayOk) return bad();
  } else if (comma != std::string_view::npos) {
    // RFC 850
    std::string_view rest = s.substr(comma + 1);
    // rest starts behind the comma, so the columns hold however long the weekday name is.
    if (rest.size() != 23 || rest[0] != ' ' || !digits(rest, 1, 2, d) || rest[3] != '-' ||
        rest[7] != '-' || !digits(rest, 8, 2, y) || rest[10] != ' ' || rest.substr(19) != " GMT") {
      return bad();
    }
    mo = monthIndex(rest.substr(4, 3));
    // Two-digit years from 69 on belong to the 1900s, the others to the 2000s: 94 is 1994 and 06
    // is 2006.
    y += y < 69 ? 2000 : 1900;
    std::string_view tpart = rest.substr(11, 8);
    if (!digits(tpart, 0, 2, h) || tpart[2] != ':' || !digits(tpart, 3, 2, mi) || tpart[5] != ':' ||
        !digits(tpart, 6, 2, sec)) {
      return bad();
    }
  } else {
    // asctime
    if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ' ||
        !time3(11) || !digits(s, 20, 4, y)) {
      return bad();
    }
    mo = monthIndex(s.substr(4, 3));
    // asctime pads a one-digit day with a space, which digits would refuse, so only the second
    // column is read.
    if (s[8] == ' ') {
      if (!digits(s, 9, 1, d)) return bad();
    } else if (!digits(s, 8, 2, d)) {
      return bad();
    }
  }
  if (mo == 0 || !validDate(y, mo, d, h, mi, sec)) return bad();
  return fromCivil(y, mo, d, h, mi, sec, 0, 0);
}

}  // namespace vigrel

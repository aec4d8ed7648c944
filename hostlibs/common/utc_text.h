// utc_text.h: the time now as ISO 8601 text, UTC, to the millisecond. Header-only, so the
// stand-ins' failure captures and the operator tools, which are separate programs, stamp their
// lines and files alike without linking anything.
#ifndef ZEP_HOST_UTC_TEXT_H
#define ZEP_HOST_UTC_TEXT_H

#include <chrono>
#include <cstdio>
#include <string>

namespace zephost {

// "2026-12-23T23:41:02.123Z"; `compact` leaves out what a file name cannot hold:
// "20261223T234102.123Z".
inline std::string UtcText(bool compact) {
  using namespace std::chrono;
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(now - day);
  char text[40];  // room for any date the clock gives
  (void)std::snprintf(
      text, sizeof text,
      compact ? "%04d%02u%02uT%02d%02d%02d.%03dZ" : "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
      static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
      static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace zephost

#endif  // ZEP_HOST_UTC_TEXT_H

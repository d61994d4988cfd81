/*
 * Converts between seconds since 1970 and broken-down UTC by calendar arithmetic alone, so the
 * machine's time zone plays no part.
 */
#include "sync/UtcTime.h"

namespace tarvex::flvx {

std::tm ToUtc(long long seconds) {
    using namespace std::chrono;
    const sys_seconds time{std::chrono::seconds{seconds}};
    // Floor, not a cast, keeps the time of day non-negative before 1970: -1 gives 31 December
    // 1969, 23:59:59.
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    std::tm utc{};
    utc.tm_year = static_cast<int>(date.year()) - 1900;
    utc.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    utc.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    utc.tm_hour = static_cast<int>(clock.hours().count());
    utc.tm_min = static_cast<int>(clock.minutes().count());
    utc.tm_sec = static_cast<int>(clock.seconds().count());
    utc.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    utc.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
    return utc;
}

long long UtcSeconds(const std::tm& utc) {
    using namespace std::chrono;
    const year_month firstMonth = year{utc.tm_year + 1900} / January;
    // Adding months carries into the year: tm_mon 12 of 2021 becomes January 2022.
    const year_month month = firstMonth + months{utc.tm_mon};
    const sys_days first{month / 1};
    // Days are added as a duration from the 1st, so tm_mday 0 gives the previous month's last day;
    // tm_wday, tm_yday and tm_isdst are ignored.
    const auto instant = first + days{utc.tm_mday - 1} + hours{utc.tm_hour} + minutes{utc.tm_min} +
                         std::chrono::seconds{utc.tm_sec};
    return instant.time_since_epoch().count();
}

long long WholeSeconds(WriteTime time) {
    return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

}  // namespace tarvex::flvx

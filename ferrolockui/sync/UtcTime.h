// The copies' records keep times as broken-down UTC (the database's form); these convert with the
// calendar of std::chrono, since the systems' own calls (timegm, _mkgmtime) differ.
#pragma once

#include <chrono>
#include <ctime>

namespace tarvex::flvx {

using WriteTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::tm ToUtc(long long seconds);
// The UTC instant of a broken-down time, in seconds; fields out of their range are carried over (the
// 32nd of a month is the 1st of the next), as timegm does.
long long UtcSeconds(const std::tm& utc);
long long WholeSeconds(WriteTime time);

}  // namespace tarvex::flvx

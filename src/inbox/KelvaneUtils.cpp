/*
 * Turns the distance between a date and now into a short phrase such as "3 minutes ago"; the
 * one-argument form takes now from the platform clock, and counts are floored to whole numbers.
 */
#include <cmath>
#include <cstdio>

#include "kelvane/KelvaneAppInbox.h"
#include "kelvane/platform/Platform.h"

namespace kelvane {

namespace {

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, static_cast<long long>(std::floor(value)));
  return buffer;
}

double seconds(Date d) { return std::chrono::duration<double>(d.time_since_epoch()).count(); }

}  // namespace

std::string KelvaneUtils::timeAgoSinceDate(const std::optional<Date>& date) {
  return timeAgoSinceDate(date, platform::Platform::current().clock->now());
}

std::string KelvaneUtils::timeAgoSinceDate(const std::optional<Date>& date, Date now) {
  // Both sides as seconds since the epoch, so that distant dates cannot overflow.
  const double d = date ? std::fabs(seconds(now) - seconds(*date)) : 0;
  const double m = d / 60;
  // No date, under five seconds, or a NaN distance all give "Just now"; a future date reads like a
  // past one. Example: 7300 s gives m ≈ 121.7, past 120 but under 1440, so 121.7 / 60 floors to "2
  // hours ago".
  if (!(d < 5)) {
    if (d < 60) return format("%lld seconds ago", d);
    if (d < 120) return "A minute ago";
    if (m < 60) return format("%lld minutes ago", m);
    if (m < 120) return "An hour ago";
    if (m < 1440) return format("%lld hours ago", m / 60);
    if (m < 2880) return "Yesterday";
    if (m < 10080) return format("%lld days ago", m / 1440);
    if (m < 20160) return "Last week";
    if (m < 44640) return format("%lld weeks ago", m / 10080);
    if (m < 87840) return "Last month";
    if (m < 525960) return format("%lld months ago", m / 43200);
    if (m < 1052640) return "Last year";
    // An infinite distance falls through to "Just now"; the 1e15 cap keeps the floored count
    // within long long.
    if (std::isfinite(m)) return format("%lld years ago", std::min(m / 525600, 1e15));
  }
  return "Just now";
}

}  // namespace kelvane

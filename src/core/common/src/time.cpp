/*
 * Turns time points into text for local time, UTC and epoch milliseconds. Apart from the epoch
 * form, each formatter sends its time point through split(), has the platform layer break the
 * whole seconds into calendar fields, and lets fmt lay them out. The milliseconds travel
 * separately because std::tm has no field for them.
 */
#include "sorvik/common/time.hpp"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform.hpp"

namespace sorvik::common::timing {

namespace {

struct split_time {
    std::time_t seconds;
    int milliseconds;
};

split_time split(time_point t) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
    auto seconds = ms / 1000;
    auto rest = ms % 1000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For
    // -1 ms, seconds is 0 and rest is -1; borrowing one second gives -1 s and 999 ms, which prints
    // correctly as ".999".
    if (rest < 0) {
        rest += 1000;
        seconds -= 1;
    }
    return {static_cast<std::time_t>(seconds), static_cast<int>(rest)};
}

std::tm local(std::time_t seconds) {
    std::tm tm{};
    platform::local_time(seconds, tm);
    return tm;
}

}  // namespace

std::string format_local_iso(time_point t) { return fmt::format("{:%Y-%m-%dT%H:%M:%S}", local(split(t).seconds)); }

std::string format_local_iso_ms(time_point t) {
    const auto s = split(t);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}", local(s.seconds), s.milliseconds);
}

std::pair<std::string, std::string> format_local_date_time(time_point t) {
    // Both strings come from one conversion, so the date and the time cannot fall on different
    // sides of midnight.
    const std::tm tm = local(split(t).seconds);
    return {fmt::format("{:%Y-%m-%d}", tm), fmt::format("{:%H:%M:%S}", tm)};
}

std::pair<std::string, std::string> format_local_date_time_ms(time_point t) {
    const auto s = split(t);
    const std::tm tm = local(s.seconds);
    return {fmt::format("{:%Y-%m-%d}", tm), fmt::format("{:%H:%M:%S}.{:03}", tm, s.milliseconds)};
}

std::string format_local_time(time_point t) { return fmt::format("{:%H:%M:%S}", local(split(t).seconds)); }

std::string format_local_time_ms(time_point t) {
    const auto s = split(t);
    return fmt::format("{:%H:%M:%S}.{:03}", local(s.seconds), s.milliseconds);
}

std::string format_locale_date_time(time_point t) {
    // Written out by hand so the user's locale can never change it.
    static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm tm = local(split(t).seconds);
    const char* weekday = tm.tm_wday >= 0 && tm.tm_wday < 7 ? weekdays[tm.tm_wday] : "???";
    const char* month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? months[tm.tm_mon] : "???";
    // The day is padded with a space, not a zero (" 5"), and tm_year counts from 1900.
    return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {}", weekday, month, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       tm.tm_year + 1900);
}

std::string format_epoch_ms(time_point t) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::string format_utc_iso_ms(time_point t) {
    const auto s = split(t);
    std::tm tm{};
    platform::utc_time(s.seconds, tm);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", tm, s.milliseconds);
}

}  // namespace sorvik::common::timing

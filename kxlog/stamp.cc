#include "stamp.h"

namespace {

constexpr std::int64_t day_seconds = 86400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t earliest = -62167219200;
constexpr std::int64_t latest = 253402300799;

struct Date {
    std::int64_t year;
    unsigned month, day;
};

// The proleptic Gregorian date of a day counted from 1970-01-01, by eras of
// 400 years (146097 days), which repeat exactly; no table, no time zone
// file, no C library call that might read one.
Date civil_from_days(std::int64_t days)
{
    days += 719468;  // counted from 0000-03-01, so that leap days end a year
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned mp = (5 * day_of_year + 2) / 153;  // month counted from March
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2), month, day};
}

char* put(char* at, std::uint64_t value, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + digits;
}

}  // namespace

void format_stamp(std::int64_t seconds, long micros, char (&out)[stamp_size])
{
    if (seconds < earliest) {
        seconds = earliest;
        micros = 0;
    } else if (seconds > latest) {
        seconds = latest;
        micros = 999999;
    }
    if (micros < 0 || micros > 999999)
        micros = 0;
    std::int64_t days = seconds / day_seconds;
    std::int64_t rest = seconds % day_seconds;
    if (rest < 0) {
        rest += day_seconds;
        --days;
    }
    const Date d = civil_from_days(days);
    char* at = put(out, static_cast<std::uint64_t>(d.year), 4);
    *at++ = '-';
    at = put(at, d.month, 2);
    *at++ = '-';
    at = put(at, d.day, 2);
    *at++ = 'T';
    at = put(at, static_cast<std::uint64_t>(rest / 3600), 2);
    *at++ = ':';
    at = put(at, static_cast<std::uint64_t>(rest / 60 % 60), 2);
    *at++ = ':';
    at = put(at, static_cast<std::uint64_t>(rest % 60), 2);
    *at++ = '.';
    at = put(at, static_cast<std::uint64_t>(micros), 6);
    *at++ = 'Z';
    *at = ' ';
}

// The files a service directory may hold to ask for more than a plain
// start, read by the supervisor at every start and checked by the client
// before it sends one:
//
//   respawn          keep the service running: start it again when its run
//                    process ends while it is still wanted. Empty: the
//                    default limits; otherwise blank-separated words
//                    NAME=VALUE, '#' to the end of a line is a comment:
//                      delay=1       seconds before the start that follows a
//                                    quick death, doubled by each further
//                                    one; also the least time between two
//                                    starts (1 to 3600)
//                      max-delay=60  the doubling stops here (delay to 86400)
//                      quick=10      a run shorter than this many seconds is
//                                    a quick death (0 to 86400; 0: none is)
//                      give-up=10    this many quick deaths in a row and the
//                                    service is failed (0: never; to 1000)
//   notification-fd  the daemon reports readiness: the run process gets the
//                    write end of a pipe as this descriptor (3 to 1023) and
//                    writes a newline into it once it serves.
//
// A directory without them behaves as if neither existed. A file that does
// not parse refuses the start, with the reason.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string_view>

inline constexpr char respawn_file[] = "respawn";
inline constexpr char notification_fd_file[] = "notification-fd";
// What is read of either file; a longer one is refused.
inline constexpr size_t max_service_file = 4096;

// The exit status of a finish program that asks for no restart.
inline constexpr int finish_no_restart = 125;

// Plain, so that the supervisor's records stay plain blocks.
struct RespawnLimits {
    int delay;
    int max_delay;
    int quick;
    int give_up;
};

inline constexpr RespawnLimits default_respawn_limits = {1, 60, 10, 10};

// The descriptors a service may be given for readiness: never 0, 1 or 2.
inline constexpr int min_notification_fd = 3;
inline constexpr int max_notification_fd = 1023;

namespace service_files_detail {

constexpr bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A whole decimal number from low to high; false for anything else.
inline bool parse_bounded(std::string_view text, int low, int high, int& value)
{
    if (text.empty() || text.size() > 9)
        return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high)
        return false;
    value = static_cast<int>(v);
    return true;
}

struct RespawnSetting {
    std::string_view name;
    int RespawnLimits::*field;
    int low;
    int high;
};

inline constexpr RespawnSetting respawn_settings[] = {
    {"delay", &RespawnLimits::delay, 1, 3600},
    {"max-delay", &RespawnLimits::max_delay, 1, 86400},
    {"quick", &RespawnLimits::quick, 0, 86400},
    {"give-up", &RespawnLimits::give_up, 0, 1000},
};

}  // namespace service_files_detail

// The limits a respawn file sets; false with the reason in why.
inline bool parse_respawn(std::string_view text, RespawnLimits& limits, char* why, size_t size)
{
    using namespace service_files_detail;
    limits = default_respawn_limits;
    while (!text.empty()) {
        if (is_blank(text.front())) {
            text.remove_prefix(1);
            continue;
        }
        if (text.front() == '#') {
            size_t nl = text.find('\n');
            text.remove_prefix(nl == std::string_view::npos ? text.size() : nl);
            continue;
        }
        size_t end = 0;
        while (end < text.size() && !is_blank(text[end]))
            ++end;
        std::string_view word = text.substr(0, end);
        text.remove_prefix(end);
        size_t eq = word.find('=');
        std::string_view name = word.substr(0, eq);
        const RespawnSetting* setting = nullptr;
        for (const RespawnSetting& s : respawn_settings)
            if (s.name == name)
                setting = &s;
        int w = static_cast<int>(word.size() > 64 ? 64 : word.size());
        if (!setting || eq == std::string_view::npos) {
            snprintf(why, size, "%.*s: not a setting (delay=, max-delay=, quick=, give-up=)", w,
                     word.data());
            return false;
        }
        std::string_view value = word;
        value.remove_prefix(eq + 1);   // not substr: no out_of_range path
        if (!parse_bounded(value, setting->low, setting->high, limits.*setting->field)) {
            snprintf(why, size, "%.*s: not a whole number from %d to %d", w, word.data(),
                     setting->low, setting->high);
            return false;
        }
    }
    if (limits.max_delay < limits.delay) {
        snprintf(why, size, "max-delay=%d is below delay=%d", limits.max_delay, limits.delay);
        return false;
    }
    return true;
}

// The descriptor a notification-fd file names: digits, blanks around them
// allowed; false with the reason in why.
inline bool parse_notification_fd(std::string_view text, int& fd, char* why, size_t size)
{
    using namespace service_files_detail;
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    int w = static_cast<int>(text.size() > 64 ? 64 : text.size());
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        snprintf(why, size, "\"%.*s\" is not a descriptor number", w, text.data());
        return false;
    }
    if (!parse_bounded(text, min_notification_fd, max_notification_fd, fd)) {
        snprintf(why, size, "%.*s: not a descriptor a service may get (%d to %d)", w, text.data(),
                 min_notification_fd, max_notification_fd);
        return false;
    }
    return true;
}

#include "core/time.hpp"

#include <cstdint>

namespace nt {

namespace {

using namespace std::chrono;

void append_digits(std::string& out, std::int64_t value, int width) {
    char buf[20];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

// Writes the calendar date and time of day to whole seconds; sub is what lies below the
// second, always in [0, 1s).
template <typename Duration>
Duration append_date_time(std::string& out, sys_time<Duration> t) {
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<Duration> tod{t - day};
    append_digits(out, static_cast<int>(ymd.year()), 4);
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(ymd.month()), 2);
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(ymd.day()), 2);
    out.push_back('T');
    append_digits(out, tod.hours().count(), 2);
    out.push_back(':');
    append_digits(out, tod.minutes().count(), 2);
    out.push_back(':');
    append_digits(out, tod.seconds().count(), 2);
    return tod.subseconds();
}

bool read_digits(std::string_view text, std::size_t pos, std::size_t width, int& value) {
    value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::string now_timestamp_text() {
    return format_timestamp_text(system_clock::now());
}

std::string format_timestamp_text(system_clock::time_point t) {
    std::string out;
    out.reserve(24);
    const milliseconds ms = append_date_time(out, floor<milliseconds>(t));
    out.push_back('.');
    append_digits(out, ms.count(), 3);
    out.push_back('Z');
    return out;
}

std::optional<system_clock::time_point> parse_timestamp_text(std::string_view text) {
    if (text.size() != 24)
        return std::nullopt;
    const auto at = [&](std::size_t i, char c) { return text[i] == c; };
    if (!at(4, '-') || !at(7, '-') || !at(10, 'T') || !at(13, ':') || !at(16, ':') ||
        !at(19, '.') || !at(23, 'Z')) {
        return std::nullopt;
    }
    int y, mo, d, h, mi, s, ms;
    if (!read_digits(text, 0, 4, y) || !read_digits(text, 5, 2, mo) ||
        !read_digits(text, 8, 2, d) || !read_digits(text, 11, 2, h) ||
        !read_digits(text, 14, 2, mi) || !read_digits(text, 17, 2, s) ||
        !read_digits(text, 20, 3, ms)) {
        return std::nullopt;
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                             day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    const sys_time<milliseconds> t =
        sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
    // The years a system_clock time point cannot hold (about 1678 to 2262 with nanoseconds)
    // are refused rather than wrapped.
    const auto limit = duration_cast<milliseconds>(system_clock::duration::max());
    if (t.time_since_epoch() > limit || t.time_since_epoch() < -limit)
        return std::nullopt;
    return time_point_cast<system_clock::duration>(t);
}

std::string format_datetime_utc(system_clock::time_point t) {
    std::string out;
    out.reserve(30);
    const auto sub = duration_cast<nanoseconds>(append_date_time(out, t)).count();
    if (sub != 0) {
        out.push_back('.');
        if (sub % 1'000'000 == 0) {
            append_digits(out, sub / 1'000'000, 3);
        } else if (sub % 1'000 == 0) {
            append_digits(out, sub / 1'000, 6);
        } else {
            append_digits(out, sub, 9);
        }
    }
    out.push_back('Z');
    return out;
}

}  // namespace nt

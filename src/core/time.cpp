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

}  // namespace

bool read_fixed_digits(std::string_view text, std::size_t pos, std::size_t width, int& value) {
    if (pos + width > text.size())
        return false;
    value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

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
    if (!read_fixed_digits(text, 0, 4, y) || !read_fixed_digits(text, 5, 2, mo) ||
        !read_fixed_digits(text, 8, 2, d) || !read_fixed_digits(text, 11, 2, h) ||
        !read_fixed_digits(text, 14, 2, mi) || !read_fixed_digits(text, 17, 2, s) ||
        !read_fixed_digits(text, 20, 3, ms)) {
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

std::optional<Instant> parse_rfc3339_instant(std::string_view text, Rfc3339Forms forms) {
    // Date, separator, time of day to whole seconds: 19 characters, then at least "Z".
    if (text.size() < 20)
        return std::nullopt;
    const auto at = [&](std::size_t i, char c) { return text[i] == c; };
    const bool separator = at(10, 'T') || at(10, 't') || (forms.space_separator && at(10, ' '));
    if (!at(4, '-') || !at(7, '-') || !separator || !at(13, ':') || !at(16, ':'))
        return std::nullopt;
    int y, mo, d, h, mi, s;
    if (!read_fixed_digits(text, 0, 4, y) || !read_fixed_digits(text, 5, 2, mo) ||
        !read_fixed_digits(text, 8, 2, d) || !read_fixed_digits(text, 11, 2, h) ||
        !read_fixed_digits(text, 14, 2, mi) || !read_fixed_digits(text, 17, 2, s)) {
        return std::nullopt;
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                             day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || s > (forms.leap_second ? 60 : 59))
        return std::nullopt;

    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (at(pos, '.')) {
        ++pos;
        const std::size_t first = pos;
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == first)
            return std::nullopt;
    }
    if (pos >= text.size())
        return std::nullopt;
    int offset_minutes = 0;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        if (text.size() - pos != 6 || text[pos + 3] != ':')
            return std::nullopt;
        int oh, om;
        if (!read_fixed_digits(text, pos + 1, 2, oh) || !read_fixed_digits(text, pos + 4, 2, om) ||
            oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    const std::int64_t day_number = sys_days{ymd}.time_since_epoch().count();
    const std::int64_t secs = day_number * 86400 + h * 3600 + mi * 60 + s - offset_minutes * 60;
    return Instant{secs, static_cast<std::int32_t>(nanos)};
}

std::string format_instant_timestamp(Instant at) {
    std::string out;
    out.reserve(24);
    append_date_time(out, sys_seconds{seconds{at.seconds}});
    out.push_back('.');
    append_digits(out, at.nanos / 1'000'000, 3);
    out.push_back('Z');
    return out;
}

std::optional<system_clock::time_point> parse_rfc3339_utc(std::string_view text) {
    const auto read = parse_rfc3339_instant(text);
    if (!read)
        return std::nullopt;
    const auto limit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
    if (read->seconds > limit || read->seconds < -limit)
        return std::nullopt;
    return time_point_cast<system_clock::duration>(sys_seconds{seconds{read->seconds}}) +
           duration_cast<system_clock::duration>(nanoseconds{read->nanos});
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

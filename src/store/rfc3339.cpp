#include "store/rfc3339.hpp"

namespace nt::store {

namespace {

using namespace std::chrono;

constexpr std::int64_t k_nanos_per_second = 1'000'000'000;
// 0000-01-01T00:00:00Z in seconds since 1970.
constexpr std::int64_t k_earliest_stamp_seconds =
    static_cast<std::int64_t>(sys_days{year{0} / January / 1}.time_since_epoch().count()) * 86400;

bool digits(std::string_view text, std::size_t pos, std::size_t width, int& value) {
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

// Brings both parts of a difference to the same sign, so that cutting each part toward
// zero cuts the whole toward zero.
void same_sign(std::int64_t& seconds, std::int64_t& nanos) {
    if (seconds > 0 && nanos < 0) {
        seconds -= 1;
        nanos += k_nanos_per_second;
    } else if (seconds < 0 && nanos > 0) {
        seconds += 1;
        nanos -= k_nanos_per_second;
    }
}

void append_digits(std::string& out, std::int64_t value, int width) {
    char buf[20];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

Instant instant_of(system_clock::time_point t) {
    const auto whole = floor<seconds>(t);
    const auto rest = duration_cast<nanoseconds>(t - whole);
    return {whole.time_since_epoch().count(), static_cast<std::int32_t>(rest.count())};
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) ||
        text[7] != '-' || !digits(text, 8, 2, d))
        return std::nullopt;
    const char sep = text[10];
    if (sep != 'T' && sep != 't' && sep != ' ')
        return std::nullopt;
    if (!digits(text, 11, 2, h) || text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' ||
        !digits(text, 17, 2, s))
        return std::nullopt;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                             day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60)
        return std::nullopt;

    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        std::int64_t scale = k_nanos_per_second;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits below the nanosecond are read and dropped.
            if (scale > 1) {
                scale /= 10;
                nanos += (text[pos] - '0') * scale;
            }
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
    }
    if (pos >= text.size())
        return std::nullopt;
    std::int64_t offset = 0;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const bool minus = text[pos] == '-';
        int oh = 0, om = 0;
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 3600 + om * 60) * (minus ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    const std::int64_t day_number = sys_days{ymd}.time_since_epoch().count();
    const std::int64_t secs = day_number * 86400 + h * 3600 + mi * 60 + s - offset;
    return Instant{secs, static_cast<std::int32_t>(nanos)};
}

std::int64_t whole_milliseconds_between(Instant later, Instant earlier) {
    std::int64_t seconds = later.seconds - earlier.seconds;
    std::int64_t nanos = std::int64_t{later.nanos} - earlier.nanos;
    same_sign(seconds, nanos);
    return seconds * 1000 + nanos / 1'000'000;
}

std::int64_t whole_seconds_between(Instant later, Instant earlier) {
    std::int64_t seconds = later.seconds - earlier.seconds;
    std::int64_t nanos = std::int64_t{later.nanos} - earlier.nanos;
    same_sign(seconds, nanos);
    return seconds;
}

std::optional<Instant> instant_before(Instant at, std::int64_t seconds) {
    if (seconds < 0)
        return std::nullopt;
    // at.seconds - seconds >= earliest, written so that it cannot overflow.
    if (at.seconds < k_earliest_stamp_seconds || seconds > at.seconds - k_earliest_stamp_seconds)
        return std::nullopt;
    return Instant{at.seconds - seconds, at.nanos};
}

std::string format_instant_timestamp(Instant at) {
    const std::int64_t day_number =
        at.seconds >= 0 ? at.seconds / 86400 : -((-at.seconds + 86399) / 86400);
    const std::int64_t in_day = at.seconds - day_number * 86400;
    const year_month_day ymd{sys_days{days{day_number}}};
    std::string out;
    out.reserve(24);
    append_digits(out, static_cast<int>(ymd.year()), 4);
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(ymd.month()), 2);
    out.push_back('-');
    append_digits(out, static_cast<unsigned>(ymd.day()), 2);
    out.push_back('T');
    append_digits(out, in_day / 3600, 2);
    out.push_back(':');
    append_digits(out, in_day / 60 % 60, 2);
    out.push_back(':');
    append_digits(out, in_day % 60, 2);
    out.push_back('.');
    append_digits(out, at.nanos / 1'000'000, 3);
    out.push_back('Z');
    return out;
}

}  // namespace nt::store

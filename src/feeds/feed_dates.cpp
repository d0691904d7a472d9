/*
 * Turns the date texts of feeds into UTC instants, and instants into stored text. parse_feed_date
 * tries the strict W3C reader and then the looser RFC 822 one, each on a trimmed view of the text.
 * Both walk it with a cursor that the small readers move on, and gather the parts in a Fields
 * whose defaults stand for what the text leaves out. The digits read may name no real date, so
 * both end in to_instant, which checks the calendar and clock ranges before it makes an Instant.
 */
#include "feeds/feed_dates.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "core/text.hpp"

namespace nt::feeds {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that the leap day ends its year and January and February
    // belong to the year before. 1970-01-01 gives y = 1969, era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Division rounds toward zero, so a negative year is first lowered by 399 to reach the era
    // below: y = -1 gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must lie in 1..12, as it indexes the table; to_instant checks the month before it calls this.
int days_in_month(int y, int m) {
    static constexpr std::array<int, 12> k_days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : k_days[static_cast<std::size_t>(m - 1)];
}

struct Fields {
    int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::int32_t nanos = 0;
    int offset_minutes = 0;
};

std::optional<Instant> to_instant(const Fields& f) {
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month))
        return std::nullopt;
    // 24:00:00 is the end of the day some writers use.
    const bool end_of_day = f.hour == 24 && f.minute == 0 && f.second == 0 && f.nanos == 0;
    // 24:00:00 passes, and the sum below carries it over: 2024-01-31T24:00:00 comes out as
    // 2024-02-01T00:00:00.
    if ((f.hour > 23 && !end_of_day) || f.minute > 59 || f.second > 60)
        return std::nullopt;
    // These are the days of the local date. Taking the offset off the sum may move the instant to
    // another day: 00:30 on 1 May at +02:00 is 22:30 on 30 April in UTC.
    const std::int64_t days =
        days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
    // A leap second reads as the first second of the next minute.
    const std::int64_t seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second -
                                 static_cast<std::int64_t>(f.offset_minutes) * 60;
    return Instant{seconds, f.nanos};
}

// Reads a run of 1..max digits at pos.
bool read_digits(std::string_view t, std::size_t& pos, std::size_t min, std::size_t max, int& value) {
    // pos and value change only on success, so a caller can try another reading at the same place.
    // A longer run is no error: with max 2, "2024" gives 20 and leaves "24" unread. Callers ask
    // for at most four digits, which keeps v well inside an int.
    std::size_t n = 0;
    int v = 0;
    while (pos + n < t.size() && n < max && is_digit(t[pos + n])) {
        v = v * 10 + (t[pos + n] - '0');
        ++n;
    }
    if (n < min)
        return false;
    value = v;
    pos += n;
    return true;
}

void skip_spaces(std::string_view t, std::size_t& pos) {
    while (pos < t.size() && is_space(t[pos]))
        ++pos;
}

// Fraction digits after "." or ","; digits past nanoseconds are dropped.
void read_fraction(std::string_view t, std::size_t& pos, std::int32_t& nanos) {
    if (pos >= t.size() || (t[pos] != '.' && t[pos] != ',') || pos + 1 >= t.size() || !is_digit(t[pos + 1]))
        return;
    ++pos;
    // The digits "25" give 200000000 + 50000000. After nine digits scale is 0, so further ones are
    // passed over and add nothing.
    std::int32_t scale = 100000000;
    nanos = 0;
    while (pos < t.size() && is_digit(t[pos])) {
        nanos += (t[pos] - '0') * scale;
        scale /= 10;
        ++pos;
    }
}

// "+HH:MM", "+HHMM", "+HH" or "-..." at pos.
bool read_numeric_offset(std::string_view t, std::size_t& pos, int& minutes) {
    if (pos >= t.size() || (t[pos] != '+' && t[pos] != '-'))
        return false;
    const int sign = t[pos] == '-' ? -1 : 1;
    std::size_t p = pos + 1;
    int hh = 0, mm = 0;
    std::size_t start = p;
    if (!read_digits(t, p, 1, 4, hh))
        return false;
    // "0530" is read as 530 and split into 5 and 30, and "530" splits the same way. One or two
    // digits are hours, with minutes only after a colon.
    if (p - start == 4) {
        mm = hh % 100;
        hh /= 100;
    } else if (p - start == 3) {
        mm = hh % 100;
        hh /= 100;
    } else if (p < t.size() && t[p] == ':') {
        ++p;
        if (!read_digits(t, p, 2, 2, mm))
            return false;
    }
    if (hh > 23 || mm > 59)
        return false;
    minutes = sign * (hh * 60 + mm);
    pos = p;
    return true;
}

struct ZoneName {
    std::string_view name;
    int minutes;
};

// Names are in lower case because read_zone lowers the text before comparing. Minutes count east
// of UTC. A name in use for several zones has one meaning here: "cst" is -360 and "bst" is 60.
constexpr ZoneName k_zones[] = {
    {"gmt", 0},      {"ut", 0},       {"utc", 0},      {"z", 0},        {"wet", 0},
    {"est", -300},   {"edt", -240},   {"cst", -360},   {"cdt", -300},   {"mst", -420},
    {"mdt", -360},   {"pst", -480},   {"pdt", -420},   {"ast", -240},   {"adt", -180},
    {"akst", -540},  {"akdt", -480},  {"hst", -600},   {"nst", -210},   {"ndt", -150},
    {"cet", 60},     {"cest", 120},   {"met", 60},     {"mest", 120},   {"eet", 120},
    {"eest", 180},   {"west", 60},    {"bst", 60},     {"msk", 180},    {"jst", 540},
    {"kst", 540},    {"hkt", 480},    {"sgt", 480},    {"awst", 480},   {"acst", 570},
    {"acdt", 630},   {"aest", 600},   {"aedt", 660},   {"nzst", 720},   {"nzdt", 780},
};

// A zone after the time: a numeric offset, a name (with an offset after GMT/UTC), or
// nothing, which means UTC. An unknown name is UTC too, as most readers take it.
bool read_zone(std::string_view t, std::size_t& pos, int& minutes) {
    skip_spaces(t, pos);
    minutes = 0;
    if (pos >= t.size())
        return true;
    if (read_numeric_offset(t, pos, minutes))
        return true;
    std::size_t p = pos;
    while (p < t.size() && is_alpha(t[p]))
        ++p;
    if (p == pos)
        return true;
    const std::string name = ascii_lowercase(t.substr(pos, p - pos));
    pos = p;
    for (const auto& z : k_zones)
        if (z.name == name)
            minutes = z.minutes;
    // "GMT+2" gives 120, the number replacing the 0 from the table. Other names take no number:
    // "EST-5" stays at -300 and the "-5" is left unread.
    if (name == "gmt" || name == "utc" || name == "ut") {
        int extra = 0;
        if (read_numeric_offset(t, pos, extra))
            minutes = extra;
    }
    return true;
}

int month_from_name(std::string_view word) {
    static constexpr std::array<std::string_view, 12> k_months = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    // The first three letters decide, in either case, so "Sept" and "SEPTEMBER" are both 9. 0
    // means no month.
    if (word.size() < 3)
        return 0;
    const std::string lower = ascii_lowercase(word);
    for (std::size_t i = 0; i < k_months.size(); ++i)
        if (lower.starts_with(k_months[i]))
            return static_cast<int>(i + 1);
    return 0;
}

int year_from_digits(int value, std::size_t digits) {
    // The count of digits written decides, not the value: "49" is 2049, "50" is 1950, "103" is
    // 2003, and "0049" stays the year 49.
    if (digits == 2)
        return value < 50 ? 2000 + value : 1900 + value;
    if (digits == 3)
        return 1900 + value;
    return value;
}

// "HH:MM[:SS[.fff]]" at pos.
bool read_clock(std::string_view t, std::size_t& pos, Fields& f) {
    if (!read_digits(t, pos, 1, 2, f.hour))
        return false;
    if (pos >= t.size() || t[pos] != ':')
        return false;
    ++pos;
    if (!read_digits(t, pos, 2, 2, f.minute))
        return false;
    if (pos < t.size() && t[pos] == ':') {
        ++pos;
        if (!read_digits(t, pos, 2, 2, f.second))
            return false;
        read_fraction(t, pos, f.nanos);
    }
    return true;
}

std::string_view trim_ascii(std::string_view t) {
    while (!t.empty() && is_space(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && is_space(t.back()))
        t.remove_suffix(1);
    return t;
}

}  // namespace

std::optional<Instant> parse_w3c_date(std::string_view text) {
    const std::string_view t = trim_ascii(text);
    Fields f;
    std::size_t pos = 0;
    if (!read_digits(t, pos, 4, 4, f.year))
        return std::nullopt;
    if (pos < t.size()) {
        if (t[pos] != '-')
            return std::nullopt;
        ++pos;
        if (!read_digits(t, pos, 2, 2, f.month))
            return std::nullopt;
        if (pos < t.size()) {
            if (t[pos] != '-')
                return std::nullopt;
            ++pos;
            if (!read_digits(t, pos, 2, 2, f.day))
                return std::nullopt;
        }
    }
    if (pos < t.size()) {
        if (t[pos] != 'T' && t[pos] != 't' && t[pos] != ' ')
            return std::nullopt;
        ++pos;
        skip_spaces(t, pos);
        if (!read_clock(t, pos, f))
            return std::nullopt;
        skip_spaces(t, pos);
        // No zone leaves the offset at 0, which is UTC. A zone name other than Z makes the text
        // fail here.
        if (pos < t.size()) {
            if (t[pos] == 'Z' || t[pos] == 'z') {
                ++pos;
            } else if (!read_numeric_offset(t, pos, f.offset_minutes)) {
                return std::nullopt;
            }
        }
        skip_spaces(t, pos);
        // Leftover text refuses the date, whereas parse_rfc822_date does not look at what follows
        // the zone.
        if (pos != t.size())
            return std::nullopt;
    }
    return to_instant(f);
}

std::optional<Instant> parse_rfc822_date(std::string_view text) {
    const std::string_view t = trim_ascii(text);
    Fields f;
    std::size_t pos = 0;
    // A weekday, right or wrong, or any word before the day.
    if (pos < t.size() && is_alpha(t[pos])) {
        std::size_t p = pos;
        while (p < t.size() && is_alpha(t[p]))
            ++p;
        const std::string_view word = t.substr(pos, p - pos);
        // "Jan 02 2006 15:04:05": the month first.
        if (const int m = month_from_name(word); m && p < t.size() && p + 1 < t.size() &&
                                                 is_space(t[p]) && is_digit(t[p + 1])) {
            std::size_t q = p;
            skip_spaces(t, q);
            int day = 0;
            std::size_t day_start = q;
            if (read_digits(t, q, 1, 2, day) && q < t.size() && (t[q] == ' ' || t[q] == ',') &&
                q - day_start <= 2) {
                std::size_t r = q;
                if (r < t.size() && t[r] == ',')
                    ++r;
                skip_spaces(t, r);
                int year = 0;
                std::size_t ys = r;
                // This form needs a four-digit year that ends at white space or at the end of the
                // text. Where the text does not fit, f is still untouched and the word is skipped
                // below like a weekday.
                if (read_digits(t, r, 4, 4, year) && (r == t.size() || is_space(t[r]))) {
                    f.month = m;
                    f.day = day;
                    f.year = year_from_digits(year, r - ys);
                    skip_spaces(t, r);
                    if (r < t.size() && !read_clock(t, r, f))
                        return std::nullopt;
                    read_zone(t, r, f.offset_minutes);
                    return to_instant(f);
                }
            }
        }
        pos = p;
        while (pos < t.size() && (t[pos] == ',' || t[pos] == '.' || is_space(t[pos])))
            ++pos;
    }
    // "Sun, 06-Nov-94 08:49:37 GMT" is read from here as day 6, month 11 and year 94, which
    // becomes 1994.
    if (!read_digits(t, pos, 1, 2, f.day))
        return std::nullopt;
    while (pos < t.size() && (is_space(t[pos]) || t[pos] == '-' || t[pos] == '/'))
        ++pos;
    std::size_t p = pos;
    while (p < t.size() && is_alpha(t[p]))
        ++p;
    f.month = month_from_name(t.substr(pos, p - pos));
    if (!f.month)
        return std::nullopt;
    pos = p;
    while (pos < t.size() && (is_space(t[pos]) || t[pos] == '-' || t[pos] == '/' || t[pos] == ','))
        ++pos;
    const std::size_t year_start = pos;
    if (!read_digits(t, pos, 2, 4, f.year))
        return std::nullopt;
    f.year = year_from_digits(f.year, pos - year_start);
    skip_spaces(t, pos);
    if (pos < t.size() && is_digit(t[pos])) {
        if (!read_clock(t, pos, f))
            return std::nullopt;
    }
    read_zone(t, pos, f.offset_minutes);
    return to_instant(f);
}

std::optional<Instant> parse_feed_date(std::string_view text) {
    // No text reads both ways: this form starts with four digits, while the other takes at most
    // two before it looks for the name of a month.
    if (auto at = parse_w3c_date(text))
        return at;
    return parse_rfc822_date(text);
}

std::optional<std::string> instant_timestamp_text(Instant at) {
    constexpr std::int64_t k_first = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t k_last = 253402300799;   // 9999-12-31T23:59:59Z
    // An offset can carry a four-digit year over the edge: 9999-12-31T23:59:59-01:00 falls in the
    // year 10000 and gives no text.
    if (at.seconds < k_first || at.seconds > k_last)
        return std::nullopt;
    return format_instant_timestamp(at);
}

}  // namespace nt::feeds

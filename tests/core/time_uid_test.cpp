#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "core/time.hpp"
#include "core/uid.hpp"

namespace nt {
namespace {

using namespace std::chrono;

sys_time<nanoseconds> at(year_month_day ymd, nanoseconds since_midnight) {
    return sys_days{ymd} + since_midnight;
}

TEST(TimestampText, WritesMillisecondsCutTowardTheEarlierMillisecond) {
    struct Case {
        system_clock::time_point t;
        std::string_view text;
    };
    const Case cases[] = {
        {at(2025y / 3 / 9, 14h + 5min + 7s + 42ms), "2025-03-09T14:05:07.042Z"},
        {at(2025y / 3 / 9, 14h + 5min + 7s), "2025-03-09T14:05:07.000Z"},
        {at(2025y / 3 / 1, 8h + 15min + 30s + 250ms + 999999ns), "2025-03-01T08:15:30.250Z"},
        {at(2024y / 2 / 29, 23h + 59min + 59s + 999999999ns), "2024-02-29T23:59:59.999Z"},
        {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59.999Z"},
        {system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999Z"},
        {system_clock::time_point{} - 1ms - 1ns, "1969-12-31T23:59:59.998Z"},
        {at(1900y / 1 / 1, 0ns), "1900-01-01T00:00:00.000Z"},
        {at(2262y / 1 / 1, 1ms), "2262-01-01T00:00:00.001Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_timestamp_text(c.t), c.text);
    }
}

TEST(TimestampText, TextOrderIsTimeOrderAcrossTheEpoch) {
    const auto epoch = system_clock::time_point{};
    std::vector<std::string> texts;
    for (auto d : {-1500ms, -1001ms, -1000ms, -999ms, -1ms, 0ms, 1ms, 999ms, 1000ms}) {
        texts.push_back(format_timestamp_text(epoch + d));
    }
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
}

TEST(TimestampText, NowHasTheShapeAndReadsBackNearTheClock) {
    const auto before = floor<milliseconds>(system_clock::now());
    const std::string text = now_timestamp_text();
    const auto after = system_clock::now();
    ASSERT_EQ(text.size(), 24u);
    const auto parsed = parse_timestamp_text(text);
    ASSERT_TRUE(parsed);
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);
}

TEST(ParseTimestampText, ReadsOnlyTheStrictForm) {
    const std::string_view good[] = {"2025-03-09T14:05:07.042Z", "1969-12-31T23:59:59.999Z",
                                     "2024-02-29T00:00:00.000Z", "1970-01-01T00:00:00.000Z"};
    for (auto text : good) {
        const auto t = parse_timestamp_text(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(format_timestamp_text(*t), text);
    }
    const std::string_view bad[] = {
        "",
        "2025-03-09T14:05:07.042",
        "2025-03-09T14:05:07.042z",
        "2025-03-09 14:05:07.042Z",
        "2025-03-09T14:05:07.42Z",
        "2025-03-09T14:05:07Z",
        "2025-03-09T14:05:07.0420Z",
        "2025-13-09T14:05:07.042Z",
        "2025-00-09T14:05:07.042Z",
        "2025-02-29T14:05:07.042Z",
        "2025-04-31T14:05:07.042Z",
        "2025-03-00T14:05:07.042Z",
        "2025-03-09T24:00:00.000Z",
        "2025-03-09T14:60:07.042Z",
        "2025-03-09T14:05:60.042Z",
        "2025-03-09T14:05:07,042Z",
        "+025-03-09T14:05:07.042Z",
        "2025-03-09T14:05:-7.042Z",
        "9999-12-31T23:59:59.999Z",  // beyond what the clock type holds
    };
    for (auto text : bad) {
        EXPECT_FALSE(parse_timestamp_text(text)) << text;
    }
}

TEST(FormatDatetimeUtc, WritesTheFewestFractionDigitsThatHoldTheValue) {
    struct Case {
        system_clock::time_point t;
        std::string_view text;
    };
    const Case cases[] = {
        {at(2025y / 3 / 9, 14h + 5min + 7s), "2025-03-09T14:05:07Z"},
        {at(2025y / 3 / 9, 14h + 5min + 7s + 500ms), "2025-03-09T14:05:07.500Z"},
        {at(2025y / 3 / 9, 14h + 5min + 7s + 42ms), "2025-03-09T14:05:07.042Z"},
        {at(2025y / 3 / 9, 14h + 5min + 7s + 1us), "2025-03-09T14:05:07.000001Z"},
        {at(2025y / 3 / 9, 14h + 5min + 7s + 123456us), "2025-03-09T14:05:07.123456Z"},
        {at(2025y / 3 / 9, 14h + 5min + 7s + 1ns), "2025-03-09T14:05:07.000000001Z"},
        {at(2025y / 3 / 9, 14h + 5min + 7s + 123456780ns), "2025-03-09T14:05:07.123456780Z"},
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
        {system_clock::time_point{} - 250ms, "1969-12-31T23:59:59.750Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_datetime_utc(c.t), c.text);
    }
}

TEST(ParseRfc3339Utc, OffsetsFractionsAndRefusals) {
    struct Case {
        std::string_view text;
        std::optional<system_clock::time_point> t;
    };
    const auto t0 = at(2025y / 3 / 9, 14h + 5min + 7s);
    const Case cases[] = {
        {"2025-03-09T14:05:07Z", t0},
        {"2025-03-09t14:05:07z", t0},
        {"2025-03-09T16:05:07+02:00", t0},
        {"2025-03-09T09:35:07-04:30", t0},
        {"2025-03-09T14:05:07-00:00", t0},
        {"2025-03-10T00:05:07+10:00", t0},
        {"2025-03-09T14:05:07.5Z", t0 + 500ms},
        {"2025-03-09T14:05:07.250Z", t0 + 250ms},
        {"2025-03-09T14:05:07.123456789Z", t0 + 123456789ns},
        // Digits past nanoseconds are dropped, never rounded up.
        {"2025-03-09T14:05:07.1234567899Z", t0 + 123456789ns},
        {"1969-12-31T23:59:59.75Z", system_clock::time_point{} - 250ms},
        {"2025-03-09T14:05:07", std::nullopt},
        {"2025-03-09T14:05:07.Z", std::nullopt},
        {"2025-03-09T14:05:07+0200", std::nullopt},
        {"2025-03-09T14:05:07+02:00 ", std::nullopt},
        {"2025-03-09T14:05:07+24:00", std::nullopt},
        {"2025-03-09 14:05:07Z", std::nullopt},
        {"2024-02-29T00:00:00Z", at(2024y / 2 / 29, 0ns)},
        {"2025-02-29T14:05:07Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-3-09T14:05:07Z", std::nullopt},
        {"2025-03-09T24:00:00Z", std::nullopt},
        {"2025-03-09T14:60:00Z", std::nullopt},
        {"2025-03-09T14:05:60Z", std::nullopt},
        {"9999-12-31T23:59:59Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_rfc3339_utc(c.text), c.t) << c.text;
    }
}

TEST(ParseRfc3339Instant, LooserFormsOnlyWhenAsked) {
    constexpr Rfc3339Forms strict{};
    constexpr Rfc3339Forms space{.space_separator = true};
    constexpr Rfc3339Forms leap{.leap_second = true};
    const Instant noon{1717243200, 0};  // 2024-06-01T12:00:00Z
    const struct {
        std::string_view text;
        Rfc3339Forms forms;
        std::optional<Instant> at;
    } cases[] = {
        {"2024-06-01T12:00:00Z", strict, noon},
        {"2024-06-01 12:00:00Z", strict, std::nullopt},
        {"2024-06-01 14:00:00+02:00", space, noon},
        {"2024-06-01_12:00:00Z", space, std::nullopt},
        {"2024-06-01T11:59:60Z", strict, std::nullopt},
        {"2024-06-01T11:59:60Z", leap, noon},
        {"2024-06-01T11:59:61Z", leap, std::nullopt},
        {"2024-06-01 11:59:60Z", leap, std::nullopt},
        // Every four-digit year fits, past what a time point holds.
        {"9999-12-31T23:59:59.5Z", strict, Instant{253402300799, 500000000}},
        {"0000-01-01T00:00:00Z", strict, Instant{-62167219200, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_rfc3339_instant(c.text, c.forms), c.at) << c.text;
}

TEST(ReadFixedDigits, ExactlyTheWidthInsideTheText) {
    const struct {
        std::string_view text;
        std::size_t pos, width;
        std::optional<int> value;
    } cases[] = {
        {"20250309", 0, 4, 2025},
        {"20250309", 4, 2, 3},
        {"20250309", 6, 2, 9},
        {"20250309", 7, 2, std::nullopt},
        {"2025-3", 5, 2, std::nullopt},
        {"20a5", 0, 4, std::nullopt},
        {"", 0, 0, 0},
    };
    for (const auto& c : cases) {
        int value = -1;
        const bool read = read_fixed_digits(c.text, c.pos, c.width, value);
        EXPECT_EQ(read ? std::optional(value) : std::nullopt, c.value) << c.text << " " << c.pos;
    }
}

TEST(FormatInstantTimestamp, MillisecondsCutOverEveryFourDigitYear) {
    const struct {
        Instant at;
        std::string_view text;
    } cases[] = {
        {Instant{-62167219200, 999999999}, "0000-01-01T00:00:00.999Z"},
        {Instant{-1, 500000000}, "1969-12-31T23:59:59.500Z"},
        {Instant{1717243200, 1999999}, "2024-06-01T12:00:00.001Z"},
        {Instant{253402300799, 0}, "9999-12-31T23:59:59.000Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_instant_timestamp(c.at), c.text);
}

struct UuidBits {
    std::uint64_t hi = 0, lo = 0;
};

// Reads the 36-character form, failing the test when its shape is wrong.
UuidBits parse_uuid(const std::string& text) {
    UuidBits bits;
    EXPECT_EQ(text.size(), 36u) << text;
    int nibbles = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, '-') << text;
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        EXPECT_TRUE(hex) << text;
        const std::uint64_t v = c <= '9' ? c - '0' : c - 'a' + 10;
        std::uint64_t& half = nibbles < 16 ? bits.hi : bits.lo;
        half = (half << 4) | v;
        ++nibbles;
    }
    return bits;
}

int version_of(UuidBits b) {
    return static_cast<int>((b.hi >> 12) & 0xF);
}
int variant_of(UuidBits b) {
    return static_cast<int>(b.lo >> 62);
}
std::uint64_t ms_of(UuidBits b) {
    return b.hi >> 16;
}
std::uint64_t counter_of(UuidBits b) {
    return ((b.hi & 0xFFF) << 30) | ((b.lo >> 32) & ((std::uint64_t{1} << 30) - 1));
}

std::uint64_t clock_ms() {
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

TEST(UuidV7, CarriesTheClockVersionAndVariant) {
    const auto before = clock_ms();
    const std::string text = new_uuid_text();
    const auto after = clock_ms();
    const UuidBits bits = parse_uuid(text);
    EXPECT_EQ(version_of(bits), 7);
    EXPECT_EQ(variant_of(bits), 0b10);
    EXPECT_GE(ms_of(bits), before);
    EXPECT_LE(ms_of(bits), after);
}

TEST(UuidV7, StrictlyIncreasingAcrossThreads) {
    constexpr int k_threads = 4;
    constexpr int k_per_thread = 5000;
    std::vector<std::vector<std::string>> made(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&made, t] {
            made[t].reserve(k_per_thread);
            for (int i = 0; i < k_per_thread; ++i)
                made[t].push_back(new_uuid_text());
        });
    }
    for (auto& th : threads)
        th.join();

    std::set<std::string> all;
    for (const auto& list : made) {
        // Each thread sees its own uids increase, as text and as 128-bit values.
        for (std::size_t i = 1; i < list.size(); ++i) {
            ASSERT_LT(list[i - 1], list[i]);
            const UuidBits a = parse_uuid(list[i - 1]), b = parse_uuid(list[i]);
            ASSERT_TRUE(a.hi < b.hi || (a.hi == b.hi && a.lo < b.lo));
        }
        for (const auto& u : list) {
            const UuidBits bits = parse_uuid(u);
            ASSERT_EQ(version_of(bits), 7) << u;
            ASSERT_EQ(variant_of(bits), 0b10) << u;
        }
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), std::size_t{k_threads * k_per_thread});
    // Strictly increasing across threads: (time, counter) never repeats.
    std::set<std::pair<std::uint64_t, std::uint64_t>> ordered;
    for (const auto& u : all) {
        const UuidBits bits = parse_uuid(u);
        ordered.emplace(ms_of(bits), counter_of(bits));
    }
    EXPECT_EQ(ordered.size(), all.size());
}

TEST(UuidV7Sequence, CountsWithinAMillisecondAndReseedsOnANewOne) {
    constexpr std::uint64_t seed_mask = (std::uint64_t{1} << 41) - 1;
    constexpr std::uint64_t counter_max = (std::uint64_t{1} << 42) - 1;
    struct Step {
        std::uint64_t now_ms;
        std::uint64_t seed;
        std::uint64_t ms;
        std::uint64_t counter;
    };
    const Step steps[] = {
        {1000, 5, 1000, 5},   // first uid: the seed, low 41 bits
        {1000, 99, 1000, 6},  // same millisecond: +1, seed unused
        {1000, 99, 1000, 7},
        {1001, ~std::uint64_t{0}, 1001, seed_mask},  // new millisecond: only 41 bits taken
        {1001, 0, 1001, seed_mask + 1},              // counts into the 42nd bit
        {900, 0, 1001, seed_mask + 2},               // clock went back: last time kept
        {1005, counter_max - 2, 1005, (counter_max - 2) & seed_mask},
    };
    detail::Uuid7Sequence seq;
    for (const auto& s : steps) {
        const auto f = seq.next(s.now_ms, s.seed);
        EXPECT_EQ(f.unix_ms, s.ms) << s.now_ms;
        EXPECT_EQ(f.counter, s.counter) << s.now_ms;
    }

    // When the counter would pass 42 bits, the time moves on by a millisecond.
    detail::Uuid7Sequence full;
    full.started = true;
    full.last_ms = 2000;
    full.counter = counter_max - 1;
    EXPECT_EQ(full.next(2000, 0).counter, counter_max);
    const auto moved = full.next(2000, 77);
    EXPECT_EQ(moved.unix_ms, 2001u);
    EXPECT_EQ(moved.counter, 77u);
    const auto after = full.next(2001, 5);  // the clock catches up: still counting
    EXPECT_EQ(after.unix_ms, 2001u);
    EXPECT_EQ(after.counter, 78u);
}

TEST(UuidV7Layout, PlacesTimeCounterVersionAndVariant) {
    const std::uint64_t ms = 0x0123456789AB;
    const std::uint64_t counter = (std::uint64_t{0xABC} << 30) | 0x2345678;  // 42 bits
    const auto bytes = detail::uuid7_bytes({ms, counter}, 0xDEADBEEF);
    EXPECT_EQ(detail::uuid_bytes_to_text(bytes), "01234567-89ab-7abc-8234-5678deadbeef");
    const UuidBits bits = parse_uuid(detail::uuid_bytes_to_text(bytes));
    EXPECT_EQ(ms_of(bits), ms);
    EXPECT_EQ(counter_of(bits), counter);

    // A larger counter in the same millisecond gives a larger uid whatever the tail.
    const auto next = detail::uuid7_bytes({ms, counter + 1}, 0);
    EXPECT_LT(detail::uuid_bytes_to_text(bytes), detail::uuid_bytes_to_text(next));
}

TEST(UuidV4, IsRandomWithVersionAndVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string text = new_uuid_v4_text();
        const UuidBits bits = parse_uuid(text);
        ASSERT_EQ(version_of(bits), 4) << text;
        ASSERT_EQ(variant_of(bits), 0b10) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(CaptureToken, IsTwoVersion4UuidsWithoutHyphens) {
    const std::string token = new_capture_token();
    ASSERT_EQ(token.size(), 64u);
    for (std::size_t half = 0; half < 2; ++half) {
        std::string part = token.substr(half * 32, 32);
        part.insert(20, "-");
        part.insert(16, "-");
        part.insert(12, "-");
        part.insert(8, "-");
        const UuidBits bits = parse_uuid(part);
        EXPECT_EQ(version_of(bits), 4) << token;
        EXPECT_EQ(variant_of(bits), 0b10) << token;
    }
    EXPECT_NE(token.substr(0, 32), token.substr(32));
    EXPECT_NE(new_capture_token(), token);
}

}  // namespace
}  // namespace nt

/*
 * Checks string keys that put items in order by plain text comparison, so an item can be moved by
 * rewriting its own key. Fixed tables pin exact results, while seeded random runs check the rule
 * behind them: keys stay valid and strictly increasing. The digits are 0-9, A-Z and a-z with
 * values 0 to 61, which is also their ASCII order.
 */
#include "store/position_keys.hpp"

#include <gtest/gtest.h>

#include <random>

namespace nt::store::position_keys {
namespace {

using Opt = std::optional<std::string>;
// As a bound it means an open end; as a stored key it means the item has none yet.
const Opt none;

TEST(PositionKeys, KeyBetween) {
    struct Case {
        Opt low, high;
        std::string want;
    };
    // A new digit is the midpoint rounded up, with 0 and 62 as the open ends: V is 31, and V to
    // the end gives (31 + 62) / 2, rounded to 47, which is l. Neighbouring digits leave no room,
    // so 1 and 2 give 1V. An empty upper bound counts as open.
    const Case cases[] = {
        {none, none, "V"},   {"V", none, "l"},    {none, "V", "G"},    {"1", "2", "1V"},
        {"V", "W", "VV"},    {none, "1", "0V"},   {none, "01", "00V"}, {"0V", "1", "0l"},
        {"V", "Wx", "W"},    {"1", "105", "103"}, {"VV", "W", "Vl"},   {"z", none, "zV"},
        {"zz", none, "zzV"}, {none, "", "V"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key_between(c.low, c.high), c.want)
            << c.low.value_or("-") << " .. " << c.high.value_or("-");
}

TEST(PositionKeys, KeyBetweenStaysStrictlyBetweenValidNeighbours) {
    // The fixed seed makes each run repeat the same insertions.
    std::mt19937 rng(7);
    std::vector<std::string> keys = {"V"};
    // Keep inserting at random places; the list must stay valid and strictly increasing.
    for (int round = 0; round < 2000; ++round) {
        // The position may equal the size, so inserts before the first key and after the last are
        // tried too.
        const std::size_t at = rng() % (keys.size() + 1);
        const Opt lo = at == 0 ? none : Opt(keys[at - 1]);
        const Opt hi = at == keys.size() ? none : Opt(keys[at]);
        const std::string k = key_between(lo, hi);
        ASSERT_TRUE(is_valid_key(k)) << k;
        if (lo) {
            ASSERT_LT(*lo, k);
        }
        if (hi) {
            ASSERT_LT(k, *hi);
        }
        keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(at), k);
    }
}

TEST(PositionKeys, NKeysBetween) {
    // The values match repeated halving: V first, then G and l around it, then 8 below G and d
    // between V and l.
    EXPECT_EQ(n_keys_between(none, none, 5), (std::vector<std::string>{"8", "G", "V", "d", "l"}));
    EXPECT_EQ(n_keys_between("V", "W", 3), (std::vector<std::string>{"VG", "VV", "Vl"}));
    EXPECT_TRUE(n_keys_between(none, none, 0).empty());
    const auto many = n_keys_between("a", "b", 500);
    ASSERT_EQ(many.size(), 500u);
    for (std::size_t i = 0; i < many.size(); ++i) {
        EXPECT_TRUE(is_valid_key(many[i]));
        EXPECT_LT(i == 0 ? std::string("a") : many[i - 1], many[i]);
    }
    EXPECT_LT(many.back(), "b");
}

TEST(PositionKeys, KeyAfterLargest) {
    EXPECT_EQ(key_after_largest(none), none);
    EXPECT_EQ(key_after_largest("l"), Opt("t"));
    // Not a valid key, yet appending V still gives a text that sorts after it.
    EXPECT_EQ(key_after_largest("a-b"), Opt("a-bV"));
    EXPECT_EQ(key_after_largest(""), Opt("V"));
}

TEST(PositionKeys, Validity) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // A key may not end in 0, because no key fits between a and a0. Leading zeros are fine.
    const Case cases[] = {{"", false},   {"a0", false}, {"a-b", false}, {"0V", true},
                          {"00V", true}, {"z", true},   {"é", false},   {"0", false}};
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_key(c.text), c.valid) << c.text;
    EXPECT_EQ(valid_key_or_none(Opt("a0")), none);
    EXPECT_EQ(valid_key_or_none(Opt("a")), Opt("a"));
    EXPECT_EQ(digit_value('-'), 0);
    EXPECT_EQ(digit_value('z'), 61);
}

TEST(PositionKeys, RepairKeys) {
    using Fix = std::vector<std::pair<std::size_t, std::string>>;
    struct Case {
        std::vector<Opt> keys;
        Fix want;
    };
    // Keys that already fit are kept and the rest get one between their neighbours: in V, G, l
    // just G changes, to d.
    const Case cases[] = {
        {{none, none, none}, {{0, "G"}, {1, "V"}, {2, "l"}}},
        {{"V", "G", "l"}, {{1, "d"}}},
        {{"a", "a", "b"}, {{1, "aV"}}},
        {{}, {}},
        {{"G", "a0", "V"}, {{1, "O"}}},
        {{"G", "V", "l"}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(repair_keys(c.keys), c.want);
}

TEST(PositionKeys, RepairKeysLeavesAStrictlyIncreasingValidList) {
    std::mt19937 rng(11);
    const std::vector<Opt> pool = {none, "", "a0", "x-y", "V", "G", "l", "G", "d", "0V", "z"};
    for (int round = 0; round < 300; ++round) {
        std::vector<Opt> keys(rng() % 9);
        for (auto& k : keys)
            k = pool[rng() % pool.size()];
        // The repair returns pairs of index and new key, so they are applied to a copy here.
        auto fixed = keys;
        const auto fixes = repair_keys(keys);
        for (const auto& [i, k] : fixes)
            fixed[i] = k;
        for (std::size_t i = 0; i < fixed.size(); ++i) {
            ASSERT_TRUE(fixed[i] && is_valid_key(*fixed[i]));
            if (i) {
                ASSERT_LT(*fixed[i - 1], *fixed[i]);
            }
        }
    }
}

}  // namespace
}  // namespace nt::store::position_keys

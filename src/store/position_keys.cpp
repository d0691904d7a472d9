/*
 * Makes text keys that sort between two others, so an item can be moved by rewriting its own key
 * alone. Keys act as base-62 fractions compared byte by byte, and a missing bound means an open
 * end. key_between makes one key, n_keys_between halves the range repeatedly for several, and
 * repair_keys uses that to fill the gaps around keys already in order.
 */
#include "store/position_keys.hpp"

namespace nt::store::position_keys {

namespace {

// One above the largest digit value, 61, so an open upper end still leaves room after 'z'.
constexpr int k_no_upper = 62;

char digit_char(int value) {
    return k_alphabet[static_cast<std::size_t>(value)];
}

void keys_between_into(std::vector<std::string>& out, const std::optional<std::string>& low,
                       const std::optional<std::string>& high, std::size_t n) {
    if (n == 0)
        return;
    // The middle key is made first and bounds both halves, which keeps keys short. With open ends
    // and n = 3 the result is "G", "V", "l".
    std::string mid = key_between(low, high);
    const std::size_t h = n / 2;
    keys_between_into(out, low, mid, h);
    out.push_back(mid);
    keys_between_into(out, mid, high, n - h - 1);
}

}  // namespace

// The ranges follow ASCII order, so comparing digits agrees with comparing strings. Other bytes
// count as 0.
int digit_value(unsigned char byte) {
    if (byte >= '0' && byte <= '9')
        return byte - '0';
    if (byte >= 'A' && byte <= 'Z')
        return byte - 'A' + 10;
    if (byte >= 'a' && byte <= 'z')
        return byte - 'a' + 36;
    return 0;
}

bool is_valid_key(std::string_view text) {
    // A trailing '0' is refused because no string sorts between "A" and "A0".
    if (text.empty() || text.back() == '0')
        return false;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const bool alnum =
            (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        if (!alnum)
            return false;
    }
    return true;
}

std::optional<std::string> valid_key_or_none(const std::optional<std::string>& text) {
    if (text && is_valid_key(*text))
        return text;
    return std::nullopt;
}

std::string key_between(const std::optional<std::string>& low,
                        const std::optional<std::string>& high) {
    std::string_view a = low ? std::string_view(*low) : std::string_view();
    std::optional<std::string_view> b;
    if (high && !high->empty())
        b = *high;

    std::string out;
    if (b) {
        // Common prefix of B with A read as if followed by endless '0's.
        std::size_t i = 0;
        while (i < b->size() && (*b)[i] == (i < a.size() ? a[i] : '0'))
            ++i;
        // The upper bound equals low, or extends it just by zeros, or is a prefix of it, so it
        // leaves no room and is dropped; the result then merely follows low.
        if (i == b->size()) {
            b.reset();
        } else {
            out.append(b->substr(0, i));
            b = b->substr(i);
            a = i < a.size() ? a.substr(i) : std::string_view();
        }
    }
    while (true) {
        const int lo = a.empty() ? 0 : digit_value(static_cast<unsigned char>(a.front()));
        const int hi = b ? digit_value(static_cast<unsigned char>(b->front())) : k_no_upper;
        // The midpoint rounds up, so the last digit is never '0': open ends give 31, "V". Bounds
        // in reverse order also get a digit from their middle.
        if (hi > lo + 1 || hi < lo) {
            out.push_back(digit_char(lo + hi - (lo + hi) / 2));
            return out;
        }
        // The upper bound's first digit alone already sorts below the longer bound: "A" and "B5"
        // give "B".
        if (b && b->size() >= 2) {
            out.push_back(b->front());
            return out;
        }
        // Keeping the lower digit puts the result below the upper bound, which then no longer
        // matters: "A" and "B" give "AV".
        out.push_back(digit_char(lo));
        if (!a.empty())
            a.remove_prefix(1);
        b.reset();
    }
}

std::vector<std::string> n_keys_between(const std::optional<std::string>& low,
                                        const std::optional<std::string>& high, std::size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    keys_between_into(out, low, high, n);
    return out;
}

std::optional<std::string> key_after_largest(const std::optional<std::string>& largest) {
    if (!largest)
        return std::nullopt;
    if (is_valid_key(*largest))
        return key_between(largest, std::nullopt);
    // Appending sorts after the old text even when it holds bytes that key_between would misread
    // as 0.
    return *largest + "V";
}

// Returns index and new key for the entries to change. For "V", "G", "l" the first and last stay,
// and index 1 gets "d".
std::vector<std::pair<std::size_t, std::string>> repair_keys(
    const std::vector<std::optional<std::string>>& keys) {
    const std::size_t n = keys.size();
    std::vector<bool> keyed(n);
    for (std::size_t i = 0; i < n; ++i)
        keyed[i] = keys[i] && is_valid_key(*keys[i]);

    // Longest strictly increasing run of valid keys (earliest choices on ties).
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> run(n, 0);
    std::vector<std::size_t> pred(n, none);
    for (std::size_t i = 0; i < n; ++i) {
        if (!keyed[i])
            continue;
        std::size_t best = 0;
        for (std::size_t j = 0; j < i; ++j) {
            // The strict comparison lets one of several equal keys stay; the others are replaced.
            if (keyed[j] && *keys[j] < *keys[i] && run[j] > best) {
                best = run[j];
                pred[i] = j;
            }
        }
        run[i] = best + 1;
    }
    std::vector<bool> kept(n, false);
    std::size_t end = none;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (run[i] > longest) {
            longest = run[i];
            end = i;
        }
    }
    // With no valid key, end is still none, nothing is kept and the whole list becomes one gap.
    for (std::size_t i = end; i != none; i = pred[i])
        kept[i] = true;

    std::vector<std::pair<std::size_t, std::string>> result;
    std::size_t s = 0;
    while (s < n) {
        if (kept[s]) {
            ++s;
            continue;
        }
        std::size_t e = s;
        while (e < n && !kept[e])
            ++e;
        // A gap starts right after a kept key and ends at the next one, so both bounds are valid
        // and ascending; at the list's edges they are open.
        const std::optional<std::string> lo = s == 0 ? std::nullopt : keys[s - 1];
        const std::optional<std::string> hi = e == n ? std::nullopt : keys[e];
        auto fresh = n_keys_between(lo, hi, e - s);
        for (std::size_t k = 0; k < fresh.size(); ++k)
            result.emplace_back(s + k, std::move(fresh[k]));
        s = e;
    }
    return result;
}

}  // namespace nt::store::position_keys

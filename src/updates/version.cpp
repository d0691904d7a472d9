/*
 * Turns version text into its parts and ranks two results. parse_version cuts the text from the
 * back, first the build data and then the pre-release, and what is left must be three numbers; one
 * bad part refuses the whole text. compare_versions leans on that strictness, since its shortcut
 * for long numbers holds only when leading zeros were refused.
 */
#include "updates/version.hpp"

#include <charconv>

namespace nt::updates {

namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return !s.empty();
}

// Refuses a leading zero, so "0" passes and "01" does not. A number too large for unsigned long
// long also gives nothing, because from_chars then reports an error.
std::optional<unsigned long long> read_number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    unsigned long long n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return n;
}

// Empty parts are kept, so "1..2" gives three parts and "" gives one; the callers refuse them. The
// views point into the text behind s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

bool valid_identifiers(const std::vector<std::string_view>& parts, bool numeric_rule) {
    for (const auto p : parts) {
        if (p.empty())
            return false;
        for (const char c : p)
            if (!is_identifier_char(c))
                return false;
        // A pre-release number may not start with zero, while build data such as "001" may.
        if (numeric_rule && all_digits(p) && p.size() > 1 && p[0] == '0')
            return false;
    }
    return true;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    Version v;
    std::string_view core = text;
    // Build data is cut off first because it may hold a dash itself: in "1.2.3+a-b" the dash
    // starts no pre-release.
    const std::size_t plus = core.find('+');
    if (plus != std::string_view::npos) {
        const std::string_view build = core.substr(plus + 1);
        if (!valid_identifiers(split_dots(build), false))
            return std::nullopt;
        v.build = std::string(build);
        core = core.substr(0, plus);
    }
    const std::size_t dash = core.find('-');
    if (dash != std::string_view::npos) {
        const auto pre = split_dots(core.substr(dash + 1));
        if (!valid_identifiers(pre, true))
            return std::nullopt;
        for (const auto p : pre)
            v.pre_release.emplace_back(p);
        core = core.substr(0, dash);
    }
    const auto numbers = split_dots(core);
    if (numbers.size() != 3)
        return std::nullopt;
    const auto major = read_number(numbers[0]);
    const auto minor = read_number(numbers[1]);
    const auto patch = read_number(numbers[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // A release ranks above its pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty())
        return b.pre_release.size() == a.pre_release.size() ? std::strong_ordering::equal
               : a.pre_release.empty()                      ? std::strong_ordering::greater
                                                            : std::strong_ordering::less;
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool xn = all_digits(x);
        const bool yn = all_digits(y);
        // Digits are compared as text, so a number of any length cannot overflow: "9" is below
        // "10" by length alone.
        if (xn && yn) {
            // No leading zeros, so the longer number is the larger one.
            if (auto c = x.size() <=> y.size(); c != 0)
                return c;
            if (auto c = x.compare(y) <=> 0; c != 0)
                return c;
        } else if (xn != yn) {
            // An identifier of digits ranks below any other kind, so "1" comes before "alpha".
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // The shared identifiers are all equal here, so the longer list ranks higher: "rc" is below
    // "rc.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace nt::updates

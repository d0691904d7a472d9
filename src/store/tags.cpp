/*
 * Turns free text into tidy names and keeps the tag tables in that form. Text is decoded to
 * characters, each is judged as kept, dropped or turned into a space, and the result is cut and
 * trimmed; tag names are lowered first. Code that links tags to bookmarks looks rows up by this
 * normal form, and the clean-up finds stored names that differ from it, then removes, merges or
 * renames those tags and logs each change as a setting. Most functions that write several rows
 * open no transaction themselves, so the caller has to hold one if the writes are to stand or fall
 * together.
 */
#include "store/tags.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/transaction.hpp"
#include "core/uid.hpp"
#include "core/utf8.hpp"
#include "store/settings.hpp"
#include "store/unseen_characters.hpp"

namespace nt::store {

namespace {

// ---- Character classes -----------------------------------------------------------------

bool is_control(char32_t c) {
    // The C0 controls, then delete together with the C1 controls. Tab and line feed are included,
    // so callers that treat them as white space or line ends must test for that themselves.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The range from 0x200B to 0x200F includes both joiners, and the last range holds the tag
// characters of the subdivision flags. Code that wants to keep either must look for them before
// acting on this answer.
bool is_invisible_format(char32_t c) {
    return c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
           c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

// The zero width non-joiner and the zero width joiner. They can carry meaning, so they are judged
// by their neighbours instead of being dropped outright.
bool is_join_control(char32_t c) {
    return c == 0x200C || c == 0x200D;
}

// Tag characters only survive as part of these three flags.
constexpr std::array<std::array<char32_t, 7>, 3> k_subdivision_flags = {{
    {0x1F3F4, 0xE0067, 0xE0062, 0xE0065, 0xE006E, 0xE0067, 0xE007F},
    {0x1F3F4, 0xE0067, 0xE0062, 0xE0073, 0xE0063, 0xE0074, 0xE007F},
    {0x1F3F4, 0xE0067, 0xE0062, 0xE0077, 0xE006C, 0xE0073, 0xE007F},
}};

// Scripts in which a joiner between two letters can change how they are written. In a script not
// listed, such as Latin, a joiner has no such use and is removed.
bool is_joining_script(UScriptCode script) {
    switch (script) {
        case USCRIPT_ARABIC:
        case USCRIPT_SYRIAC:
        case USCRIPT_NKO:
        case USCRIPT_MONGOLIAN:
        case USCRIPT_MANDAIC:
        case USCRIPT_MANICHAEAN:
        case USCRIPT_ADLAM:
        case USCRIPT_HANIFI_ROHINGYA:
        case USCRIPT_DEVANAGARI:
        case USCRIPT_BENGALI:
        case USCRIPT_GURMUKHI:
        case USCRIPT_GUJARATI:
        case USCRIPT_ORIYA:
        case USCRIPT_TAMIL:
        case USCRIPT_TELUGU:
        case USCRIPT_KANNADA:
        case USCRIPT_MALAYALAM:
        case USCRIPT_SINHALA:
            return true;
        default:
            return false;
    }
}

// A failed lookup gives the invalid code, which is_joining_script refuses, so two failed lookups
// that compare equal still keep no joiner.
UScriptCode script_of(char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    return U_SUCCESS(status) ? script : USCRIPT_INVALID_CODE;
}

bool is_pictographic(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC);
}

// What may stand directly before a zero width joiner in an emoji sequence: the pictograph itself,
// the emoji variation selector or a skin tone. In 2764 FE0F 200D 1F525 the character before the
// joiner is FE0F, not the heart, so testing for pictographs alone would break the sequence.
bool opens_emoji_join(char32_t c) {
    return is_pictographic(c) || c == 0xFE0F || (c >= 0x1F3FB && c <= 0x1F3FF);
}

// Yields one entry per decoded sequence. The byte count is an upper bound for the number of
// characters, so the reserve is enough.
std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        out.push_back(d.scalar);
        pos += d.length;
    }
    return out;
}

std::string encode(std::span<const char32_t> chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars)
        utf8::append_scalar(out, c);
    return out;
}

// Which characters survive the removal of invisible characters: flags whole, joiners only
// between letters of one joining script or inside an emoji sequence.
std::vector<bool> mark_visible_keep(std::span<const char32_t> chars) {
    // Works in two passes. The first settles flags and plain invisible characters and leaves
    // joiners marked as kept; the second judges the joiners, which needs the first pass finished
    // on both sides of them.
    std::vector<bool> keep(chars.size(), true);
    for (std::size_t i = 0; i < chars.size();) {
        bool flag = false;
        for (const auto& f : k_subdivision_flags) {
            // The length test comes first so that the comparison cannot read past the end.
            if (chars.size() - i >= f.size() && std::equal(f.begin(), f.end(), chars.begin() + i)) {
                flag = true;
                break;
            }
        }
        if (flag) {
            // Every flag in the table is 7 characters long. Stepping over the whole flag keeps its
            // tag characters from being judged one by one and dropped.
            i += 7;
            continue;
        }
        if (is_invisible_format(chars[i]) && !is_join_control(chars[i]))
            keep[i] = false;
        ++i;
    }
    // A neighbour of a joiner is a kept character that is no control; the format-effector
    // controls (tab to carriage return, next line) count as neighbours.
    auto neighbour_ok = [&](std::size_t j) {
        // Tab and line breaks count so that a joiner cannot reach across them: its neighbour is
        // then the break, which belongs to no joining script, and the joiner goes. Other controls
        // are looked through.
        const char32_t c = chars[j];
        return keep[j] && (!is_control(c) || (c >= 0x09 && c <= 0x0D) || c == 0x85);
    };
    // Verdicts go into a copy while neighbours are read from the first pass, so the result does
    // not depend on the order of the joiners. Of two joiners side by side, each sees the other as
    // its neighbour, and both are dropped.
    std::vector<bool> decided = keep;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (!keep[i] || !is_join_control(chars[i]))
            continue;
        std::optional<char32_t> before;
        std::optional<char32_t> after;
        // Counts down from i - 1 to 0 without wrapping the unsigned index; for i = 0 the body does
        // not run.
        for (std::size_t j = i; j-- > 0;) {
            if (neighbour_ok(j)) {
                before = chars[j];
                break;
            }
        }
        for (std::size_t j = i + 1; j < chars.size(); ++j) {
            if (neighbour_ok(j)) {
                after = chars[j];
                break;
            }
        }
        bool stays = false;
        // A joiner at either end of the text lacks a neighbour and is dropped. Between two Arabic
        // letters both joiners stay; between 1F468 and 1F469 only 200D stays; between two Latin
        // letters neither does.
        if (before && after) {
            const UScriptCode s = script_of(*before);
            stays = s == script_of(*after) && is_joining_script(s);
            if (!stays && chars[i] == 0x200D)
                stays = opens_emoji_join(*before) && is_pictographic(*after);
        }
        decided[i] = stays;
    }
    return decided;
}

bool has_invisible_format(std::span<const char32_t> chars) {
    return std::any_of(chars.begin(), chars.end(), is_invisible_format);
}

// Text without such characters is handed back as it came, which spares the two passes and the
// second buffer.
std::vector<char32_t> remove_invisible(std::vector<char32_t> chars) {
    if (!has_invisible_format(chars))
        return chars;
    const auto keep = mark_visible_keep(chars);
    std::vector<char32_t> out;
    out.reserve(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i)
        if (keep[i])
            out.push_back(chars[i]);
    return out;
}

// Whether the text is already a tidy one-line text (no decoding needed).
bool is_tidy_one_line(std::string_view text) {
    // A false answer only sends the text to the slower path, so this test may be stricter than the
    // tidy itself: a flag or a rightful joiner fails here and is still kept there.
    if (text.empty())
        return true;
    if (text.front() == ' ' || text.back() == ' ')
        return false;
    bool previous_space = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        pos += d.length;
        const char32_t c = d.scalar;
        if (c == ' ') {
            if (previous_space)
                return false;
            previous_space = true;
            continue;
        }
        previous_space = false;
        if (is_control(c) || is_invisible_format(c) || is_white_space(c))
            return false;
    }
    return true;
}

// The tidy applied: kept characters as decoded (an ill-formed sequence becomes U+FFFD), the
// character that stands for a run of white space as one plain space.
std::string apply_verdicts(std::span<const TidiedChar> verdicts) {
    std::string out;
    for (const auto& ch : verdicts) {
        if (ch.verdict == TidyVerdict::kept)
            utf8::append_scalar(out, ch.scalar);
        else if (ch.verdict == TidyVerdict::becomes_space)
            out.push_back(' ');
    }
    return out;
}

std::string lower_case(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// ---- Statements ------------------------------------------------------------------------

template <typename... Args>
db::DbResult<std::int64_t> run_cached(db::Connection& connection, std::string_view sql,
                                      const Args&... values) {
    // Values are bound in the order given, the first as ?1. The result is what execute answers,
    // which the callers here ignore.
    auto st = NT_TRY(connection.cached(sql));
    NT_TRY(st->bind_all(values...));
    return st->execute();
}

// Linking a pair that is linked already does nothing, so callers need not check first and may pass
// the same tag twice.
db::DbResult<void> link_tag(db::Connection& connection, std::int64_t bookmark_id,
                            std::int64_t tag_id) {
    NT_TRY(run_cached(connection,
                      "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (?1, ?2) "
                      "ON CONFLICT DO NOTHING",
                      bookmark_id, tag_id));
    return {};
}

// The 16 bytes of a uid written in the hyphenated or the plain hexadecimal form.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Fails in both directions: a dash in a digit's place and a digit in a dash's place.
            // The 36 characters are then exactly 32 digits and 4 dashes.
            if (dash_place != (text[i] == '-'))
                return std::nullopt;
            if (!dash_place)
                hex.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        hex = text;
    } else {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 16; ++i) {
        // Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31. Both letter
        // cases are read, so spellings that differ only in case or dashes give equal bytes.
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return bytes;
}

// One tag row under clean-up. The name is the stored one, and joined stays 0 until the row is put
// in a group.
struct Candidate {
    std::int64_t id;
    std::string uid;
    std::string name;
    std::size_t joined;  // order of joining its group
};

// Parsable uids first, by their 128-bit value (the oldest time-ordered uid first), then the
// others; ties by uid text, then by joining order.
bool member_before(const Candidate& a, const Candidate& b) {
    // Decides which tag of a group survives, since the first after sorting is kept. It compares
    // uids and not row ids, so libraries holding the same uids choose the same tag whatever their
    // local ids are.
    const auto ua = parse_uuid(a.uid);
    const auto ub = parse_uuid(b.uid);
    if (ua.has_value() != ub.has_value())
        return ua.has_value();
    // Arrays compare byte by byte from the front, which for bytes stored high to low is the order
    // of the 128-bit numbers.
    if (ua && *ua != *ub)
        return *ua < *ub;
    if (a.uid != b.uid)
        return a.uid < b.uid;
    return a.joined < b.joined;
}

// The texts must match those of cleaned_action_name, which writes them; an action added to one has
// to be added to the other. The reader is built once, on the first call.
const json::ChoiceReader<CleanedAction>& cleaned_action_reader() {
    static const json::ChoiceReader<CleanedAction> reader{"CleanedAction",
                                                          {{"renamed", CleanedAction::renamed},
                                                           {"merged", CleanedAction::merged},
                                                           {"removed", CleanedAction::removed}}};
    return reader;
}

// Only the number of elements of a logged bookmark list is kept, whatever they hold.
json::ReadResult<std::uint64_t> count_list_elements(const nlohmann::json& value) {
    if (!value.is_array())
        return std::unexpected(json::invalid_type(value, "a list"));
    return static_cast<std::uint64_t>(value.size());
}

// The form in which a log entry is read. Unlike in CleanedEntry, bookmarks is a number here, the
// length of the stored list.
struct CleanupValue {
    std::string at;
    CleanedAction action = CleanedAction::renamed;
    std::string name;
    std::optional<std::string> now_named;
    std::uint64_t bookmarks = 0;
    std::uint64_t more_bookmarks = 0;
};

// Only the action is required; in the array form the time and the action must be there and
// the rest may be left off the end.
const json::RecordReader<CleanupValue>& cleanup_value_reader() {
    static const json::RecordReader<CleanupValue> reader{
        "CleanedEntry",
        {
            json::defaulted_field("at", &CleanupValue::at),
            json::field("action", &CleanupValue::action,
                        [](const nlohmann::json& v) { return cleaned_action_reader()(v); }),
            json::defaulted_field("name", &CleanupValue::name),
            json::defaulted_field("now_named", &CleanupValue::now_named),
            json::defaulted_field("bookmarks", &CleanupValue::bookmarks, &count_list_elements),
            json::defaulted_field("more_bookmarks", &CleanupValue::more_bookmarks),
        }};
    return reader;
}

json::ReadResult<CleanupValue> read_cleanup_value(const nlohmann::json& value) {
    // Checks the length before the record reader sees the array, so a list of one element is
    // refused for its length. Objects go straight on.
    if (value.is_array() && value.size() < 2)
        return std::unexpected(
            json::invalid_length(value.size(), "struct CleanedEntry with 6 elements"));
    return cleanup_value_reader()(value);
}

}  // namespace

// ---- Text rules ------------------------------------------------------------------------

std::vector<TidiedChar> collapse_text_whitespace(std::string_view text) {
    // out, chars and keep run in step: index i means the same character in all three. For a space,
    // a, tab, space, b the first space is dropped, the tab is dropped and the second space stays,
    // which reads as "a b". For a, tab, line feed, b the tab becomes the space and the line feed
    // goes.
    std::vector<TidiedChar> out;
    std::vector<char32_t> chars;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        out.push_back({text.substr(pos, d.length), d.scalar, TidyVerdict::kept});
        chars.push_back(d.scalar);
        pos += d.length;
    }
    const auto keep = mark_visible_keep(chars);
    // Dropped characters do not end a run of white space; a run between visible characters
    // keeps one character as its space (its first plain space, else its first character).
    std::vector<std::size_t> run;
    bool seen_visible = false;
    const auto close_run = [&](bool before_visible) {
        // The 0 for an empty run is only a placeholder, as neither loop below then runs.
        std::size_t stays = run.empty() ? 0 : run.front();
        for (const std::size_t i : run) {
            if (chars[i] == U' ') {
                stays = i;
                break;
            }
        }
        for (const std::size_t i : run) {
            // Without a visible character on both sides the whole run is dropped. A plain space
            // that stays needs no change, because it was entered as kept.
            if (!before_visible || i != stays)
                out[i].verdict = TidyVerdict::dropped;
            else if (chars[i] != U' ')
                out[i].verdict = TidyVerdict::becomes_space;
        }
        run.clear();
    };
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        // Such a character is dropped without closing the run, so a space, a bell and another
        // space between two letters still leave a single space.
        if (!keep[i] || (is_control(c) && !is_white_space(c))) {
            out[i].verdict = TidyVerdict::dropped;
        } else if (is_white_space(c)) {
            run.push_back(i);
        } else {
            // White space before the first visible character goes too.
            close_run(seen_visible);
            seen_visible = true;
        }
    }
    // White space still waiting at the end has nothing visible after it, so all of it goes.
    close_run(false);
    return out;
}

namespace {

// The last steps of both tidies: the cut (a joiner that lost its neighbour or a flag cut in
// two must not survive it), trailing white space, nothing left is none.
std::optional<std::string> finish_tidy(std::string tidied, std::optional<std::size_t> max_chars) {
    if (max_chars) {
        std::string cut = take_first_chars(tidied, *max_chars);
        // Equal sizes mean nothing was cut, and the costlier second check is skipped. If the cut
        // falls right behind a joiner, the joiner now ends the text and is removed here.
        if (cut.size() != tidied.size())
            cut = encode(remove_invisible(decode(cut)));
        tidied = std::move(cut);
    }
    while (!tidied.empty()) {
        // Steps back over UTF-8 continuation bytes, whose top bits are 10, to the first byte of
        // the last character. Trimming comes after the cut because the cut can expose a space: "ab
        // cd" cut to 3 characters is "ab " and ends as "ab".
        std::size_t start = tidied.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(tidied[start]) & 0xC0) == 0x80)
            --start;
        const auto d = utf8::decode_next(tidied, start);
        if (!d.valid || !is_white_space(d.scalar))
            break;
        tidied.erase(start);
    }
    if (tidied.empty())
        return std::nullopt;
    return tidied;
}

// Answers from the bytes directly, so that text with nothing to remove is never copied into a
// character buffer.
bool has_invisible_format_bytes(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        if (is_invisible_format(d.scalar))
            return true;
        pos += d.length;
    }
    return false;
}

}  // namespace

// Gives no value when nothing visible is left, so a caller never receives an empty string. Without
// max_chars there is no cut.
std::optional<std::string> tidy_one_line_text(std::string_view text,
                                              std::optional<std::size_t> max_chars) {
    std::string tidied;
    if (is_tidy_one_line(text)) {
        tidied = text;
    } else {
        tidied = apply_verdicts(collapse_text_whitespace(text));
    }
    return finish_tidy(std::move(tidied), max_chars);
}

namespace {

// Whether the multi-line tidy would leave the text as it is before the cut: no carriage
// return, no control character but line feed, no invisible format character, no white
// space at either end. One pass without decoding into a copy.
bool is_tidy_multiline(std::string_view text) {
    if (text.empty())
        return true;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        // Ill-formed bytes take the slow path, where decoding and encoding again replaces them.
        if (!d.valid)
            return false;
        const char32_t c = d.scalar;
        if ((c != U'\n' && is_control(c)) || is_invisible_format(c))
            return false;
        // Tests the first and the last character only; white space inside the text, line feeds
        // included, is allowed.
        if ((pos == 0 || pos + d.length == text.size()) && is_white_space(c))
            return false;
        pos += d.length;
    }
    return true;
}

}  // namespace

std::optional<std::string> tidy_multiline_text(std::string_view text,
                                               std::optional<std::size_t> max_chars) {
    if (is_tidy_multiline(text))
        return finish_tidy(std::string(text), max_chars);
    std::vector<char32_t> chars;
    chars.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        pos += d.length;
        // Only the carriage return of a pair is skipped here. A lone one is kept for now and falls
        // with the other controls below, so CR LF gives one line feed and a CR by itself gives
        // nothing.
        if (d.scalar == U'\r' && pos < text.size() && text[pos] == '\n')
            continue;  // the LF that follows stands for the pair
        chars.push_back(d.scalar);
    }
    // Joiners have to be judged while the controls are still there. With a tab removed first, a
    // joiner beside it would find the letter on the far side as its neighbour and could wrongly
    // stay.
    chars = remove_invisible(std::move(chars));
    std::erase_if(chars, [](char32_t c) { return c != U'\n' && is_control(c); });
    std::size_t first = 0;
    std::size_t last = chars.size();
    // The bounds keep both loops inside the buffer. Text of nothing but white space leaves an
    // empty span, which finish_tidy turns into no value.
    while (first < last && is_white_space(chars[first]))
        ++first;
    while (last > first && is_white_space(chars[last - 1]))
        --last;
    return finish_tidy(encode(std::span<const char32_t>(chars).subspan(first, last - first)), max_chars);
}

// Leaves white space and control characters alone, unlike the two tidies. Text with no invisible
// format character comes back byte for byte.
std::string remove_invisible_chars(std::string_view text) {
    if (!has_invisible_format_bytes(text))
        return std::string(text);
    return encode(remove_invisible(decode(text)));
}

bool contains_space_or_control_char(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        // Ill-formed bytes count as neither and are passed over.
        if (d.valid && (is_white_space(d.scalar) || is_control(d.scalar)))
            return true;
        pos += d.length;
    }
    return false;
}

std::string unicode_lower_case(std::string_view text) {
    // ASCII text has only the ASCII mapping; most tags are ASCII.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii_lowercase(text);
    return lower_case(text);
}

// The one definition of a stored tag name; links and clean-up both go by it, so a change here
// makes existing rows candidates for the next clean-up. "  Web \t Design " is lowered, its inner
// run becomes one space and its ends go: "web design". No value means that nothing visible is
// left.
std::optional<std::string> normalize_tag_name(std::string_view name) {
    return tidy_one_line_text(unicode_lower_case(name));
}

// Sections are taken before the link's own tags, so when the limit is reached it is the own tags
// that fall away. Own tags are used as given, and duplicates are found by exact comparison.
std::vector<std::string> list_link_tags(std::span<const std::string> section_names,
                                        std::span<const std::string> own_tags,
                                        bool sections_as_tags) {
    std::vector<std::string> out;
    auto take = [&](std::string name) {
        if (out.size() >= k_max_list_link_tags)
            return;
        if (std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(std::move(name));
    };
    if (sections_as_tags) {
        for (const auto& section : section_names) {
            if (auto tag = tidy_one_line_text(lower_case(section), k_max_section_tag_chars))
                take(std::move(*tag));
        }
    }
    for (const auto& tag : own_tags)
        take(tag);
    return out;
}

// ---- Tag rows and links ----------------------------------------------------------------

db::DbResult<std::int64_t> get_or_create_tag(db::Connection& connection,
                                             std::string_view normal_name,
                                             std::string_view created_at) {
    // The new uid is used only if the row is really inserted; an existing tag keeps its uid and
    // creation time.
    const std::string uid = new_uuid_text();
    NT_TRY(run_cached(connection,
                      "INSERT INTO tags (uid, name, created_at) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT(name) DO NOTHING",
                      uid, normal_name, created_at));
    // An insert that met an existing name yields no id, so the id is read back by name in both
    // cases. The caller must pass the normal form, since the lookup is by exact text.
    auto select = NT_TRY(connection.cached("SELECT id FROM tags WHERE name = ?1"));
    NT_TRY(select->bind_all(normal_name));
    return select->query_row([](const db::Row& row) { return row.get<std::int64_t>(0); });
}

// Makes the bookmark's links match the names: missing tags are created, surplus links deleted and
// the rest added. Names with nothing visible left are skipped, and two names with the same normal
// form lead to the same tag.
db::DbResult<void> set_bookmark_tags(db::Connection& connection, std::int64_t bookmark_id,
                                     std::span<const std::string> names, std::string_view now) {
    std::vector<std::int64_t> ids;
    for (const auto& name : names) {
        auto normal = normalize_tag_name(name);
        if (!normal)
            continue;
        auto id = NT_TRY(get_or_create_tag(connection, *normal, now));
        ids.push_back(id);
    }
    const std::string id_list = db::ids_to_json_sql_param(ids);
    // Only links outside the new set are deleted, so links that stay are not removed and written
    // again. If no name gave an id, every link of the bookmark goes.
    NT_TRY(run_cached(connection,
                      "DELETE FROM bookmark_tags WHERE bookmark_id = ?1 AND tag_id NOT IN "
                      "(SELECT value FROM json_each(?2))",
                      bookmark_id, id_list));
    for (std::int64_t id : ids)
        NT_TRY(link_tag(connection, bookmark_id, id));
    return {};
}

// Only adds: links to tags that are not named stay, in contrast to set_bookmark_tags.
db::DbResult<void> add_tag_to_bookmark(db::Connection& connection, std::int64_t bookmark_id,
                                       std::span<const std::string> names, std::string_view now) {
    for (const auto& name : names) {
        auto normal = normalize_tag_name(name);
        if (!normal)
            continue;
        auto id = NT_TRY(get_or_create_tag(connection, *normal, now));
        NT_TRY(link_tag(connection, bookmark_id, id));
    }
    return {};
}

// ---- The clean-up log ------------------------------------------------------------------

std::string_view cleaned_action_name(CleanedAction action) {
    switch (action) {
        case CleanedAction::renamed:
            return "renamed";
        case CleanedAction::merged:
            return "merged";
        case CleanedAction::removed:
            return "removed";
    }
    // Reached only by a value that is none of the enumerators.
    return "renamed";
}

// Fills what every kind of entry shares. Removals and merges set their action afterwards, while a
// rename keeps the default action of CleanedEntry.
CleanedEntry new_tag_cleanup_entry(std::string_view at, std::string_view uid,
                                   std::string_view name) {
    CleanedEntry entry;
    entry.at = at;
    entry.uid = uid;
    entry.name = name;
    return entry;
}

void serialize_cleanup_action_field(json::JsonWriter& writer, CleanedAction action) {
    writer.key("action").string(cleaned_action_name(action));
}

std::string serialize_cleaned_entry(const CleanedEntry& entry) {
    json::JsonWriter w;
    w.begin_object();
    w.key("at").string(entry.at);
    serialize_cleanup_action_field(w, entry.action);
    w.key("uid").string(entry.uid);
    w.key("name").string(entry.name);
    w.key("now_named").optional_string(entry.now_named);
    w.key("into").optional_string(entry.into);
    w.key("bookmarks").begin_array();
    for (const auto& uid : entry.bookmarks)
        w.string(uid);
    w.end_array();
    w.key("more_bookmarks").unsigned_integer(entry.more_bookmarks);
    w.end_object();
    return w.take();
}

// Builds keys whose text order is the order of writing within one clean-up, which reading and
// trimming the log depend on. Position 2 becomes 000002 and sorts before 000010, whereas a bare 10
// would sort before 2. This holds up to position 999999.
std::string tag_cleanup_key(std::string_view at, std::size_t position, std::string_view uid) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%06zu", position);
    std::string key = "tag_cleanup/";
    key += at;
    key += '/';
    key += digits;
    key += '/';
    key += uid;
    return key;
}

// Must run before the tag's links are moved or deleted, because it reads them as they stand. The
// lowest bookmark ids are listed and the rest only counted: with a limit of 3, a tag on 5
// bookmarks gives 3 uids and more = 2.
db::DbResult<TagSample> sample_tag_bookmarks(db::Connection& connection, std::int64_t tag_id) {
    auto select = NT_TRY(connection.cached(
        "SELECT b.uid FROM bookmark_tags bt JOIN bookmarks b ON b.id = bt.bookmark_id "
        "WHERE bt.tag_id = ?1 ORDER BY b.id LIMIT ?2"));
    NT_TRY(select->bind_all(tag_id, static_cast<std::int64_t>(k_tag_sample_limit)));
    auto uids =
        NT_TRY(select->query_all([](const db::Row& row) { return row.get<std::string>(0); }));
    auto count = NT_TRY(connection.cached("SELECT count(*) FROM bookmark_tags WHERE tag_id = ?1"));
    NT_TRY(count->bind_all(tag_id));
    auto links =
        NT_TRY(count->query_row([](const db::Row& row) { return row.get<std::int64_t>(0); }));
    TagSample sample;
    const auto listed = static_cast<std::int64_t>(uids.size());
    // The comparison comes before the conversion, as a negative difference would wrap to a huge
    // unsigned number.
    sample.more = links > listed ? static_cast<std::uint64_t>(links - listed) : 0;
    sample.uids = std::move(uids);
    return sample;
}

db::DbResult<void> write_tag_cleanup_log(db::Connection& connection,
                                         std::span<const CleanedEntry> entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        // Entries of one clean-up share their time, so the index keeps their keys apart and in
        // order.
        NT_TRY(upsert_app_setting(connection, tag_cleanup_key(entry.at, i, entry.uid),
                                  serialize_cleaned_entry(entry)));
    }
    // Key order stands in for age: the greatest keys are kept and the others deleted. A single
    // clean-up with more entries than the limit therefore also loses its own first ones.
    NT_TRY(run_cached(connection,
                      "DELETE FROM app_settings WHERE key GLOB ?1 AND key NOT IN "
                      "(SELECT key FROM app_settings WHERE key GLOB ?1 "
                      "ORDER BY key DESC LIMIT ?2)",
                      k_tag_cleanup_pattern, k_tag_cleanup_log_keep));
    return {};
}

json::ReadResult<CleanedEntry> parse_json_CleanedEntry(std::string_view text) {
    auto read = NT_TRY(json::read_json_text(text, &read_cleanup_value));
    CleanedEntry entry;
    entry.at = std::move(read.at);
    entry.action = read.action;
    entry.name = std::move(read.name);
    entry.now_named = std::move(read.now_named);
    // Fills the list with empty strings so that its size still tells how many bookmarks were
    // logged. The uid and into fields are not read back either and keep their defaults.
    entry.bookmarks.assign(read.bookmarks, std::string());
    entry.more_bookmarks = read.more_bookmarks;
    return entry;
}

db::DbResult<std::vector<std::pair<std::string, CleanedEntry>>> read_tag_cleanup_log(
    db::Connection& connection) {
    auto select = NT_TRY(
        connection.cached("SELECT key, value FROM app_settings WHERE key GLOB ?1 ORDER BY key"));
    NT_TRY(select->bind_all(k_tag_cleanup_pattern));
    std::vector<std::pair<std::string, CleanedEntry>> out;
    NT_TRY(select->for_each_row([&](const db::Row& row) {
        auto key = row.get<std::string>(0);
        auto value = row.get<std::string>(1);
        // Rows that cannot be read or parsed are passed over, so one bad entry does not hide the
        // rest of the log.
        if (!key || !value)
            return;
        auto entry = parse_json_CleanedEntry(*value);
        if (!entry)
            return;
        out.emplace_back(std::move(*key), std::move(*entry));
    }));
    // The keys were read in ascending order; reversed, the latest entry comes first.
    std::reverse(out.begin(), out.end());
    return out;
}

// ---- The clean-up ----------------------------------------------------------------------

db::DbResult<std::size_t> clean_tag_names(db::Connection& connection) {
    // Only these names can differ from their normal form: non-ASCII or control characters,
    // doubled or outer spaces, ASCII capitals.
    auto select = NT_TRY(connection.cached(
        "SELECT id, uid, name FROM tags WHERE name GLOB '*[^ -~]*' OR instr(name, '  ') > 0 "
        "OR name GLOB ' *' OR name GLOB '* ' OR name GLOB '*[A-Z]*' ORDER BY id"));
    // All rows are collected before the first change, so no write to the table happens while this
    // query is still stepping through it.
    auto rows = NT_TRY(select->query_all([](const db::Row& row) -> db::DbResult<Candidate> {
        auto id = NT_TRY(row.get<std::int64_t>(0));
        auto uid = NT_TRY(row.get<std::string>(1));
        auto name = NT_TRY(row.get<std::string>(2));
        return Candidate{id, std::move(uid), std::move(name), 0};
    }));

    // A missing normal form means that nothing visible is left of the name, and the tag will be
    // removed.
    struct Pending {
        Candidate candidate;
        std::optional<std::string> normal;
    };
    std::vector<Pending> candidates;
    for (auto& row : rows) {
        auto normal = normalize_tag_name(row.name);
        // The query selects too much on purpose: a name like "café" matches for its non-ASCII
        // letter but already is its own normal form.
        if (normal && *normal == row.name)
            continue;
        candidates.push_back({std::move(row), std::move(normal)});
    }
    // Leaves before the log is touched, so a run with nothing to do writes nothing.
    if (candidates.empty())
        return 0;

    // Taken once, so that all entries of this run share the time and are ordered by position
    // alone.
    const std::string at = now_timestamp_text();
    std::vector<CleanedEntry> entries;
    // Keyed by the normal name; tags that would end up with the same name meet in one group.
    std::map<std::string, std::vector<Candidate>> groups;

    for (auto& pending : candidates) {
        auto& c = pending.candidate;
        if (!pending.normal) {
            // Sampled before the delete below, while the links can still be read.
            auto sample = NT_TRY(sample_tag_bookmarks(connection, c.id));
            auto entry = new_tag_cleanup_entry(at, c.uid, c.name);
            entry.action = CleanedAction::removed;
            entry.bookmarks = std::move(sample.uids);
            entry.more_bookmarks = sample.more;
            entries.push_back(std::move(entry));
            NT_TRY(run_cached(connection, "DELETE FROM tags WHERE id = ?1", c.id));
            continue;
        }
        auto& group = groups[*pending.normal];
        c.joined = group.size();
        group.push_back(std::move(c));
    }

    for (auto& [normal, group] : groups) {
        // A tag that already has the normal name needs no cleaning and so is not among the
        // candidates. It is fetched here to join the group, since a rename to its name would
        // otherwise collide with it.
        auto existing = NT_TRY(connection.cached("SELECT id, uid FROM tags WHERE name = ?1"));
        NT_TRY(existing->bind_all(normal));
        auto found =
            NT_TRY(existing->query_optional([](const db::Row& row) -> db::DbResult<Candidate> {
                auto id = NT_TRY(row.get<std::int64_t>(0));
                auto uid = NT_TRY(row.get<std::string>(1));
                return Candidate{id, std::move(uid), {}, 0};
            }));
        if (found) {
            // The query does not return the name, so it is filled in: the log needs it if this tag
            // is merged away, and the rename test below needs it if this tag survives.
            found->name = normal;
            found->joined = group.size();
            group.push_back(std::move(*found));
        }
        std::stable_sort(group.begin(), group.end(), member_before);
        // The reference stays valid because the group is neither extended nor reordered from here
        // on.
        const Candidate& target = group.front();
        for (std::size_t i = 1; i < group.size(); ++i) {
            const Candidate& member = group[i];
            auto sample = NT_TRY(sample_tag_bookmarks(connection, member.id));
            auto entry = new_tag_cleanup_entry(at, member.uid, member.name);
            entry.action = CleanedAction::merged;
            entry.now_named = normal;
            entry.into = target.uid;
            entry.bookmarks = std::move(sample.uids);
            entry.more_bookmarks = sample.more;
            entries.push_back(std::move(entry));
            // Links are copied to the surviving tag before the member is deleted, or they would be
            // lost. A bookmark that carries both tags already has the target link, and the
            // conflict clause skips it.
            NT_TRY(run_cached(connection,
                              "INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT "
                              "bookmark_id, ?2 FROM bookmark_tags WHERE tag_id = ?1 "
                              "ON CONFLICT DO NOTHING",
                              member.id, target.id));
            NT_TRY(run_cached(connection, "DELETE FROM tags WHERE id = ?1", member.id));
            // Runs after the delete so that a tombstone appearing with it is reached too. Without
            // a matching row nothing changes.
            NT_TRY(run_cached(connection,
                              "UPDATE tombstones SET merged_into = ?2 WHERE uid = ?1 AND "
                              "kind = 'tag'",
                              member.uid, target.uid));
        }
        // The rename comes last because names are unique: a member holding the normal name must be
        // gone first. If "Web" has the older uid and "web" the newer, "web" is merged and deleted,
        // then "Web" is renamed to "web".
        if (target.name != normal) {
            auto entry = new_tag_cleanup_entry(at, target.uid, target.name);
            entry.now_named = normal;
            entries.push_back(std::move(entry));
            NT_TRY(run_cached(connection, "UPDATE tags SET name = ?1 WHERE id = ?2", normal,
                              target.id));
        }
    }

    NT_TRY(write_tag_cleanup_log(connection, entries));
    // Counts log entries, not tags left or groups: the "Web" and "web" case gives one merge and
    // one rename, so 2.
    return entries.size();
}

db::DbResult<std::size_t> clean_tag_names_in_transaction(db::Connection& connection) {
    auto transaction = NT_TRY(db::Transaction::begin(connection));
    // On failure the transaction is left without a commit, so the removals, merges and log entries
    // made so far are rolled back together.
    auto cleaned = clean_tag_names(connection);
    if (!cleaned)
        return cleaned;
    // A failed commit is reported as the error even though the cleaning itself went through.
    NT_TRY(db::commit_library_transaction(std::move(transaction)));
    return cleaned;
}

// For callers that can go on with the names as they are: a failure is written to standard error
// and not passed on.
void run_tag_cleanup_transaction(db::Connection& connection) {
    if (auto r = clean_tag_names_in_transaction(connection); !r)
        std::fprintf(stderr, "The tag names were not cleaned: %s\n", r.error().message.c_str());
}

}  // namespace nt::store

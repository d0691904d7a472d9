#pragma once

// What the one-line text tidy does to each character of a text, and the text shown with a
// mark where a character was changed or dropped (for the tag clean-up log).

#include <string>
#include <string_view>
#include <vector>

namespace nt::store {

enum class TidyVerdict {
    kept,
    // The character that stands for its run of white space; it becomes one plain space.
    becomes_space,
    dropped,
};

struct TidiedChar {
    // The character's bytes (an ill-formed sequence is one character, kept as it is).
    std::string_view text;
    char32_t scalar;
    TidyVerdict verdict;
};

// Every character of the text in order with what the one-line tidy (tidy_one_line_text,
// and so normalize_tag_name) does to it; the tidy builds its result from these verdicts, so
// the marks shown for a name are exactly what was changed. The views point into text.
std::vector<TidiedChar> collapse_text_whitespace(std::string_view text);

struct MarkedPart {
    std::string text;
    // True: text is the mark "U+XXXX" of one changed or dropped character.
    bool unseen = false;

    friend bool operator==(const MarkedPart&, const MarkedPart&) = default;
};

// The text as the tidy leaves it, with the mark of every character it changed or dropped
// where that character stood.
std::vector<MarkedPart> mark_unseen_characters(std::string_view text);

}  // namespace nt::store

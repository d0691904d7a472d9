/*
 * Turns the per-character verdicts of collapse_text_whitespace into display parts: neighbouring
 * kept characters gather in one plain part, while a changed or dropped character gets a mark part
 * of its own.
 */
#include "store/unseen_characters.hpp"

#include <cstdio>

namespace nt::store {

namespace {

std::string mark_of(char32_t c) {
    char buf[16];
    // Four digits is only the minimum: a tab gives U+0009, while U+1F600 keeps its five.
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

}  // namespace

std::vector<MarkedPart> mark_unseen_characters(std::string_view text) {
    std::vector<MarkedPart> parts;
    const auto append_text = [&](std::string_view s) {
        // Text never joins a mark, so a plain part opens after one.
        if (parts.empty() || parts.back().unseen)
            parts.push_back({std::string(), false});
        parts.back().text += s;
    };
    for (const auto& ch : collapse_text_whitespace(text)) {
        switch (ch.verdict) {
            case TidyVerdict::kept:
                append_text(ch.text);
                break;
            case TidyVerdict::becomes_space:
                parts.push_back({mark_of(ch.scalar), true});
                append_text(" ");
                break;
            case TidyVerdict::dropped:
                parts.push_back({mark_of(ch.scalar), true});
                break;
        }
    }
    return parts;
}

}  // namespace nt::store

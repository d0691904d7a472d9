#include "store/unseen_characters.hpp"

#include <cstdio>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace nt::store {

namespace {

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Default-ignorable format characters that show nothing; the joiners are left out.
bool is_invisible_format(char32_t c) {
    return c == 0xAD || c == 0x61C || c == 0x180E || c == 0x200B || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
           c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

std::string mark_of(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

}  // namespace

std::vector<TidiedChar> collapse_text_whitespace(std::string_view text) {
    std::vector<TidiedChar> out;
    // Ill-formed bytes are no character of any class: they count as visible text.
    std::vector<bool> well_formed;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_next(text, pos);
        out.push_back({text.substr(pos, d.length), d.scalar, TidyVerdict::kept});
        well_formed.push_back(d.valid);
        pos += d.length;
    }
    // Dropped characters do not end a run of white space.
    std::vector<std::size_t> run;
    bool seen_visible = false;
    const auto close_run = [&](bool before_visible) {
        if (run.empty())
            return;
        std::size_t stays = run.front();
        for (std::size_t i : run) {
            if (out[i].scalar == U' ') {
                stays = i;
                break;
            }
        }
        for (std::size_t i : run) {
            if (!before_visible || i != stays)
                out[i].verdict = TidyVerdict::dropped;
            else if (out[i].scalar != U' ')
                out[i].verdict = TidyVerdict::becomes_space;
        }
        run.clear();
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto& ch = out[i];
        const bool valid = well_formed[i];
        if (valid && is_white_space(ch.scalar)) {
            run.push_back(i);
        } else if (valid && (is_control(ch.scalar) || is_invisible_format(ch.scalar))) {
            ch.verdict = TidyVerdict::dropped;
        } else {
            // White space before the first visible character goes too.
            close_run(seen_visible);
            seen_visible = true;
        }
    }
    close_run(false);
    return out;
}

std::vector<MarkedPart> mark_unseen_characters(std::string_view text) {
    std::vector<MarkedPart> parts;
    const auto append_text = [&](std::string_view s) {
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

/*
 * Walks a text once as JSON by recursive descent, builds no value, and stops at the first fault,
 * which becomes a message with a line and a column. run() reads one value and then demands the end
 * of the text; value() picks a reader by the next character, and arrays and objects call value()
 * again one level deeper. The readers share one cursor of index, line and column that only bump()
 * moves, and give back nothing on success or a Fault that their callers pass up unchanged.
 */
#include "relay/json_fault.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json_read.hpp"

namespace nt::relay {

namespace {

struct Fault {
    std::string what;
    std::size_t line;
    std::size_t column;
};

// Positions count like an editor: lines from 1, columns from 1 for the character at fault,
// and for the end of the text the column of the last character read.
class Checker {
  public:
    // Keeps only a view, so the text must outlive the checker. The cursor is not rewound, so one
    // checker serves one run.
    explicit Checker(std::string_view text) : text_(text) {}

    std::optional<Fault> run() {
        if (auto f = value(0))
            return f;
        skip_space();
        // value() stops right after its value and does not judge what follows: "1 2" passes there
        // and is refused here at column 3.
        if (i_ < text_.size())
            return peek_fault("trailing characters");
        return std::nullopt;
    }

  private:
    static constexpr int k_eof = -1;

    // Goes through unsigned char so that bytes give 0 to 255. As a signed char, 0xFF would be -1
    // and look like the end of the text.
    int peek() const { return i_ < text_.size() ? static_cast<unsigned char>(text_[i_]) : k_eof; }
    void bump() {
        if (text_[i_] == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
        ++i_;
    }
    void skip_space() {
        while (i_ < text_.size() &&
               (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r'))
            bump();
    }
    // Points at the last byte consumed, so it suits the end of the text and a bad character that
    // was already bumped; peek_fault() is for one still unread.
    Fault fault(std::string what) const { return {std::move(what), line_, column_}; }
    Fault peek_fault(std::string what) const {
        // An unread newline is reported where bump() would leave the cursor after it: on the next
        // line, column 0.
        if (i_ < text_.size() && text_[i_] == '\n')
            return {std::move(what), line_ + 1, 0};
        return {std::move(what), line_, column_ + 1};
    }

    // depth counts the containers already open around this value, 0 at the top.
    std::optional<Fault> value(std::size_t depth) {
        skip_space();
        const int c = peek();
        switch (c) {
            case k_eof:
                return fault("EOF while parsing a value");
            case '"':
                bump();
                return string_rest();
            case '{':
            case '[':
                // Bounds the recursion, and with it the call stack, before the bracket is
                // consumed, so the fault points at the bracket. With a limit of 128, the 128th
                // nested bracket passes as 127 + 1 and the 129th is refused.
                if (depth + 1 > json::k_max_json_depth)
                    return peek_fault("recursion limit exceeded");
                bump();
                return c == '{' ? object_rest(depth + 1) : array_rest(depth + 1);
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                if (c == '-' || (c >= '0' && c <= '9'))
                    return number();
                return peek_fault("expected value");
        }
    }

    // value() has matched the first letter, so the comparison starts at the second. What follows
    // the word is left to the caller: "truex" passes here and fails in run() as trailing
    // characters.
    std::optional<Fault> word(std::string_view w) {
        bump();
        for (std::size_t k = 1; k < w.size(); ++k) {
            if (peek() == k_eof)
                return fault("EOF while parsing a value");
            // Compared before bump() moves on, but reported after it, so "trux" is faulted at
            // column 4, the wrong letter itself.
            const bool same = text_[i_] == w[k];
            bump();
            if (!same)
                return fault("expected ident");
        }
        return std::nullopt;
    }

    bool digit() const { return peek() >= '0' && peek() <= '9'; }

    std::optional<Fault> number() {
        const std::size_t start = i_;
        auto f = number_syntax();
        if (f)
            return f;
        // A number too large for a double is refused like the JSON reader refuses it.
        const std::string text(text_.substr(start, i_ - start));
        // strtod needs a terminated string, hence the copy. It gives infinity on overflow, so
        // "1e400" is refused, while a number too small for a double comes back as zero or nearly
        // so and passes.
        if (std::isinf(std::strtod(text.c_str(), nullptr)))
            return fault("number out of range");
        return std::nullopt;
    }

    // Stops at the first byte that cannot continue the number and leaves that byte to the caller.
    std::optional<Fault> number_syntax() {
        if (peek() == '-')
            bump();
        if (peek() == '0') {
            bump();
            // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at column 2.
            if (digit())
                return peek_fault("invalid number");
        } else if (digit()) {
            while (digit())
                bump();
        } else {
            // The end of the text and a wrong character differ in wording and position: "-" alone
            // ends at column 1, "-x" is invalid at column 2.
            return peek() == k_eof ? fault("EOF while parsing a value") : peek_fault("invalid number");
        }
        if (peek() == '.') {
            bump();
            if (!digit())
                return peek() == k_eof ? fault("EOF while parsing a value")
                                       : peek_fault("invalid number");
            while (digit())
                bump();
        }
        if (peek() == 'e' || peek() == 'E') {
            bump();
            if (peek() == '+' || peek() == '-')
                bump();
            if (!digit())
                return peek() == k_eof ? fault("EOF while parsing a value")
                                       : peek_fault("invalid number");
            while (digit())
                bump();
        }
        return std::nullopt;
    }

    // Four hex digits after "\u".
    std::optional<Fault> hex4(std::uint32_t& out) {
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int c = peek();
            if (c == k_eof)
                return fault("EOF while parsing a string");
            // Consumed before it is judged, so that fault() points at the bad digit.
            bump();
            std::uint32_t v;
            if (c >= '0' && c <= '9')
                v = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return fault("invalid escape");
            // Four digits at most reach 0xFFFF, so this cannot overflow. For "00e9" the last two
            // steps give 14, then 14 * 16 + 9 = 233, which is 0xE9.
            out = out * 16 + v;
        }
        return std::nullopt;
    }

    // Starts after the backslash. Escapes are only checked; their decoded value is dropped.
    std::optional<Fault> escape() {
        const int c = peek();
        if (c == k_eof)
            return fault("EOF while parsing a string");
        bump();
        switch (c) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return std::nullopt;
            case 'u': {
                std::uint32_t unit;
                if (auto f = hex4(unit))
                    return f;
                // A low surrogate is valid only as the second half of a pair, which is read
                // further down, so one met here has no partner.
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return fault("lone leading surrogate in hex escape");
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (peek() == k_eof)
                        return fault("EOF while parsing a string");
                    if (peek() != '\\')
                        return peek_fault("unexpected end of hex escape");
                    bump();
                    if (peek() == k_eof)
                        return fault("EOF while parsing a string");
                    if (peek() != 'u')
                        return peek_fault("unexpected end of hex escape");
                    bump();
                    std::uint32_t low;
                    if (auto f = hex4(low))
                        return f;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fault("lone leading surrogate in hex escape");
                }
                return std::nullopt;
            }
            default:
                return fault("invalid escape");
        }
    }

    // One UTF-8 sequence whose lead byte is at i_ (>= 0x80).
    std::optional<Fault> utf8_sequence() {
        const auto lead = static_cast<unsigned char>(text_[i_]);
        std::size_t len;
        std::uint32_t min;
        // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only encode values below
        // 0x80, and leads from 0xF5 up would pass 0x10FFFF, so none of them may start one.
        if (lead >= 0xC2 && lead <= 0xDF) {
            len = 2;
            min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            len = 3;
            min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            len = 4;
            min = 0x10000;
        } else {
            return peek_fault("invalid unicode code point");
        }
        // Keeps the reads of the following bytes inside the text.
        if (i_ + len > text_.size())
            return peek_fault("invalid unicode code point");
        // Keeps the payload bits of the lead: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
        // For C3 A9 that leaves 3, and (3 << 6) | 0x29 = 0xE9.
        std::uint32_t cp = lead & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text_[i_ + k]);
            if ((b & 0xC0) != 0x80)
                return peek_fault("invalid unicode code point");
            cp = (cp << 6) | (b & 0x3F);
        }
        // Refuses values written longer than needed (E0 80 80 gives 0, below 0x800), surrogates
        // (ED A0 80 gives 0xD800) and values past the last code point (F4 90 80 80 gives
        // 0x110000).
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return peek_fault("invalid unicode code point");
        // The cursor moves only once the whole sequence has passed, so each fault above points at
        // the lead byte.
        for (std::size_t k = 0; k < len; ++k)
            bump();
        return std::nullopt;
    }

    // Starts after the opening quote and serves both string values and object keys.
    std::optional<Fault> string_rest() {
        for (;;) {
            const int c = peek();
            // Must come before the control character test, because k_eof is -1 and would pass as
            // less than 0x20.
            if (c == k_eof)
                return fault("EOF while parsing a string");
            if (c == '"') {
                bump();
                return std::nullopt;
            }
            if (c == '\\') {
                bump();
                if (auto f = escape())
                    return f;
                continue;
            }
            if (c < 0x20) {
                bump();
                return fault("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c >= 0x80) {
                if (auto f = utf8_sequence())
                    return f;
                continue;
            }
            bump();
        }
    }

    std::optional<Fault> array_rest(std::size_t depth) {
        skip_space();
        // An empty array is settled before the loop, so that a bracket found after a comma can
        // only be a trailing comma.
        if (peek() == ']') {
            bump();
            return std::nullopt;
        }
        for (;;) {
            // A text that ends here, as "[1," does, is reported as ending in a value; "[1" ends
            // below, in a list.
            if (auto f = value(depth))
                return f;
            skip_space();
            const int c = peek();
            if (c == k_eof)
                return fault("EOF while parsing a list");
            if (c == ']') {
                bump();
                return std::nullopt;
            }
            if (c != ',')
                return peek_fault("expected `,` or `]`");
            bump();
            skip_space();
            // Looked for before value() runs, which would call the bracket an expected value:
            // "[1,]" gives a trailing comma at column 4.
            if (peek() == ']')
                return peek_fault("trailing comma");
        }
    }

    // Keys are checked as strings but not kept, so a repeated key is no fault here.
    std::optional<Fault> object_rest(std::size_t depth) {
        skip_space();
        if (peek() == '}') {
            bump();
            return std::nullopt;
        }
        for (;;) {
            skip_space();
            const int c = peek();
            if (c == k_eof)
                return fault("EOF while parsing an object");
            if (c != '"')
                return peek_fault("key must be a string");
            bump();
            if (auto f = string_rest())
                return f;
            skip_space();
            if (peek() == k_eof)
                return fault("EOF while parsing an object");
            // In {"a" 1} the fault is at column 6, the digit found in place of the colon.
            if (peek() != ':')
                return peek_fault("expected `:`");
            bump();
            if (auto f = value(depth))
                return f;
            skip_space();
            const int next = peek();
            if (next == k_eof)
                return fault("EOF while parsing an object");
            if (next == '}') {
                bump();
                return std::nullopt;
            }
            if (next != ',')
                return peek_fault("expected `,` or `}`");
            bump();
            skip_space();
            if (peek() == '}')
                return peek_fault("trailing comma");
        }
    }

    std::string_view text_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
};

}  // namespace

std::optional<std::string> describe_json_fault(std::string_view text) {
    auto f = Checker(text).run();
    if (!f)
        return std::nullopt;
    return f->what + " at line " + std::to_string(f->line) + " column " + std::to_string(f->column);
}

}  // namespace nt::relay

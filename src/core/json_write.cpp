#include "core/json_write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace nt::json {

namespace {

constexpr char k_hex[] = "0123456789abcdef";

// 0 = copy, otherwise the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr auto k_escape = make_escape_table();

void append_integer(std::string& out, auto value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}

void write_free_value(JsonWriter& w, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded:
            w.null();
            break;
        case T::boolean:
            w.boolean(v.get<bool>());
            break;
        case T::number_integer:
            w.integer(v.get<std::int64_t>());
            break;
        case T::number_unsigned:
            w.unsigned_integer(v.get<std::uint64_t>());
            break;
        case T::number_float:
            w.real(v.get<double>());
            break;
        case T::string:
            w.string(v.get_ref<const std::string&>());
            break;
        case T::binary:
            // Bytes have no JSON form of their own; write them as an array of numbers.
            w.begin_array();
            for (auto b : v.get_binary()) w.integer(b);
            w.end_array();
            break;
        case T::array:
            w.begin_array();
            for (const auto& e : v) write_free_value(w, e);
            w.end_array();
            break;
        case T::object:
            // nlohmann's object is an ordered map keyed by std::string, whose comparison
            // is by unsigned bytes: iteration is ascending byte order.
            w.begin_object();
            for (const auto& [k, e] : v.items()) {
                w.key(k);
                write_free_value(w, e);
            }
            w.end_object();
            break;
    }
}

}  // namespace

namespace {

// True when one of the eight bytes of word needs more than a plain copy: a control
// character, a quote, a backslash or a byte of a multi-byte sequence. A byte after one that
// needs it may be reported too (borrows carry), which only sends the word to the byte loop.
bool word_needs_escape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    const std::uint64_t control = word - ones * 0x20;
    const std::uint64_t zero_quote = quote - ones;
    const std::uint64_t zero_backslash = backslash - ones;
    return ((control | zero_quote | zero_backslash) & ~word & highs) != 0 || (word & highs) != 0;
}

std::uint64_t load_word(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// The last bytes of a text, from p to end, fewer than eight, as one word that needs escape
// where they do: the eight bytes before the end where the text has them (those before p
// were plain or are looked at again), else the bytes themselves twice over and spaces. Read
// with loads of their own width, never as a word stored byte by byte, which would wait.
std::uint64_t tail_word(const char* begin, const char* p, const char* end) {
    if (end - begin >= 8)
        return load_word(end - 8);
    const auto n = static_cast<std::size_t>(end - p);
    const auto load = [](const char* at, auto width) {
        decltype(width) v;
        std::memcpy(&v, at, sizeof v);
        return static_cast<std::uint64_t>(v);
    };
    if (n >= 4)
        return load(p, std::uint32_t{}) | load(p + n - 4, std::uint32_t{}) << 32;
    if (n >= 2)
        return load(p, std::uint16_t{}) | load(p + n - 2, std::uint16_t{}) << 16 |
               0x2020202000000000ull;
    return load(p, std::uint8_t{}) | 0x2020202020202000ull;
}

// True when no byte of the text needs more than a plain copy, told a word at a time.
bool is_plain_text(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* p = begin;
    for (; end - p >= 8; p += 8) {
        if (word_needs_escape(load_word(p)))
            break;
    }
    if (p == end || (end - p < 8 && !word_needs_escape(tail_word(begin, p, end))))
        return true;
    return std::all_of(p, end, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 && k_escape[b] == 0;
    });
}

// The length of the well-formed two- or three-byte sequence at p (of the `left` bytes left),
// or 0 for any other sequence, which decode_next then reads: the sequences of most letters
// that are not ASCII, told apart without a call.
std::size_t common_sequence_length(const char* p, std::ptrdiff_t left) {
    const auto byte = [&](int i) { return static_cast<unsigned char>(p[i]); };
    const auto continues = [&](int i) { return (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF)
        return left >= 2 && continues(1) ? 2 : 0;
    // E0 and ED narrow their second byte (overlong forms, surrogates).
    if (lead >= 0xE1 && lead <= 0xEF && lead != 0xED)
        return left >= 3 && continues(1) && continues(2) ? 3 : 0;
    return 0;
}

}  // namespace

void write_json_escaped_text(std::string& out, std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    const char* run = p;
    for (;;) {
        // Whole words of plain bytes are passed over eight at a time, and the last few
        // bytes as one word too.
        for (; end - p >= 8; p += 8) {
            if (word_needs_escape(load_word(p)))
                break;
        }
        if (p == end || (end - p < 8 && !word_needs_escape(tail_word(text.data(), p, end))))
            break;
        if (static_cast<unsigned char>(*p) >= 0x80) {
            if (const std::size_t n = common_sequence_length(p, end - p)) {
                p += n;
                continue;
            }
            // Texts are bytes at heart (file names, echoed request paths); an ill-formed
            // sequence becomes one U+FFFD per maximal subpart, so the output stays JSON.
            const auto d = utf8::decode_next(text, static_cast<std::size_t>(p - text.data()));
            if (!d.valid) {
                out.append(run, p);
                utf8::append_scalar(out, utf8::k_replacement);
                run = p + d.length;
            }
            p += d.length;
            continue;
        }
        const char e = k_escape[static_cast<unsigned char>(*p)];
        if (e == 0) {
            ++p;
            continue;
        }
        out.append(run, p);
        if (e == 'u') {
            const auto c = static_cast<unsigned char>(*p);
            const char escaped[6] = {'\\', 'u', '0', '0', k_hex[c >> 4], k_hex[c & 0xf]};
            out.append(escaped, sizeof escaped);
        } else {
            const char escaped[2] = {'\\', e};
            out.append(escaped, sizeof escaped);
        }
        run = ++p;
    }
    out.append(run, end);
}

void write_json_string_value(std::string& out, std::string_view text) {
    out.push_back('"');
    write_json_escaped_text(out, text);
    out.push_back('"');
}

namespace {

// Lays out the shortest round-trip digits of a finite, non-zero value given in scientific
// form ("-1.2345e-07"). Plain decimals are used while the decimal point falls within
// (min_point, max_point] of the first digit; the bounds follow the precision of the type.
void append_shortest(std::string& out, std::string_view sci, int max_point, int min_point) {
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    digits.reserve(20);
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(),
                    exp10);
    const int len = static_cast<int>(digits.size());
    // Position of the decimal point relative to the digits.
    const int point = exp10 + 1;
    if (point > 0 && point <= max_point) {
        if (point >= len) {
            out.append(digits);
            out.append(static_cast<std::size_t>(point - len), '0');
            out.append(".0");
        } else {
            out.append(digits, 0, static_cast<std::size_t>(point));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(point));
        }
    } else if (point <= 0 && point > min_point) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (len > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        append_integer(out, exp10);
    }
}

template <typename F>
void write_real(std::string& out, F value, int max_point, int min_point) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    if (value == 0) {
        out.append(std::signbit(value) ? "-0.0" : "0.0");
        return;
    }
    // to_chars on the value's own type gives the shortest digits of that precision.
    char buf[40];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    append_shortest(out, std::string_view(buf, static_cast<std::size_t>(end - buf)), max_point,
                    min_point);
}

}  // namespace

void write_json_real(std::string& out, double value) {
    write_real(out, value, 16, -5);
}

void write_json_real32(std::string& out, float value) {
    // Nine significant digits at most, so exponent form starts earlier than for doubles.
    write_real(out, value, 13, -6);
}

void JsonWriter::newline_indent(std::size_t depth) {
    // A line feed and the indent of the usual depths in one append.
    static constexpr std::string_view k_lines = "\n                ";
    if (const std::size_t n = 1 + depth * 2; n <= k_lines.size()) {
        out_.append(k_lines.data(), n);
        return;
    }
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& top = stack_.back();
    if (!top.empty) out_.push_back(',');
    top.empty = false;
    if (layout_ == Layout::pretty) newline_indent(stack_.size());
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    out_.push_back('{');
    stack_.push_back({true});
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    if (layout_ == Layout::pretty && !empty) newline_indent(stack_.size());
    out_.push_back('}');
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    stack_.push_back({false});
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    if (layout_ == Layout::pretty && !empty) newline_indent(stack_.size());
    out_.push_back(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    // A short plain name at one of the usual depths (every name a record writes) is written
    // with the comma and the indent before it straight into the text.
    constexpr std::size_t k_short_name = 32;
    constexpr std::size_t k_usual_depth = 8;
    if (!after_key_ && !stack_.empty() && name.size() <= k_short_name &&
        stack_.size() <= k_usual_depth && is_plain_text(name)) {
        static constexpr char k_indent[2 * k_usual_depth + 1] = "                ";
        const bool pretty = layout_ == Layout::pretty;
        const std::size_t indent = pretty ? 2 * stack_.size() : 0;
        Level& top = stack_.back();
        const bool comma = !top.empty;
        top.empty = false;
        const std::size_t n = (comma ? 1 : 0) + (pretty ? 1 : 0) + indent + name.size() +
                              (pretty ? 4 : 3);
        const std::size_t at = out_.size();
        // Room for the whole indent of the usual depths, copied whatever the depth.
        out_.resize_and_overwrite(at + n + 2 * k_usual_depth, [&](char* text, std::size_t) {
            char* w = text + at;
            if (comma)
                *w++ = ',';
            if (pretty) {
                *w++ = '\n';
                std::memcpy(w, k_indent, 2 * k_usual_depth);
                w += indent;
            }
            *w++ = '"';
            std::memcpy(w, name.data(), name.size());
            w += name.size();
            *w++ = '"';
            *w++ = ':';
            if (pretty)
                *w++ = ' ';
            return at + n;
        });
        after_key_ = true;
        return *this;
    }
    before_value();
    write_json_string_value(out_, name);
    out_.append(layout_ == Layout::pretty ? ": " : ":");
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_.append("null");
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
    before_value();
    append_integer(out_, value);
    return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    append_integer(out_, value);
    return *this;
}

JsonWriter& JsonWriter::real(double value) {
    before_value();
    write_json_real(out_, value);
    return *this;
}

JsonWriter& JsonWriter::real32(float value) {
    before_value();
    write_json_real32(out_, value);
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
    before_value();
    write_json_string_value(out_, value);
    return *this;
}

JsonWriter& JsonWriter::raw_value(std::string_view json_text) {
    before_value();
    out_.append(json_text);
    return *this;
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
    write_free_value(*this, v);
    return *this;
}

std::string write_json_value_compact(const nlohmann::json& value) {
    JsonWriter w(Layout::compact);
    w.value(value);
    return w.take();
}

std::string write_json_value_pretty(const nlohmann::json& value) {
    JsonWriter w(Layout::pretty);
    w.value(value);
    return w.take();
}

std::string ids_to_json_array_text(std::span<const std::int64_t> ids) {
    std::string out;
    out.reserve(2 + ids.size() * 8);
    out.push_back('[');
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out.push_back(',');
        append_integer(out, ids[i]);
    }
    out.push_back(']');
    return out;
}

std::string serialize_to_json_text(std::span<const std::string> texts) {
    std::string out;
    out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out.push_back(',');
        write_json_string_value(out, texts[i]);
    }
    out.push_back(']');
    return out;
}

}  // namespace nt::json

/*
 * Converts sync messages between their structs, JSON text and packed bytes. Writing appends the
 * members by hand to one string, which is then packed. Reading inflates the body and first tries a
 * lexer that needs no JSON tree for `changes`; what it declines, and the other messages, are
 * parsed to a tree, checked for unknown member names and then read through tables of members. Both
 * routes must agree on names and required members, so a new member of `changes` has to go into the
 * writer, the key lists, the table and the lexer together.
 */
#include "sync/sync_messages.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>

#include "core/json_write.hpp"
#include "core/utf8.hpp"
#include "sync/values.hpp"

namespace nt::sync {

namespace {

using Json = nlohmann::json;
template <typename R>
using Reader = json::RecordReader<R>;

// The field names a group of each entity may carry. Both reading routes look them up through
// field_allowed, so a field added here is accepted by both at once.
constexpr std::string_view k_collection_fields[] = {"name", "color", "icon", "position", "parent"};
constexpr std::string_view k_tag_fields[] = {"name"};
constexpr std::string_view k_bookmark_fields[] = {
    "url",        "title",       "description", "image_url",  "favicon_url",      "notes",
    "is_favorite", "collection", "triaged_at",  "deleted_at", "source",           "source_name",
    "created_at", "reading_at",  "reading_progress", "read_at", "site_name"};
constexpr std::string_view k_feed_fields[] = {"url", "title", "destination"};
// The members each nested object of a `changes` message may have. The tree is checked against
// these before the member tables read it; the lexer does not use them and spells the same names
// out in its own methods.
constexpr std::string_view k_group_keys[] = {"entity", "uid", "fields", "gone"};
constexpr std::string_view k_field_keys[] = {"field", "value", "clock"};
constexpr std::string_view k_clock_keys[] = {"hlc", "replica", "counter"};
constexpr std::string_view k_gone_keys[] = {"clock", "merged_into"};

// A missing member and one that is no string both give an empty view, which the callers then
// refuse as an unknown name. The view points into the object's own string and lasts no longer than
// that.
std::string_view text_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get_ref<const std::string&>();
}

// A holder without a clock passes here; its absence is left to the member table of the holder,
// which reads the clock itself.
CodecResult<void> check_clock_member(const Json& holder) {
    const auto it = holder.find("clock");
    if (it == holder.end())
        return {};
    NT_TRY(expect_object(*it));
    return check_known_keys(*it, k_clock_keys, "clock");
}

// An entity that matches none of the four names is treated as a link, so the entity has to be
// known before this is asked. validate_change_groups refuses unknown entities first, and the lexer
// passes the text of a kind it has already recognised.
bool field_allowed(std::string_view entity, std::string_view field) {
    auto in = [&](std::span<const std::string_view> names) {
        return std::find(names.begin(), names.end(), field) != names.end();
    };
    if (entity == "collection") return in(k_collection_fields);
    if (entity == "tag") return in(k_tag_fields);
    if (entity == "bookmark") return in(k_bookmark_fields);
    if (entity == "feed") return in(k_feed_fields);
    return parse_replica_id(field).has_value();  // link: a tag's uid
}

json::ReadResult<SyncId> read_id(const Json& v) { return read_uuid_text(v); }

// This table and those below are function-local statics: built on the first call, guarded by the
// language when several threads make that call at once, and shared from then on.
const Reader<Clock>& clock_reader() {
    static const Reader<Clock> r{"Clock",
                                 {json::field("hlc", &Clock::hlc),
                                  json::field("replica", &Clock::replica, &read_id),
                                  json::field("counter", &Clock::counter)}};
    return r;
}

// Has no failing path: whether the type of a value suits its field is not decided here.
json::ReadResult<SyncValue> read_value(const Json& v) { return SyncValue(v); }

const Reader<FieldChange>& field_change_reader() {
    static const Reader<FieldChange> r{"FieldChange",
                                       {json::field("field", &FieldChange::field),
                                        json::field("value", &FieldChange::value, &read_value),
                                        json::field("clock", &FieldChange::clock, &read_Clock_from_content)}};
    return r;
}

const Reader<Gone>& gone_reader() {
    static const Reader<Gone> r{"Gone",
                                {json::field("clock", &Gone::clock, &read_Clock_from_content),
                                 json::optional_field("merged_into", &Gone::merged_into, &read_id)}};
    return r;
}

// `fields` may be left out, as in a group that only reports a deletion. The lexer asks for the
// same minimum, entity and uid.
const Reader<Group>& group_reader() {
    static const Reader<Group> r{
        "Group",
        {json::field("entity", &Group::entity, &read_EntityKind_from_content),
         json::field("uid", &Group::uid, &read_id),
         json::defaulted_field("fields", &Group::fields, json::list_of(&read_FieldChange_from_content)),
         json::optional_field("gone", &Group::gone, &read_Gone_from_content)}};
    return r;
}

json::ReadResult<std::vector<Group>> read_groups(const Json& v) {
    static const auto reader = json::list_of(&read_Group_from_content);
    return reader(v);
}

const Reader<session::Hello>& hello_reader() {
    static const Reader<session::Hello> r{
        "Hello",
        {json::field("proto", &session::Hello::proto), json::field("schema", &session::Hello::schema),
         json::field("vector", &session::Hello::vector, &read_VersionVector_from_content),
         json::field("hub", &session::Hello::hub), json::field("platform", &session::Hello::platform),
         json::field("app", &session::Hello::app)}};
    return r;
}
const Reader<session::Pull>& pull_reader() {
    static const Reader<session::Pull> r{
        "Pull", {json::field("vector", &session::Pull::vector, &read_VersionVector_from_content)}};
    return r;
}
const Reader<session::Changes>& changes_reader() {
    static const Reader<session::Changes> r{
        "Changes",
        {json::field("groups", &session::Changes::groups, &read_groups),
         json::field("covers", &session::Changes::covers, &read_VersionVector_from_content),
         json::field("last", &session::Changes::last),
         json::optional_field("exchange", &session::Changes::exchange),
         json::optional_field("frame", &session::Changes::frame)}};
    return r;
}
const Reader<session::Ack>& ack_reader() {
    static const Reader<session::Ack> r{
        "Ack", {json::field("vector", &session::Ack::vector, &read_VersionVector_from_content)}};
    return r;
}
const Reader<session::HubAnswer>& hub_answer_reader() {
    static const Reader<session::HubAnswer> r{"HubAnswer",
                                              {json::field("allow", &session::HubAnswer::allow)}};
    return r;
}
const Reader<session::Error>& error_reader() {
    static const Reader<session::Error> r{
        "Error", {json::field("code", &session::Error::code, &read_PeerErrorCode_from_content)}};
    return r;
}

// The array's length is tied to the variant but its order is not. Each tag must stand at the index
// of its alternative, because writing looks the tag up by that index, and allowed_members and the
// switch in read_sync_message use the same numbers: `changes` is 2 in all of them.
constexpr std::array<std::string_view, std::variant_size_v<SyncMessage>> k_tags = {
    "hello", "pull", "changes", "ack", "roster", "hub_request", "hub_answer", "error"};

// Takes a position in k_tags. The lists include `t` because a message's members sit in the same
// object as its tag.
const std::vector<std::string_view>& allowed_members(std::size_t index) {
    static const std::array<std::vector<std::string_view>, std::variant_size_v<SyncMessage>> k = {{
        {"t", "proto", "schema", "vector", "hub", "platform", "app"},
        {"t", "vector"},
        {"t", "groups", "covers", "last", "exchange", "frame"},
        {"t", "vector"},
        {"t", "hub", "devices", "version", "epoch", "by", "sig"},
        {"t"},
        {"t", "allow"},
        {"t", "code"},
    }};
    return k[index];
}

// Wraps what a member table reads as the message type T. Of a table's error only the text
// survives, as a malformed-message error.
template <typename T, typename R>
CodecResult<SyncMessage> read_as(const R& reader, const Json& v) {
    auto r = reader(v);
    if (!r)
        return std::unexpected(CodecError::malformed(std::move(r.error().message)));
    return SyncMessage(T(std::move(*r)));
}

// Begins with a comma because `t` has already been written. The write_members overloads rely on
// the same thing: each member brings its own leading comma, and the enclosing braces belong to
// write_sync_message_json.
void write_vector(std::string& out, std::string_view name, const VersionVector& v) {
    out += ",\"";
    out += name;
    out += "\":";
    serialize_version_vector(v, out);
}

void write_members(std::string& out, const session::Hello& m) {
    out += ",\"proto\":" + std::to_string(m.proto);
    out += ",\"schema\":" + std::to_string(m.schema);
    write_vector(out, "vector", m.vector);
    out += m.hub ? ",\"hub\":true" : ",\"hub\":false";
    out += ",\"platform\":";
    json::write_json_string_value(out, m.platform);
    out += ",\"app\":";
    json::write_json_string_value(out, m.app);
}
void write_members(std::string& out, const session::Pull& m) { write_vector(out, "vector", m.vector); }
void write_members(std::string& out, const session::Changes& m) {
    out += ",\"groups\":[";
    for (std::size_t i = 0; i < m.groups.size(); ++i) {
        if (i) out.push_back(',');
        serialize_sync_group(m.groups[i], out);
    }
    out.push_back(']');
    write_vector(out, "covers", m.covers);
    out += m.last ? ",\"last\":true" : ",\"last\":false";
    // The two go out as a pair or not at all. A message with just one of them set is written
    // without it, although both reading routes accept either one alone.
    if (m.exchange && m.frame) {
        out += ",\"exchange\":" + std::to_string(*m.exchange);
        out += ",\"frame\":" + std::to_string(*m.frame);
    }
}
void write_members(std::string& out, const session::Ack& m) { write_vector(out, "vector", m.vector); }
void write_members(std::string& out, const Roster& m) {
    // The roster's own text with its opening brace taken off.
    std::string roster;
    serialize_roster(m, roster);
    out.push_back(',');
    // Copying from index 1 skips the opening brace, and the closing one is removed after it
    // because write_sync_message_json adds its own: `{"a":1}` becomes `,"a":1`. The roster must
    // have at least one member, or the comma above would be left dangling.
    out.append(roster, 1);
    out.pop_back();
}
void write_members(std::string&, const session::HubRequest&) {}
void write_members(std::string& out, const session::HubAnswer& m) {
    out += m.allow ? ",\"allow\":true" : ",\"allow\":false";
}
void write_members(std::string& out, const session::Error& m) {
    out += ",\"code\":";
    json::write_json_string_value(out, peer_error_code_text(m.code));
}


// Reads a `changes` text straight into its groups, with no tree in between. It answers false
// at the first thing a well-formed message does not have (an unknown or repeated member, a
// missing one, a nested value, a bad id, a number it cannot read exactly as the JSON library
// does, text the JSON library refuses); the general route then decides. What it accepts, the
// general route reads to the same message.
class ChangesLexer {
  public:
    explicit ChangesLexer(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    bool read(session::Changes& out) {
        // The caller has seen the opening `{"t":"changes"`; the other members follow in any
        // order, each once.
        at_ += 14;
        unsigned seen = 0;
        while (next(',')) {
            std::string_view name;
            if (!string(name) || !next(':'))
                return false;
            // The name is turned into its bit before any value is read: a name with escapes lives
            // in buffer_, which the next string overwrites.
            const unsigned bit = is(name, "groups")     ? 1u
                                 : is(name, "covers")   ? 2u
                                 : is(name, "last")     ? 4u
                                 : is(name, "exchange") ? 8u
                                 : is(name, "frame")    ? 16u
                                                        : 0u;
            // Bit 0 is a name not known here. A bit already in `seen` is a repeated member, which
            // is left to the JSON library's own handling of duplicates.
            if (bit == 0 || (seen & bit) != 0)
                return false;
            seen |= bit;
            if (bit == 1 && !groups(out.groups))
                return false;
            if (bit == 2 && !covers(out.covers))
                return false;
            if (bit == 4 && !boolean(out.last))
                return false;
            // A null for either of these is no number, so it is declined here and the general
            // route decides what it means.
            if (bit >= 8) {
                std::uint64_t n = 0;
                if (!unsigned_number(n))
                    return false;
                (bit == 8 ? out.exchange : out.frame) = n;
            }
        }
        // groups, covers and last are required, 1 + 2 + 4 = 7. The bits 8 and 16 are masked out
        // because exchange and frame may be missing.
        if ((seen & 7) != 7 || !next('}'))
            return false;
        // Nothing but whitespace may follow the closing brace.
        skip_space();
        return at_ == end_;
    }

  private:
    // The cursor and the end of the caller's text, which is not copied and has to outlive the
    // lexer. A string_view need not end in a zero byte, so the cursor is compared with end_ before
    // it is dereferenced.
    const char* at_;
    const char* end_;
    std::string buffer_;                // a string with escapes, decoded
    std::vector<FieldChange> gathered_;  // one group's fields before they get a list of their own
    // The text of the clock read last and what it read to.
    const char* last_clock_begin_ = nullptr;
    // Both ends are null until a first clock has been read, which makes the length computed in
    // clock() zero and keeps the shortcut there from being taken.
    const char* last_clock_end_ = nullptr;
    Clock last_clock_;

    void skip_space() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
            ++at_;
    }
    // Consumes the character when it is there. Otherwise the cursor rests on the token that was
    // found instead, so a caller can test for `]` and go on to read an element.
    bool next(char c) {
        skip_space();
        if (at_ < end_ && *at_ == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Moves only on a full match, so one word can be tried after another, and does not skip
    // whitespace. What follows the word is not examined: `truex` matches `true`, and the caller
    // then fails on the x where a comma or bracket belongs.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0)
            return false;
        at_ += word.size();
        return true;
    }
    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool code_unit(unsigned& out) {
        if (end_ - at_ < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(at_[i]);
            if (d < 0)
                return false;
            out = out * 16 + static_cast<unsigned>(d);
        }
        at_ += 4;
        return true;
    }
    // One escape after its backslash, appended to the buffer as UTF-8.
    bool escape() {
        if (at_ == end_)
            return false;
        const char c = *at_++;
        switch (c) {
            case '"': buffer_.push_back('"'); return true;
            case '\\': buffer_.push_back('\\'); return true;
            case '/': buffer_.push_back('/'); return true;
            case 'b': buffer_.push_back('\b'); return true;
            case 'f': buffer_.push_back('\f'); return true;
            case 'n': buffer_.push_back('\n'); return true;
            case 'r': buffer_.push_back('\r'); return true;
            case 't': buffer_.push_back('\t'); return true;
            case 'u': break;
            default: return false;
        }
        unsigned unit = 0;
        // A low surrogate cannot come first; it has a meaning only after a high one.
        if (!code_unit(unit) || (unit >= 0xDC00 && unit <= 0xDFFF))
            return false;
        char32_t scalar = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned low = 0;
            if (!literal("\\u") || !code_unit(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            // Each surrogate carries ten bits above 0x10000. For D83D DE00 the high half gives
            // 0x3D << 10 = 0xF400 and the low half 0x200, together 0x1F600. A high surrogate
            // without a low one directly behind it has been declined by now, as it has no UTF-8
            // form.
            scalar = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append_scalar(buffer_, scalar);
        return true;
    }
    // A string: a view into the text when it has no escapes, else into the buffer (valid
    // until the next string). Control characters and ill-formed UTF-8 are refused, as the
    // JSON library refuses them.
    bool string(std::string_view& out) {
        skip_space();
        if (at_ == end_ || *at_ != '"')
            return false;
        const char* start = ++at_;
        // Until the first escape the result is just a stretch of the text and nothing is copied.
        // From then on each byte must also go to buffer_, which is why the eight-byte steps stop.
        bool escaped = false;
        for (;;) {
            // Eight plain bytes at a time (no quote, backslash, control or non-ASCII byte).
            while (!escaped && end_ - at_ >= 8 && plain_eight(at_))
                at_ += 8;
            if (at_ == end_)
                return false;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"')
                break;
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (!escaped) {
                    // Replaces what an earlier string left in the buffer with the plain bytes read
                    // so far. For `ab\n` this stores `ab`, and escape() then appends the newline.
                    buffer_.assign(start, at_);
                    escaped = true;
                }
                ++at_;
                if (!escape())
                    return false;
                continue;
            }
            std::size_t length = 1;
            // Decoding gives the length of the whole sequence, so the cursor steps over its
            // continuation bytes together and none of them is taken for the start of a character.
            if (c >= 0x80) {
                const auto d = utf8::decode_next(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), 0);
                if (!d.valid)
                    return false;
                length = d.length;
            }
            if (escaped)
                buffer_.append(at_, length);
            at_ += length;
        }
        // The cursor still stands on the closing quote, so the length leaves it out; two quotes in
        // a row give an empty view.
        out = escaped ? std::string_view(buffer_) : std::string_view(start, static_cast<std::size_t>(at_ - start));
        ++at_;
        return true;
    }
    static bool plain_eight(const char* p) {
        std::uint64_t v;
        // Copied rather than read through a cast pointer, because p may have any alignment. Byte
        // order does not matter, since the tests below ask whether some byte is hit, not which.
        std::memcpy(&v, p, sizeof v);
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        // Subtracting 1 from a zero byte borrows and sets its high bit, while ~x masks out bytes
        // that had that bit before: 0x00 becomes 0xFF and is hit, 0x41 becomes 0x40 and is not.
        // XOR with a word full of quotes turns each quote into a zero byte, so the same test finds
        // a given character. The test against 0x20 works alike: 0x1F - 0x20 wraps to 0xFF, 0x20 -
        // 0x20 is 0.
        const auto has_zero = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
        // A byte below 0x20 or from 0x80 up, or a quote, or a backslash.
        return ((v - ones * 0x20) & ~v & highs) == 0 && (v & highs) == 0 && !has_zero(v ^ (ones * '"')) &&
               !has_zero(v ^ (ones * '\\'));
    }
    // The usual spelling of an id, 8-4-4-4-12 hex digits, read without the general parser
    // (which reads it to the same bytes).
    static bool plain_id(std::string_view text, SyncId& out) {
        if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
            return false;
        std::size_t at = 0;
        // Each byte takes two digits, `7f` giving 7 << 4 | 15 = 127, and a dash is stepped over
        // before the byte behind it. Sixteen bytes and four dashes use up exactly the 36
        // characters checked above, so at + 1 stays inside the text.
        for (auto& byte : out) {
            if (at == 8 || at == 13 || at == 18 || at == 23)
                ++at;
            const int hi = hex_digit(text[at]), lo = hex_digit(text[at + 1]);
            if (hi < 0 || lo < 0)
                return false;
            byte = static_cast<std::uint8_t>(hi << 4 | lo);
            at += 2;
        }
        return true;
    }
    bool id(SyncId& out) {
        std::string_view text;
        if (!string(text))
            return false;
        if (plain_id(text, out))
            return true;
        // plain_id may have filled part of `out` before giving up. The parser's result replaces it
        // whole, and a text the parser refuses too makes the message fail.
        const auto parsed = parse_replica_id(text);
        if (!parsed)
            return false;
        out = *parsed;
        return true;
    }

    // The extent of a JSON number at the cursor, checked against the grammar.
    struct NumberToken {
        const char* begin;
        const char* end;
        bool negative;
        bool whole;  // no fraction, no exponent
    };
    bool number_token(NumberToken& token) {
        skip_space();
        const char* p = at_;
        token.begin = p;
        token.negative = p < end_ && *p == '-';
        if (token.negative)
            ++p;
        const auto digit = [&](const char* q) { return q < end_ && *q >= '0' && *q <= '9'; };
        if (!digit(p))
            return false;
        // A leading zero stands alone. For `012` the token ends after the 0, and the caller then
        // finds a 1 where a comma or bracket belongs.
        if (*p == '0')
            ++p;
        else
            while (digit(p))
                ++p;
        // This is about spelling, not value: `5.0` and `5e0` are not whole, so they become doubles
        // and cannot serve as counters.
        token.whole = true;
        if (p < end_ && *p == '.') {
            ++p;
            // At least one digit must follow the point, and likewise the exponent sign below: `1.`
            // and `1e+` are no JSON numbers.
            if (!digit(p))
                return false;
            while (digit(p))
                ++p;
            token.whole = false;
        }
        if (p < end_ && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end_ && (*p == '+' || *p == '-'))
                ++p;
            if (!digit(p))
                return false;
            while (digit(p))
                ++p;
            token.whole = false;
        }
        token.end = p;
        at_ = p;
        return true;
    }
    // The digits of a whole token without its sign; false past 2^64-1.
    static bool magnitude(const NumberToken& token, std::uint64_t& out) {
        const char* from = token.begin + (token.negative ? 1 : 0);
        const auto [ptr, ec] = std::from_chars(from, token.end, out);
        return ec == std::errc() && ptr == token.end;
    }
    // A clock's or a vector's counter: digits only, within 64 bits.
    bool unsigned_number(std::uint64_t& out) {
        NumberToken token;
        return number_token(token) && token.whole && !token.negative && magnitude(token, out);
    }
    // As the JSON library reads numbers: whole ones as unsigned, or signed when negative,
    // else (and past their range) as a double; "-0" is a real number here.
    bool number(SyncValue& out) {
        NumberToken token;
        if (!number_token(token))
            return false;
        if (token.whole) {
            std::uint64_t m = 0;
            if (magnitude(token, m)) {
                if (!token.negative) {
                    out = SyncValue(m);
                    return true;
                }
                if (m == 0) {
                    out = SyncValue(-0.0);
                    return true;
                }
                // The lowest signed value is -2^63, so a magnitude of exactly 2^63 still fits. The
                // negation is done unsigned, where it wraps instead of overflowing: for `-5`, 0 -
                // 5 is 2^64 - 5, whose bits read as signed are -5.
                if (m <= std::uint64_t{1} << 63) {
                    out = SyncValue(static_cast<std::int64_t>(0 - m));
                    return true;
                }
            }
        }
        // Fractions, exponents and whole numbers too large for 64 bits end here:
        // 18446744073709551616, which is 2^64, becomes a double. std::from_chars takes the leading
        // minus and ignores the locale, so the decimal sign is a point everywhere.
        double d = 0;
        const auto [ptr, ec] = std::from_chars(token.begin, token.end, d);
        if (ec != std::errc() || ptr != token.end)
            return false;  // out of range: the general route decides
        out = SyncValue(d);
        return true;
    }
    bool value(SyncValue& out) {
        skip_space();
        if (at_ == end_)
            return false;
        switch (*at_) {
            case '"': {
                std::string_view text;
                if (!string(text))
                    return false;
                out = SyncValue(text);
                return true;
            }
            case 'n':
                // `out` is not assigned. It belongs to a FieldChange just created by fields(), so
                // a null stays the value that a SyncValue starts with.
                return literal("null");
            case 't':
                if (!literal("true"))
                    return false;
                out = SyncValue(true);
                return true;
            case 'f':
                if (!literal("false"))
                    return false;
                out = SyncValue(false);
                return true;
            // An opening bracket or brace also lands here and is declined for want of a digit,
            // which is how nested values reach the general route.
            default:
                return number(out);
        }
    }

    bool boolean(bool& out) {
        skip_space();
        if (literal("true"))
            out = true;
        else if (literal("false"))
            out = false;
        else
            return false;
        return true;
    }

    // An object's members in any order: `member` gets each key (valid until the next string
    // is read) and reads its value.
    template <typename Member>
    bool object(Member&& member) {
        if (!next('{'))
            return false;
        // An empty object counts as read. Whether members are missing is for the caller to tell
        // from its `seen` bits.
        if (next('}'))
            return true;
        // After a comma another name is demanded, so a trailing comma as in `{"a":1,}` is refused.
        // A name that plain_key declines, such as one with a capital or an escape, is read again
        // by string() from the same quote.
        do {
            std::string_view name;
            if (!(plain_key(name) || string(name)) || !next(':') || !member(name))
                return false;
        } while (next(','));
        return next('}');
    }
    // A member name of lower-case letters and underscores, as every name of the form is:
    // read without the string reader's checks. False, having moved nothing, for any other.
    bool plain_key(std::string_view& out) {
        skip_space();
        if (at_ == end_ || *at_ != '"')
            return false;
        const char* p = at_ + 1;
        while (p < end_ && ((*p >= 'a' && *p <= 'z') || *p == '_'))
            ++p;
        if (p == end_ || *p != '"')
            return false;
        out = std::string_view(at_ + 1, static_cast<std::size_t>(p - at_ - 1));
        at_ = p + 1;
        return true;
    }
    // N includes the literal's terminating zero, hence N - 1: `hlc` is compared over three bytes.
    template <std::size_t N>
    static bool is(std::string_view text, const char (&word)[N]) {
        return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
    }
    // Marks a member seen; false when the object had it already.
    static bool first_time(unsigned& seen, unsigned bit) {
        // A bit of 0 means the name matched nothing, so one test refuses both unknown and repeated
        // members.
        if (bit == 0 || (seen & bit) != 0)
            return false;
        seen |= bit;
        return true;
    }

    bool clock(Clock& out) {
        skip_space();
        // The fields of one record mostly share a clock, written the same each time: the
        // same bytes read to the same clock.
        const auto size = static_cast<std::size_t>(last_clock_end_ - last_clock_begin_);
        // The remembered bytes run from the opening brace to the closing one, so an equal stretch
        // is a complete clock and the cursor lands just behind it. A clock with other spacing or
        // member order is simply read in full.
        if (size != 0 && static_cast<std::size_t>(end_ - at_) >= size &&
            std::memcmp(at_, last_clock_begin_, size) == 0) {
            out = last_clock_;
            at_ += size;
            return true;
        }
        // Whitespace is already skipped, so the stretch to remember starts at the brace. It is
        // stored only after a complete read with all three members, and it points into the text
        // rather than buffer_, so later strings leave it intact.
        const char* begin = at_;
        unsigned seen = 0;
        const bool read = object([&](std::string_view name) {
            const unsigned bit = is(name, "hlc") ? 1u : is(name, "replica") ? 2u : is(name, "counter") ? 4u : 0u;
            if (!first_time(seen, bit))
                return false;
            return bit == 1 ? unsigned_number(out.hlc) : bit == 2 ? id(out.replica) : unsigned_number(out.counter);
        });
        if (!read || seen != 7)
            return false;
        last_clock_begin_ = begin;
        last_clock_end_ = at_;
        last_clock_ = out;
        return true;
    }
    bool field_change(FieldChange& change) {
        // Field, value and clock are all required. The comparison with 7 comes after the object
        // has been read, an order that && guarantees.
        unsigned seen = 0;
        return object([&](std::string_view name) {
                   const unsigned bit = is(name, "field") ? 1u : is(name, "value") ? 2u : is(name, "clock") ? 4u : 0u;
                   if (!first_time(seen, bit))
                       return false;
                   if (bit == 1) {
                       std::string_view text;
                       if (!string(text))
                           return false;
                       // Copied at once, as the view may lie in buffer_ and the clock's or value's
                       // strings would overwrite it.
                       change.field.assign(text);
                       return true;
                   }
                   return bit == 2 ? value(change.value) : clock(change.clock);
               }) &&
               seen == 7;
    }
    bool gone(Gone& out) {
        // The clock is required and merged_into is not, so the mask at the end looks at bit 1
        // alone.
        unsigned seen = 0;
        return object([&](std::string_view name) {
                   const unsigned bit = is(name, "clock") ? 1u : is(name, "merged_into") ? 2u : 0u;
                   if (!first_time(seen, bit))
                       return false;
                   if (bit == 1)
                       return clock(out.clock);
                   // literal() does not skip whitespace, so it is done here for `"merged_into":
                   // null`.
                   skip_space();
                   if (literal("null"))
                       return true;  // as a missing member: a plain deletion
                   SyncId into{};
                   if (!id(into))
                       return false;
                   out.merged_into = into;
                   return true;
               }) &&
               (seen & 1) != 0;
    }
    bool fields(std::vector<FieldChange>& out) {
        if (!next('['))
            return false;
        // Drops the moved-from entries of the previous group but keeps their storage, so the
        // gathering list soon stops growing.
        gathered_.clear();
        if (!next(']')) {
            do {
                if (!field_change(gathered_.emplace_back()))
                    return false;
            } while (next(','));
            if (!next(']'))
                return false;
        }
        // The count is known by now, so the group's own list is allocated once at the right size
        // instead of growing step by step.
        out.reserve(gathered_.size());
        std::move(gathered_.begin(), gathered_.end(), std::back_inserter(out));
        return true;
    }
    bool group(Group& g) {
        unsigned seen = 0;
        const bool read = object([&](std::string_view name) {
            const unsigned bit = is(name, "entity") ? 1u : is(name, "uid") ? 2u : is(name, "fields") ? 4u : is(name, "gone") ? 8u : 0u;
            if (!first_time(seen, bit))
                return false;
            switch (bit) {
                case 1: {
                    std::string_view entity;
                    if (!string(entity))
                        return false;
                    const auto kind = entity_kind_from_text(entity);
                    if (!kind)
                        return false;
                    g.entity = *kind;
                    return true;
                }
                case 2: return id(g.uid);
                case 4: return fields(g.fields);
                // Bit 8 is what is left for this case, since first_time has refused 0. A null
                // `gone` is not an object and is declined here; the general route's checks let it
                // pass.
                default: return gone(g.gone.emplace());
            }
        });
        if (!read || (seen & 3) != 3)
            return false;
        // The field names can be checked only after the whole object is read, because `fields` may
        // come before `entity` in the text. A name that is not allowed declines the message, and
        // the general route then words the error.
        const auto entity = entity_kind_text(g.entity);
        for (const auto& change : g.fields)
            if (!field_allowed(entity, change.field))
                return false;
        return true;
    }
    bool groups(std::vector<Group>& out) {
        if (!next('['))
            return false;
        if (next(']'))
            return true;
        do {
            if (!group(out.emplace_back()))
                return false;
        } while (next(','));
        return next(']');
    }
    bool covers(VersionVector& out) {
        if (!next('{'))
            return false;
        if (next('}'))
            return true;
        do {
            SyncId id_of{};
            std::uint64_t counter = 0;
            // Two spellings of one id would leave it to the general route's order.
            if (!id(id_of) || out.contains(id_of) || !next(':') || !unsigned_number(counter))
                return false;
            out.emplace(id_of, counter);
        } while (next(','));
        return next('}');
    }
};
}  // namespace

std::string_view platform_name() { return "linux"; }

// Works on the tree before the member tables see it, so an unknown entity, member or field is
// reported as exactly that and not as a malformed message. It checks names and shapes; values are
// left to the tables.
CodecResult<void> validate_change_groups(std::span<const nlohmann::json> groups) {
    for (const auto& group : groups) {
        NT_TRY(expect_object(group));
        NT_TRY(check_known_keys(group, k_group_keys, "group"));
        const std::string_view entity = text_member(group, "entity");
        // A missing entity, or one that is no string, arrives as empty text and is refused here as
        // well.
        if (entity != "tag" && entity != "feed" && entity != "link" && entity != "bookmark" &&
            entity != "collection")
            return std::unexpected(CodecError::unknown_field("entity " + std::string(entity)));
        // Only an array is walked. A `fields` of another type is passed over and left to the
        // group's table.
        if (const auto fields = group.find("fields"); fields != group.end() && fields->is_array()) {
            for (const auto& change : *fields) {
                NT_TRY(expect_object(change));
                NT_TRY(check_known_keys(change, k_field_keys, "field"));
                NT_TRY(check_clock_member(change));
                const std::string_view field = text_member(change, "field");
                if (!field_allowed(entity, field))
                    return std::unexpected(CodecError::unknown_field(std::string(entity) + "." +
                                                                     std::string(field)));
            }
        }
        // A null `gone` counts as a missing one, so there is nothing in it to check.
        if (const auto gone = group.find("gone"); gone != group.end() && !gone->is_null()) {
            NT_TRY(expect_object(*gone));
            NT_TRY(check_known_keys(*gone, k_gone_keys, "gone"));
            NT_TRY(check_clock_member(*gone));
        }
    }
    return {};
}

// The member tables hold the addresses of these functions rather than of each other. A function
// fetches its table when it is called, so the order in which the tables are built does not matter.
json::ReadResult<Clock> read_Clock_from_content(const nlohmann::json& value) {
    return clock_reader()(value);
}
json::ReadResult<FieldChange> read_FieldChange_from_content(const nlohmann::json& value) {
    return field_change_reader()(value);
}
json::ReadResult<Gone> read_Gone_from_content(const nlohmann::json& value) {
    return gone_reader()(value);
}
json::ReadResult<Group> read_Group_from_content(const nlohmann::json& value) {
    return group_reader()(value);
}

json::ReadResult<EntityKind> read_EntityKind_from_content(const nlohmann::json& value) {
    // These names serve the error text alone. Which texts are accepted is decided by
    // entity_kind_from_text, so a new kind has to be added in both places.
    static constexpr std::string_view k_names[] = {"collection", "tag", "bookmark", "link", "feed"};
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "string or map"));
    const auto kind = entity_kind_from_text(value.get_ref<const std::string&>());
    if (!kind)
        return std::unexpected(json::unknown_variant(value.get_ref<const std::string&>(), k_names));
    return *kind;
}

json::ReadResult<VersionVector> read_VersionVector_from_content(const nlohmann::json& value) {
    if (!value.is_object())
        return std::unexpected(json::invalid_type(value, "a map"));
    VersionVector out;
    for (const auto& [key, counter] : value.items()) {
        // The ids are the object's keys. A key is wrapped as a JSON value because read_uuid_text
        // takes one.
        auto id = read_uuid_text(Json(key));
        if (!id)
            return std::unexpected(std::move(id.error()));
        // If two keys read to the same id, the one iterated later overwrites the other. The
        // lexer's covers() declines such a vector, so this is the one place where that is settled.
        out[*id] = NT_TRY(json::read_u64(counter));
    }
    return out;
}

std::string_view sync_message_tag(const SyncMessage& message) { return k_tags[message.index()]; }

namespace {

// The tag goes first and without spaces because read_changes_text_directly recognises a `changes`
// text by exactly that opening. Written another way the message would still be read, but through
// the slower tree.
void write_sync_message_json(const SyncMessage& message, std::string& out) {
    out += "{\"t\":\"";
    out += sync_message_tag(message);
    out += '"';
    std::visit([&](const auto& m) { write_members(out, m); }, message);
    out += '}';
}

// The largest text buffer a thread keeps from one message for the next.
constexpr std::size_t k_kept_text_bytes = 32u << 20;

}  // namespace

std::string sync_message_json(const SyncMessage& message) {
    std::string out;
    out.reserve(128);
    write_sync_message_json(message, out);
    return out;
}

CodecResult<std::vector<std::uint8_t>> pack_sync_message(const SyncMessage& message) {
    // A batch of changes runs to megabytes of text. Built in a buffer the thread keeps, the
    // text of each message is neither copied as it grows nor written into fresh memory that
    // has to be faulted in first, which took most of a first sync's sending.
    thread_local std::string text;
    // The buffer still holds the previous message. It is emptied at the start, so whatever an
    // earlier call left behind, even one that ended in an exception, cannot get into this text.
    text.clear();
    write_sync_message_json(message, text);
    auto packed = pack_json_text(text);
    // clear() keeps the capacity, so one huge message would tie up its memory for the life of the
    // thread. Above 32 << 20 = 33,554,432 bytes the storage is handed to a temporary, which frees
    // it; the text has been packed by then.
    if (text.capacity() > k_kept_text_bytes)
        std::string().swap(text);
    return packed;
}

CodecResult<SyncMessage> read_sync_message(const nlohmann::json& value) {
    const auto tag = NT_TRY(read_message_tag(value));
    // The array's size stands for a tag not found, since it is no valid position.
    std::size_t index = k_tags.size();
    for (std::size_t i = 0; i < k_tags.size(); ++i)
        if (k_tags[i] == tag)
            index = i;
    if (index == k_tags.size())
        return std::unexpected(CodecError::unknown_message(tag));
    // Runs before any member is read, with the list of this very message: `vector` is fine in a
    // pull and refused in a hub_answer.
    NT_TRY(check_known_keys(value, allowed_members(index), tag));
    switch (index) {
        case 0: {
            auto message = NT_TRY(read_as<session::Hello>(hello_reader(), value));
            // A reference into `message`, which is returned unchanged once both texts pass. The
            // table has only established the types; these two tests look at what the texts
            // contain.
            const auto& hello = std::get<session::Hello>(message);
            if (!is_platform_token(hello.platform))
                return std::unexpected(CodecError::malformed("hello.platform " + quoted_form(hello.platform)));
            if (!is_clean_short_text(hello.app))
                return std::unexpected(CodecError::malformed("hello.app " + quoted_form(hello.app)));
            return message;
        }
        case 1: return read_as<session::Pull>(pull_reader(), value);
        case 2: {
            // The check above covers the message's own members, so the nested names are checked
            // here. A `groups` that is missing or no array goes straight to the table, which has
            // the say on it.
            if (const auto groups = value.find("groups"); groups != value.end() && groups->is_array())
                NT_TRY(validate_change_groups(groups->get_ref<const Json::array_t&>()));
            return read_as<session::Changes>(changes_reader(), value);
        }
        case 3: return read_as<session::Ack>(ack_reader(), value);
        case 4: {
            // allowed_members knows the roster's own members but not those of its device entries,
            // so these are checked one by one before the roster is read.
            if (const auto devices = value.find("devices"); devices != value.end() && devices->is_array()) {
                static constexpr std::string_view k_entry_keys[] = {"id", "key"};
                for (const auto& entry : *devices) {
                    NT_TRY(expect_object(entry));
                    NT_TRY(check_known_keys(entry, k_entry_keys, "roster.devices"));
                }
            }
            auto roster = read_Roster_from_content(value);
            if (!roster)
                return std::unexpected(CodecError::malformed(std::move(roster.error().message)));
            return SyncMessage(std::move(*roster));
        }
        case 5: return SyncMessage(session::HubRequest{});
        case 6: return read_as<session::HubAnswer>(hub_answer_reader(), value);
        // This is index 7, `error`; a tag that was not found has already returned above.
        default: return read_as<session::Error>(error_reader(), value);
    }
}

// An empty answer means undecided, not malformed: the caller must then take the general route,
// which alone gives the errors.
std::optional<session::Changes> read_changes_text_directly(std::string_view text) {
    static constexpr std::string_view k_opening = "{\"t\":\"changes\"";
    if (!text.starts_with(k_opening))
        return std::nullopt;
    session::Changes out;
    // A declined text may have left half-read groups in `out`, so the whole struct is dropped.
    if (!ChangesLexer(text).read(out))
        return std::nullopt;
    return out;
}

CodecResult<SyncMessage> unpack_sync_message(std::span<const std::uint8_t> body,
                                             std::size_t* text_bytes) {
    const auto text = NT_TRY(inflate_body_text(body, MAX_INFLATED_BODY_BYTES));
    // Set as soon as the text is inflated, so the caller learns the size even when the message is
    // refused afterwards. A null pointer means the size is not wanted.
    if (text_bytes)
        *text_bytes = text.size();
    // Batches are most of what arrives and by far the largest; a tree of one costs more to
    // build and free than the reading itself.
    if (auto changes = read_changes_text_directly(text))
        return SyncMessage(std::move(*changes));
    // Reached by the other messages and by a `changes` text the lexer declined, which is then read
    // again from its beginning.
    auto value = parse_message_text(text);
    if (!value)
        return std::unexpected(CodecError::malformed(std::move(value.error().message)));
    return read_sync_message(*value);
}

}  // namespace nt::sync

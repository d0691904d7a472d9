/*
 * Parses JSON text into a nlohmann tree and reads typed values out of such trees, giving refusals
 * as message texts. Text runs through the library's event parser into TreeBuilder, which bounds
 * the nesting and can note repeated keys. visit_json_text publishes those notes through a
 * thread-local pointer while its visit runs, and the readers of records and tagged choices ask
 * was_repeated for them. Those readers branch on object or array form, then feed a caller's sink
 * or callback, or return an index or a pointer into the tree, so the tree must outlive whatever
 * points into it.
 */
#include "core/json_read.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace nt::json {

namespace {

using Json = nlohmann::json;

// Keys that occurred more than once in one object of a tree read straight from text, keyed
// by the address of the object's map (stable however the tree's values are moved).
using RepeatedKeys = std::unordered_map<const void*, std::vector<std::string>>;

// Null outside a visit_json_text call on this thread; was_repeated then answers false and the last
// value of a repeated key stands.
thread_local const RepeatedKeys* t_repeated_keys = nullptr;

// Publishes one set of notes for a scope and puts the former pointer back at its end, so a reader
// that itself parses and visits another text leaves the outer visit's notes in force. Copying is
// deleted because a copy's destructor would restore the pointer a second time.
class ScopedRepeatedKeys {
  public:
    explicit ScopedRepeatedKeys(const RepeatedKeys* keys) : previous_(t_repeated_keys) {
        t_repeated_keys = keys;
    }
    ~ScopedRepeatedKeys() { t_repeated_keys = previous_; }
    ScopedRepeatedKeys(const ScopedRepeatedKeys&) = delete;
    ScopedRepeatedKeys& operator=(const ScopedRepeatedKeys&) = delete;

  private:
    const RepeatedKeys* previous_;
};

// The object must be the very node built by the parse: the lookup goes by the address of its map,
// and a copy of the node has another address. For a value that is no object, get_ptr gives null,
// which is not among the noted addresses.
bool was_repeated(const Json& object, std::string_view key) {
    if (t_repeated_keys == nullptr || t_repeated_keys->empty())
        return false;
    const auto it = t_repeated_keys->find(object.get_ptr<const Json::object_t*>());
    if (it == t_repeated_keys->end())
        return false;
    for (const auto& k : it->second)
        if (k == key)
            return true;
    return false;
}

// Builds the tree from parser events. The parser itself keeps its own state on the heap,
// so depth is bounded here rather than by the stack; stopping at the limit also keeps the
// tree (and its destruction) shallow.
class TreeBuilder {
  public:
    using string_t = Json::string_t;

    // With a null repeated, a repeated key is still resolved to its last value but no note of it
    // is kept.
    explicit TreeBuilder(RepeatedKeys* repeated, std::size_t max_depth = k_max_json_depth,
                         bool minus_zero_is_real = false)
        : repeated_(repeated), max_depth_(max_depth), minus_zero_is_real_(minus_zero_is_real) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    // The parser hands out non-negative integers as unsigned, so a signed zero can only
    // come from the text "-0".
    bool number_integer(Json::number_integer_t v) {
        if (v == 0 && minus_zero_is_real_)
            return put(Json(-0.0));
        return put(Json(v));
    }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    // Only the pointer is dropped; the finished object already sits in its parent or in root_.
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool key(string_t& k) {
        auto& object = stack_.back()->get_ref<Json::object_t&>();
        // try_emplace leaves an existing entry in place, so the code below takes the key's text
        // from it->first, which holds in both cases, and not from k, which may have been moved
        // from.
        auto [it, inserted] = object.try_emplace(std::move(k));
        if (!inserted) {
            // The last value wins, as in any tree; remember the repetition for readers
            // that refuse it.
            it->second = nullptr;
            if (repeated_) {
                auto& keys = (*repeated_)[&object];
                // A key given three times, as in {"a":1,"a":2,"a":3}, arrives here twice but is
                // noted once.
                if (std::find(keys.begin(), keys.end(), it->first) == keys.end())
                    keys.push_back(it->first);
            }
        }
        slot_ = &it->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // A view into the exception's own text, so the part that is kept is copied into error_
        // before returning. The false returned at the end stops the parser.
        std::string_view what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            const auto close = what.find("] ");
            if (close != std::string_view::npos)
                what.remove_prefix(close + 2);
        }
        error_ = std::string(what);
        return false;
    }

    Json& root() { return root_; }
    const std::optional<std::string>& error() const { return error_; }

  private:
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }

    // Stores a value where the parse now stands (the root, the end of the open array, or the slot
    // of the last key) and returns its final address, which open pushes on the stack. An array may
    // move its elements when it grows, but it grows only while it is the top of the stack, when no
    // pointer to one of its elements is still open.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            auto& array = top.get_ref<Json::array_t&>();
            array.push_back(std::move(v));
            return &array.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool open(Json::value_t type) {
        // Tested before the new container is placed. With max_depth_ 2, the text [[1]] opens at
        // stack sizes 0 and 1 and passes, while the third bracket of [[[1]]] finds size 2 and is
        // refused. With 0, plain values still parse but no array or object does.
        if (stack_.size() >= max_depth_) {
            error_ = "recursion limit exceeded: more than " + std::to_string(max_depth_) +
                     " levels of nesting";
            return false;
        }
        stack_.push_back(place(Json(type)));
        return true;
    }

    Json root_;
    // The containers still open, outermost first. The first entry points at root_ itself, so the
    // builder must stay where it is during a parse.
    std::vector<Json*> stack_;
    // Where the next member value goes. Inside an object each value follows its key, which sets
    // this afresh, so a slot left behind by a closed inner object is not written to.
    Json* slot_ = nullptr;
    RepeatedKeys* repeated_;
    std::size_t max_depth_;
    bool minus_zero_is_real_;
    std::optional<std::string> error_;
};

std::string describe_real(double v) {
    // JSON has no number text for NaN and the infinities, so they are named here before the JSON
    // writer is asked.
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    std::string out;
    write_json_real(out, v);
    return out;
}

std::string quoted(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back('`');
    out.append(name);
    out.push_back('`');
    return out;
}

// A whole number of the tree as a signed or unsigned 64-bit value.
struct WholeNumber {
    bool negative;
    std::uint64_t magnitude;    // valid when !negative
    std::int64_t signed_value;  // valid when negative
};

// The unsigned test must come first, because is_number_integer is also true for unsigned values.
// Taken as signed, 9223372036854775808 would turn negative. A tree built in code rather than
// parsed may hold a non-negative number as signed, which the second branch turns into a magnitude.
std::optional<WholeNumber> whole_number(const Json& v) {
    if (v.is_number_unsigned())
        return WholeNumber{false, v.get<std::uint64_t>(), 0};
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0)
            return WholeNumber{true, 0, i};
        return WholeNumber{false, static_cast<std::uint64_t>(i), 0};
    }
    return std::nullopt;
}

// A value that is not stored as a whole number, 1.0 included, is an invalid type; a whole number
// out of range is an invalid value. For 32 bits, 4294967295 is read, while 4294967296 and -1 give
// "invalid value". The range test runs on the 64-bit magnitude, so the cast at the end cannot cut
// anything off.
template <typename T>
ReadResult<T> read_unsigned(const Json& v, std::string_view expected) {
    const auto n = whole_number(v);
    if (!n)
        return std::unexpected(invalid_type(v, expected));
    if (n->negative || n->magnitude > std::numeric_limits<T>::max())
        return std::unexpected(invalid_value(v, expected));
    return static_cast<T>(n->magnitude);
}

}  // namespace

// ---- Parsing ---------------------------------------------------------------------------

namespace {
std::optional<ReadError> parse_into(std::string_view text, TreeBuilder& builder) {
    try {
        // The true makes the parser demand that the text end after one value, so "1 2" is refused;
        // the false makes it refuse comments. A depth refusal from the builder also comes back as
        // not ok, with its text in error().
        const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                        Json::input_format_t::json, true, false);
        if (!ok || builder.error())
            return ReadError{builder.error().value_or("parse error: the JSON text was refused")};
    } catch (const std::exception& e) {
        return ReadError{e.what()};
    }
    return std::nullopt;
}
}  // namespace

ReadResult<Json> parse_json(std::string_view text) {
    return parse_json_to_depth(text, k_max_json_depth);
}

ReadResult<Json> parse_json_to_depth(std::string_view text, std::size_t max_depth) {
    return parse_json_with(text, TextRules{.max_depth = max_depth});
}

ReadResult<Json> parse_json_with(std::string_view text, const TextRules& rules) {
    // No notes of repeated keys are asked for, as the tree is returned to the caller and no scope
    // publishes them.
    TreeBuilder builder(nullptr, rules.max_depth, rules.minus_zero_is_real);
    if (auto err = parse_into(text, builder))
        return std::unexpected(std::move(*err));
    // root() returns a reference to a member, so without the move the whole tree would be copied.
    return std::move(builder.root());
}

namespace detail {
// The tree belongs to the local builder and is gone when this returns; visit must not keep
// references into it. On a parse refusal visit is not called.
std::optional<ReadError> visit_json_tree(std::string_view text, const TextRules& rules,
                                         FnRef<void(const Json&)> visit) {
    TreeBuilder builder(nullptr, rules.max_depth, rules.minus_zero_is_real);
    if (auto err = parse_into(text, builder))
        return err;
    visit(builder.root());
    return std::nullopt;
}

std::optional<ReadError> visit_json_text(std::string_view text, void* context, TextVisit visit,
                                         const TextRules& rules) {
    RepeatedKeys repeated;
    TreeBuilder builder(&repeated, rules.max_depth, rules.minus_zero_is_real);
    if (auto err = parse_into(text, builder))
        return err;
    // Declared after the notes and the builder, so it is destroyed first and the thread-local
    // pointer never outlives the map it points to. It covers the visit alone; parsing does not
    // consult it.
    const ScopedRepeatedKeys scope(&repeated);
    visit(context, builder.root());
    return std::nullopt;
}
}  // namespace detail

// ---- Refusal texts ---------------------------------------------------------------------

std::string describe_found(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "null";
        case Json::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        // Kept apart from the signed case so that values above the signed range, such as
        // 18446744073709551615, print as they are.
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + describe_real(v.get<double>()) + "`";
        case Json::value_t::string: {
            std::string out = "string ";
            write_json_string_value(out, v.get_ref<const std::string&>());
            return out;
        }
        case Json::value_t::binary:
            return "byte array";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
    }
    return "value";
}

// For a value of the wrong kind: true where a signed integer is wanted gives "invalid type:
// boolean `true`, expected i64".
ReadError invalid_type(const Json& found, std::string_view expected) {
    std::string m = "invalid type: ";
    m += describe_found(found);
    m += ", expected ";
    m += expected;
    return {std::move(m)};
}

// For a value of an acceptable kind whose content does not fit: -1 for an unsigned reader gives
// "invalid value: integer `-1`, expected u32".
ReadError invalid_value(const Json& found, std::string_view expected) {
    std::string m = "invalid value: ";
    m += describe_found(found);
    m += ", expected ";
    m += expected;
    return {std::move(m)};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
    std::string m = "invalid length ";
    m += std::to_string(length);
    m += ", expected ";
    m += expected;
    return {std::move(m)};
}

namespace {
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
void append_expected_names(std::string& m, std::span<const std::string_view> names) {
    // The callers deal with an empty list themselves; here it would reach the last branch and end
    // in "expected one of " with no name after it.
    if (names.size() == 1) {
        m += "expected " + quoted(names[0]);
    } else if (names.size() == 2) {
        m += "expected " + quoted(names[0]) + " or " + quoted(names[1]);
    } else {
        m += "expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i)
                m += ", ";
            m += quoted(names[i]);
        }
    }
}
}  // namespace

ReadError unknown_variant(std::string_view given, std::span<const std::string_view> names) {
    std::string m = "unknown variant " + quoted(given) + ", ";
    if (names.empty())
        m += "there are no variants";
    else
        append_expected_names(m, names);
    return {std::move(m)};
}

ReadError duplicate_field(std::string_view key) {
    return {"duplicate field " + quoted(key)};
}

ReadError missing_field(std::string_view key) {
    return {"missing field " + quoted(key)};
}

ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
    std::string m = "unknown field " + quoted(key) + ", ";
    if (expected.empty())
        m += "there are no fields";
    else
        append_expected_names(m, expected);
    return {std::move(m)};
}

// ---- Basic values ----------------------------------------------------------------------

ReadResult<std::int64_t> read_i64(const Json& v) {
    // is_number_integer covers unsigned values as well, so these are excluded here and get the
    // range test below.
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<std::int64_t>();
    // The usual path for parsed text, where non-negative integers arrive as unsigned:
    // 9223372036854775807 is read and 9223372036854775808 is an invalid value.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(invalid_value(v, "i64"));
        return static_cast<std::int64_t>(u);
    }
    // Whole numbers past the unsigned range arrive as floating point; they are refused
    // as such, like every number written with a fraction or an exponent.
    return std::unexpected(invalid_type(v, "i64"));
}

ReadResult<std::uint32_t> read_u32(const Json& v) {
    return read_unsigned<std::uint32_t>(v, "u32");
}

// No stored magnitude exceeds this type's range, so among whole numbers only negative ones are
// refused.
ReadResult<std::uint64_t> read_u64(const Json& v) {
    return read_unsigned<std::uint64_t>(v, "u64");
}

ReadResult<bool> read_bool(const Json& v) {
    if (v.is_boolean())
        return v.get<bool>();
    return std::unexpected(invalid_type(v, "a boolean"));
}

ReadResult<std::string> read_string(const Json& v) {
    if (v.is_string())
        return v.get<std::string>();
    return std::unexpected(invalid_type(v, "a string"));
}

// Integers are converted, and beyond 2^53 they may be rounded: 9007199254740993 reads as
// 9007199254740992.
ReadResult<double> read_f64(const Json& v) {
    if (v.is_number())
        return v.get<double>();
    return std::unexpected(invalid_type(v, "f64"));
}

ReadResult<std::chrono::system_clock::time_point> read_datetime_utc(const Json& v) {
    static constexpr std::string_view expected = "an RFC 3339 formatted date and time string";
    // Something other than a string is an invalid type; a string that does not parse as a date and
    // time is an invalid value and is quoted in the message.
    if (!v.is_string())
        return std::unexpected(invalid_type(v, expected));
    if (auto t = parse_rfc3339_utc(v.get_ref<const std::string&>()))
        return *t;
    return std::unexpected(invalid_value(v, expected));
}

namespace detail {

bool is_null(const Json& v) {
    return v.is_null();
}
bool is_array(const Json& v) {
    return v.is_array();
}
// Meaningful for arrays only, since the library's size() answers 1 for a number or a string.
// ListReader tests is_array first.
std::size_t array_size(const Json& v) {
    return v.size();
}
// The index is not checked, so the caller keeps it below array_size. The result refers into the
// tree and lives as long as it does.
const Json& array_element(const Json& v, std::size_t i) {
    return v.get_ref<const Json::array_t&>()[i];
}

// ---- Records ---------------------------------------------------------------------------

namespace {

// The size of the SeenFields bit set, four words of 64 bits. It has to stay a multiple of 64, or
// the division there would drop the last bits.
constexpr std::size_t k_max_fields = 256;

// One bit for each field by its place in the table: field 70 is bit 6 of word 1. Indexes are not
// checked here; read_record turns away larger tables before this is used.
class SeenFields {
  public:
    void mark(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }
    bool test(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }

  private:
    std::array<std::uint64_t, k_max_fields / 64> bits_{};
};

// Works in two passes: first over the object's keys, handing known values to the sink, then over
// the table for fields not seen. A wrong value is therefore reported ahead of a missing field, and
// of several missing required fields the first in table order is named.
std::optional<ReadError> read_record_object(const Json& v, std::span<const FieldInfo> fields,
                                            FieldSink& sink, UnknownKeys unknown) {
    SeenFields seen;
    // The tree's keys come in ascending byte order, so of several wrong values the one
    // under the first key in that order is reported.
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
        std::size_t i = 0;
        while (i < fields.size() && fields[i].key != key)
            ++i;
        if (i == fields.size()) {
            // Skipping comes before the repetition test, so a skipped key may be given twice
            // without a refusal.
            if (unknown == UnknownKeys::skip)
                continue;
            std::vector<std::string_view> names;
            names.reserve(fields.size());
            for (const auto& f : fields)
                names.push_back(f.key);
            return unknown_field(key, names);
        }
        // Asked before the value is read, so a repeated key is reported even when its last value
        // would not read either.
        if (was_repeated(v, key))
            return duplicate_field(key);
        if (auto err = sink.read(i, value))
            return err;
        seen.mark(i);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen.test(i))
            continue;
        if (fields[i].presence == Presence::required)
            return missing_field(fields[i].key);
        // Reached for optional and defaulted fields alike; the sink decides what the member then
        // holds.
        sink.absent(i);
    }
    return std::nullopt;
}

// Fields are matched to elements by table order, so reordering a table changes what an array
// means. Past the end only defaulted fields are filled; an optional one is refused like a required
// one.
std::optional<ReadError> read_record_array(const Json& v, std::string_view name,
                                           std::span<const FieldInfo> fields, FieldSink& sink) {
    const auto& elements = v.get_ref<const Json::array_t&>();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < elements.size()) {
            if (auto err = sink.read(i, elements[i]))
                return err;
        } else if (fields[i].presence == Presence::defaulted) {
            sink.absent(i);
        } else {
            // The number given is the position of the field that could not be filled. With three
            // fields and two elements, a required third field gives "invalid length 2, expected
            // struct ... with 3 elements".
            return invalid_length(i, "struct " + std::string(name) + " with " +
                                         std::to_string(fields.size()) +
                                         (fields.size() == 1 ? " element" : " elements"));
        }
    }
    // Surplus elements are checked last, so a wrong value among the known ones is reported first.
    // UnknownKeys has no say here; extra elements are refused either way.
    if (elements.size() > fields.size())
        return invalid_length(elements.size(), "fewer elements in array");
    return std::nullopt;
}

}  // namespace

std::optional<ReadError> read_record(const Json& v, std::string_view name,
                                     std::span<const FieldInfo> fields, FieldSink& sink,
                                     UnknownKeys unknown) {
    // Guards the bit set of the object form, whose words a larger index would overrun. When any
    // refusal is returned later, the sink may already have stored some fields; RecordReader then
    // discards its partly filled record.
    if (fields.size() > k_max_fields)
        return ReadError{"record with too many fields"};
    if (v.is_object())
        return read_record_object(v, fields, sink, unknown);
    if (v.is_array())
        return read_record_array(v, name, fields, sink);
    return invalid_type(v, "struct " + std::string(name));
}

// ---- Choices ---------------------------------------------------------------------------

namespace {
// Names are compared byte for byte, so case matters. The index found also serves the caller's
// parallel tables, such as ChoiceReader's values, which must keep the same order.
ReadResult<std::size_t> find_name(std::string_view given, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == given)
            return i;
    return std::unexpected(unknown_variant(given, names));
}

std::string unit_expectation(std::string_view type_name, std::string_view choice) {
    std::string e = "unit variant ";
    e += type_name;
    e += "::";
    e += choice;
    return e;
}
}  // namespace

ReadResult<std::size_t> read_choice_index(const Json& v, std::string_view type_name,
                                          std::span<const std::string_view> names) {
    if (v.is_string())
        return find_name(v.get_ref<const std::string&>(), names);
    if (v.is_object()) {
        const auto& object = v.get_ref<const Json::object_t&>();
        if (object.size() != 1)
            return std::unexpected(invalid_value(v, "map with a single key"));
        const auto& [key, value] = *object.begin();
        // The name is settled before its value, so an unknown name is reported first. With a known
        // name, {"red": 1} for a type Color gives "invalid type: integer `1`, expected unit
        // variant Color::red".
        auto i = find_name(key, names);
        if (!i)
            return i;
        if (!value.is_null())
            return std::unexpected(invalid_type(value, unit_expectation(type_name, names[*i])));
        return i;
    }
    return std::unexpected(invalid_type(v, "string or map"));
}

// Both forms only settle the index and a pointer to the data; whether data may be there is checked
// once at the end. The returned content points into v and is valid only as long as v is.
ReadResult<AdjacentParts> read_adjacent_parts(const Json& v, const AdjacentSpec& spec) {
    const std::string expected = "adjacently tagged enum " + std::string(spec.type_name);
    AdjacentParts parts;
    const Json* content = nullptr;

    if (v.is_object()) {
        const auto& object = v.get_ref<const Json::object_t&>();
        const auto tag = object.find(spec.tag);
        if (tag == object.end())
            return std::unexpected(missing_field(spec.tag));
        if (was_repeated(v, spec.tag))
            return std::unexpected(duplicate_field(spec.tag));
        // In the object form the tag's value may be a string or a one-key object with null, as
        // read_choice_index accepts both.
        parts.index = NT_TRY(read_choice_index(tag->second, spec.type_name, spec.names));
        // Only the tag and content keys are looked up; other keys of the object pass without
        // notice.
        const auto found = object.find(spec.content);
        if (found != object.end()) {
            if (was_repeated(v, spec.content))
                return std::unexpected(duplicate_field(spec.content));
            content = &found->second;
        } else if (spec.has_data[parts.index]) {
            return std::unexpected(missing_field(spec.content));
        }
    } else if (v.is_array()) {
        const auto& elements = v.get_ref<const Json::array_t&>();
        if (elements.empty())
            return std::unexpected(invalid_length(0, expected));
        // By position the name is only ever a string.
        if (!elements[0].is_string())
            return std::unexpected(invalid_type(elements[0], "variant identifier"));
        parts.index = NT_TRY(find_name(elements[0].get_ref<const std::string&>(), spec.names));
        // The array form needs a second element even for a choice without data: ["red"] is refused
        // with length 1, ["red", null] is read.
        if (elements.size() < 2)
            return std::unexpected(invalid_length(1, expected));
        content = &elements[1];
        // Kept aside rather than returned, so that a refusal of the data itself, which is read
        // later by AdjacentChoiceReader, takes precedence over the surplus elements.
        if (elements.size() > 2)
            parts.after_content = invalid_length(elements.size(), "fewer elements in array");
    } else {
        return std::unexpected(invalid_type(v, expected));
    }

    // A choice without data accepts absent or null content and hands back a null pointer for both.
    // For one with data the pointer is set by now, though it may point at a JSON null, which that
    // choice's own reader accepts or refuses.
    if (!spec.has_data[parts.index]) {
        if (content != nullptr && !content->is_null())
            return std::unexpected(
                invalid_type(*content, unit_expectation(spec.type_name, spec.names[parts.index])));
        content = nullptr;
    }
    parts.content = content;
    return parts;
}

namespace {
ReadResult<std::size_t> read_tag_name(const Json& v, std::span<const std::string_view> names) {
    if (!v.is_string())
        return std::unexpected(invalid_type(v, "variant identifier"));
    return find_name(v.get_ref<const std::string&>(), names);
}
}  // namespace

std::optional<ReadError> read_internally_tagged(
    const Json& v, std::string_view type_name, std::string_view tag,
    std::span<const std::string_view> names,
    const std::function<std::optional<ReadError>(std::size_t, const Json&)>& read_fields) {
    if (v.is_object()) {
        const auto& object = v.get_ref<const Json::object_t&>();
        const auto found = object.find(tag);
        if (found == object.end())
            return missing_field(tag);
        if (was_repeated(v, tag))
            return duplicate_field(tag);
        auto i = read_tag_name(found->second, names);
        if (!i)
            return std::move(i.error());
        // The whole object is passed on with the tag still in it, so a field reader that refuses
        // unknown keys would have to list the tag.
        return read_fields(*i, v);
    }
    if (v.is_array()) {
        const auto& elements = v.get_ref<const Json::array_t&>();
        // The name is the first element, so an empty array counts as lacking its tag.
        if (elements.empty())
            return missing_field(tag);
        auto i = read_tag_name(elements.front(), names);
        if (!i)
            return std::move(i.error());
        // A new array without the name, so that field positions start at 0: ["red", 1, 2] is read
        // as [1, 2]. It lives only for this call, and read_fields must not keep references into
        // it.
        const Json rest(Json::array_t(elements.begin() + 1, elements.end()));
        return read_fields(*i, rest);
    }
    return invalid_type(v, "internally tagged enum " + std::string(type_name));
}

// ---- Command arguments -----------------------------------------------------------------

std::expected<const Json*, TextError> find_command_arg(std::string_view command,
                                                       const CommandArgs& args,
                                                       std::string_view key, bool optional) {
    auto fail = [&](std::string reason) {
        return std::unexpected(invalid_args(command, key, ReadError{std::move(reason)}));
    };
    const Json* json = args.json();
    // Comes before the optional test, so a bytes payload is an error even for an optional
    // argument. The same holds for the empty key below.
    if (json == nullptr)
        return fail("command " + std::string(command) + " expected a value for key " +
                    std::string(key) + " but the IPC call used a bytes payload");
    if (key.empty())
        return fail("command " + std::string(command) +
                    " has an argument with no name with a non-optional value");
    if (json->is_object()) {
        const auto& object = json->get_ref<const Json::object_t&>();
        const auto it = object.find(key);
        if (it != object.end()) {
            // Null counts as absent only for an optional argument. For a required one the pointer
            // to the null value is returned and the argument's reader decides. The pointer refers
            // into the arguments and is valid as long as they are.
            if (optional && it->second.is_null())
                return nullptr;
            return &it->second;
        }
    }
    // Arguments that are not an object also end here: none for an optional argument, a missing key
    // for a required one.
    if (optional)
        return nullptr;
    return fail("command " + std::string(command) + " missing required key " + std::string(key));
}

TextError invalid_args(std::string_view command, std::string_view key, const ReadError& reason) {
    std::string m = "invalid args `";
    m += key;
    m += "` for command `";
    m += command;
    m += "`: ";
    m += reason.message;
    return {std::move(m)};
}

}  // namespace detail

}  // namespace nt::json

#pragma once

// Typed reading of JSON values with the exact refusal texts the front end relies on.
//
// A reader is any callable `const nlohmann::json& -> ReadResult<T>`. The basic ones are
// read_i64, read_u32, read_u64, read_bool, read_string and read_f64; optional_of and list_of
// build readers of optional values and lists; RecordReader, ChoiceReader and
// AdjacentChoiceReader read declared records and choices. A record is declared once as a
// table of fields:
//
//     const RecordReader<Query> query_reader{"BookmarkQuery", {
//         optional_field("collection_id", &Query::collection_id),
//         defaulted_field("only_inbox", &Query::only_inbox),   // keeps Query{}'s value
//         defaulted_field("limit", &Query::limit, std::int64_t{50}),
//         field("sort", &Query::sort, sort_reader),             // a ChoiceReader
//     }};
//     ReadResult<Query> q = query_reader(value);

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace nt::json {

// A refusal of the reader; the message is the text that reaches the front end.
struct ReadError {
    std::string message;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

// Deepest nesting of arrays and objects accepted from outside text.
inline constexpr std::size_t k_max_json_depth = 128;

// Parses outside text into a tree. Refuses malformed text, invalid UTF-8 and nesting deeper
// than k_max_json_depth. A key repeated in one object keeps its last value.
ReadResult<nlohmann::json> parse_json(std::string_view text);
// The same with another bound on the nesting, for documents whose own format nests deeper.
ReadResult<nlohmann::json> parse_json_to_depth(std::string_view text, std::size_t max_depth);

// How outside text is turned into a tree, for formats that fix these points themselves.
struct TextRules {
    // Deepest nesting accepted; the outermost array or object is the first level.
    std::size_t max_depth = k_max_json_depth;
    // "-0" as the real number minus zero (a value no integer member takes) rather than
    // the integer 0.
    bool minus_zero_is_real = false;
};
ReadResult<nlohmann::json> parse_json_with(std::string_view text, const TextRules& rules);

// ---- Refusal texts ---------------------------------------------------------------------

// What was found: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"...\"", "sequence", "map".
std::string describe_found(const nlohmann::json& value);

ReadError invalid_type(const nlohmann::json& found, std::string_view expected);
ReadError invalid_value(const nlohmann::json& found, std::string_view expected);
ReadError invalid_length(std::size_t length, std::string_view expected);
ReadError unknown_variant(std::string_view given, std::span<const std::string_view> names);
ReadError duplicate_field(std::string_view key);
ReadError missing_field(std::string_view key);
// "unknown field `<key>`, expected `a`" (or "`a` or `b`", "one of `a`, `b`, `c`"), and
// "unknown field `<key>`, there are no fields" for a record without fields.
ReadError unknown_field(std::string_view key, std::span<const std::string_view> expected);

// ---- Basic values ----------------------------------------------------------------------

ReadResult<std::int64_t> read_i64(const nlohmann::json& value);
ReadResult<std::uint32_t> read_u32(const nlohmann::json& value);
ReadResult<std::uint64_t> read_u64(const nlohmann::json& value);
ReadResult<bool> read_bool(const nlohmann::json& value);
ReadResult<std::string> read_string(const nlohmann::json& value);
// Any JSON number.
ReadResult<double> read_f64(const nlohmann::json& value);
// A JSON string holding an RFC 3339 date-time ("Z" or a numeric offset), as the same
// instant in UTC.
ReadResult<std::chrono::system_clock::time_point> read_datetime_utc(const nlohmann::json& value);

namespace detail {
bool is_null(const nlohmann::json& value);
bool is_array(const nlohmann::json& value);
std::size_t array_size(const nlohmann::json& value);
const nlohmann::json& array_element(const nlohmann::json& value, std::size_t index);

// ---- The fast path ---------------------------------------------------------------------
//
// Large documents are parsed by simdjson and read by the same declared readers without a
// tree. That path only ever answers a value or "not here": every refusal, and anything it
// cannot be sure of (a key given twice, a choice in its object form), sends the text to the
// tree reader, so that accepted values and refusal texts stay exactly the tree reader's.

// A borrowed callable, for callbacks across the boundary to the parser's source file.
template <typename Signature>
class FnRef;
template <typename Ret, typename... Args>
class FnRef<Ret(Args...)> {
  public:
    template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, FnRef>) FnRef(F&& f)  // NOLINT
        : object_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o, Args... args) -> Ret {
              return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
          }) {}
    Ret operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

  private:
    void* object_;
    Ret (*call_)(void*, Args...);
};

enum class FastKind : std::uint8_t {
    null,
    boolean,
    signed_integer,    // fits in 64 signed bits
    unsigned_integer,  // above the signed range, fits in 64 unsigned bits
    real,
    string,
    array,
    object,
};

// One value of a document on the fast path: a parsed element, or a part of a large
// document that is parsed piece by piece as it is walked. Valid while the call that handed
// it out runs.
class FastValue {
  public:
    alignas(8) unsigned char element[16];
    const void* piece = nullptr;
    std::uint8_t form = 0;
    FastKind kind = FastKind::null;  // set with the value, as the readers ask it first
};

inline FastKind fast_kind(const FastValue& value) {
    return value.kind;
}
bool fast_bool(const FastValue& value);
std::int64_t fast_signed(const FastValue& value);
std::uint64_t fast_unsigned(const FastValue& value);
double fast_real(const FastValue& value);
std::string_view fast_string(const FastValue& value);
// The number of elements of an array when it is known without walking it, else 0.
std::size_t fast_size_hint(const FastValue& value);
// Walk an array's elements or an object's members in text order; false when the visit
// answered false or the parser refused a piece.
bool fast_elements(const FastValue& value, FnRef<bool(const FastValue&)> visit);
bool fast_members(const FastValue& value, FnRef<bool(std::string_view, const FastValue&)> visit);
// The value as the tree the tree reader would build from its text, for readers without a
// fast form of their own; false when that tree cannot be told for sure (a key given twice).
bool fast_as_tree(const FastValue& value, FnRef<bool(const nlohmann::json&)> visit);
// Parses text (no byte order mark) on the fast path and visits its root; false when the
// parser refuses the text or the visit answered false.
bool fast_visit_text(std::string_view text, std::size_t max_depth,
                     FnRef<bool(const FastValue&)> visit);

// Where the fast path starts to walk a text piece by piece, and how large its batches are.
// Set only by tests and fuzz targets, which walk small texts that way too.
struct FastPieces {
    std::size_t piecewise_from;
    std::size_t batch_bytes;
};
FastPieces set_fast_pieces(FastPieces pieces);

bool fast_read_i64(const FastValue& value, std::int64_t& out);
bool fast_read_u32(const FastValue& value, std::uint32_t& out);
bool fast_read_u64(const FastValue& value, std::uint64_t& out);
bool fast_read_bool(const FastValue& value, bool& out);
bool fast_read_string(const FastValue& value, std::string& out);
bool fast_read_f64(const FastValue& value, double& out);

template <typename R>
struct ReaderValue;
template <typename T>
struct ReaderValue<ReadResult<T>> {
    using type = T;
};
}  // namespace detail

// The value type a reader produces.
template <typename Reader>
using reader_value_t =
    typename detail::ReaderValue<std::invoke_result_t<const Reader&, const nlohmann::json&>>::type;

template <typename Reader>
concept JsonReader = requires(const Reader& r, const nlohmann::json& v) {
    {r(v)};
    typename reader_value_t<Reader>;
};

// A reader that also reads from the fast path.
template <typename Reader>
concept FastJsonReader = JsonReader<Reader> && requires(const Reader& r,
                                                         const detail::FastValue& v,
                                                         reader_value_t<Reader>& out) {
    { r.fast(v, out) } -> std::same_as<bool>;
};

namespace detail {
// Reads a value on the fast path with any reader: its own fast form, or the tree of the
// value read by its tree form.
template <JsonReader Reader>
bool fast_read_with(const Reader& reader, const FastValue& value, reader_value_t<Reader>& out) {
    if constexpr (FastJsonReader<Reader>) {
        return reader.fast(value, out);
    } else {
        return fast_as_tree(value, [&](const nlohmann::json& tree) {
            auto r = reader(tree);
            if (!r)
                return false;
            out = std::move(*r);
            return true;
        });
    }
}
}  // namespace detail

// The basic readers as objects, with their fast forms.
#define NT_JSON_BASIC_READER(Name, Type, tree_read, fast_read_fn)                              \
    struct Name {                                                                            \
        ReadResult<Type> operator()(const nlohmann::json& v) const { return tree_read(v); }  \
        bool fast(const detail::FastValue& v, Type& out) const { return fast_read_fn(v, out); } \
    };
NT_JSON_BASIC_READER(I64Reader, std::int64_t, read_i64, detail::fast_read_i64)
NT_JSON_BASIC_READER(U32Reader, std::uint32_t, read_u32, detail::fast_read_u32)
NT_JSON_BASIC_READER(U64Reader, std::uint64_t, read_u64, detail::fast_read_u64)
NT_JSON_BASIC_READER(BoolReader, bool, read_bool, detail::fast_read_bool)
NT_JSON_BASIC_READER(StringReader, std::string, read_string, detail::fast_read_string)
NT_JSON_BASIC_READER(F64Reader, double, read_f64, detail::fast_read_f64)
#undef NT_JSON_BASIC_READER

template <JsonReader Inner>
class OptionalReader {
  public:
    using Value = std::optional<reader_value_t<Inner>>;
    explicit OptionalReader(Inner inner) : inner_(std::move(inner)) {}

    ReadResult<Value> operator()(const nlohmann::json& v) const {
        if (detail::is_null(v))
            return std::nullopt;
        auto r = NT_TRY(inner_(v));
        return Value(std::move(r));
    }

    bool fast(const detail::FastValue& v, Value& out) const
        requires std::default_initializable<reader_value_t<Inner>>
    {
        if (detail::fast_kind(v) == detail::FastKind::null) {
            out.reset();
            return true;
        }
        out.emplace();
        return detail::fast_read_with(inner_, v, *out);
    }

  private:
    Inner inner_;
};

// null gives none; anything else is read with the inner reader.
template <JsonReader Inner>
auto optional_of(Inner inner) {
    return OptionalReader<Inner>(std::move(inner));
}

namespace detail {
// The room made up front for a list of n values of type T: at most 256 MiB of them. A long
// list of small values (a text of zeros, say) read as large records is refused at its first
// value that does not read, and must not first ask for many times the memory of its text.
template <typename T>
std::size_t list_room(std::size_t n) {
    return std::min(n, (std::size_t{256} << 20) / sizeof(T));
}
}  // namespace detail

template <JsonReader Element>
class ListReader {
  public:
    using Value = std::vector<reader_value_t<Element>>;
    explicit ListReader(Element element) : element_(std::move(element)) {}

    ReadResult<Value> operator()(const nlohmann::json& v) const {
        if (!detail::is_array(v))
            return std::unexpected(invalid_type(v, "a sequence"));
        const std::size_t n = detail::array_size(v);
        Value out;
        out.reserve(detail::list_room<reader_value_t<Element>>(n));
        for (std::size_t i = 0; i < n; ++i) {
            auto r = NT_TRY(element_(detail::array_element(v, i)));
            out.push_back(std::move(r));
        }
        return out;
    }

    bool fast(const detail::FastValue& v, Value& out) const
        requires std::default_initializable<reader_value_t<Element>>
    {
        if (detail::fast_kind(v) != detail::FastKind::array)
            return false;
        out.clear();
        out.reserve(detail::list_room<reader_value_t<Element>>(detail::fast_size_hint(v)));
        return detail::fast_elements(v, [&](const detail::FastValue& e) {
            out.emplace_back();
            return detail::fast_read_with(element_, e, out.back());
        });
    }

  private:
    Element element_;
};

// A JSON array whose every element is read with the element reader; one bad element
// refuses the whole list.
template <JsonReader Element>
auto list_of(Element element) {
    return ListReader<Element>(std::move(element));
}

// The reader a member type gets when a field names none.
template <typename T>
struct DefaultReader;
template <>
struct DefaultReader<std::int64_t> {
    static auto get() { return I64Reader{}; }
};
template <>
struct DefaultReader<std::uint32_t> {
    static auto get() { return U32Reader{}; }
};
template <>
struct DefaultReader<std::uint64_t> {
    static auto get() { return U64Reader{}; }
};
template <>
struct DefaultReader<bool> {
    static auto get() { return BoolReader{}; }
};
template <>
struct DefaultReader<std::string> {
    static auto get() { return StringReader{}; }
};
template <>
struct DefaultReader<double> {
    static auto get() { return F64Reader{}; }
};
template <typename T>
struct DefaultReader<std::optional<T>> {
    static auto get() { return optional_of(DefaultReader<T>::get()); }
};
template <typename T>
struct DefaultReader<std::vector<T>> {
    static auto get() { return list_of(DefaultReader<T>::get()); }
};

template <typename T>
auto default_reader() {
    return DefaultReader<T>::get();
}

// ---- Records ---------------------------------------------------------------------------

// How a field behaves when its key is missing (object form) or its position is past the
// end (array form).
enum class Presence : std::uint8_t {
    required,   // missing key: "missing field"; short array: "invalid length"
    optional,   // missing key: none; short array: "invalid length" (null gives none)
    defaulted,  // missing key or short array: the default
};

struct FieldInfo {
    std::string_view key;
    Presence presence;
};

// What an object key that names no field does: most records skip it with its value; a few
// refuse it with "unknown field".
enum class UnknownKeys : std::uint8_t { skip, refuse };

namespace detail {

// Receives the values of a record's fields by index, as the generic routine finds them.
class FieldSink {
  public:
    virtual std::optional<ReadError> read(std::size_t index, const nlohmann::json& value) = 0;
    virtual void absent(std::size_t index) = 0;

  protected:
    ~FieldSink() = default;
};

std::optional<ReadError> read_record(const nlohmann::json& value, std::string_view name,
                                     std::span<const FieldInfo> fields, FieldSink& sink,
                                     UnknownKeys unknown = UnknownKeys::skip);

}  // namespace detail

template <typename R>
struct Field {
    FieldInfo info;
    std::function<std::optional<ReadError>(const nlohmann::json&, R&)> read;
    // Empty: the member keeps the value R{} gives it.
    std::function<void(R&)> fill_default;
    // The same reading on the fast path; false sends the document to the tree reader.
    std::function<bool(const detail::FastValue&, R&)> fast_read;
};

namespace detail {
template <typename R, typename M, typename Reader>
Field<R> make_field(std::string_view key, Presence presence, M R::*member, Reader reader) {
    std::function<bool(const FastValue&, R&)> fast;
    if constexpr (std::same_as<reader_value_t<Reader>, M>) {
        fast = [member, reader](const FastValue& v, R& out) {
            return fast_read_with(reader, v, out.*member);
        };
    } else {
        fast = [member, reader](const FastValue& v, R& out) {
            return fast_as_tree(v, [&](const nlohmann::json& tree) {
                auto r = reader(tree);
                if (!r)
                    return false;
                out.*member = std::move(*r);
                return true;
            });
        };
    }
    return Field<R>{{key, presence},
                    [member, reader = std::move(reader)](const nlohmann::json& v,
                                                         R& out) -> std::optional<ReadError> {
                        auto r = reader(v);
                        if (!r)
                            return std::move(r.error());
                        out.*member = std::move(*r);
                        return std::nullopt;
                    },
                    {},
                    std::move(fast)};
}
}  // namespace detail

// A field that must be present.
template <typename R, typename M, typename Reader>
Field<R> field(std::string_view key, M R::*member, Reader reader) {
    return detail::make_field(key, Presence::required, member, std::move(reader));
}
template <typename R, typename M>
Field<R> field(std::string_view key, M R::*member) {
    return field(key, member, default_reader<M>());
}

// A std::optional member: null or a missing key give none.
template <typename R, typename T, typename Reader>
Field<R> optional_field(std::string_view key, std::optional<T> R::*member, Reader inner) {
    return detail::make_field(key, Presence::optional, member, optional_of(std::move(inner)));
}
template <typename R, typename T>
Field<R> optional_field(std::string_view key, std::optional<T> R::*member) {
    return optional_field(key, member, default_reader<T>());
}

// A field with a default. Null is read by the field's reader, so a defaulted flag refuses
// null while a defaulted std::optional accepts it. Without a default value the member keeps
// the value R{} gives it.
template <typename R, typename M>
Field<R> defaulted_field(std::string_view key, M R::*member) {
    return detail::make_field(key, Presence::defaulted, member, default_reader<M>());
}
template <typename R, typename M, JsonReader Reader>
Field<R> defaulted_field(std::string_view key, M R::*member, Reader reader) {
    return detail::make_field(key, Presence::defaulted, member, std::move(reader));
}
template <typename R, typename M, typename Reader, typename D>
requires std::assignable_from<M&, const D&> Field<R> defaulted_field(std::string_view key,
                                                                     M R::*member, Reader reader,
                                                                     D default_value) {
    auto f = defaulted_field(key, member, std::move(reader));
    f.fill_default = [member, d = std::move(default_value)](R& out) { out.*member = d; };
    return f;
}
template <typename R, typename M, typename D>
requires(!JsonReader<D> && std::assignable_from<M&, const D&>) Field<R> defaulted_field(
    std::string_view key, M R::*member, D default_value) {
    return defaulted_field(key, member, default_reader<M>(), std::move(default_value));
}

// Reads a record with named fields from a JSON object (by key) or a JSON array (by
// position in table order).
template <typename R>
class RecordReader {
  public:
    RecordReader(std::string_view name, std::initializer_list<Field<R>> fields,
                 UnknownKeys unknown = UnknownKeys::skip)
        : name_(name), fields_(fields), unknown_(unknown) {
        infos_.reserve(fields_.size());
        for (const auto& f : fields_)
            infos_.push_back(f.info);
    }

    ReadResult<R> operator()(const nlohmann::json& value) const {
        R out{};
        Sink sink(*this, out);
        if (auto err = detail::read_record(value, name_, infos_, sink, unknown_))
            return std::unexpected(std::move(*err));
        return out;
    }

    // The reading above on the fast path. Whatever the tree reader would refuse, and a key
    // given twice, answers false.
    bool fast(const detail::FastValue& value, R& out) const {
        const std::size_t n = fields_.size();
        if (n > 256)
            return false;
        std::uint64_t seen[4] = {0, 0, 0, 0};
        const auto mark = [&](std::size_t i) { seen[i / 64] |= std::uint64_t{1} << (i % 64); };
        const auto marked = [&](std::size_t i) { return (seen[i / 64] >> (i % 64)) & 1; };
        const auto kind = detail::fast_kind(value);
        if (kind == detail::FastKind::object) {
            // Members mostly come in the declared order: the search starts after the last
            // match.
            std::size_t next = 0;
            const bool ok = detail::fast_members(
                value, [&](std::string_view key, const detail::FastValue& v) {
                    std::size_t i = n;
                    for (std::size_t k = 0; k < n; ++k) {
                        const std::size_t at = next + k < n ? next + k : next + k - n;
                        if (infos_[at].key == key) {
                            i = at;
                            break;
                        }
                    }
                    if (i == n)
                        return unknown_ == UnknownKeys::skip;
                    if (marked(i) || !fields_[i].fast_read)
                        return false;
                    mark(i);
                    next = i + 1 < n ? i + 1 : 0;
                    return fields_[i].fast_read(v, out);
                });
            if (!ok)
                return false;
            for (std::size_t i = 0; i < n; ++i) {
                if (marked(i))
                    continue;
                if (infos_[i].presence == Presence::required)
                    return false;
                if (fields_[i].fill_default)
                    fields_[i].fill_default(out);
            }
            return true;
        }
        if (kind == detail::FastKind::array) {
            std::size_t i = 0;
            const bool ok = detail::fast_elements(value, [&](const detail::FastValue& v) {
                if (i >= n || !fields_[i].fast_read)
                    return false;
                return fields_[i++].fast_read(v, out);
            });
            if (!ok)
                return false;
            for (; i < n; ++i) {
                if (infos_[i].presence != Presence::defaulted)
                    return false;
                if (fields_[i].fill_default)
                    fields_[i].fill_default(out);
            }
            return true;
        }
        return false;
    }

    std::string_view name() const { return name_; }

  private:
    class Sink final : public detail::FieldSink {
      public:
        Sink(const RecordReader& reader, R& out) : reader_(reader), out_(out) {}
        std::optional<ReadError> read(std::size_t i, const nlohmann::json& v) override {
            return reader_.fields_[i].read(v, out_);
        }
        void absent(std::size_t i) override {
            if (reader_.fields_[i].fill_default)
                reader_.fields_[i].fill_default(out_);
        }

      private:
        const RecordReader& reader_;
        R& out_;
    };

    std::string_view name_;
    std::vector<Field<R>> fields_;
    std::vector<FieldInfo> infos_;
    UnknownKeys unknown_;
};

// ---- Choices ---------------------------------------------------------------------------

namespace detail {
// The index of the name given as a string or as a one-key object with a null value.
ReadResult<std::size_t> read_choice_index(const nlohmann::json& value, std::string_view type_name,
                                          std::span<const std::string_view> names);
}  // namespace detail

// A choice of names (an enumeration without data), read from its name as a JSON string or
// from {"<name>": null}.
template <typename E>
class ChoiceReader {
  public:
    ChoiceReader(std::string_view type_name,
                 std::initializer_list<std::pair<std::string_view, E>> choices)
        : type_name_(type_name) {
        for (const auto& [n, e] : choices) {
            names_.push_back(n);
            values_.push_back(e);
        }
    }

    ReadResult<E> operator()(const nlohmann::json& value) const {
        auto i = NT_TRY(detail::read_choice_index(value, type_name_, names_));
        return values_[i];
    }

    // The name as a string; the rarer object form is left to the tree reader.
    bool fast(const detail::FastValue& value, E& out) const {
        if (detail::fast_kind(value) != detail::FastKind::string)
            return false;
        const std::string_view given = detail::fast_string(value);
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == given) {
                out = values_[i];
                return true;
            }
        }
        return false;
    }

    // The written name of a choice (empty when the value is not listed).
    std::string_view name_of(E value) const {
        for (std::size_t i = 0; i < values_.size(); ++i)
            if (values_[i] == value)
                return names_[i];
        return {};
    }

    std::span<const std::string_view> names() const { return names_; }

  private:
    std::string_view type_name_;
    std::vector<std::string_view> names_;
    std::vector<E> values_;
};

namespace detail {
struct AdjacentSpec {
    std::string_view type_name;
    std::string_view tag;
    std::string_view content;
    std::span<const std::string_view> names;
    std::span<const char> has_data;
};
struct AdjacentParts {
    std::size_t index = 0;
    // The data of a choice with data; never null for those.
    const nlohmann::json* content = nullptr;
    // A refusal that only counts once the data has been read (extra array elements).
    std::optional<ReadError> after_content;
};
ReadResult<AdjacentParts> read_adjacent_parts(const nlohmann::json& value,
                                              const AdjacentSpec& spec);
}  // namespace detail

// One choice of an adjacently tagged value: its name, and how its data becomes a T.
template <typename T>
struct AdjacentChoice {
    std::string_view name;
    bool has_data;
    std::function<ReadResult<T>(const nlohmann::json&)> read;  // unused without data
    std::function<T()> make_unit;                              // used without data
};

// A choice without data, giving a fixed value.
template <typename T>
AdjacentChoice<T> unit_choice(std::string_view name, T value) {
    return {name, false, {}, [value = std::move(value)] { return value; }};
}

// A choice whose data is read with reader and converted to T.
template <typename T, typename Reader>
AdjacentChoice<T> data_choice(std::string_view name, Reader reader) {
    return {name,
            true,
            [reader = std::move(reader)](const nlohmann::json& v) -> ReadResult<T> {
                auto r = NT_TRY(reader(v));
                return T{std::move(r)};
            },
            {}};
}

// A choice with data written as {"<tag>": name, "<content>": data}, also read from the
// array [name, data].
template <typename T>
class AdjacentChoiceReader {
  public:
    AdjacentChoiceReader(std::string_view type_name, std::string_view tag, std::string_view content,
                         std::initializer_list<AdjacentChoice<T>> choices)
        : type_name_(type_name), tag_(tag), content_(content), choices_(choices) {
        for (const auto& c : choices_) {
            names_.push_back(c.name);
            has_data_.push_back(c.has_data);
        }
    }

    ReadResult<T> operator()(const nlohmann::json& value) const {
        const detail::AdjacentSpec spec{type_name_, tag_, content_, names_, has_data_};
        auto parts = NT_TRY(detail::read_adjacent_parts(value, spec));
        const auto& choice = choices_[parts.index];
        ReadResult<T> out = choice.has_data ? choice.read(*parts.content) : choice.make_unit();
        if (out && parts.after_content)
            return std::unexpected(std::move(*parts.after_content));
        return out;
    }

  private:
    std::string_view type_name_;
    std::string_view tag_;
    std::string_view content_;
    std::vector<AdjacentChoice<T>> choices_;
    std::vector<std::string_view> names_;
    std::vector<char> has_data_;
};

namespace detail {
// Finds the choice named by the tag (a JSON string under the tag key of an object, or the
// first element of an array) and hands read_fields the value its fields are read from: the
// object itself, or an array of the elements after the name.
std::optional<ReadError> read_internally_tagged(
    const nlohmann::json& value, std::string_view type_name, std::string_view tag,
    std::span<const std::string_view> names,
    const std::function<std::optional<ReadError>(std::size_t, const nlohmann::json&)>& read_fields);
}  // namespace detail

// One choice of an internally tagged value: its name and the reader of its fields (usually
// a RecordReader, which skips the tag key as unknown).
template <typename T>
struct TaggedChoice {
    std::string_view name;
    std::function<ReadResult<T>(const nlohmann::json&)> read_fields;
};

// A choice with data written as one object, the tag key holding the choice's name beside
// the choice's own fields: {"<tag>": "<name>", ...}. Also read from an array, the name
// first and then the choice's fields by position. The name is only ever a JSON string.
template <typename T>
class InternallyTaggedReader {
  public:
    InternallyTaggedReader(std::string_view type_name, std::string_view tag,
                           std::initializer_list<TaggedChoice<T>> choices)
        : type_name_(type_name), tag_(tag), choices_(choices) {
        for (const auto& c : choices_)
            names_.push_back(c.name);
    }

    ReadResult<T> operator()(const nlohmann::json& value) const {
        std::optional<ReadResult<T>> out;
        auto err = detail::read_internally_tagged(
            value, type_name_, tag_, names_,
            [&](std::size_t i, const nlohmann::json& fields) -> std::optional<ReadError> {
                out.emplace(choices_[i].read_fields(fields));
                if (!*out)
                    return std::move(out->error());
                return std::nullopt;
            });
        if (err)
            return std::unexpected(std::move(*err));
        return std::move(*out);
    }

  private:
    std::string_view type_name_;
    std::string_view tag_;
    std::vector<TaggedChoice<T>> choices_;
    std::vector<std::string_view> names_;
};

// ---- Reading straight from text --------------------------------------------------------

namespace detail {
using TextVisit = void (*)(void* context, const nlohmann::json& value);
// Parses text with the repeated keys of every object remembered, and calls visit with the
// tree while record readers on this thread refuse a repeated known key.
std::optional<ReadError> visit_json_text(std::string_view text, void* context, TextVisit visit,
                                         const TextRules& rules = {});
}  // namespace detail

namespace detail {
// Parses text as parse_json_with does and calls visit with the tree.
std::optional<ReadError> visit_json_tree(std::string_view text, const TextRules& rules,
                                         FnRef<void(const nlohmann::json&)> visit);
}  // namespace detail

namespace detail {
// The fast path of the two readers below: the value, or none where the tree reader decides.
template <JsonReader Reader>
std::optional<reader_value_t<Reader>> fast_read_text(std::string_view text, const Reader& reader,
                                                     const TextRules& rules) {
    if constexpr (std::default_initializable<reader_value_t<Reader>> &&
                  std::is_move_assignable_v<reader_value_t<Reader>>) {
        // Minus zero is told apart from zero only by the tree reader.
        if (!rules.minus_zero_is_real) {
            std::optional<reader_value_t<Reader>> value(std::in_place);
            if (fast_visit_text(text, rules.max_depth, [&](const FastValue& root) {
                    return fast_read_with(reader, root, *value);
                }))
                return value;
        }
    }
    return std::nullopt;
}
}  // namespace detail

// read_json_text with the tree reader alone: the referee of the fast path.
template <JsonReader Reader>
ReadResult<reader_value_t<Reader>> read_json_text_by_tree(std::string_view text,
                                                          const Reader& reader,
                                                          const TextRules& rules = {}) {
    using Out = ReadResult<reader_value_t<Reader>>;
    struct Context {
        const Reader& reader;
        std::optional<Out> out;
    } context{reader, std::nullopt};
    auto err = detail::visit_json_text(text, &context, [](void* c, const nlohmann::json& v) {
        auto& ctx = *static_cast<Context*>(c);
        ctx.out.emplace(ctx.reader(v));
    }, rules);
    if (err)
        return std::unexpected(std::move(*err));
    return std::move(*context.out);
}

// Parses text and reads it with reader. Unlike a tree from parse_json, where a repeated key
// keeps its last value, a record key given twice in the text is refused with
// "duplicate field `<key>`".
template <JsonReader Reader>
ReadResult<reader_value_t<Reader>> read_json_text(std::string_view text, const Reader& reader,
                                                  const TextRules& rules = {}) {
    if (auto value = detail::fast_read_text(text, reader, rules))
        return std::move(*value);
    return read_json_text_by_tree(text, reader, rules);
}

// read_json_document with the tree reader alone.
template <JsonReader Reader>
ReadResult<reader_value_t<Reader>> read_json_document_by_tree(std::string_view text,
                                                              const Reader& reader,
                                                              const TextRules& rules = {}) {
    std::optional<ReadResult<reader_value_t<Reader>>> out;
    if (auto err = detail::visit_json_tree(
            text, rules, [&](const nlohmann::json& tree) { out.emplace(reader(tree)); }))
        return std::unexpected(std::move(*err));
    return std::move(*out);
}

// Parses text as parse_json_with does (a repeated key keeps its last value) and reads it
// with reader: one whole document, read without a tree where it can be.
template <JsonReader Reader>
ReadResult<reader_value_t<Reader>> read_json_document(std::string_view text, const Reader& reader,
                                                      const TextRules& rules = {}) {
    if (auto value = detail::fast_read_text(text, reader, rules))
        return std::move(*value);
    return read_json_document_by_tree(text, reader, rules);
}

// ---- Command arguments -----------------------------------------------------------------

// The arguments of one command call: a JSON value (normally an object of named arguments),
// or the sign that the call carried raw bytes instead.
class CommandArgs {
  public:
    static CommandArgs of(const nlohmann::json& args) { return CommandArgs(&args); }
    static CommandArgs bytes_payload() { return CommandArgs(nullptr); }

    const nlohmann::json* json() const { return json_; }

  private:
    explicit CommandArgs(const nlohmann::json* json) : json_(json) {}
    const nlohmann::json* json_;
};

namespace detail {
// The value under key, or nullptr for an optional argument that gives none; the error is
// the whole invalid-args text.
std::expected<const nlohmann::json*, TextError> find_command_arg(std::string_view command,
                                                                 const CommandArgs& args,
                                                                 std::string_view key,
                                                                 bool optional);
TextError invalid_args(std::string_view command, std::string_view key, const ReadError& reason);
}  // namespace detail

// The argument under key (camelCase) read with reader. The error text is what the front
// end receives: "invalid args `<key>` for command `<command>`: <reason>".
template <JsonReader Reader>
TextResult<reader_value_t<Reader>> command_arg(std::string_view command, const CommandArgs& args,
                                               std::string_view key, const Reader& reader) {
    auto found = NT_TRY(detail::find_command_arg(command, args, key, false));
    auto r = reader(*found);
    if (!r)
        return std::unexpected(detail::invalid_args(command, key, r.error()));
    return std::move(*r);
}
template <typename T>
TextResult<T> command_arg(std::string_view command, const CommandArgs& args, std::string_view key) {
    return command_arg(command, args, key, default_reader<T>());
}

// An optional argument: a missing key, null or arguments that are no object give none.
template <JsonReader Reader>
TextResult<std::optional<reader_value_t<Reader>>> optional_command_arg(std::string_view command,
                                                                       const CommandArgs& args,
                                                                       std::string_view key,
                                                                       const Reader& reader) {
    auto found = NT_TRY(detail::find_command_arg(command, args, key, true));
    if (found == nullptr)
        return std::nullopt;
    auto r = reader(*found);
    if (!r)
        return std::unexpected(detail::invalid_args(command, key, r.error()));
    return std::optional<reader_value_t<Reader>>(std::move(*r));
}
template <typename T>
TextResult<std::optional<T>> optional_command_arg(std::string_view command, const CommandArgs& args,
                                                  std::string_view key) {
    return optional_command_arg(command, args, key, default_reader<T>());
}

}  // namespace nt::json

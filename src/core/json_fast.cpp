// The fast path of the JSON readers: simdjson parses the text and the declared readers walk
// its elements. A large document is not parsed whole: its outer object or array is split
// at the top by a small scanner and its pieces are parsed one batch at a time, so that the
// parser's own buffers stay small beside the document and the values read from it. Every
// byte of the text still goes through simdjson, pieces no reader walked included, so what
// it accepts is what a whole parse accepts; anything refused falls back to the tree reader,
// which words the refusal.

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace nt::json::detail {

namespace {

namespace dom = simdjson::dom;
using Json = nlohmann::json;

static_assert(sizeof(dom::element) <= sizeof(FastValue::element));
static_assert(std::is_trivially_copyable_v<dom::element>);

enum Form : std::uint8_t { k_element = 0, k_lazy_array = 1, k_lazy_object = 2 };

// Texts from this size on are walked piece by piece; arrays inside them from the batch
// size on are parsed in batches of elements of about that size.
FastPieces g_pieces{std::size_t{1} << 20, std::size_t{1} << 20};
// A parser kept per thread for small texts (records, messages); larger ones get their own.
constexpr std::size_t k_kept_parser_bytes = std::size_t{64} << 10;

dom::element element_of(const FastValue& v) {
    dom::element e;
    std::memcpy(static_cast<void*>(&e), v.element, sizeof e);
    return e;
}

FastKind kind_of(const dom::element& e) {
    switch (e.type()) {
        case dom::element_type::NULL_VALUE:
            return FastKind::null;
        case dom::element_type::BOOL:
            return FastKind::boolean;
        case dom::element_type::INT64:
            return FastKind::signed_integer;
        case dom::element_type::UINT64:
            return FastKind::unsigned_integer;
        case dom::element_type::DOUBLE:
            return FastKind::real;
        case dom::element_type::STRING:
            return FastKind::string;
        case dom::element_type::ARRAY:
            return FastKind::array;
        case dom::element_type::OBJECT:
            return FastKind::object;
    }
    return FastKind::null;
}

FastValue value_of(const dom::element& e) {
    FastValue v;
    std::memcpy(v.element, static_cast<const void*>(&e), sizeof e);
    v.form = k_element;
    v.kind = kind_of(e);
    return v;
}

// ---- The top-level scanner -----------------------------------------------------------
//
// It only finds where the pieces begin and end; simdjson judges each piece. For text that is
// JSON it splits exactly at the members and elements of the outer value.

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_ws(std::string_view t, std::size_t i) {
    while (i < t.size() && is_ws(t[i]))
        ++i;
    return i;
}

constexpr std::size_t k_none = std::string_view::npos;

// t[i] is the opening quotation mark; the position after the closing one.
std::size_t string_end(std::string_view t, std::size_t i) {
    ++i;
    while (true) {
        const void* q = std::memchr(t.data() + i, '"', t.size() - i);
        if (q == nullptr)
            return k_none;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(q) - t.data());
        std::size_t backslashes = 0;
        while (at - backslashes > i && t[at - backslashes - 1] == '\\')
            ++backslashes;
        if (backslashes % 2 == 0)
            return at + 1;
        i = at + 1;
    }
}

// The scan of a container, 64 bytes at a time: masks of the quotation marks, backslashes and
// structural characters of a block, the escaped characters worked out from the runs of
// backslashes, and the bytes inside strings from the quotation marks that remain, so that
// the scan only stops at the brackets outside strings and at the commas between them at the
// first level.
struct BlockMasks {
    std::uint64_t quote = 0;
    std::uint64_t backslash = 0;
    std::uint64_t bracket = 0;  // { } [ ]
    std::uint64_t comma = 0;
};

BlockMasks masks_of(const char* p) {
    BlockMasks m;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i comma = _mm_set1_epi8(',');
    // '[' and '{', ']' and '}' differ only in the bit 0x20.
    const __m128i low_bit = _mm_set1_epi8(0x20);
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i folded = _mm_or_si128(v, low_bit);
        const __m128i bracket =
            _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close));
        const auto bits = [](__m128i eq) {
            return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(eq))};
        };
        const auto shift = 16 * k;
        m.quote |= bits(_mm_cmpeq_epi8(v, quote)) << shift;
        m.backslash |= bits(_mm_cmpeq_epi8(v, backslash)) << shift;
        m.bracket |= bits(bracket) << shift;
        m.comma |= bits(_mm_cmpeq_epi8(v, comma)) << shift;
    }
#else
    for (int k = 0; k < 64; ++k) {
        const char c = p[k];
        const std::uint64_t bit = std::uint64_t{1} << k;
        if (c == '"')
            m.quote |= bit;
        else if (c == '\\')
            m.backslash |= bit;
        else if (c == '{' || c == '}' || c == '[' || c == ']')
            m.bracket |= bit;
        else if (c == ',')
            m.comma |= bit;
    }
#endif
    return m;
}

// Each bit set where an odd number of bits at or below it are set.
std::uint64_t prefix_xor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

class ContainerScan {
  public:
    // The characters escaped by a backslash among the block's: in a run of backslashes, every
    // second one escapes the character after it. `escaped_next` carries a backslash at the end
    // of a block into the next one.
    std::uint64_t escaped_of(std::uint64_t backslash) {
        constexpr std::uint64_t even = 0x5555555555555555ULL;
        backslash &= ~escaped_next_;
        const std::uint64_t follows = backslash << 1 | escaped_next_;
        const std::uint64_t odd_starts = backslash & ~even & ~follows;
        std::uint64_t even_runs = 0;
        escaped_next_ = __builtin_add_overflow(odd_starts, backslash, &even_runs) ? 1 : 0;
        return (even ^ (even_runs << 1)) & follows;
    }

    // The bytes of the block inside strings (an opening quotation mark counts as inside, a
    // closing one does not).
    std::uint64_t inside_strings(const BlockMasks& m) {
        const std::uint64_t quotes = m.quote & ~escaped_of(m.backslash);
        const std::uint64_t inside = prefix_xor(quotes) ^ in_string_;
        in_string_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
        return inside;
    }

  private:
    std::uint64_t escaped_next_ = 0;
    std::uint64_t in_string_ = 0;
};

// t[i] is '{' or '['; the position after the bracket that closes it, by depth alone (the
// parser judges whether the brackets match). Every comma at the first level inside it goes
// to on_comma (with its position), which answers false to stop the scan.
template <typename OnComma>
std::size_t container_end(std::string_view t, std::size_t i, OnComma&& on_comma) {
    ContainerScan scan;
    std::size_t depth = 0;
    char tail[64];
    for (std::size_t base = i; base < t.size(); base += 64) {
        const char* block = t.data() + base;
        if (t.size() - base < 64) {
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, block, t.size() - base);
            block = tail;
        }
        const BlockMasks m = masks_of(block);
        const std::uint64_t outside = ~scan.inside_strings(m);
        std::uint64_t brackets = m.bracket & outside;
        std::uint64_t commas = m.comma & outside;
        while (true) {
            // The commas before the next bracket count when they stand at the first level.
            const std::uint64_t next = brackets & (~brackets + 1);
            const std::uint64_t before = next == 0 ? ~std::uint64_t{0} : next - 1;
            if (depth == 1) {
                for (std::uint64_t c = commas & before; c != 0; c &= c - 1) {
                    if (!on_comma(base + static_cast<std::size_t>(__builtin_ctzll(c))))
                        return k_none;
                }
            }
            if (next == 0)
                break;
            commas &= ~before;
            brackets &= brackets - 1;
            const int at = __builtin_ctzll(next);
            if (block[at] == '{' || block[at] == '[') {
                ++depth;
            } else if (--depth == 0) {
                return base + static_cast<std::size_t>(at) + 1;
            }
        }
    }
    return k_none;
}

std::size_t value_end(std::string_view t, std::size_t i) {
    if (i >= t.size())
        return k_none;
    const char c = t[i];
    if (c == '"')
        return string_end(t, i);
    if (c == '{' || c == '[')
        return container_end(t, i, [](std::size_t) { return true; });
    while (i < t.size() && !is_ws(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']')
        ++i;
    return i;
}

struct Span {
    std::size_t begin;
    std::size_t end;
};

// The elements of the array at t[begin], gathered into batches of about the batch size, and
// the end of the array; false when the text does not split as an array. The array is cut at
// the commas of its first level, and a batch runs from just after one such comma (or the
// opening bracket) to just before a later one (or the closing bracket), spaces and all: the
// parser, reading each batch as an array, finds every element in it and refuses a batch that
// holds none, so what the batches accept is what the whole array accepts.
bool split_array(std::string_view t, std::size_t begin, std::vector<Span>& batches,
                 std::size_t& count, std::size_t& end) {
    std::size_t from = begin + 1;  // where the element after the last cut begins
    const std::size_t close = container_end(t, begin, [&](std::size_t comma) {
        ++count;
        if (!batches.empty() && comma - batches.back().begin <= g_pieces.batch_bytes)
            batches.back().end = comma;
        else
            batches.push_back({from, comma});
        from = comma + 1;
        return true;
    });
    if (close == k_none || t[close - 1] != ']')
        return false;
    const std::size_t last = close - 1;
    if (count == 0 && skip_ws(t, from) == last) {
        end = close;
        return true;
    }
    ++count;
    if (!batches.empty() && last - batches.back().begin <= g_pieces.batch_bytes)
        batches.back().end = last;
    else
        batches.push_back({from, last});
    end = close;
    return true;
}

// ---- Parsing pieces ------------------------------------------------------------------

// simdjson's depth limit of n lets n - 1 levels of containers with members through, and
// empty ones one level deeper; the readers' limit of n lets n levels through either way. So a
// piece standing at `depth` in its document (the outer value is 1) is parsed with one level
// less than it may hold: what simdjson accepts the tree reader accepts too, and the rare text
// with members at the very limit goes to the tree reader.
std::size_t parser_depth(std::size_t max_depth, std::size_t depth) {
    return max_depth + 1 >= depth ? max_depth + 1 - depth : 0;
}

bool prepare(dom::parser& parser, std::size_t bytes, std::size_t depth) {
    if (depth == 0)
        return false;
    if (parser.capacity() >= bytes && parser.max_depth() == depth)
        return true;
    const std::size_t capacity = std::max(parser.capacity(), bytes);
    return parser.allocate(capacity, depth) == simdjson::SUCCESS;
}

// Parses bytes (copied by the parser into its padded buffer).
bool parse_piece(dom::parser& parser, std::string_view bytes, std::size_t depth,
                 dom::element& out) {
    if (!prepare(parser, bytes.size(), depth))
        return false;
    return parser.parse(bytes.data(), bytes.size(), true).get(out) == simdjson::SUCCESS;
}

struct PiecewiseArray {
    std::string_view text;
    std::size_t depth = 0;  // of the array itself
    std::size_t max_depth = 0;
    std::vector<Span> batches;
    std::size_t count = 0;
    // Whether a walk went through every batch: a part no reader walked is parsed all the
    // same before the text counts as accepted.
    mutable bool walked = false;
};

struct PiecewiseMember {
    std::string key;
    Span value{};
    std::size_t array = k_none;  // index into arrays when the value is walked piecewise
};

struct PiecewiseObject {
    std::string_view text;
    std::size_t max_depth = 0;
    std::vector<PiecewiseMember> members;
    std::vector<PiecewiseArray> arrays;
    mutable bool walked = false;  // as for arrays
};

constexpr auto k_visit_nothing = [](const FastValue&) { return true; };
constexpr auto k_visit_no_member = [](std::string_view, const FastValue&) { return true; };

bool walk_array(const PiecewiseArray& array, FnRef<bool(const FastValue&)> visit) {
    dom::parser parser;
    std::string batch;
    const std::size_t depth = parser_depth(array.max_depth, array.depth);
    for (const Span& span : array.batches) {
        batch.clear();
        batch.reserve(span.end - span.begin + 2 + simdjson::SIMDJSON_PADDING);
        batch.push_back('[');
        batch.append(array.text.substr(span.begin, span.end - span.begin));
        batch.push_back(']');
        const std::size_t length = batch.size();
        batch.append(simdjson::SIMDJSON_PADDING, '\0');
        if (!prepare(parser, length, depth))
            return false;
        dom::element root;
        if (parser.parse(batch.data(), length, false).get(root) != simdjson::SUCCESS)
            return false;
        dom::array elements;
        if (root.get_array().get(elements) != simdjson::SUCCESS)
            return false;
        // A batch between two commas holds at least one element.
        if (elements.begin() == elements.end())
            return false;
        for (const dom::element e : elements)
            if (!visit(value_of(e)))
                return false;
    }
    array.walked = true;
    return true;
}

bool walk_object(const PiecewiseObject& object,
                 FnRef<bool(std::string_view, const FastValue&)> visit) {
    dom::parser parser;
    const std::size_t depth = parser_depth(object.max_depth, 2);
    for (const auto& member : object.members) {
        if (member.array != k_none) {
            const PiecewiseArray& array = object.arrays[member.array];
            FastValue v;
            v.form = k_lazy_array;
            v.kind = FastKind::array;
            v.piece = &array;
            if (!visit(member.key, v))
                return false;
            // A reader that passed over the member still only accepts what parses.
            if (!array.walked && !walk_array(array, k_visit_nothing))
                return false;
            continue;
        }
        dom::element e;
        if (!parse_piece(parser, object.text.substr(member.value.begin,
                                                    member.value.end - member.value.begin),
                         depth, e))
            return false;
        if (!visit(member.key, value_of(e)))
            return false;
    }
    object.walked = true;
    return true;
}

// The outer object of a large text split into members; large arrays among them are walked
// piecewise, the rest parsed one member at a time.
bool split_object(std::string_view t, std::size_t i, std::size_t max_depth, PiecewiseObject& out) {
    if (max_depth < 1)
        return false;
    out.text = t;
    out.max_depth = max_depth;
    dom::parser keys;
    i = skip_ws(t, i + 1);
    if (i < t.size() && t[i] == '}')
        return skip_ws(t, i + 1) == t.size();
    while (true) {
        if (i >= t.size() || t[i] != '"')
            return false;
        const std::size_t key_end = string_end(t, i);
        if (key_end == k_none)
            return false;
        dom::element key;
        std::string_view key_text;
        if (!parse_piece(keys, t.substr(i, key_end - i), 1, key) ||
            key.get_string().get(key_text) != simdjson::SUCCESS)
            return false;
        i = skip_ws(t, key_end);
        if (i >= t.size() || t[i] != ':')
            return false;
        i = skip_ws(t, i + 1);
        PiecewiseMember member;
        member.key = std::string(key_text);
        if (i < t.size() && t[i] == '[') {
            PiecewiseArray array;
            array.text = t;
            array.depth = 2;
            array.max_depth = max_depth;
            std::size_t end = 0;
            if (!split_array(t, i, array.batches, array.count, end))
                return false;
            member.value = {i, end};
            if (end - i >= g_pieces.batch_bytes && max_depth >= 2) {
                member.array = out.arrays.size();
                out.arrays.push_back(std::move(array));
            }
        } else {
            const std::size_t end = value_end(t, i);
            if (end == k_none || end == i)
                return false;
            member.value = {i, end};
        }
        i = skip_ws(t, member.value.end);
        out.members.push_back(std::move(member));
        if (i >= t.size())
            return false;
        if (t[i] == '}')
            return skip_ws(t, i + 1) == t.size();
        if (t[i] != ',')
            return false;
        i = skip_ws(t, i + 1);
    }
}

// ---- The parser kept per thread --------------------------------------------------------

struct KeptParser {
    dom::parser parser;
    bool busy = false;
};

thread_local KeptParser t_kept;

bool to_tree(const FastValue& v, Json& out);

bool tree_of_element(const dom::element& e, Json& out) {
    switch (e.type()) {
        case dom::element_type::NULL_VALUE:
            out = nullptr;
            return true;
        case dom::element_type::BOOL:
            out = e.get_bool().value_unsafe();
            return true;
        case dom::element_type::INT64: {
            // The tree reader holds every non-negative whole number as unsigned.
            const std::int64_t i = e.get_int64().value_unsafe();
            if (i >= 0)
                out = static_cast<std::uint64_t>(i);
            else
                out = i;
            return true;
        }
        case dom::element_type::UINT64:
            out = e.get_uint64().value_unsafe();
            return true;
        case dom::element_type::DOUBLE:
            out = e.get_double().value_unsafe();
            return true;
        case dom::element_type::STRING:
            out = std::string(e.get_string().value_unsafe());
            return true;
        case dom::element_type::ARRAY:
        case dom::element_type::OBJECT:
            return to_tree(value_of(e), out);
    }
    return false;
}

bool to_tree(const FastValue& v, Json& out) {
    if (v.form == k_element) {
        const dom::element e = element_of(v);
        if (e.type() != dom::element_type::ARRAY && e.type() != dom::element_type::OBJECT)
            return tree_of_element(e, out);
    }
    if (fast_kind(v) == FastKind::array) {
        out = Json::array();
        auto& array = out.get_ref<Json::array_t&>();
        array.reserve(fast_size_hint(v));
        return fast_elements(v, [&](const FastValue& element) {
            array.emplace_back();
            return to_tree(element, array.back());
        });
    }
    out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    return fast_members(v, [&](std::string_view key, const FastValue& member) {
        auto [it, inserted] = object.try_emplace(std::string(key));
        // Which of a repeated key's values counts depends on the reader; the tree reader
        // decides.
        if (!inserted)
            return false;
        return to_tree(member, it->second);
    });
}

}  // namespace

FastPieces set_fast_pieces(FastPieces pieces) {
    return std::exchange(g_pieces, pieces);
}

bool fast_bool(const FastValue& v) {
    return element_of(v).get_bool().value_unsafe();
}
std::int64_t fast_signed(const FastValue& v) {
    return element_of(v).get_int64().value_unsafe();
}
std::uint64_t fast_unsigned(const FastValue& v) {
    return element_of(v).get_uint64().value_unsafe();
}
double fast_real(const FastValue& v) {
    return element_of(v).get_double().value_unsafe();
}
std::string_view fast_string(const FastValue& v) {
    return element_of(v).get_string().value_unsafe();
}

std::size_t fast_size_hint(const FastValue& v) {
    if (v.form == k_lazy_array)
        return static_cast<const PiecewiseArray*>(v.piece)->count;
    if (v.form != k_element)
        return 0;
    dom::array a;
    if (element_of(v).get_array().get(a) != simdjson::SUCCESS)
        return 0;
    return a.size();
}

bool fast_elements(const FastValue& v, FnRef<bool(const FastValue&)> visit) {
    if (v.form == k_lazy_array)
        return walk_array(*static_cast<const PiecewiseArray*>(v.piece), visit);
    if (v.form != k_element)
        return false;
    dom::array a;
    if (element_of(v).get_array().get(a) != simdjson::SUCCESS)
        return false;
    for (const dom::element e : a)
        if (!visit(value_of(e)))
            return false;
    return true;
}

bool fast_members(const FastValue& v, FnRef<bool(std::string_view, const FastValue&)> visit) {
    if (v.form == k_lazy_object)
        return walk_object(*static_cast<const PiecewiseObject*>(v.piece), visit);
    if (v.form != k_element)
        return false;
    dom::object o;
    if (element_of(v).get_object().get(o) != simdjson::SUCCESS)
        return false;
    for (const dom::key_value_pair member : o)
        if (!visit(member.key, value_of(member.value)))
            return false;
    return true;
}

bool fast_as_tree(const FastValue& v, FnRef<bool(const Json&)> visit) {
    Json tree;
    if (!to_tree(v, tree))
        return false;
    return visit(tree);
}

bool fast_visit_text(std::string_view text, std::size_t max_depth,
                     FnRef<bool(const FastValue&)> visit) {
    if (max_depth >= std::numeric_limits<std::uint32_t>::max())
        return false;
    if (text.size() >= g_pieces.piecewise_from) {
        const std::size_t start = skip_ws(text, 0);
        if (start < text.size() && text[start] == '{') {
            PiecewiseObject object;
            if (!split_object(text, start, max_depth, object))
                return false;
            FastValue root;
            root.form = k_lazy_object;
            root.kind = FastKind::object;
            root.piece = &object;
            return visit(root) && (object.walked || walk_object(object, k_visit_no_member));
        }
        if (start < text.size() && text[start] == '[' && max_depth >= 1) {
            PiecewiseArray array;
            array.text = text;
            array.depth = 1;
            array.max_depth = max_depth;
            std::size_t end = 0;
            if (!split_array(text, start, array.batches, array.count, end) ||
                skip_ws(text, end) != text.size())
                return false;
            FastValue root;
            root.form = k_lazy_array;
            root.kind = FastKind::array;
            root.piece = &array;
            return visit(root) && (array.walked || walk_array(array, k_visit_nothing));
        }
    }
    const std::size_t depth = parser_depth(max_depth, 1);
    // A reader may read a text of its own while it walks another one; that text gets a
    // parser of its own.
    if (!t_kept.busy && text.size() <= k_kept_parser_bytes) {
        t_kept.busy = true;
        dom::element root;
        const bool parsed = parse_piece(t_kept.parser, text, depth, root);
        const bool ok = parsed && visit(value_of(root));
        t_kept.busy = false;
        return ok;
    }
    dom::parser parser;
    dom::element root;
    return parse_piece(parser, text, depth, root) && visit(value_of(root));
}

bool fast_read_i64(const FastValue& v, std::int64_t& out) {
    if (v.form != k_element || fast_kind(v) != FastKind::signed_integer)
        return false;
    out = fast_signed(v);
    return true;
}

bool fast_read_u32(const FastValue& v, std::uint32_t& out) {
    if (v.form != k_element || fast_kind(v) != FastKind::signed_integer)
        return false;
    const std::int64_t i = fast_signed(v);
    if (i < 0 || i > std::numeric_limits<std::uint32_t>::max())
        return false;
    out = static_cast<std::uint32_t>(i);
    return true;
}

bool fast_read_u64(const FastValue& v, std::uint64_t& out) {
    if (v.form != k_element)
        return false;
    const auto kind = fast_kind(v);
    if (kind == FastKind::unsigned_integer) {
        out = fast_unsigned(v);
        return true;
    }
    if (kind != FastKind::signed_integer || fast_signed(v) < 0)
        return false;
    out = static_cast<std::uint64_t>(fast_signed(v));
    return true;
}

bool fast_read_bool(const FastValue& v, bool& out) {
    if (v.form != k_element || fast_kind(v) != FastKind::boolean)
        return false;
    out = fast_bool(v);
    return true;
}

bool fast_read_string(const FastValue& v, std::string& out) {
    if (v.form != k_element || fast_kind(v) != FastKind::string)
        return false;
    out.assign(fast_string(v));
    return true;
}

bool fast_read_f64(const FastValue& v, double& out) {
    if (v.form != k_element)
        return false;
    switch (fast_kind(v)) {
        case FastKind::signed_integer: {
            // As the tree holds it: a non-negative whole number as unsigned.
            const std::int64_t i = fast_signed(v);
            out = i >= 0 ? static_cast<double>(static_cast<std::uint64_t>(i))
                         : static_cast<double>(i);
            return true;
        }
        case FastKind::unsigned_integer:
            out = static_cast<double>(fast_unsigned(v));
            return true;
        case FastKind::real:
            out = fast_real(v);
            return true;
        default:
            return false;
    }
}

}  // namespace nt::json::detail

// The fast path of the JSON readers against the tree reader: for every text of the fixtures
// and of the JSON fuzz corpora, whole and walked piece by piece, the fast path either steps
// aside or gives exactly what the tree reader gives.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace nt::json {
namespace {

namespace fs = std::filesystem;

// Binary mode hands the bytes over as they are on disk, so line endings and broken UTF-8 reach the
// readers unchanged.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every text the JSON readers were ever fuzzed or tested with.
std::vector<std::string> corpus_texts() {
    std::vector<std::string> out;
    const fs::path source(NT_SOURCE_DIR);
    // Both folders have to exist: this form of the iterator throws on a missing one instead of
    // yielding nothing.
    for (const auto& folder : {source / "tests" / "fuzz" / "corpus", source / "tests" / "fixtures"}) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            // The limit is 8 * 2^20 = 8388608 bytes. A file of exactly that size is still taken,
            // one byte more is passed over.
            if (!entry.is_regular_file() || entry.file_size() > (std::uintmax_t{8} << 20))
                continue;
            const auto name = entry.path().string();
            // A path with /corpus/ in it is taken whatever its extension; other files need to end
            // in .json.
            const bool json_corpus = name.find("/corpus/") != std::string::npos;
            if (json_corpus || entry.path().extension() == ".json")
                out.push_back(slurp(entry.path()));
        }
    }
    return out;
}

// The tree in a form that tells integers, unsigned integers and reals apart.
std::string typed(const nlohmann::json& tree) {
    // nlohmann's == takes 1 and 1.0 as equal, so comparing the trees themselves would miss a
    // number read as the wrong kind.
    return write_json_value_compact(tree);
}

// Gives the fast path's tree as text, or nothing when the visit or the building of the tree steps
// aside. The text is made inside the callback, so no reference to the tree outlives it, and a text
// written before a later failure is dropped because ok decides.
std::optional<std::string> fast_tree(std::string_view text, std::size_t depth) {
    std::optional<std::string> out;
    const bool ok = detail::fast_visit_text(text, depth, [&](const detail::FastValue& root) {
        return detail::fast_as_tree(root, [&](const nlohmann::json& tree) {
            out = typed(tree);
            return true;
        });
    });
    if (!ok)
        return std::nullopt;
    return out;
}

// Walks every text piece by piece, in batches of a few elements, while it lives.
class Piecewise {
  public:
    // set_fast_pieces returns the setting it replaces. It is kept here and put back by the
    // destructor, so walking in pieces ends with the scope of the guard, also when an ASSERT
    // leaves the test early.
    explicit Piecewise(detail::FastPieces pieces = {0, 24}) : old_(detail::set_fast_pieces(pieces)) {}
    ~Piecewise() { detail::set_fast_pieces(old_); }
    // A copy would put the old setting back a second time, possibly over a newer one.
    Piecewise(const Piecewise&) = delete;
    Piecewise& operator=(const Piecewise&) = delete;

  private:
    detail::FastPieces old_;
};

// Mixes required, optional and defaulted fields over the basic types, a list and a choice, so one
// record takes a reader through many of its branches.
struct Item {
    std::string name;
    std::optional<std::int64_t> count;
    std::vector<std::string> tags;
    bool flag = false;
    // The reader's default for this field is 0.5, not this 0, so a path that forgets to apply the
    // default gives a different record.
    double share = 0;
    std::uint32_t small = 0;
    std::optional<std::uint64_t> big;
    std::optional<std::string> kind;
    friend bool operator==(const Item&, const Item&) = default;
};

// The order of the fields is also the order of the array form: in ["x", 5, ["t"], true, 0.25, 7,
// 9, "b"] the 5 is read as count and the "b" as kind. Both statics are built on the first call,
// kinds first because reader is made from it.
const RecordReader<Item>& item_reader() {
    static const ChoiceReader<std::string> kinds{"Kind", {{"a", "a"}, {"b", "b"}}};
    static const RecordReader<Item> reader{
        "Item",
        {
            field("name", &Item::name),
            optional_field("count", &Item::count),
            defaulted_field("tags", &Item::tags),
            defaulted_field("flag", &Item::flag),
            defaulted_field("share", &Item::share, 0.5),
            defaulted_field("small", &Item::small),
            optional_field("big", &Item::big),
            optional_field("kind", &Item::kind, kinds),
        }};
    return reader;
}

const auto& items_reader() {
    static const auto reader = list_of(item_reader());
    return reader;
}

// Reduces a reading to its message or the bare word "value". Comparing two of these catches both a
// different refusal and a success against a refusal; the values are compared separately.
template <typename T>
std::string shown(const ReadResult<T>& r) {
    if (!r)
        return "error: " + r.error().message;
    return "value";
}

void expect_same_trees(std::string_view text) {
    for (const std::size_t depth : {std::size_t{1}, std::size_t{2}, std::size_t{3}, k_max_json_depth}) {
        const auto fast = fast_tree(text, depth);
        // Stepping aside is allowed at any depth. What is not allowed is accepting a text that the
        // tree reader refuses, or giving another tree.
        if (!fast)
            continue;
        auto tree = parse_json_to_depth(text, depth);
        ASSERT_TRUE(tree.has_value()) << "accepted only by the fast path at depth " << depth
                                      << ": " << text.substr(0, 200);
        EXPECT_EQ(*fast, typed(*tree)) << text.substr(0, 200);
    }
}

// Unlike the tree check, this one leaves no room for stepping aside: the whole reading has to end
// in the same value or the same message. The text is read once as a list of items and once as a
// single item, so both an array and an object at the root get their turn.
void expect_same_readings(std::string_view text) {
    {
        const auto fast = read_json_text(text, items_reader());
        const auto tree = read_json_text_by_tree(text, items_reader());
        EXPECT_EQ(shown(fast), shown(tree)) << text.substr(0, 200);
        // Both have to hold a value before they are dereferenced; a success against a refusal was
        // already reported by the line above.
        if (fast && tree) {
            EXPECT_EQ(*fast, *tree);
        }
    }
    {
        const auto fast = read_json_document(text, item_reader());
        const auto tree = read_json_document_by_tree(text, item_reader());
        EXPECT_EQ(shown(fast), shown(tree)) << text.substr(0, 200);
        if (fast && tree) {
            EXPECT_EQ(*fast, *tree);
        }
    }
}

TEST(JsonFastPath, AgreesWithTheTreeReaderOnEveryFixtureAndCorpusText) {
    const auto texts = corpus_texts();
    // Without this floor a wrong source folder or an emptied corpus would let the loops pass
    // without checking much.
    ASSERT_GT(texts.size(), 100u);
    for (const auto& text : texts) {
        expect_same_trees(text);
        expect_same_readings(text);
    }
    // From here to the end of the test the same texts are read again, now in small batches.
    const Piecewise piecewise;
    for (const auto& text : texts) {
        expect_same_trees(text);
        expect_same_readings(text);
    }
}

TEST(JsonFastPath, AgreesOnTheEdgesOfTheGrammar) {
    // The long integers sit on both sides of the 64-bit limits: 18446744073709551615 is the
    // largest unsigned value and -9223372036854775808 the smallest signed one. The text with an
    // explicit length of 15 has 14 visible characters and a trailing NUL, which a plain literal
    // would lose.
    const std::vector<std::string> texts = {
        "", " ", "{}", "[]", " [ ] ", "{ }", "null", "-0", "-0.0", "0", "1.0", "1e2", "-1e-400",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "123456789012345678901234567890", "1e400", "01", "1.", "-",
        "\"\\ud800\"", "\"\\udc00\"", "\"\\ud83d\\ude00\"", "\"\\u0000\"", "\"a\tb\"",
        "\"\x7f\"", "\"\xc3\x28\"", "\"\xed\xa0\x80\"", "\xef\xbb\xbf{}", "{} x", "[1,]",
        "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":1,\"a\":2}", "[[[[1]]]]", "[[[]]]",
        "{\"a\":{\"b\":[1,{\"c\":null}]}}", "[{\"name\":\"x\"},{\"name\":\"y\",\"count\":-3}]",
        "[{\"name\":\"x\",\"name\":\"y\"}]", "[{\"name\":\"x\",\"kind\":{\"a\":null}}]",
        "[{\"name\":\"x\",\"kind\":\"c\"}]", "[[\"x\", 5, [\"t\"], true, 0.25, 7, 9, \"b\"]]",
        "[[\"x\", 5, [\"t\"], true, 0.25, 7, 9, \"b\", 1]]", "[[\"x\"]]", "[[]]",
        "[{\"name\":\"x\",\"small\":4294967296}]", "[{\"name\":\"x\",\"big\":18446744073709551615}]",
        "[{\"name\":\"x\",\"share\":3}]", "[{\"name\":\"x\",\"count\":9223372036854775808}]",
        "[{\"name\":\"x\",\"extra\":{\"deep\":[1,2,{\"x\":[]}]}}]", "{\"name\":\"x\"}",
        "[{\"nam\\u0065\":\"x\"}]", "[\n  {\"name\": \"a\\\"b\\\\\"}\n]\n",
        std::string("[{\"name\":\"x\"}]\0", 15),
        // A member no field reads, holding a large array: parsed all the same, piece by piece.
        "{\"name\":\"x\",\"extra\":[1,2,3,4,5,6,7,8,{\"a\":1 \"b\":2}]}",
        "{\"name\":\"x\",\"extra\":[01,2,3,4,5,6,7,8,9,10,11,12,13,14]}",
        "{\"name\":\"x\",\"extra\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14]}",
    };
    for (const auto& text : texts) {
        expect_same_trees(text);
        expect_same_readings(text);
    }
    const Piecewise piecewise;
    for (const auto& text : texts) {
        expect_same_trees(text);
        expect_same_readings(text);
    }
}

TEST(JsonFastPath, SplitsArraysOnlyAtTheirOwnCommas) {
    // Commas and brackets inside strings or inner arrays must not end a piece of the outer array,
    // while doubled, leading and trailing commas still have to be refused.
    std::vector<std::string> texts = {
        "[1,,2]", "[,1]", "[1,2}", "[ , ]", "[ 1 , 2 ]", "[1,2,]", "[[1,2],[3,,4]]",
        "[\"a,b\",\"c]\\\\\",{\"d\":\"[\"}]", "[{\"name\":\"x,]\"},{\"name\":\"}\"}]",
        "[\"\\\\\", 1]", "[\"\\\"\", 1]", "[\"a\" \\ , 1]", "[1,\"\\]", "[1]]", "[[1],",
    };
    // Runs of backslashes and quotation marks across the scanner's 64-byte blocks.
    for (std::size_t run = 1; run <= 4; ++run) {
        for (std::size_t at = 56; at <= 70; ++at) {
            // An odd run of backslashes escapes the quotation mark after it and an even run leaves
            // it to close the string. In the first text below the run starts at offset 2 + at, so
            // from 58 to 72, on both sides of 64.
            const std::string slashes(run, '\\');
            texts.push_back("[\"" + std::string(at, 'a') + slashes + "\",1],{\"name\":\"y\"}]");
            texts.push_back("[{\"name\":\"" + std::string(at, ',') + slashes + "\"\"},{\"name\":\"z\"}]");
            texts.push_back("[{\"name\":\"" + std::string(at, '[') + slashes + "\\\"\"},{\"name\":\"]\"}]");
        }
    }
    for (const auto& text : texts) {
        expect_same_trees(text);
        expect_same_readings(text);
    }
    for (const std::size_t batch : {std::size_t{1}, std::size_t{24}, std::size_t{64}}) {
        // Declared inside the loop, so each batch size is undone before the next one is set.
        const Piecewise piecewise({0, batch});
        for (const auto& text : texts) {
            expect_same_trees(text);
            expect_same_readings(text);
        }
    }
}

TEST(JsonFastPath, NestingStopsAtTheSameDepthPieceByPiece) {
    for (const bool piecewise : {false, true}) {
        // The large setting is far above the length of these texts, so the first round reads them
        // whole.
        const auto old = piecewise ? detail::set_fast_pieces({0, 8}) : detail::set_fast_pieces({1u << 20, 1u << 20});
        for (std::size_t n = 1; n <= 6; ++n) {
            std::string nested = std::string(n, '[') + "1" + std::string(n, ']');
            // The object and the array under "b" add two levels around each nested value: for n =
            // 1 this is {"a":[1],"b":[[1],[1]]}, three levels deep.
            const std::string in_object = "{\"a\":" + nested + ",\"b\":[" + nested + "," + nested + "]}";
            for (const auto& text : {nested, in_object}) {
                for (std::size_t depth = 1; depth <= 8; ++depth) {
                    const bool fast = fast_tree(text, depth).has_value();
                    const bool tree = parse_json_to_depth(text, depth).has_value();
                    // At the very limit the fast path steps aside; below it, it reads.
                    EXPECT_TRUE(!fast || tree) << text << " at depth " << depth;
                    // n + 2 is the depth of the deeper text. For n = 3 the fast path has to read
                    // it from depth 6 on, and at 5 it may step aside.
                    if (n + 2 < depth) {
                        EXPECT_TRUE(fast) << text << " at depth " << depth
                                          << (piecewise ? " piecewise" : "");
                    }
                }
            }
        }
        // Restored by hand, which works because the EXPECT checks above do not return early as an
        // ASSERT would.
        detail::set_fast_pieces(old);
    }
}

struct Doc {
    std::vector<Item> items;
    friend bool operator==(const Doc&, const Doc&) = default;
};

TEST(JsonFastPath, ReadsLargeArraysInBatchesAsTheTreeReaderDoes) {
    // Batches of a few kilobytes, so that a small document is walked as a large one is.
    const Piecewise pieces_of_4k({0, 4096});
    // Doc has no field for "skip", so the reader has to get past a nested value before it reaches
    // the large array.
    std::string text = "{\"skip\": {\"x\": [1, 2]}, \"items\": [";
    for (int i = 0; i < 3000; ++i) {
        if (i)
            text += ",\n    ";
        text += "{\"name\": \"item " + std::to_string(i) + "\", \"count\": " + std::to_string(i - 50) +
                ", \"tags\": [\"a\", \"b\\n\"], \"share\": 0." + std::to_string(i % 10) + "}";
    }
    text += "]}";
    const RecordReader<Doc> doc_reader{"Doc", {field("items", &Doc::items, items_reader())}};
    const auto fast = read_json_document(text, doc_reader);
    const auto tree = read_json_document_by_tree(text, doc_reader);
    ASSERT_TRUE(fast.has_value());
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(*fast, *tree);
    EXPECT_EQ(fast->items.size(), 3000u);

    // Faults deep inside the large array are refused with the tree reader's own texts.
    const auto at = text.find("item 2000\"");
    // Item 2000 has the count 2000 - 50 = 1950, so the search from its name finds this very
    // record. The replacements cover a wrong number kind, a repeated key, a stray comma, a cut-off
    // literal, a lone surrogate and an unknown key.
    const std::vector<std::pair<std::string, std::string>> faults = {
        {"\"count\": 1950", "\"count\": 1.5"},
        {"\"count\": 1950", "\"count\": 1950, \"count\": 1"},
        {"\"count\": 1950", "\"count\": 1950,, \"x\": 1"},
        {"\"count\": 1950", "\"count\": tru"},
        {"\"count\": 1950", "\"count\": \"\\ud800\""},
        {"\"count\": 1950", "\"nope\": 1"},
    };
    for (const auto& [from, to] : faults) {
        std::string broken = text;
        const auto where = broken.find(from, at);
        // replace would throw on npos, so a text to be changed that is not found ends the test
        // here.
        ASSERT_NE(where, std::string::npos);
        broken.replace(where, from.size(), to);
        const auto f = read_json_document(broken, doc_reader);
        const auto t = read_json_document_by_tree(broken, doc_reader);
        EXPECT_EQ(shown(f), shown(t)) << to;
        // Swapping count for an unknown key still leaves a valid record, because count is
        // optional, so for that change the values are compared.
        if (f && t) {
            EXPECT_EQ(*f, *t) << to;
        }
    }
    // The first two tails are more than white space after the document; the last one is only white
    // space.
    for (const std::string& tail : {std::string(" x"), std::string("]"), std::string(" \n")}) {
        const std::string changed = text + tail;
        EXPECT_EQ(shown(read_json_document(changed, doc_reader)),
                  shown(read_json_document_by_tree(changed, doc_reader)));
    }
    // Cuts off the closing brace of the root, so the large array is complete but the document is
    // not.
    EXPECT_EQ(shown(read_json_document(text.substr(0, text.size() - 1), doc_reader)),
              shown(read_json_document_by_tree(text.substr(0, text.size() - 1), doc_reader)));
}

}  // namespace
}  // namespace nt::json

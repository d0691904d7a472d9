// Throughput of the JSON writer and of parsing plus typed reading, on bookmark-sized records.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace {

using namespace nt::json;

constexpr std::size_t k_records = 100'000;

struct Bookmark {
    std::int64_t id = 0;
    std::string uid;
    std::string url;
    std::string title;
    std::string description;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    std::optional<std::int64_t> collection_id;
    std::string domain;
    std::optional<std::string> image_url;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_opened_at;
    bool is_favorite = false;
    bool is_archived = false;
    bool in_inbox = false;
    double reading_progress = 0;
    std::int64_t word_count = 0;
    std::int64_t visit_count = 0;
    std::vector<std::int64_t> list_ids;
};

const RecordReader<Bookmark> bookmark_reader{
    "Bookmark",
    {
        field("id", &Bookmark::id),
        field("uid", &Bookmark::uid),
        field("url", &Bookmark::url),
        field("title", &Bookmark::title),
        field("description", &Bookmark::description),
        optional_field("note", &Bookmark::note),
        field("tags", &Bookmark::tags),
        optional_field("collection_id", &Bookmark::collection_id),
        field("domain", &Bookmark::domain),
        optional_field("image_url", &Bookmark::image_url),
        field("created_at", &Bookmark::created_at),
        field("updated_at", &Bookmark::updated_at),
        optional_field("last_opened_at", &Bookmark::last_opened_at),
        defaulted_field("is_favorite", &Bookmark::is_favorite),
        defaulted_field("is_archived", &Bookmark::is_archived),
        defaulted_field("in_inbox", &Bookmark::in_inbox),
        field("reading_progress", &Bookmark::reading_progress),
        field("word_count", &Bookmark::word_count),
        field("visit_count", &Bookmark::visit_count),
        defaulted_field("list_ids", &Bookmark::list_ids),
    }};

void write_bookmark(JsonWriter& w, const Bookmark& b) {
    w.begin_object();
    w.key("id").integer(b.id);
    w.key("uid").string(b.uid);
    w.key("url").string(b.url);
    w.key("title").string(b.title);
    w.key("description").string(b.description);
    w.key("note").optional_string(b.note);
    w.key("tags").begin_array();
    for (const auto& t : b.tags)
        w.string(t);
    w.end_array();
    w.key("collection_id").optional_integer(b.collection_id);
    w.key("domain").string(b.domain);
    w.key("image_url").optional_string(b.image_url);
    w.key("created_at").string(b.created_at);
    w.key("updated_at").string(b.updated_at);
    w.key("last_opened_at").optional_string(b.last_opened_at);
    w.key("is_favorite").boolean(b.is_favorite);
    w.key("is_archived").boolean(b.is_archived);
    w.key("in_inbox").boolean(b.in_inbox);
    w.key("reading_progress").real(b.reading_progress);
    w.key("word_count").integer(b.word_count);
    w.key("visit_count").integer(b.visit_count);
    w.key("list_ids").begin_array();
    for (auto id : b.list_ids)
        w.integer(id);
    w.end_array();
    w.end_object();
}

std::vector<Bookmark> make_bookmarks() {
    std::vector<Bookmark> out;
    out.reserve(k_records);
    for (std::size_t i = 0; i < k_records; ++i) {
        const auto n = std::to_string(i);
        Bookmark b;
        b.id = static_cast<std::int64_t>(i + 1);
        b.uid = "01890a5d-ac96-774b-bcce-" + std::string(12 - n.size(), '0') + n;
        b.url = "https://www.example.com/articles/2025/03/some-long-article-slug-" + n +
                "?utm_source=feed&ref=home";
        b.title = "A reasonably long article title number " + n + " \xe2\x80\x94 with \"quotes\"";
        b.description =
            "A description of the page as its metadata gives it: two sentences of plain text "
            "with a line\nbreak, a tab\tand caf\xc3\xa9 in it. Item " +
            n + ".";
        if (i % 3 == 0)
            b.note = "remember to read this one, " + n;
        b.tags = {"reading", "tech", "tag-" + std::to_string(i % 50)};
        if (i % 2 == 0)
            b.collection_id = static_cast<std::int64_t>(i % 40 + 1);
        b.domain = "www.example.com";
        if (i % 4 != 0)
            b.image_url = "https://cdn.example.com/img/" + n + ".jpg";
        b.created_at = "2025-03-01T08:15:30.250Z";
        b.updated_at = "2025-03-02T11:00:00.000Z";
        if (i % 5 == 0)
            b.last_opened_at = "2025-03-03T19:45:12.004Z";
        b.is_favorite = i % 7 == 0;
        b.is_archived = i % 11 == 0;
        b.in_inbox = i % 2 == 1;
        b.reading_progress = static_cast<double>(i % 100) / 100.0;
        b.word_count = static_cast<std::int64_t>(i * 37 % 5000);
        b.visit_count = static_cast<std::int64_t>(i % 13);
        b.list_ids = {static_cast<std::int64_t>(i % 9), static_cast<std::int64_t>(i % 17 + 100)};
        out.push_back(std::move(b));
    }
    return out;
}

const std::vector<Bookmark>& bookmarks() {
    static const std::vector<Bookmark> all = make_bookmarks();
    return all;
}

const std::vector<std::string>& bookmark_texts() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        out.reserve(k_records);
        for (const auto& b : bookmarks()) {
            JsonWriter w;
            write_bookmark(w, b);
            out.push_back(w.take());
        }
        return out;
    }();
    return all;
}

std::size_t total_bytes(const std::vector<std::string>& texts) {
    std::size_t n = 0;
    for (const auto& t : texts)
        n += t.size();
    return n;
}

// Each record into its own fresh buffer, as command results and events are written.
void BM_WriteBookmarks(benchmark::State& state) {
    const auto& all = bookmarks();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& b : all) {
            JsonWriter w;
            write_bookmark(w, b);
            bytes += w.text().size();
            benchmark::DoNotOptimize(w.text().data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["records"] = static_cast<double>(all.size());
}

// Each record's text parsed into a tree and read by the record reader.
void BM_ReadBookmarks(benchmark::State& state) {
    const auto& texts = bookmark_texts();
    for (auto _ : state) {
        for (const auto& t : texts) {
            auto tree = parse_json(t);
            auto b = bookmark_reader(*tree);
            if (!b)
                state.SkipWithError(b.error().message.c_str());
            benchmark::DoNotOptimize(b->id);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(texts)));
}

// The same with repeated keys remembered, as for records read straight from files.
void BM_ReadBookmarksFromText(benchmark::State& state) {
    const auto& texts = bookmark_texts();
    for (auto _ : state) {
        for (const auto& t : texts) {
            auto b = read_json_text(t, bookmark_reader);
            if (!b)
                state.SkipWithError(b.error().message.c_str());
            benchmark::DoNotOptimize(b->id);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(texts)));
}

// One array of all records, as a whole list travels in one message.
void BM_ReadBookmarkArray(benchmark::State& state) {
    std::string text = "[";
    for (const auto& t : bookmark_texts()) {
        if (text.size() > 1)
            text += ',';
        text += t;
    }
    text += ']';
    const auto reader = list_of(bookmark_reader);
    for (auto _ : state) {
        auto tree = parse_json(text);
        auto list = reader(*tree);
        if (!list)
            state.SkipWithError(list.error().message.c_str());
        benchmark::DoNotOptimize(list->size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Each record's text read by the record reader without a tree (simdjson), as records read
// whole from text are; the two above are its peers.
void BM_ReadBookmarksFast(benchmark::State& state) {
    const auto& texts = bookmark_texts();
    for (auto _ : state) {
        for (const auto& t : texts) {
            auto b = read_json_document(t, bookmark_reader);
            if (!b)
                state.SkipWithError(b.error().message.c_str());
            benchmark::DoNotOptimize(b->id);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(texts)));
}

// The whole array of records read without a tree, piece by piece.
void BM_ReadBookmarkArrayFast(benchmark::State& state) {
    std::string text = "[";
    for (const auto& t : bookmark_texts()) {
        if (text.size() > 1)
            text += ',';
        text += t;
    }
    text += ']';
    const auto reader = list_of(bookmark_reader);
    for (auto _ : state) {
        auto list = read_json_document(text, reader);
        if (!list)
            state.SkipWithError(list.error().message.c_str());
        benchmark::DoNotOptimize(list->size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The bare operation beside the array readers: the same list of records built by copying
// them from memory and dropped again, with no text read (per byte of the array's text).
void BM_CopyBookmarkArray(benchmark::State& state) {
    const auto& all = bookmarks();
    const std::size_t bytes = total_bytes(bookmark_texts()) + all.size() + 1;
    for (auto _ : state) {
        std::vector<Bookmark> list;
        list.reserve(all.size());
        for (const auto& b : all)
            list.push_back(b);
        benchmark::DoNotOptimize(list.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_WriteBookmarks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBookmarks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBookmarksFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBookmarkArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBookmarksFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBookmarkArrayFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBookmarkArray)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Page reading speed: parse_page_metadata of a 2 MiB page beside gumbo alone on the same
// text; a 1.9 MB page of one tag with 200,000 attributes beside 1.9 MB of plain elements
// (metadata and the reader's refresh scan); and decode_page_text of 5 MiB of Shift_JIS beside one bare ICU conversion.

#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "core/url/url.hpp"
#include "web/charset.hpp"
#include "web/metadata.hpp"

namespace {

const std::string& page_2mib() {
    static const std::string page = [] {
        std::string html =
            "<!doctype html><html><head><meta charset=utf-8><title>A long article</title>"
            "<meta property='og:title' content='Title'><meta name=description content='D'>"
            "<meta property='og:site_name' content='Site'><link rel=icon sizes=32x32 href=/i.png>"
            "<script type='application/ld+json'>{\"@type\":\"Article\",\"image\":\"/ld.png\"}</script>"
            "</head><body><main><article>";
        int i = 0;
        while (html.size() < 2 * 1024 * 1024 - 200) {
            html += "<div class=section><h2>Section " + std::to_string(i) +
                    "</h2><p>Some text with <a href='/link/" + std::to_string(i) +
                    "'>a link</a> and <b>bold</b> words, caf\xC3\xA9 and more text to fill.</p>"
                    "<img src='/img/" + std::to_string(i) + ".png' width=120><ul><li>one<li>two</ul></div>\n";
            ++i;
        }
        html += "</article></main></body></html>";
        return html;
    }();
    return page;
}

const std::string& shift_jis_5mib() {
    static const std::string bytes = [] {
        std::u16string text;
        const std::u16string piece = u"日本語の文章です。ひらがなとカタカナ、漢字を含みます。ASCII text 123. ";
        while (text.size() * 2 < 5 * 1024 * 1024)
            text += piece;
        UErrorCode error = U_ZERO_ERROR;
        UConverter* c = ucnv_open("ibm-943_P15A-2003", &error);
        std::string out(text.size() * 3, '\0');
        const auto n = ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()),
                                       text.data(), static_cast<int32_t>(text.size()), &error);
        ucnv_close(c);
        out.resize(static_cast<std::size_t>(n));
        out.resize(5 * 1024 * 1024);
        return out;
    }();
    return bytes;
}

void BM_ParsePageMetadata(benchmark::State& state) {
    const auto& html = page_2mib();
    const auto page = nt::url::parse_url("https://www.example.com/article");
    for (auto _ : state) {
        nt::web::PageMetadata m = nt::web::metadata_with_favicon_service("https://www.example.com/");
        nt::web::parse_page_metadata(html, *page, m);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_GumboAlone(benchmark::State& state) {
    const auto& html = page_2mib();
    for (auto _ : state) {
        GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
        benchmark::DoNotOptimize(out);
        gumbo_destroy_output(&kGumboDefaultOptions, out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

// 1.9 MB each: one tag of 200,000 attributes, and the same size of plain elements; and
// the worst a tag at the attribute limit can do, tags of just that many short attributes.
const std::string& page_of(std::string_view kind) {
    static const std::string attributes = [] {
        std::string html = "<html><head><title>Attributes</title><meta";
        for (int i = 0; i < 200'000; ++i)
            html += " a" + std::to_string(i) + "=1";
        return html + "></head><body>x</body></html>";
    }();
    static const std::string plain = [] {
        std::string html = "<html><head><title>Plain</title></head><body>";
        while (html.size() < attributes.size())
            html += "<i>x</i>";
        return html + "</body></html>";
    }();
    static const std::string full_tags = [] {
        std::string html = "<html><head><title>Full tags</title></head><body>";
        while (html.size() < attributes.size()) {
            html += "<i";
            for (int i = 0; i < 128; ++i)
                html += " " + std::string(1, static_cast<char>('a' + i % 26)) +
                        std::string(1, static_cast<char>('a' + i / 26)) + "=1";
            html += ">x</i>";
        }
        return html + "</body></html>";
    }();
    return kind == "attributes" ? attributes : kind == "plain" ? plain : full_tags;
}

void parse_metadata_of(benchmark::State& state, std::string_view kind) {
    const auto& html = page_of(kind);
    const auto page = nt::url::parse_url("https://www.example.com/article");
    for (auto _ : state) {
        nt::web::PageMetadata m = nt::web::metadata_with_favicon_service("https://www.example.com/");
        nt::web::parse_page_metadata(html, *page, m);
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_MetadataOf200kAttributes(benchmark::State& state) { parse_metadata_of(state, "attributes"); }
void BM_MetadataOfPlainElements(benchmark::State& state) { parse_metadata_of(state, "plain"); }
void BM_MetadataOfTagsAtTheLimit(benchmark::State& state) { parse_metadata_of(state, "full"); }

// The reader's own reading of a page: its meta refresh.
void refresh_of(benchmark::State& state, std::string_view kind) {
    const auto& html = page_of(kind);
    const auto page = nt::url::parse_url("https://www.example.com/article");
    for (auto _ : state)
        benchmark::DoNotOptimize(nt::web::find_meta_refresh_target(html, *page));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_RefreshOf200kAttributes(benchmark::State& state) { refresh_of(state, "attributes"); }
void BM_RefreshOfPlainElements(benchmark::State& state) { refresh_of(state, "plain"); }

void BM_DecodeShiftJis(benchmark::State& state) {
    const auto& bytes = shift_jis_5mib();
    const std::string_view type = "text/html; charset=Shift_JIS";
    for (auto _ : state) {
        auto page = nt::web::decode_page_text(bytes, type);
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The bare conversion: ICU to UTF-16 and on to UTF-8, into buffers made once.
void BM_IcuShiftJisAlone(benchmark::State& state) {
    const auto& bytes = shift_jis_5mib();
    std::vector<UChar> units(bytes.size() + 16);
    std::string utf8(bytes.size() * 3, '\0');
    for (auto _ : state) {
        UErrorCode error = U_ZERO_ERROR;
        UConverter* c = ucnv_open("ibm-943_P15A-2003", &error);
        const auto n = ucnv_toUChars(c, units.data(), static_cast<int32_t>(units.size()),
                                     bytes.data(), static_cast<int32_t>(bytes.size()), &error);
        ucnv_close(c);
        int32_t written = 0;
        error = U_ZERO_ERROR;
        u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &written, units.data(), n, &error);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_ParsePageMetadata)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GumboAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetadataOf200kAttributes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetadataOfPlainElements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetadataOfTagsAtTheLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshOf200kAttributes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshOfPlainElements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeShiftJis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcuShiftJisAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

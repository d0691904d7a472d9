// Page reading speed: parse_page_metadata of a 2 MiB page beside gumbo alone on the same
// text; a 1.9 MB page of one tag with 200,000 attributes beside 1.9 MB of plain elements
// through every reading of a fetched page (metadata, the reader's reply, the link
// preview's fields and feed links, an offline article's pictures), and 1.9 MB of meta tags
// that the reader's refresh scan must read; decode_page_text of
// 5 MiB of Shift_JIS beside one bare ICU conversion; and the memory the reader's reply of a
// 5.7 MB page of <br> tags costs beside a bare gumbo tree of it (printed before the table).

#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/url/url.hpp"
#include "feeds/discover.hpp"
#include "web/charset.hpp"
#include "web/metadata.hpp"
#include "web/offline/offline_html.hpp"
#include "web/reader.hpp"

namespace {

// Built on the first call and kept for the whole run, so the two benchmarks that use it read the
// same bytes. Both call it ahead of their timed loop, which keeps the building out of the figures.
const std::string& page_2mib() {
    static const std::string page = [] {
        std::string html =
            "<!doctype html><html><head><meta charset=utf-8><title>A long article</title>"
            "<meta property='og:title' content='Title'><meta name=description content='D'>"
            "<meta property='og:site_name' content='Site'><link rel=icon sizes=32x32 href=/i.png>"
            "<script type='application/ld+json'>{\"@type\":\"Article\",\"image\":\"/ld.png\"}</script>"
            "</head><body><main><article>";
        int i = 0;
        // A section with four-digit numbers is about 210 bytes long, so stopping 200 bytes early
        // lets the last section bring the page to roughly 2 MiB.
        while (html.size() < 2 * 1024 * 1024 - 200) {
            // The unquoted values and the list items left open make the parser work out ends that
            // the text does not spell. The space after the escaped letter matters: a hex escape
            // would swallow a hex digit that followed it.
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
        // Counts two bytes for a UTF-16 unit, so the loop ends after about 2.6 million units.
        while (text.size() * 2 < 5 * 1024 * 1024)
            text += piece;
        UErrorCode error = U_ZERO_ERROR;
        UConverter* c = ucnv_open("ibm-943_P15A-2003", &error);
        // Made with room to spare at three bytes a unit; ucnv_fromUChars returns the length it
        // wrote, and the string is then cut to that.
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
        // Made anew in every pass, since the parse fills it in and a used one would not start from
        // the same state. Its cost is therefore part of the measured time.
        nt::web::PageMetadata m = nt::web::metadata_with_favicon_service("https://www.example.com/");
        nt::web::parse_page_metadata(html, *page, m);
        benchmark::DoNotOptimize(m);
    }
    // Iterations times page size gives the table a bytes-per-second figure, which can be compared
    // between benchmarks whose pages differ in length.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

// The floor for BM_ParsePageMetadata: building and freeing one tree of the same page. Freeing has
// to stay inside the loop, or the trees of all passes would pile up in memory.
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
    // Must be made first, since the other pages grow until they reach its size. The names a0 to
    // a199999 hold 1,088,890 digits; with four more characters for each attribute that makes
    // 1,888,890 bytes, nearly the whole page.
    static const std::string attributes = [] {
        std::string html = "<html><head><title>Attributes</title><meta";
        for (int i = 0; i < 200'000; ++i)
            html += " a" + std::to_string(i) + "=1";
        return html + "></head><body>x</body></html>";
    }();
    // Eight bytes an element, so about 236,000 small elements: the ordinary load that the
    // attribute page is held against.
    static const std::string plain = [] {
        std::string html = "<html><head><title>Plain</title></head><body>";
        while (html.size() < attributes.size())
            html += "<i>x</i>";
        return html + "</body></html>";
    }();
    // The names run from aa, ba and so on to xe (i = 127: 127 % 26 = 23, 127 / 26 = 4). All 128
    // differ within a tag, because an HTML parser drops a repeated name and the tag would then
    // carry fewer. A tag takes 648 bytes, so the page has about 2,900 of them with some 373,000
    // attributes together.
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
    // Meta tags the reader's refresh scan must read as a tree would.
    static const std::string metas = [] {
        std::string html = "<html><head><title>Metas</title>";
        // About 65,000 tags of 29 bytes. Their http-equiv is x and not refresh, so a search meets
        // no hit that could end it early.
        while (html.size() < attributes.size())
            html += "<meta http-equiv=x content=y>";
        return html + "</head><body>x</body></html>";
    }();
    // A name that matches none of the three gets the full-tags page without any error, so a
    // misspelt kind measures the wrong page. The references stay valid because the strings are
    // static.
    return kind == "attributes" ? attributes : kind == "plain" ? plain : kind == "metas" ? metas : full_tags;
}

// Shared by the three metadata benchmarks, which differ in the page alone. The first call of
// page_of makes all four pages, and it comes before the timed loop.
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
// "full" is not compared anywhere in page_of; it reaches its page through the last branch.
void BM_MetadataOfTagsAtTheLimit(benchmark::State& state) { parse_metadata_of(state, "full"); }

// The reader's own reading of a page: its meta refresh.
void refresh_of(benchmark::State& state, std::string_view kind) {
    // Times the search for a refresh by itself; reader_reply_of runs the same search as one step
    // of the whole reply.
    const auto& html = page_of(kind);
    const auto page = nt::url::parse_url("https://www.example.com/article");
    for (auto _ : state)
        benchmark::DoNotOptimize(nt::web::find_meta_refresh_target(html, *page));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_RefreshOf200kAttributes(benchmark::State& state) { refresh_of(state, "attributes"); }
void BM_RefreshOfPlainElements(benchmark::State& state) { refresh_of(state, "plain"); }

// The reader's whole reply of a fetched page: decoded, its refresh looked for, written as
// JSON.
std::string reader_reply_of(const std::string& body) {
    // The answer is put together again for each reply, so this work counts toward the reader's
    // time and memory as well.
    nt::web::PageResponse answer{*nt::url::parse_url("https://www.example.com/article"), body,
                                 std::string("text/html; charset=utf-8"), 200, true, false};
    nt::web::DecodedPage text = nt::web::decode_page_text(answer.body, answer.content_type);
    // Has to come before the reply is written, because the decoded text is moved away there. The
    // encoding is a member of its own, so reading its name in that same call is not touched by the
    // move.
    benchmark::DoNotOptimize(nt::web::find_meta_refresh_target(text.text, answer.url));
    return nt::web::serialize_reader_page(nt::web::reader_page_reply(
        answer, std::move(text.text), std::string(nt::web::encoding_name(text.encoding))));
}

void reader_of(benchmark::State& state, std::string_view kind) {
    const auto& html = page_of(kind);
    for (auto _ : state)
        benchmark::DoNotOptimize(reader_reply_of(html));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_ReaderOf200kAttributes(benchmark::State& state) { reader_of(state, "attributes"); }
void BM_ReaderOfPlainElements(benchmark::State& state) { reader_of(state, "plain"); }
void BM_ReaderOfMetaTags(benchmark::State& state) { reader_of(state, "metas"); }

// The link preview's reading of a page: its fields and its feed links.
void preview_of(benchmark::State& state, std::string_view kind) {
    // Both readings get the raw page, so a pass pays for the metadata and for the feed links one
    // after the other.
    const auto& html = page_of(kind);
    const auto page = nt::url::parse_url("https://www.example.com/article");
    for (auto _ : state) {
        nt::web::PageMetadata m = nt::web::metadata_with_favicon_service("https://www.example.com/");
        nt::web::parse_page_metadata(html, *page, m);
        benchmark::DoNotOptimize(nt::feeds::find_feed_links_in_page(html, *page));
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_PreviewOf200kAttributes(benchmark::State& state) { preview_of(state, "attributes"); }
void BM_PreviewOfPlainElements(benchmark::State& state) { preview_of(state, "plain"); }

// An offline copy's reading of its article: the pictures found, then pointed at the copy.
void offline_of(benchmark::State& state, std::string_view kind) {
    const auto& html = page_of(kind);
    const std::string_view address = "https://www.example.com/article";
    // An empty map, and the two pages used here have no pictures either: what is timed is the
    // reading of the page, not the exchange of addresses.
    const nt::web::offline::OfflineImageMap none;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nt::web::offline::collect_article_image_urls(html, address, 200));
        benchmark::DoNotOptimize(nt::web::offline::point_article_images_to_offline_copy(html, address, none));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}

void BM_OfflineOf200kAttributes(benchmark::State& state) { offline_of(state, "attributes"); }
void BM_OfflineOfPlainElements(benchmark::State& state) { offline_of(state, "plain"); }

// The peak memory of `work`, in a child of its own, above that of a child that does
// nothing: what one reading costs at once.
long peak_kib_of(const std::function<void()>& work) {
    // Peak memory is a high-water mark that does not fall again when memory is freed, so two
    // pieces of work measured in one process would blur. A child for each gives each its own mark.
    auto child_peak = [](const std::function<void()>& fn) -> long {
        const pid_t pid = fork();
        if (pid == 0) {
            fn();
            // Ends the child at once, without exit handlers or a flush of output buffers copied
            // from the parent, which could otherwise be printed twice.
            _exit(0);
        }
        int status = 0;
        rusage usage{};
        // Reports the usage of this one child, where getrusage would mix all children waited for
        // so far. On Linux ru_maxrss is in KiB.
        wait4(pid, &status, 0, &usage);
        return usage.ru_maxrss;
    };
    const std::string& touch = page_of("plain");  // made before the fork in both
    const long idle = child_peak([&] { benchmark::DoNotOptimize(touch.size()); });
    // The idle child's peak stands for what any child inherits. If it reaches 20,000 KiB and the
    // working child 80,000, the work is charged with 60,000.
    return child_peak(work) - idle;
}

void print_reader_memory() {
    std::string breaks = "<html><head><title>Breaks</title></head><body>";
    // Four bytes of text for one element, about 1.4 million in all, so the nodes of a tree weigh
    // far more than the page they come from.
    while (breaks.size() < 5'700'000)
        breaks += "<br>";
    breaks += "</body></html>";
    const double mib = static_cast<double>(breaks.size()) / (1 << 20);
    // The page is made before the fork and reached by reference, so both children inherit it and
    // its own size is not charged to the work.
    const long reader = peak_kib_of([&] { benchmark::DoNotOptimize(reader_reply_of(breaks)); });
    // Freeing the tree does not lower the child's peak, so the figure still shows the whole tree.
    const long tree = peak_kib_of([&] {
        GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, breaks.data(), breaks.size());
        benchmark::DoNotOptimize(out);
        gumbo_destroy_output(&kGumboDefaultOptions, out);
    });
    // The peaks are in KiB, hence the division by 1024. The 5,700,000 bytes of the page are
    // printed as 5.4 MiB.
    std::printf("reader reply of a %.1f MiB page of <br> tags: peak %.1f MiB above an idle child "
                "(%.1fx the page); bare gumbo tree of it: %.1f MiB (%.1fx)\n",
                mib, reader / 1024.0, reader / 1024.0 / mib, tree / 1024.0, tree / 1024.0 / mib);
}

// The charset is named in the content type, as a server would send it. The decoded page is made
// and freed within each pass.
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
    // A character of this encoding takes one or two bytes and gives one UTF-16 unit, so a unit per
    // byte is enough. In UTF-8 a unit needs at most three bytes, which sizes the second buffer.
    std::vector<UChar> units(bytes.size() + 16);
    std::string utf8(bytes.size() * 3, '\0');
    for (auto _ : state) {
        UErrorCode error = U_ZERO_ERROR;
        // Opened and closed in each pass, so the cost of getting a converter is in the baseline
        // too.
        UConverter* c = ucnv_open("ibm-943_P15A-2003", &error);
        const auto n = ucnv_toUChars(c, units.data(), static_cast<int32_t>(units.size()),
                                     bytes.data(), static_cast<int32_t>(bytes.size()), &error);
        ucnv_close(c);
        int32_t written = 0;
        // ICU functions return at once when handed a failing code, so the second conversion starts
        // with a fresh one.
        error = U_ZERO_ERROR;
        u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &written, units.data(), n, &error);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Benchmarks run and print in the order they are registered, which puts each costly page next to
// the plain one it is compared with.
BENCHMARK(BM_ParsePageMetadata)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GumboAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetadataOf200kAttributes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetadataOfPlainElements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetadataOfTagsAtTheLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshOf200kAttributes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshOfPlainElements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderOf200kAttributes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderOfPlainElements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderOfMetaTags)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewOf200kAttributes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewOfPlainElements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OfflineOf200kAttributes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OfflineOfPlainElements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeShiftJis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcuShiftJisAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Runs before any benchmark has made its pages or left freed memory behind, so the children
    // start from a small process. It prints even when the arguments are then refused.
    print_reader_memory();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

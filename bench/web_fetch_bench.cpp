// 1,000 page metadata fetches of local pages through the page client, four at a time (the
// process-wide permits). bench/web.sh serves the pages and runs Debian's curl over the same
// addresses beside it. Then one fetch at a time, step by step, with bare gumbo on the same
// page text: curl parses nothing, so gumbo's time per page bounds what four permits can reach.
// The peer of the 1,000 fetches is curl's time for the same pages plus bare gumbo over each
// page on four threads; web.sh adds the two up beside the fetches.
// Usage: web_fetch_bench <base address> <pages> <fetches>

#include <sys/resource.h>

#include <gumbo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime_asio.hpp"
#include "web/charset.hpp"
#include "web/metadata.hpp"
#include "web/page_fetch.hpp"

namespace {

// The pages are served on the loopback; everything else is judged as always.
bool loopback_or_public(const nt::url::IpAddress& ip) {
    return (!ip.v6 && ip.bytes[0] == 127) || nt::url::is_public_address(ip);
}

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One fetch at a time, each step of fetch_page_metadata timed on its own, with bare gumbo
// over the same body beside the parse: where a fetch's time goes when nothing competes.
boost::asio::awaitable<void> time_stages(std::string base, int pages, int rounds,
                                         nt::web::FetchSettings settings) {
    std::vector<double> host, lookup, head, body, fetch, decode, parse, gumbo, check;
    for (int i = 0; i < rounds; ++i) {
        const auto link = nt::url::parse_url(base + "/p" + std::to_string(i % pages) + ".html");
        auto t = Clock::now();
        const auto checked = co_await nt::web::check_url_host(*link, settings);
        host.push_back(us_since(t));
        auto client = nt::web::build_page_http_client(settings);
        // The same request again in its parts: the guard's own lookup, the answer's head,
        // the body.
        t = Clock::now();
        (void)co_await client->resolver->resolve(std::string(link->host()));
        lookup.push_back(us_since(t));
        t = Clock::now();
        auto sent = co_await nt::web::send_request(*client, *link);
        head.push_back(us_since(t));
        t = Clock::now();
        if (sent)
            (void)co_await nt::web::read_response_body_capped(*sent, settings.max_bytes, false);
        body.push_back(us_since(t));
        t = Clock::now();
        auto page = co_await nt::web::fetch_page(*client, *link, settings, true);
        fetch.push_back(us_since(t));
        if (!checked || !page)
            continue;
        t = Clock::now();
        const auto text = nt::web::decode_page_text(page->body, page->content_type);
        decode.push_back(us_since(t));
        t = Clock::now();
        auto metadata = nt::web::metadata_with_favicon_service(link->href());
        {
            const nt::web::ParsedHtml html(text.text);
            (void)nt::web::find_meta_refresh_target(html, page->url);
            nt::web::parse_page_metadata(html, page->url, metadata);
        }
        parse.push_back(us_since(t));
        t = Clock::now();
        GumboOutput* out =
            gumbo_parse_with_options(&kGumboDefaultOptions, text.text.data(), text.text.size());
        gumbo_destroy_output(&kGumboDefaultOptions, out);
        gumbo.push_back(us_since(t));
        t = Clock::now();
        co_await nt::web::check_url_host_is_public(metadata);
        check.push_back(us_since(t));
    }
    std::printf(
        "one fetch at a time, medians of %d: host check %.0f us, fetch_page %.0f us (its "
        "lookup %.0f us, answer head %.0f us, body %.0f us), decode %.0f us, parse %.0f us "
        "(bare gumbo on the same text %.0f us), picture and icon host checks %.0f us\n",
        rounds, median(host), median(fetch), median(lookup), median(head), median(body),
        median(decode), median(parse), median(gumbo), median(check));
}

// The peer's parse: bare gumbo over each fetched page's text, `fetches` pages on four
// threads (the permits' parallelism), with the texts fetched beforehand.
boost::asio::awaitable<std::vector<std::string>> page_texts(std::string base, int pages,
                                                            nt::web::FetchSettings settings) {
    std::vector<std::string> texts;
    auto client = nt::web::build_page_http_client(settings);
    for (int i = 0; i < pages; ++i) {
        const auto link = nt::url::parse_url(base + "/p" + std::to_string(i) + ".html");
        auto page = co_await nt::web::fetch_page(*client, *link, settings, true);
        texts.push_back(page ? nt::web::decode_page_text(page->body, page->content_type).text
                             : std::string());
    }
    co_return texts;
}

double bare_parse_seconds(const std::vector<std::string>& texts, int fetches) {
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i; (i = next++) < fetches;) {
                const std::string& text = texts[static_cast<std::size_t>(i) % texts.size()];
                GumboOutput* out =
                    gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size());
                gumbo_destroy_output(&kGumboDefaultOptions, out);
            }
        });
    for (auto& t : threads)
        t.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: web_fetch_bench <base> <pages> <fetches>\n");
        return 2;
    }
    const std::string base = argv[1];
    const int pages = std::atoi(argv[2]);
    const int fetches = std::atoi(argv[3]);
    nt::web::FetchSettings settings = nt::web::METADATA_FETCH;
    settings.address_check = &loopback_or_public;

    nt::Runtime runtime;
    std::atomic<int> read{0};
    std::atomic<int> finished{0};
    std::promise<void> all_done;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < fetches; ++i) {
        const std::string link = base + "/p" + std::to_string(i % pages) + ".html";
        nt::spawn(runtime, nt::web::fetch_page_metadata(link, settings),
                  [&](nt::TaskResult<nt::web::FetchedMetadata> r) {
                      if (r && r->outcome == nt::web::PageFetchOutcome::read && r->metadata.title)
                          ++read;
                      if (++finished == fetches)
                          all_done.set_value();
                  });
    }
    all_done.get_future().wait();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("metadata fetches: %d read of %d, %.2f s, %.0f pages/s, peak RSS %ld KiB\n",
                read.load(), fetches, seconds, fetches / seconds, usage.ru_maxrss);
    const auto texts = nt::spawn_future(runtime, page_texts(base, pages, settings)).get();
    if (texts) {
        const double parse = bare_parse_seconds(*texts, fetches);
        std::printf("bare gumbo parse of the same %d pages, 4 threads: %.3f s\n", fetches, parse);
        std::printf("MACHINE fetch_seconds=%.3f parse_seconds=%.3f\n", seconds, parse);
    }
    nt::spawn_future(runtime, time_stages(base, pages, 200, settings)).get();
    return read == fetches ? 0 : 1;
}

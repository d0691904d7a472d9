// 1,000 page metadata fetches of local pages through the page client, four at a time (the
// process-wide permits). bench/web.sh serves the pages and runs Debian's curl over the same
// addresses beside it. Usage: web_fetch_bench <base address> <pages> <fetches>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/runtime_asio.hpp"
#include "web/page_fetch.hpp"

namespace {

// The pages are served on the loopback; everything else is judged as always.
bool loopback_or_public(const nt::url::IpAddress& ip) {
    return (!ip.v6 && ip.bytes[0] == 127) || nt::url::is_public_address(ip);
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
    return read == fetches ? 0 : 1;
}

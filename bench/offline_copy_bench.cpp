// Offline copies: saving an article of 80 images served on the namespace's loopback (the
// save's own four download slots), beside curl fetching the same 80 images four at a time;
// then opening a copy of 40 MiB of images (load, inline, JSON reply) beside reading its
// files and encoding them in base64 with nothing else, with the peak RSS the opening added.
// bench/offline.sh runs it inside a namespace of its own, with nginx serving the images.
// Usage: offline_copy_bench <base address of the images>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "core/runtime_asio.hpp"
#include "records/offline_records.hpp"
#include "shell/app_handle.hpp"
#include "shell/db_state.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "store/sql_functions.hpp"
#include "web/offline/offline_html.hpp"
#include "web/offline/offline_save.hpp"
#include "web/offline/offline_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Works in one temporary folder with a library of two bookmarks: the first receives the article
// saved over the network, the second gets a large copy written by hand into its folder and
// recorded in the database. The save runs as a task on the runtime while main waits for it. The
// hand-made copy is then opened through the application's load and reply steps, with the peak
// memory read before and after, and last its image files are read and encoded directly. Rounds are
// printed one by one, without a median.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// On Linux ru_maxrss is in KiB and is a high-water mark that never falls. A difference of two
// readings therefore shows only growth beyond the earlier peak.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The images are served on the loopback; everything else is judged as always.
bool loopback_or_public(const nt::url::IpAddress& ip) {
    return (!ip.v6 && ip.bytes[0] == 127) || nt::url::is_public_address(ip);
}

// A plain table encoder: the least any inlining has to do.
std::string base64(const std::string& in) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for every three bytes, rounded up: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Comparing i + 2 with the size, rather than i with size - 2, avoids unsigned wraparound on
    // inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        // Packs three bytes into 24 bits and cuts them into four groups of six. "Man" is 0x4D616E,
        // giving 19, 22, 5 and 46, which is "TWFu". The top group needs no mask, as nothing lies
        // above bit 23.
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i < in.size()) {
        // One or two bytes are left, and the missing ones count as zero. "M" becomes "TQ==" and
        // "Ma" becomes "TWE=", so the last character is padding in both cases.
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) << 8 : 0);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: offline_copy_bench <base address of the images>\n");
        return 2;
    }
    const std::string base = argv[1];
    // A writable array, because mkdtemp replaces the X's in place with the name it creates.
    char pattern[] = "/tmp/nt-offline-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    const fs::path dir = pattern;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    auto opened = nt::store::open_library({data / "noraltac.db", data / "backups"},
                                          nt::store::library_migrations(), 15, nt::store::library_sql_hooks());
    if (!opened) {
        std::fprintf(stderr, "library: %s\n", opened.error().detail.c_str());
        return 1;
    }
    auto& c = opened->connection;
    (void)c.execute("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
                    "('a', 'http://pics.test/a', 't', 'pics.test', 'x', 'x'), "
                    "('b', 'http://pics.test/b', 't', 'pics.test', 'x', 'x')");
    // The connection moves into the shared state here, so c must not be used after this line.
    // Later statements go through the state's lock.
    auto state = nt::shell::create_db_state(std::move(opened->connection));

    nt::Runtime runtime(4);
    nt::BlockingPool pool(4);
    auto services = std::make_shared<nt::shell::AppServices>(&pool);
    nt::shell::AppHandle app(std::make_shared<nt::shell::StateRegistry>(), runtime, services);

    nt::records::OfflineArticle article{base + "/story.html", "Eighty pictures", {}, {}, {}, {}, {}, {}, 1000};
    for (int i = 0; i < 80; ++i)
        article.html += "<p>Paragraph " + std::to_string(i) + "</p><img src=\"/img/" + std::to_string(i) + ".png\">";
    nt::web::FetchSettings fetch = nt::web::ARTICLE_FETCH;
    // Only this local copy of the fetch settings gets the wider address check. The shared constant
    // stays as it is.
    fetch.address_check = &loopback_or_public;
    for (int round = 0; round < 3; ++round) {
        const auto started = Clock::now();
        auto saved = nt::spawn_future(runtime, nt::web::offline::save_article_offline(
                                                   app, state, 1, article, nt::web::offline::OFFLINE_SAVE_LIMITS, fetch))
                         .get();
        const double ms = ms_since(started);
        if (!saved || !*saved) {
            std::fprintf(stderr, "the save failed\n");
            return 1;
        }
        std::printf("save_offline_copy: 80 local images, %ld saved, %.0f ms (target under 2000 ms)\n",
                    static_cast<long>((*saved)->copy.images), ms);
    }

    // A copy of eight 5 MiB pictures: 40 MiB.
    const fs::path copy = data / "offline" / "2";
    fs::create_directories(copy / "images");
    std::string html;
    for (int i = 1; i <= 8; ++i) {
        const std::string name = nt::web::offline::offline_image_file_name(i, nt::web::offline::OfflineImageKind::png);
        std::string bytes(5'242'880, '\0');
        // A repeating pattern shifted by the picture number: picture 1 begins 1, 132, 7, the last
        // being 263 & 0xFF. The eight files therefore differ in content.
        for (std::size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<char>((k * 131 + static_cast<std::size_t>(i)) & 0xFF);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything reads it.
        std::ofstream(copy / "images" / name, std::ios::binary) << bytes;
        html += "<p>Picture " + std::to_string(i) + "</p><img src=\"noral-offline:" + name + "\">";
    }
    std::ofstream(copy / "article.html", std::ios::binary) << html;
    std::ofstream(copy / "article.json", std::ios::binary)
        << nt::records::article_json_file_text({"http://pics.test/b", "Forty", {}, {}, {}, {}, {}, {}, 10});
    {
        auto guard = state->connection.lock();
        (void)(*guard)->execute("INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) "
                                "VALUES (2, 'x', 'http://pics.test/b', 41943040, 8, 10)");
    }
    // Read after the saves and the file writing, so their peak is already part of the baseline.
    const long rss_before = peak_rss_kib();
    for (int round = 0; round < 3; ++round) {
        const auto started = Clock::now();
        std::size_t reply_bytes = 0;
        {
            // The lambda gives the lock back as soon as the copy is loaded, so the reply is built
            // without holding the connection.
            auto loaded = [&] {
                auto guard = state->connection.lock();
                return nt::web::offline::load_offline_copy(**guard, data / "offline", 2);
            }();
            auto view = nt::web::offline::build_offline_article_reply(std::move(**loaded));
            reply_bytes = nt::records::respond_get_offline_copy(view).size();
        }
        // The loaded copy and the reply view were destroyed at the end of the block above, so the
        // time includes freeing them.
        std::printf("get_offline_copy: 40 MiB copy, reply %zu bytes, %.0f ms (target under 1000 ms)\n",
                    reply_bytes, ms_since(started));
    }
    // Covers all three rounds together, as the mark keeps the highest of them. Growth of 81920 KiB
    // would print as 2.00x.
    const long rss_after = peak_rss_kib();
    std::printf("get_offline_copy: peak RSS grew by %ld KiB, %.2fx the copy (target under 4x)\n",
                rss_after - rss_before, static_cast<double>(rss_after - rss_before) / (40.0 * 1024));

    // The bare operation: read the files and base64 them, nothing else.
    {
        const auto started = Clock::now();
        std::size_t total = 0;
        for (int i = 1; i <= 8; ++i) {
            std::ifstream in(copy / "images" / nt::web::offline::offline_image_file_name(i, nt::web::offline::OfflineImageKind::png),
                             std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            // Each file of 5,242,880 bytes encodes to 6,990,508 characters, so the printed total
            // is 55,924,064.
            total += base64(bytes).size();
        }
        std::printf("bare read and base64 of the same 40 MiB: %zu bytes, %.0f ms\n", total, ms_since(started));
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}

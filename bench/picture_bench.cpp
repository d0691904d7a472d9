// The picture cache's costs, each beside its peer or bare operation (bench/pictures.sh
// runs vipsthumbnail on the same files):
//   picture_bench prepare FOLDER icon|preview   every file of FOLDER through preparation
//   picture_bench answer N                      a cached picture through answer_picture_request
//                                               beside a bare read of the same file
//   picture_bench sweep N                       a sweep of N files beside a bare two-level walk
//   picture_bench rss FILE                      peak memory preparing FILE as a preview

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "core/runtime_asio.hpp"
#include "core/sqlite.hpp"
#include "web/thumbs/picture_answer.hpp"
#include "web/thumbs/picture_prepare.hpp"
#include "web/thumbs/picture_store.hpp"
#include "web/thumbs/picture_sweep.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace nt::web::thumbs;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "picture_bench: %s\n", what.c_str());
    std::exit(1);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A bare whole-file read with the same calls the answer uses.
std::string bare_read(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

int prepare(const fs::path& folder, bool icon) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> inputs;
    for (const auto& f : files) inputs.push_back(read_file(f));
    const auto start = Clock::now();
    std::size_t kept = 0;
    for (const auto& bytes : inputs) kept += prepare_picture_for_cache(bytes, icon).has_value() ? 1 : 0;
    const double ms = ms_since(start);
    std::printf("prepare_picture_for_cache (%s): %zu files, %zu kept, %.0f ms, %.2f ms a file\n",
                icon ? "icon" : "preview", inputs.size(), kept, ms, ms / static_cast<double>(inputs.size()));
    return kept == inputs.size() ? 0 : 1;
}

int answer(int count) {
    const fs::path dir = fs::temp_directory_path() / ("picture-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path library = dir / "library.db";
    // The library's writer, open for the whole run as the library lock's connection is.
    auto writer = nt::db::Connection::open(library.string());
    // Write-ahead logging, as the library runs: a reader's transaction then costs a lock in
    // shared memory rather than the file locks and header read of a journal.
    if (!writer || !writer->exec_batch("PRAGMA journal_mode = WAL;"
                                       "CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, image_url TEXT, favicon_url TEXT);"
                                       "INSERT INTO bookmarks VALUES (1, 'https://example.com/p.jpg', NULL);"))
        die("cannot make the library");
    auto made = new_picture_store(dir / "thumbs", library, std::nullopt, nt::web::PICTURE_FETCH);
    auto unwatched = new_picture_store(dir / "thumbs", library, std::nullopt, nt::web::PICTURE_FETCH);
    if (!made || !unwatched) die("cannot make the picture store");
    nt::Runtime runtime(2);
    nt::BlockingPool pool(2);
    auto store = *made;
    store->pool = &pool;
    (*unwatched)->pool = &pool;
    // As the application does once the library has opened: the store keeps the addresses
    // it reads until the writer commits.
    if (!watch_picture_source(store->library, *writer)) die("cannot watch the library");
    // A typical stored preview: 640x427 JPEG of about 40 KiB.
    const std::string picture(40'000, 'j');
    const fs::path path = picture_file_path(store->folder, sha256_hex("https://example.com/p.jpg"), false, "jpg");
    if (!write_picture_file_atomically(path, picture)) die("cannot write the picture");
    // The three ways an answer is had: on a thread that may wait (the test host's
    // connections), through the scheme handler (the window: the pool answers), and as the
    // answer task awaited from outside the runtime.
    std::vector<double> here;
    std::vector<double> handler;
    std::vector<double> task;
    std::vector<double> reads;
    std::vector<double> read_each_time;
    const auto check = [&](const PictureAnswer& got) {
        if (got.status != 200 || got.body.size() != picture.size()) die("wrong answer");
    };
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        auto step = first_picture_step(store.get(), "/b/1/image");
        here.push_back(ms_since(start));
        const auto* answer = std::get_if<PictureAnswer>(&step);
        if (answer == nullptr) die("no answer from the first step");
        check(*answer);

        start = Clock::now();
        std::promise<PictureAnswer> promise;
        auto future = promise.get_future();
        handle_picture_scheme_request(runtime, "/b/1/image", store,
                                      [&promise](PictureAnswer a) { promise.set_value(std::move(a)); });
        const PictureAnswer handled = future.get();
        handler.push_back(ms_since(start));
        check(handled);

        start = Clock::now();
        auto got = nt::spawn_future(runtime, answer_picture_request("/b/1/image", store)).get();
        task.push_back(ms_since(start));
        if (!got) die("the answer task failed");
        check(*got);

        start = Clock::now();
        auto again = first_picture_step(unwatched->get(), "/b/1/image");
        read_each_time.push_back(ms_since(start));
        if (!std::holds_alternative<PictureAnswer>(again)) die("no answer from the unwatched store");

        start = Clock::now();
        const std::string bytes = bare_read(path);
        reads.push_back(ms_since(start));
        if (bytes.size() != picture.size()) die("wrong read");
    }
    const double bare = percentile(reads, 0.5);
    const auto line = [&](const char* what, const std::vector<double>& t) {
        std::printf("%-44s p50 %.3f ms, p90 %.3f ms: %.2fx the bare read (target within 1.5x, p50 under 1 ms)\n",
                    what, percentile(t, 0.5), percentile(t, 0.9), percentile(t, 0.5) / bare);
    };
    line("cached picture, first step on this thread:", here);
    line("cached picture, scheme handler (pool answers):", handler);
    line("cached picture, answer task from outside:", task);
    line("first step, address read from SQLite each time:", read_each_time);
    std::printf("%-44s p50 %.3f ms, p90 %.3f ms\n", "bare file read:", bare, percentile(reads, 0.9));
    runtime.stop_and_join();
    fs::remove_all(dir);
    return 0;
}

// Every subfolder, then every entry in it with its metadata: what any sweep must read.
std::size_t bare_walk(const fs::path& folder) {
    std::size_t seen = 0;
    for (const auto& sub : fs::directory_iterator(folder)) {
        if (!sub.is_directory()) continue;
        for (const auto& file : fs::directory_iterator(sub.path())) {
            struct stat info{};
            if (::lstat(file.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) ++seen;
        }
    }
    return seen;
}

int sweep(int count) {
    const fs::path dir = fs::temp_directory_path() / ("picture-sweep-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path library = dir / "library.db";
    {
        auto c = nt::db::Connection::open(library.string());
        // Write-ahead logging, as the library runs: a reader's transaction then costs a
        // lock in shared memory rather than the file locks and header read of a journal.
        if (!c || !c->exec_batch("PRAGMA journal_mode = WAL;"
                                 "CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, image_url TEXT, favicon_url TEXT);"))
            die("cannot make the library");
    }
    auto made = new_picture_store(dir / "thumbs", library, std::nullopt, nt::web::PICTURE_FETCH);
    if (!made) die(made.error());
    auto store = *made;
    for (int i = 0; i < count; ++i) {
        const std::string key = sha256_hex(std::to_string(i));
        const fs::path path = picture_file_path(store->folder, key, i % 2 == 0, i % 2 == 0 ? "png" : "jpg");
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
    // Young files are all kept: the run reads everything and removes nothing.
    std::vector<double> sweeps;
    std::vector<double> walks;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        const auto result = picture_cache_sweep(*store);
        sweeps.push_back(ms_since(start));
        if (!result || result->files != 0) die("the sweep removed files");
        start = Clock::now();
        if (bare_walk(store->folder) != static_cast<std::size_t>(count)) die("the walk missed files");
        walks.push_back(ms_since(start));
    }
    std::printf("picture_cache_sweep (%d files):   median %.1f ms\n", count, percentile(sweeps, 0.5));
    std::printf("bare two-level walk with stat:     median %.1f ms\n", percentile(walks, 0.5));
    fs::remove_all(dir);
    return 0;
}

int rss(const fs::path& file) {
    const std::string bytes = read_file(file);
    const auto prepared = prepare_picture_for_cache(bytes, false);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const double input_mib = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
    std::printf("peak RSS preparing %s (%.2f MiB, %s): %.1f MiB; limit 100 MiB + 2 x input = %.1f MiB\n",
                file.filename().c_str(), input_mib, prepared ? "kept" : "refused", peak_mib,
                100.0 + 2 * input_mib);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "prepare") return prepare(args[1], args[2] == "icon");
    if (args.size() == 2 && args[0] == "answer") return answer(std::stoi(args[1]));
    if (args.size() == 2 && args[0] == "sweep") return sweep(std::stoi(args[1]));
    if (args.size() == 2 && args[0] == "rss") return rss(args[1]);
    die("usage: picture_bench prepare FOLDER icon|preview | answer N | sweep N | rss FILE");
}

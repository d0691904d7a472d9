// A 500 MB library copy sent into a chosen backup folder, against `cp` of the same file
// into the same file system, and `cp` followed by a flush of the copy (the folder copy
// flushes its part file before the rename, so that a power loss never leaves a torn copy
// under a copy's name). Medians of five runs; the page cache is warm for all of them.
//
//     chosen_folder_bench [folder] [megabytes]

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/folder_places.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace nt;

namespace {

void make_source(const fs::path& path, std::size_t megabytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        bench::die("cannot create " + path.string());
    std::vector<char> block(1 << 20);
    unsigned x = 12345;
    for (auto& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    for (std::size_t i = 0; i < megabytes; ++i) {
        block[0] = static_cast<char>(i);
        std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
}

double run_shell(const std::string& command) {
    const auto start = bench::Clock::now();
    if (std::system(command.c_str()) != 0)
        bench::die("failed: " + command);
    return bench::ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "nt-chosen-folder-bench";
    const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
    fs::remove_all(root);
    fs::create_directories(root / "backups");
    const fs::path source = root / "backups" / "noraltac.auto-20260101-000000.db";
    make_source(source, megabytes);
    (void)run_shell("cat '" + source.string() + "' > /dev/null");

    std::vector<double> ours, cp, cp_flushed;
    for (int i = 0; i < 5; ++i) {
        const fs::path target = root / ("chosen-" + std::to_string(i));
        fs::create_directories(target);
        const auto start = bench::Clock::now();
        auto done = backup::copy_into_chosen_folder(target, source, {});
        ours.push_back(bench::ms_since(start));
        if (!done)
            bench::die(done.error().message);
        fs::remove_all(target);

        const fs::path plain = root / ("cp-" + std::to_string(i));
        fs::create_directories(plain);
        cp.push_back(run_shell("cp '" + source.string() + "' '" + plain.string() + "/'"));
        fs::remove_all(plain);
        fs::create_directories(plain);
        cp_flushed.push_back(run_shell("cp '" + source.string() + "' '" + plain.string() +
                                       "/' && sync '" + (plain / source.filename()).string() + "'"));
        fs::remove_all(plain);
    }
    const double a = bench::median(ours), b = bench::median(cp), c = bench::median(cp_flushed);
    std::printf("chosen-folder copy of %zu MB: %.0f ms (%.0f MB/s)\n", megabytes, a, megabytes * 1000.0 / a);
    std::printf("cp:                          %.0f ms   ratio %.2fx\n", b, a / b);
    std::printf("cp + flush of the copy:      %.0f ms   ratio %.2fx\n", c, a / c);
    fs::remove_all(root);
    return 0;
}

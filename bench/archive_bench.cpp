// Building, checking and unpacking a backup archive of a 100,000-bookmark library with 3,000
// offline copies (about 750 MB of text and JPEG) against Info-ZIP's `zip -6 -r -X -D`,
// `unzip -t` and `unzip -o` over the same files in the same run, with the peak memory of our
// steps; then the build of a library with large stored files (JPEG, `archive_bench
// STORED_MIB`, 1024 unless given) against the same zip told to store those names
// (`-n .jpg:...`), which is the work our build does with them. The data lives in /dev/shm
// when it is there, so that the disk stays out of the figures; the stored files go to
// NT_BENCH_DIR when it is set (4.5 GiB of them and an archive of them need not both fit in
// memory).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/build.hpp"
#include "archive/unpack.hpp"
#include "bench_support.hpp"
#include "library_fixture.hpp"

namespace {

using namespace nt::bench;

double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}
double rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void make_offline_copies(const fs::path& offline, int count) {
    Random rnd(99);
    std::string text;
    const char* words[] = {"archive", "Zürich", "garden", "recipe", "東京", "news", "guide", "<p>", "</p>"};
    while (text.size() < 150000) {
        text += words[rnd(9)];
        text += ' ';
    }
    std::vector<char> picture(100000);
    for (int i = 0; i < count; ++i) {
        const fs::path folder = offline / std::to_string(i);
        fs::create_directories(folder);
        std::ofstream(folder / "article.html", std::ios::binary) << text << i;
        for (auto& c : picture)
            c = static_cast<char>(rnd(256));
        std::ofstream(folder / "cover.jpg", std::ios::binary).write(picture.data(), static_cast<std::streamsize>(picture.size()));
    }
}

double run_ms(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        die("failed: " + command);
    return ms_since(start);
}

// Random bytes in files of at most 256 MiB under offline/stored/.
void make_stored_files(const fs::path& offline, std::uint64_t mib) {
    Random rnd(7);
    std::vector<char> block(1u << 20);
    const fs::path folder = offline / "stored";
    fs::create_directories(folder);
    for (std::uint64_t done = 0, n = 0; done < mib; ++n) {
        std::ofstream out(folder / ("photo-" + std::to_string(n) + ".jpg"), std::ios::binary);
        for (int i = 0; i < 256 && done < mib; ++i, ++done) {
            for (auto& c : block)
                c = static_cast<char>(rnd(256));
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
}

constexpr const char* k_stored_suffixes = ".jpg:.jpeg:.png:.gif:.webp:.avif:.zip:.gz";

void stored_files_build(const fs::path& root, const fs::path& inputs, std::uint64_t mib) {
    const fs::path data = inputs / "stored-data";
    fs::create_directories(data);
    {
        auto c = open_at(data);
        generate(c);
    }
    make_stored_files(data / "offline", mib);
    std::vector<double> ours, theirs;
    for (int round = 0; round < 3; ++round) {
        fs::remove(root / "ours.zip");
        auto start = Clock::now();
        auto built = nt::archive::build_archive(data / "noraltac.db", {"bench", "bench"}, root / "ours.zip");
        ours.push_back(ms_since(start));
        if (!built)
            die(nt::archive::fmt_archive_error(built.error()));
        fs::remove(root / "ours.zip");
        fs::remove(root / "theirs.zip");
        theirs.push_back(run_ms("cd '" + data.string() + "' && zip -q -6 -r -X -D -n " + k_stored_suffixes + " '" +
                                (root / "theirs.zip").string() + "' noraltac.db offline"));
        fs::remove(root / "theirs.zip");
    }
    std::printf("with %llu MiB of stored files:\n", static_cast<unsigned long long>(mib));
    std::printf("build_archive            %8.0f ms   zip -6 -r -X -D -n %s %8.0f ms   ratio %.2f\n", median(ours),
                k_stored_suffixes, median(theirs), median(ours) / median(theirs));
    fs::remove_all(data);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t stored_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path root = base / ("nt-archive-bench-" + std::to_string(::getpid()));
    const fs::path data = root / "data";
    fs::create_directories(data);
    {
        auto c = open_at(data);
        generate(c);
    }
    make_offline_copies(data / "offline", 3000);

    std::vector<double> ours, theirs, unpack_ours, unpack_theirs, check_theirs;
    double build_peak = 0, unpack_peak = 0;
    for (int round = 0; round < 3; ++round) {
        fs::remove(root / "ours.zip");
        reset_peak_rss();
        const double before = rss_mib();
        auto start = Clock::now();
        auto built = nt::archive::build_archive(data / "noraltac.db", {"bench", "bench"}, root / "ours.zip");
        ours.push_back(ms_since(start));
        build_peak = std::max(build_peak, peak_rss_mib() - before);
        if (!built)
            die(nt::archive::fmt_archive_error(built.error()));

        fs::remove(root / "theirs.zip");
        theirs.push_back(run_ms("cd '" + data.string() + "' && zip -q -6 -r -X -D '" + (root / "theirs.zip").string() + "' noraltac.db offline"));

        fs::remove_all(root / "staging");
        reset_peak_rss();
        const double before_unpack = rss_mib();
        start = Clock::now();
        auto unpacked = nt::archive::unpack_archive_to_staging(root / "ours.zip", root / "staging");
        unpack_ours.push_back(ms_since(start));
        unpack_peak = std::max(unpack_peak, peak_rss_mib() - before_unpack);
        if (!unpacked)
            die(nt::archive::fmt_archive_error(unpacked.error()));

        check_theirs.push_back(run_ms("unzip -q -t '" + (root / "ours.zip").string() + "' >/dev/null"));

        fs::remove_all(root / "unzipped");
        unpack_theirs.push_back(run_ms("unzip -q -o '" + (root / "ours.zip").string() + "' -d '" + (root / "unzipped").string() + "'"));
    }
    const double archive_mb = static_cast<double>(fs::file_size(root / "ours.zip")) / 1e6;
    std::printf("archive of 100,000 bookmarks and 3,000 offline copies: %.0f MB\n", archive_mb);
    std::printf("build_archive            %8.0f ms   zip -6 -r -X -D  %8.0f ms   ratio %.2f\n", median(ours), median(theirs), median(ours) / median(theirs));
    std::printf("unpack_archive_to_staging %7.0f ms   unzip -o         %8.0f ms   ratio %.2f\n", median(unpack_ours), median(unpack_theirs),
                median(unpack_ours) / median(unpack_theirs));
    std::printf("unpack_archive_to_staging %7.0f ms   unzip -t         %8.0f ms   ratio %.2f (the check: every entry read\n"
                "                                     and compared, which our unpack does while it writes)\n",
                median(unpack_ours), median(check_theirs), median(unpack_ours) / median(check_theirs));
    std::printf("peak memory growth: build %.1f MiB, unpack %.1f MiB\n", build_peak, unpack_peak);
    fs::remove_all(data);
    fs::remove_all(root / "staging");
    fs::remove_all(root / "unzipped");
    fs::remove(root / "ours.zip");
    fs::remove(root / "theirs.zip");
    const char* chosen = std::getenv("NT_BENCH_DIR");
    const fs::path inputs = chosen != nullptr && *chosen != '\0'
                                ? fs::path(chosen) / ("nt-archive-bench-" + std::to_string(::getpid()))
                                : root;
    stored_files_build(root, inputs, stored_mib);
    fs::remove_all(inputs);
    fs::remove_all(root);
    return 0;
}

// Building and unpacking a backup archive of a 100,000-bookmark library with 2,000 offline
// copies (about 500 MB of text and JPEG) against Info-ZIP's `zip -6 -r -X -D` and `unzip -o`
// over the same files in the same run, with the peak memory of our two steps. The data
// lives in /dev/shm when it is there, so that the disk stays out of the figures.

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

}  // namespace

int main() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path root = base / ("nt-archive-bench-" + std::to_string(::getpid()));
    const fs::path data = root / "data";
    fs::create_directories(data);
    {
        auto c = open_at(data);
        generate(c);
    }
    make_offline_copies(data / "offline", 2000);

    std::vector<double> ours, theirs, unpack_ours, unpack_theirs;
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

        fs::remove_all(root / "unzipped");
        unpack_theirs.push_back(run_ms("unzip -q -o '" + (root / "ours.zip").string() + "' -d '" + (root / "unzipped").string() + "'"));
    }
    const double archive_mb = static_cast<double>(fs::file_size(root / "ours.zip")) / 1e6;
    std::printf("archive of 100,000 bookmarks and 2,000 offline copies: %.0f MB\n", archive_mb);
    std::printf("build_archive            %8.0f ms   zip -6 -r -X -D  %8.0f ms   ratio %.2f\n", median(ours), median(theirs), median(ours) / median(theirs));
    std::printf("unpack_archive_to_staging %7.0f ms   unzip -o         %8.0f ms   ratio %.2f\n", median(unpack_ours), median(unpack_theirs),
                median(unpack_ours) / median(unpack_theirs));
    std::printf("peak memory growth: build %.1f MiB, unpack %.1f MiB\n", build_peak, unpack_peak);
    fs::remove_all(root);
    return 0;
}

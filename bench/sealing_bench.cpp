// Sealing and opening an archive file against libsodium's bare XChaCha20-Poly1305 over the
// same bytes in memory (64 KiB chunks, one buffer) and against a bare copy of the file, and
// opening a key file at the built-in Argon2id cost. The files live in /dev/shm when it is there, so that the disk stays out of
// the figures; peak memory growth of the file routines is printed at the end.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/key_file.hpp"
#include "archive/sealing.hpp"

namespace fs = std::filesystem;
using namespace nt::archive;

namespace {

constexpr std::size_t k_size = 256u << 20;

const ArchiveKey& key() {
    static const ArchiveKey k = generate_archive_key_pair();
    return k;
}

fs::path folder() {
    static const fs::path f = [] {
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path made = base / ("nt-seal-bench-" + std::to_string(::getpid()));
        fs::create_directories(made);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 7 + i / 4096);
        std::ofstream out(made / "plain", std::ios::binary);
        for (std::size_t written = 0; written < k_size; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        return made;
    }();
    return f;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_bare_xchacha20poly1305_in_memory(benchmark::State& state) {
    if (sodium_init() < 0)
        state.SkipWithError("sodium");
    std::vector<unsigned char> plain(k_size, 7);
    std::vector<unsigned char> out(65536 + 16);
    std::array<unsigned char, 32> k{};
    std::array<unsigned char, 24> nonce{};
    for (auto _ : state) {
        for (std::size_t at = 0; at < plain.size(); at += 65536) {
            nonce[22] = static_cast<unsigned char>(at >> 16);
            crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plain.data() + at, 65536,
                                                       nullptr, 0, nullptr, nonce.data(), k.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
}

// The file system's share: the same file read and written again in 1 MiB pieces, through a
// new file renamed onto the last, with no cipher.
void BM_bare_file_copy(benchmark::State& state) {
    const fs::path dir = folder();
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        const int in = ::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((dir / "copy.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0)
            state.SkipWithError("open failed");
        for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
            if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n)
                state.SkipWithError("write failed");
        ::fsync(out);
        ::close(out);
        ::close(in);
        fs::rename(dir / "copy.tmp", dir / "copy");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
}

void BM_seal_archive_file(benchmark::State& state) {
    const fs::path dir = folder();
    for (auto _ : state) {
        if (!seal_archive(key().public_key, dir / "plain", dir / "sealed.nta"))
            state.SkipWithError("seal failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
}

void BM_open_sealed_archive_file(benchmark::State& state) {
    const fs::path dir = folder();
    if (!fs::exists(dir / "sealed.nta") && !seal_archive(key().public_key, dir / "plain", dir / "sealed.nta"))
        state.SkipWithError("seal failed");
    for (auto _ : state) {
        if (!open_sealed_archive(key().pair, dir / "sealed.nta", dir / "opened"))
            state.SkipWithError("open failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_size));
}

void BM_read_key_file_builtin_cost(benchmark::State& state) {
    static const auto file = wrap_archive_key(key().pair, key().public_key, "a passphrase");
    for (auto _ : state)
        benchmark::DoNotOptimize(read_key_file(file, "a passphrase"));
}

}  // namespace

// Rates from the wall clock; the CPU column is the whole process's (the file routines read
// and write on threads of their own), which tells the work apart from a loaded machine.
BENCHMARK(BM_bare_xchacha20poly1305_in_memory)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_bare_file_copy)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_seal_archive_file)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_open_sealed_archive_file)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_read_key_file_builtin_cost)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    folder();
    const long before = peak_rss_kib();
    // The file routines' own peak: one seal and one open of the whole file, before the
    // in-memory peer allocates its buffer.
    if (!seal_archive(key().public_key, folder() / "plain", folder() / "sealed.nta") ||
        !open_sealed_archive(key().pair, folder() / "sealed.nta", folder() / "opened"))
        return 1;
    const long after = peak_rss_kib();
    benchmark::RunSpecifiedBenchmarks();
    std::printf("peak memory growth of sealing and opening a %zu MiB file: %ld KiB\n", k_size >> 20,
                after - before);
    fs::remove_all(folder());
    return 0;
}

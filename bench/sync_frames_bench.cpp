// Sync frames and packed bodies beside their bare peers on the same bytes in the same run:
// sealing and opening a 1 MiB body against libsodium's ChaCha20-Poly1305 IETF alone, 300-byte
// frames against one HKDF plus the AEAD, packing a 2 MiB changes text against raw DEFLATE at
// level 6 alone, and unpacking it against inflate plus nlohmann's parse. The peak memory of the
// worst 16 MiB bodies is printed at the end.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive/sealing.hpp"
#include "sync/codec.hpp"
#include "sync/frames.hpp"

using namespace nt::sync;

namespace {

// Built from the index, so every run seals under the same key and timings compare between runs.
const Bytes32 k_key = [] {
    Bytes32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
    return k;
}();
const DeviceId k_sender = [] {
    DeviceId d{};
    d.fill(0x11);
    return d;
}();
const DeviceId k_receiver = [] {
    DeviceId d{};
    d.fill(0x22);
    return d;
}();

// The pattern repeats every 256 bytes and shifts by one at each 4096-byte block: byte 0 is 0, byte
// 4096 is 28672 + 1, which truncates to 1.
std::vector<std::uint8_t> body_of(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    return b;
}

// Stream and epoch stay fixed; the counter is the one part a caller varies.
FrameHeader header(std::uint64_t counter) {
    FrameHeader h;
    h.stream_id.fill(0x33);
    h.counter = counter;
    h.epoch = 3;
    return h;
}

// The body is made before the loop, so only sealing is timed, including whatever it allocates for
// the frame.
void BM_seal_sync_frame(benchmark::State& state) {
    const auto body = body_of(static_cast<std::size_t>(state.range(0)));
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // The counter moves on with every iteration, so no two frames of a run share a header.
        auto frame = seal_sync_frame(k_key, header(counter++), k_sender,
                                     FrameAddressee::one_device(k_receiver), body);
        benchmark::DoNotOptimize(frame.data());
    }
    // Counts body bytes only, without the frame's own overhead, as the bare peers do; otherwise
    // the two rates could not be set side by side.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

// One frame is sealed up front and opened again on every pass, so sealing stays out of the figure
// and the same counter is presented each time.
void BM_open_sync_frame(benchmark::State& state) {
    const auto body = body_of(static_cast<std::size_t>(state.range(0)));
    const auto frame = seal_sync_frame(k_key, header(1), k_sender,
                                       FrameAddressee::one_device(k_receiver), body);
    for (auto _ : state) {
        auto opened = open_sync_frame(k_key, k_sender, k_receiver, frame);
        if (!opened) state.SkipWithError("did not open");
        benchmark::DoNotOptimize(opened->body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

// The peer: the bare AEAD over the same bytes into a buffer of the frame's size, with
// (arg 1 = 1) or without one HKDF per frame.
void BM_bare_aead_seal(benchmark::State& state) {
    const auto body = body_of(static_cast<std::size_t>(state.range(0)));
    const bool derive = state.range(1) != 0;
    std::uint8_t nonce[12] = {};
    std::uint8_t ad[62] = {};
    std::uint8_t salt[16] = {};
    std::uint8_t info[39] = {};
    for (auto _ : state) {
        // Allocated inside the loop because the sealing it is compared with also yields a new
        // frame each time. A 300-byte body takes 346 bytes: 30 in front, the ciphertext, then the
        // 16-byte tag.
        std::vector<std::uint8_t> out(30 + body.size() + 16);
        auto key = derive ? nt::archive::derive_archive_key(
                                salt, k_key, std::string_view(reinterpret_cast<char*>(info), 39))
                          : k_key;
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data() + 30, out.data() + 30 + body.size(),
                                                           nullptr, body.data(), body.size(), ad, 62,
                                                           nullptr, nonce, key.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

// Mirrors the bare sealing: the second argument adds one key derivation per pass, and the output
// buffer is again allocated inside the loop.
void BM_bare_aead_open(benchmark::State& state) {
    const auto body = body_of(static_cast<std::size_t>(state.range(0)));
    const bool derive = state.range(1) != 0;
    std::uint8_t nonce[12] = {};
    std::uint8_t ad[62] = {};
    std::uint8_t salt[16] = {};
    std::uint8_t info[39] = {};
    std::vector<std::uint8_t> sealed(body.size() + 16);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + body.size(), nullptr,
                                                       body.data(), body.size(), ad, 62, nullptr,
                                                       nonce, k_key.data());
    for (auto _ : state) {
        std::vector<std::uint8_t> out(body.size());
        auto key = derive ? nt::archive::derive_archive_key(
                                salt, k_key, std::string_view(reinterpret_cast<char*>(info), 39))
                          : k_key;
        if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(),
                                                               body.size(), sealed.data() + body.size(),
                                                               ad, 62, nonce, k_key.data()) != 0)
            state.SkipWithError("did not open");
        // The derived key is wanted for its cost alone: the body was sealed once under k_key, so
        // decryption has to use k_key. Without this line the optimizer might drop the derivation.
        benchmark::DoNotOptimize(key.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

// A changes text of about 2 MiB: many similar change groups.
const std::string& changes_text() {
    // Built on the first call and kept, so the packing and unpacking benchmarks share one text.
    // The size is tested before each group is added, so the text ends slightly past 2 MiB, after
    // roughly nine thousand groups.
    static const std::string text = [] {
        std::string t = R"({"t":"changes","groups":[)";
        for (int i = 0; t.size() < (2u << 20); ++i) {
            if (i) t += ",";
            // A group comes to about 230 characters, well inside the buffer. snprintf would cut a
            // longer one short without an error and leave the JSON broken, so enlarge this along
            // with the format.
            char buf[400];
            std::snprintf(buf, sizeof buf,
                          R"({"entity":"bookmark","uid":"0190a6f2-3b4c-7d5e-8f60-%012d","fields":[{"field":"title","value":"Bookmark number %d about things","clock":{"hlc":%d,"replica":"0190a6f2-3b4c-7d5e-8f60-718293a4b5c6","counter":%d}}]})",
                          i, i, 1700000000 + i, i);
            t += buf;
        }
        t += "]}";
        return t;
    }();
    return text;
}

// Also prepares the input for both unpacking benchmarks and the memory check in main. The length
// has to fit zlib's 32-bit avail_in.
std::vector<std::uint8_t> bare_deflate(const std::string& text) {
    z_stream z{};
    // Negative window bits select raw DEFLATE with a 32 KiB window and no zlib header or checksum;
    // the inflating side must pass -15 too.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream, and its worst-case size lets the single Z_FINISH
    // call below complete. The surplus is trimmed by total_out.
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(text.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void BM_pack_json_text(benchmark::State& state) {
    const auto& text = changes_text();
    for (auto _ : state) {
        auto packed = pack_json_text(text);
        if (!packed) state.SkipWithError("too large");
        benchmark::DoNotOptimize(packed->data());
    }
    // Counts the text before packing, as the raw DEFLATE peer does, so the rates do not depend on
    // how well either compresses.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_bare_raw_deflate(benchmark::State& state) {
    const auto& text = changes_text();
    for (auto _ : state) {
        auto packed = bare_deflate(text);
        benchmark::DoNotOptimize(packed.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The rate is in inflated bytes, though the input handed over is the much smaller packed body.
void BM_inflate_json_body(benchmark::State& state) {
    const auto packed = bare_deflate(changes_text());
    for (auto _ : state) {
        auto value = inflate_json_body(packed);
        if (!value) state.SkipWithError("did not read");
        benchmark::DoNotOptimize(value->size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * changes_text().size()));
}

void BM_bare_inflate_and_parse(benchmark::State& state) {
    const auto packed = bare_deflate(changes_text());
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, -15);
        // The inflated size is known here, so the buffer is exact and one inflate call finishes.
        // Its allocation and zero fill are part of the time.
        std::string out(changes_text().size(), '\0');
        z.next_in = const_cast<Bytef*>(packed.data());
        z.avail_in = static_cast<uInt>(packed.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_FINISH);
        inflateEnd(&z);
        auto value = nlohmann::json::parse(out);
        benchmark::DoNotOptimize(value.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * changes_text().size()));
}

}  // namespace

// The sizes must match those of the bare peers below. The 1 MiB case runs there with flag 0,
// without derivation, since the AEAD dominates; the 300-byte case runs with flag 1, where a
// derivation per frame weighs heavily.
BENCHMARK(BM_seal_sync_frame)->Arg(1 << 20)->Arg(300);
BENCHMARK(BM_bare_aead_seal)->Args({1 << 20, 0})->Args({300, 1});
BENCHMARK(BM_open_sync_frame)->Arg(1 << 20)->Arg(300);
BENCHMARK(BM_bare_aead_open)->Args({1 << 20, 0})->Args({300, 1});
BENCHMARK(BM_pack_json_text);
BENCHMARK(BM_bare_raw_deflate);
BENCHMARK(BM_inflate_json_body);
BENCHMARK(BM_bare_inflate_and_parse);

int main(int argc, char** argv) {
    // Has to precede the first libsodium call; a negative result means it could not initialise,
    // while 1 only means it already was.
    if (sodium_init() < 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The worst bodies: a bomb that stops at the bound, and 16 MiB of [0,0,...] read as a tree.
    rusage before{};
    // ru_maxrss is a high-water mark that never falls, so this reading already holds the peak of
    // the benchmarks just run. Later steps show up only where they exceed it.
    getrusage(RUSAGE_SELF, &before);
    // The 64 MiB source string dies at the end of this statement, but its pages still count in the
    // second reading.
    const auto bomb = bare_deflate(std::string(64u << 20, 'a'));
    auto refused = inflate_json_body(bomb);
    // Grows two characters at a time and keeps room for the closing bracket, so the text stays
    // below the bound. With a bound of 16 MiB it ends at 16,777,215 characters and 8,388,607
    // zeros.
    std::string zeros = "[0";
    while (zeros.size() + 3 < MAX_INFLATED_BODY_BYTES) zeros += ",0";
    zeros += "]";
    const auto zero_body = bare_deflate(zeros);
    // Gives the text back before the tree is built, so that the two need not be resident together
    // and inflate the last reading.
    zeros.clear();
    zeros.shrink_to_fit();
    rusage mid{};
    getrusage(RUSAGE_SELF, &mid);
    auto tree = inflate_json_body(zero_body);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf("bomb body of %zu bytes: %s\n", bomb.size(),
                refused ? "read" : fmt_codec_error(refused.error()).c_str());
    std::printf("16 MiB of [0,0,...] in %zu packed bytes: %s, %zu elements\n", zero_body.size(),
                tree ? "read" : "refused", tree ? tree->size() : 0);
    // Linux reports ru_maxrss in KiB, hence the division by 1024.
    std::printf("peak resident memory: %ld MiB before, %ld MiB after the bomb and the setup, %ld MiB "
                "after reading the [0,0,...] tree\n",
                before.ru_maxrss / 1024, mid.ru_maxrss / 1024, after.ru_maxrss / 1024);
    benchmark::Shutdown();
    return 0;
}

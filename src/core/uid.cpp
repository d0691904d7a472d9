#include "core/uid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace nt {

namespace {

constexpr char k_hex[] = "0123456789abcdef";
constexpr std::uint64_t k_counter_max = (std::uint64_t{1} << detail::k_uuid7_counter_bits) - 1;
constexpr std::uint64_t k_seed_mask = (std::uint64_t{1} << 41) - 1;
constexpr std::uint64_t k_ms_mask = (std::uint64_t{1} << 48) - 1;

std::uint64_t clock_ms() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::mutex g_sequence_mutex;
detail::Uuid7Sequence g_sequence;

std::array<std::uint8_t, 16> uuid_v4_bytes() {
    std::array<std::uint8_t, 16> b;
    fill_random(b.data(), b.size());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return b;
}

void append_hex(std::string& out, const std::array<std::uint8_t, 16>& bytes, bool hyphens) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10))
            out.push_back('-');
        out.push_back(k_hex[bytes[i] >> 4]);
        out.push_back(k_hex[bytes[i] & 0x0F]);
    }
}

}  // namespace

bool try_fill_random(void* buffer, std::size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::getrandom(p, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

void fill_random(void* buffer, std::size_t size) {
    if (!try_fill_random(buffer, size)) {
        std::fprintf(stderr, "noraltac: the system random source failed (getrandom: %s)\n",
                     std::strerror(errno));
        std::abort();
    }
}

namespace detail {

Uuid7Sequence::Fields Uuid7Sequence::next(std::uint64_t now_ms, std::uint64_t seed41) {
    if (!started || now_ms > last_ms) {
        started = true;
        last_ms = now_ms;
        counter = seed41 & k_seed_mask;
    } else if (counter < k_counter_max) {
        // Same millisecond, or the clock went back: keep the last time and count on.
        ++counter;
    } else {
        ++last_ms;
        counter = seed41 & k_seed_mask;
    }
    return {last_ms, counter};
}

std::array<std::uint8_t, 16> uuid7_bytes(Uuid7Sequence::Fields f, std::uint32_t random_tail) {
    const std::uint64_t ms = f.unix_ms & k_ms_mask;
    const std::uint64_t rand_a = (f.counter >> 30) & 0xFFF;
    const std::uint64_t counter_low = f.counter & ((std::uint64_t{1} << 30) - 1);
    const std::uint64_t hi = (ms << 16) | (std::uint64_t{0x7} << 12) | rand_a;
    const std::uint64_t lo = (std::uint64_t{0b10} << 62) | (counter_low << 32) | random_tail;
    std::array<std::uint8_t, 16> b;
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
        b[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
    }
    return b;
}

std::string uuid_bytes_to_text(const std::array<std::uint8_t, 16>& bytes) {
    std::string out;
    out.reserve(36);
    append_hex(out, bytes, true);
    return out;
}

}  // namespace detail

std::string new_uuid_text() {
    // Drawn before taking the lock, so the lock is held only for the counter step.
    std::uint64_t random[2];
    fill_random(random, sizeof random);
    detail::Uuid7Sequence::Fields fields;
    {
        std::lock_guard lock(g_sequence_mutex);
        fields = g_sequence.next(clock_ms(), random[0]);
    }
    return detail::uuid_bytes_to_text(
        detail::uuid7_bytes(fields, static_cast<std::uint32_t>(random[1])));
}

std::string new_uuid_v4_text() {
    return detail::uuid_bytes_to_text(uuid_v4_bytes());
}

std::string new_capture_token() {
    std::string out;
    out.reserve(64);
    append_hex(out, uuid_v4_bytes(), false);
    append_hex(out, uuid_v4_bytes(), false);
    return out;
}

}  // namespace nt

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nt {

// A new time-ordered uid (UUID version 7) as 36 lower-case hexadecimal characters in the
// 8-4-4-4-12 form. Uids made by this process are strictly increasing, across threads too.
//
// Layout (RFC 9562 field names):
//   unix_ts_ms  48 bits  Unix time in milliseconds
//   ver          4 bits  7
//   rand_a      12 bits  counter bits 41..30
//   var          2 bits  binary 10
//   rand_b      62 bits  counter bits 29..0, then 32 random bits
// The 42-bit counter starts at a random 41-bit value in each new millisecond and counts up
// by one for every further uid in the same millisecond; when it would pass 42 bits the time
// moves on by one millisecond. When the clock goes back, the last time used is kept.
//
// Randomness comes from getrandom(2). These functions have no error result: when the
// kernel cannot supply random bytes the process ends with a message on standard error
// (std::abort), since a uid that is not unique would silently merge records.
std::string new_uuid_text();

// A random uid (UUID version 4) in the same text form.
std::string new_uuid_v4_text();

// Two random version 4 UUIDs, each as 32 hexadecimal digits without hyphens, joined: 64
// lower-case hexadecimal characters.
std::string new_capture_token();

// Fills the buffer from getrandom(2); when the kernel has no random bytes to give, the process
// ends with "the system random source failed" on standard error, as above.
void fill_random(void* buffer, std::size_t size);
// The same, for callers that report the failure themselves: false when getrandom(2) fails.
bool try_fill_random(void* buffer, std::size_t size);

namespace detail {

// The ordered part of a version 7 uid; exposed so the sequence rules can be checked with
// a clock and a seed chosen by the caller.
struct Uuid7Sequence {
    std::uint64_t last_ms = 0;
    std::uint64_t counter = 0;
    bool started = false;

    struct Fields {
        std::uint64_t unix_ms;
        std::uint64_t counter;
    };
    // now_ms is the clock's reading, seed41 a random value of which the low 41 bits are used
    // when a new millisecond starts.
    Fields next(std::uint64_t now_ms, std::uint64_t seed41);
};

inline constexpr std::uint64_t k_uuid7_counter_bits = 42;

std::array<std::uint8_t, 16> uuid7_bytes(Uuid7Sequence::Fields fields, std::uint32_t random_tail);
std::string uuid_bytes_to_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace detail

}  // namespace nt

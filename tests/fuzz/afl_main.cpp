// The driver for AFL++ with g++: persistent mode over shared memory, and edge coverage
// from g++'s -fsanitize-coverage=trace-pc. The Debian package's own GCC plugin
// (afl-g++-fast) refuses the Debian g++ it was built for ("GCC and plugin have
// incompatible versions"), and its clang modes cannot compile this code, so the
// instrumentation is g++'s own and this file turns each basic-block call into an AFL edge,
// as the plugin would. AFL++'s runtime (afl-compiler-rt.o) does the fork server, the shared
// memory and the comparison logging that -fsanitize-coverage=trace-cmp feeds.

#include <cstddef>
#include <cstdint>
#include <unistd.h>

#include "fuzz_target.hpp"

extern "C" {
extern std::uint8_t* __afl_area_ptr;
extern unsigned int* __afl_fuzz_len;
extern unsigned char* __afl_fuzz_ptr;
int __afl_persistent_loop(unsigned int max_count);
void __afl_manual_init(void);
// Read by AFL++'s runtime: inputs come through shared memory rather than stdin.
__attribute__((visibility("default"), used)) int __afl_sharedmem_fuzzing = 1;
}

namespace {

// afl-fuzz looks for these in the program to switch on persistent and deferred mode.
__attribute__((used)) volatile const char* const persistent_signature = "##SIG_AFL_PERSISTENT##";
__attribute__((used)) volatile const char* const deferred_signature = "##SIG_AFL_DEFER_FORKSRV##";

// The map is AFL++'s default size; edges are hashed into it as afl-gcc-fast does.
constexpr std::uintptr_t k_map_mask = (1u << 16) - 1;
thread_local std::uintptr_t previous_location = 0;

unsigned char stdin_input[1 << 20];

}  // namespace

// Not instrumented itself, or each call would call itself.
extern "C" __attribute__((no_sanitize_address, no_sanitize("undefined"), no_sanitize_coverage)) void
__sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::uintptr_t location = ((pc >> 4) ^ (pc << 8)) & k_map_mask;
    __afl_area_ptr[location ^ previous_location]++;
    previous_location = location >> 1;
}

// g++ also reports comparisons of floating-point values, which AFL++ does not log.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

int main() {
    __afl_manual_init();
    while (__afl_persistent_loop(10000)) {
        const std::uint8_t* data = __afl_fuzz_ptr;
        std::size_t size = 0;
        if (data != nullptr) {
            size = *__afl_fuzz_len;
        } else {
            // Run outside afl-fuzz (afl-showmap, a plain pipe): one input from stdin.
            const auto got = read(0, stdin_input, sizeof stdin_input);
            size = got < 0 ? 0 : static_cast<std::size_t>(got);
            data = stdin_input;
        }
        previous_location = 0;
        fuzz_one(data, size);
    }
    return 0;
}

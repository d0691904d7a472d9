// The error code of a storage bucket's error answer, read without an XML parser.

#include <cstddef>
#include <cstdint>

#include "backup/s3_client.hpp"
#include "fuzz_target.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const auto text = nt::fuzz::as_text(data, size);
    if (auto code = nt::backup::parse_s3_error_code(text)) {
        NT_FUZZ_CHECK(!code->empty() && code->size() <= 64);
        for (const char c : *code)
            NT_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '.');
        // The answer built from it around the same code reads the same.
        NT_FUZZ_CHECK(nt::backup::parse_s3_error_code("<Error><Code>" + *code + "</Code>") == code);
    }
}

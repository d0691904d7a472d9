#pragma once

// The record signatures and field values of the ZIP format that both our writer and our
// reader use.

#include <cstdint>

namespace nt::archive::zip {

inline constexpr std::uint32_t k_local_signature = 0x04034b50;
inline constexpr std::uint32_t k_central_signature = 0x02014b50;
inline constexpr std::uint32_t k_end_signature = 0x06054b50;
inline constexpr std::uint32_t k_zip64_end_signature = 0x06064b50;
inline constexpr std::uint32_t k_zip64_locator_signature = 0x07064b50;
// The id of the extra field that holds the 64-bit sizes and offset.
inline constexpr std::uint16_t k_zip64_extra = 0x0001;

}  // namespace nt::archive::zip

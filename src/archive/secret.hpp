#pragma once

// Key material that is overwritten with zeros when it goes, and earlier with wipe().

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace nt::archive {

template <std::size_t N>
class Secret {
  public:
    Secret() = default;
    explicit Secret(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
    void wipe() { sodium_memzero(bytes_.data(), N); }

  private:
    std::array<std::uint8_t, N> bytes_{};
};

}  // namespace nt::archive

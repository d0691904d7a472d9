#pragma once

// The pairing and rekey messages two devices exchange in pairing frames: packed compact JSON
// with a closed member list per variant. They arrive before anything vouches for them, so
// their text is bounded far below the session's.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/codec.hpp"
#include "sync/device_records.hpp"
#include "sync/values.hpp"

namespace nt::sync {

namespace pairing {
struct PairOffer {
    DeviceId device{};
    Bytes32 commit{};
    Bytes32 key{};
    Bytes64 sig{};
    friend bool operator==(const PairOffer&, const PairOffer&) = default;
};
struct PairAccept {
    Bytes32 eph{};
    Bytes64 sig{};
    friend bool operator==(const PairAccept&, const PairAccept&) = default;
};
struct PairReveal {
    Bytes32 eph{};
    friend bool operator==(const PairReveal&, const PairReveal&) = default;
};
struct PairKey {
    std::uint32_t epoch = 0;
    Bytes48 sealed{};
    friend bool operator==(const PairKey&, const PairKey&) = default;
};
struct RekeyOffer {
    DeviceId device{};
    Bytes32 eph{};
    Bytes64 sig{};
    friend bool operator==(const RekeyOffer&, const RekeyOffer&) = default;
};
struct RekeyAccept {
    Bytes32 eph{};
    Bytes64 sig{};
    friend bool operator==(const RekeyAccept&, const RekeyAccept&) = default;
};
struct RekeyKey {
    std::uint32_t epoch = 0;
    Bytes48 sealed{};
    friend bool operator==(const RekeyKey&, const RekeyKey&) = default;
};
struct Error {
    PeerErrorCode code = PeerErrorCode::Unknown;
    friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace pairing

using PairMessage =
    std::variant<pairing::PairOffer, pairing::PairAccept, pairing::PairReveal, pairing::PairKey,
                 pairing::RekeyOffer, pairing::RekeyAccept, pairing::RekeyKey, pairing::Error>;

// The longest pairing text (a pair_offer) is 272 bytes.
inline constexpr std::size_t k_max_pair_json_bytes = 272;

std::string_view pair_message_tag(const PairMessage& message);
// The compact JSON text: `t` first, then the variant's fields in order.
std::string pair_message_json(const PairMessage& message);
CodecResult<std::vector<std::uint8_t>> pack_pair_message(const PairMessage& message);
// TooLarge past 64 KiB of text; Outdated for a pair_offer carrying `eph` before any member
// check; UnknownField "<tag>.<member>" for a member outside the variant's; Malformed for a
// missing or bad field.
CodecResult<PairMessage> unpack_pair_message(std::span<const std::uint8_t> body);

}  // namespace nt::sync

#pragma once

// Frames between devices: a 30-byte header (version 1, kind, epoch, stream id, counter) and
// a body, sealed with ChaCha20-Poly1305 under the sender's frame key for kind 1, a packed
// pairing message in the clear for kind 2. The header, the sender and the addressee are the
// associated data.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sync/key_schedule.hpp"
#include "sync/values.hpp"

namespace nt::sync {

inline constexpr std::size_t k_frame_header_bytes = 30;
inline constexpr std::size_t k_frame_tag_bytes = 16;
inline constexpr std::uint8_t k_frame_version = 1;

enum class FrameKind : std::uint8_t { Sealed = 1, Pairing = 2 };

struct FrameHeader {
    StreamId stream_id{};
    std::uint64_t counter = 0;
    std::uint32_t epoch = 0;
    FrameKind kind = FrameKind::Sealed;
    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// Whom a frame is meant for; in the associated data a device's id, 16 bytes of 0xFF for all
// devices or 16 zero bytes for none.
struct FrameAddressee {
    enum class Form : std::uint8_t { OneDevice, AllDevices, NoDevice };
    Form form = Form::NoDevice;
    DeviceId device{};

    static FrameAddressee one_device(const DeviceId& id) { return {Form::OneDevice, id}; }
    static FrameAddressee all_devices() { return {Form::AllDevices, {}}; }
    static FrameAddressee no_device() { return {Form::NoDevice, {}}; }
    DeviceId bytes() const;
};

struct OpenedFrame {
    FrameHeader header;
    std::vector<std::uint8_t> body;
};

enum class FrameOpenError : std::uint8_t {
    BadFrame,    // not a frame of this format
    CannotOpen,  // the format holds but the tag does not verify
};

// The 30 header bytes.
void write_frame_header(std::uint8_t* out, const FrameHeader& header);
// The header of a frame of version 1 and kind 1 or 2 at least 30 bytes long; BadFrame
// otherwise.
std::expected<FrameHeader, FrameOpenError> read_frame_header(std::span<const std::uint8_t> frame);

// Header || ciphertext || tag, 46 + n bytes. The key is the library key of the header's epoch.
std::vector<std::uint8_t> seal_sync_frame(const Bytes32& library_key, const FrameHeader& header,
                                          const DeviceId& sender, const FrameAddressee& addressee,
                                          std::span<const std::uint8_t> body);

// One attempt for one addressee.
std::expected<OpenedFrame, FrameOpenError> open_sync_frame_for(
    const Bytes32& library_key, const DeviceId& sender, const FrameAddressee& addressee,
    std::span<const std::uint8_t> frame);

// As meant for this device, then, when that cannot open, as meant for all devices.
std::expected<OpenedFrame, FrameOpenError> open_sync_frame(const Bytes32& library_key,
                                                           const DeviceId& sender,
                                                           const DeviceId& own,
                                                           std::span<const std::uint8_t> frame);

// Header (kind Pairing) || the packed pairing message.
std::vector<std::uint8_t> write_pairing_frame(const FrameHeader& header,
                                              std::span<const std::uint8_t> packed);

}  // namespace nt::sync

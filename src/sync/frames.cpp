/*
 * Builds and parses the byte frames that devices exchange. Sealing writes the header first,
 * derives a key from the library key, epoch, stream id and sender, then encrypts the body behind
 * the header. Opening rebuilds the same inputs from the received bytes and the caller's sender and
 * addressee, so a mismatch in them surfaces as a tag failure. The nonce varies only with the
 * counter, so a caller must not seal two different frames with the same counter, library key,
 * epoch, stream id and sender, even for different addressees. Pairing frames share the header
 * layout but are not encrypted.
 */
#include "sync/frames.hpp"

#include <sodium.h>

#include <cstring>

namespace nt::sync {

namespace {

// Fills from the last byte backwards, lowest byte first: 258 over 4 bytes becomes 00 00 01 02.
// Bits above the given width are dropped.
void put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

// Inverse of put_be. Eight bytes fill the result exactly; a larger count would shift the first
// ones out.
std::uint64_t get_be(const std::uint8_t* in, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | in[i];
    return v;
}

// `ad` starts uninitialised, so aead_inputs has to write all 62 bytes (30 + 16 + 16). The nonce's
// initialiser provides the 4 leading zeros, which aead_inputs leaves alone.
struct AeadInputs {
    std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES]{};
    std::uint8_t ad[k_frame_header_bytes + 32];
};

// Nonce: 4 zero bytes || the counter bytes of the header. Associated data: header || sender
// || addressee.
void aead_inputs(AeadInputs& in, const std::uint8_t* header, const DeviceId& sender,
                 const FrameAddressee& addressee) {
    // The counter starts at 22, after version (1), kind (1), epoch (4) and stream id (16).
    std::memcpy(in.nonce + 4, header + 22, 8);
    std::memcpy(in.ad, header, k_frame_header_bytes);
    std::memcpy(in.ad + k_frame_header_bytes, sender.data(), 16);
    const DeviceId to = addressee.bytes();
    std::memcpy(in.ad + k_frame_header_bytes + 16, to.data(), 16);
}

}  // namespace

DeviceId FrameAddressee::bytes() const {
    DeviceId out{};
    switch (form) {
        case Form::OneDevice: return device;
        case Form::AllDevices: out.fill(0xff); return out;
        case Form::NoDevice: return out;
    }
    // Reached only when `form` holds a value outside its enumerators; the result is then the same
    // zeros as for NoDevice.
    return out;
}

void write_frame_header(std::uint8_t* out, const FrameHeader& header) {
    out[0] = k_frame_version;
    out[1] = static_cast<std::uint8_t>(header.kind);
    put_be(out + 2, header.epoch, 4);
    std::memcpy(out + 6, header.stream_id.data(), 16);
    put_be(out + 22, header.counter, 8);
}

std::expected<FrameHeader, FrameOpenError> read_frame_header(std::span<const std::uint8_t> frame) {
    // The size test comes first so that indexing stays in range, even for an empty span.
    if (frame.size() < k_frame_header_bytes || frame[0] != k_frame_version)
        return std::unexpected(FrameOpenError::BadFrame);
    // Tested before the cast below, so a returned header holds a named FrameKind.
    if (frame[1] != 1 && frame[1] != 2)
        return std::unexpected(FrameOpenError::BadFrame);
    FrameHeader h;
    h.kind = static_cast<FrameKind>(frame[1]);
    h.epoch = static_cast<std::uint32_t>(get_be(frame.data() + 2, 4));
    std::memcpy(h.stream_id.data(), frame.data() + 6, 16);
    h.counter = get_be(frame.data() + 22, 8);
    return h;
}

std::vector<std::uint8_t> seal_sync_frame(const Bytes32& library_key, const FrameHeader& header,
                                          const DeviceId& sender, const FrameAddressee& addressee,
                                          std::span<const std::uint8_t> body) {
    const SecretKey key = derive_frame_key(library_key, header.epoch, header.stream_id, sender);
    std::vector<std::uint8_t> frame(k_frame_header_bytes + body.size() + k_frame_tag_bytes);
    write_frame_header(frame.data(), header);
    AeadInputs in;
    // Must follow write_frame_header, because the nonce and associated data are copied from the
    // bytes already in the frame.
    aead_inputs(in, frame.data(), sender, addressee);
    std::uint8_t* cipher = frame.data() + k_frame_header_bytes;
    // The tag goes directly behind the ciphertext. A 4-byte body gives a 50-byte frame: ciphertext
    // at 30 to 33, tag at 34 to 49.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        cipher, cipher + body.size(), nullptr, body.data(), body.size(), in.ad, sizeof in.ad,
        nullptr, in.nonce, key.data());
    return frame;
}

std::expected<OpenedFrame, FrameOpenError> open_sync_frame_for(
    const Bytes32& library_key, const DeviceId& sender, const FrameAddressee& addressee,
    std::span<const std::uint8_t> frame) {
    auto header = read_frame_header(frame);
    if (!header)
        return std::unexpected(header.error());
    // read_frame_header accepts frames of 30 to 45 bytes, for which the unsigned subtraction below
    // would wrap around. At exactly 46 bytes the body is empty.
    if (frame.size() < k_frame_header_bytes + k_frame_tag_bytes)
        return std::unexpected(FrameOpenError::BadFrame);
    const SecretKey key = derive_frame_key(library_key, header->epoch, header->stream_id, sender);
    AeadInputs in;
    aead_inputs(in, frame.data(), sender, addressee);
    const std::size_t n = frame.size() - k_frame_header_bytes - k_frame_tag_bytes;
    OpenedFrame opened{*header, std::vector<std::uint8_t>(n)};
    const std::uint8_t* cipher = frame.data() + k_frame_header_bytes;
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(opened.body.data(), nullptr, cipher, n,
                                                           cipher + n, in.ad, sizeof in.ad,
                                                           in.nonce, key.data()) != 0) {
        // libsodium writes nothing before the tag checks out; the buffer goes unread.
        return std::unexpected(FrameOpenError::CannotOpen);
    }
    return opened;
}

std::expected<OpenedFrame, FrameOpenError> open_sync_frame(const Bytes32& library_key,
                                                           const DeviceId& sender,
                                                           const DeviceId& own,
                                                           std::span<const std::uint8_t> frame) {
    auto mine = open_sync_frame_for(library_key, sender, FrameAddressee::one_device(own), frame);
    // A malformed frame is malformed for every addressee, so only a tag failure is worth a second
    // attempt. The frame does not say whom it is meant for, so a frame for all devices costs two
    // key derivations and two tag checks.
    if (mine || mine.error() != FrameOpenError::CannotOpen)
        return mine;
    return open_sync_frame_for(library_key, sender, FrameAddressee::all_devices(), frame);
}

std::vector<std::uint8_t> write_pairing_frame(const FrameHeader& header,
                                              std::span<const std::uint8_t> packed) {
    std::vector<std::uint8_t> frame(k_frame_header_bytes + packed.size());
    FrameHeader h = header;
    h.kind = FrameKind::Pairing;
    write_frame_header(frame.data(), h);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!packed.empty())
        std::memcpy(frame.data() + k_frame_header_bytes, packed.data(), packed.size());
    return frame;
}

}  // namespace nt::sync

// A received frame under a fixed key: BadFrame for what cannot be a frame, CannotOpen for the
// rest unless it really was sealed; what opens seals again to the same bytes.

#include <array>

#include "fuzz_target.hpp"
#include "sync/frames.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    using namespace nt::sync;
    static const Bytes32 key = [] {
        Bytes32 k{};
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
        return k;
    }();
    static const DeviceId sender = [] {
        DeviceId d{};
        d.fill(0x11);
        return d;
    }();
    static const DeviceId own = [] {
        DeviceId d{};
        d.fill(0x22);
        return d;
    }();
    std::span<const std::uint8_t> frame{data, size};
    auto opened = open_sync_frame(key, sender, own, frame);
    if (!opened) {
        if (size < 46 || data[0] != 1 || (data[1] != 1 && data[1] != 2))
            NT_FUZZ_CHECK(opened.error() == FrameOpenError::BadFrame);
        else
            NT_FUZZ_CHECK(opened.error() == FrameOpenError::CannotOpen);
        return;
    }
    NT_FUZZ_CHECK(opened->body.size() == size - 46);
    const auto mine = seal_sync_frame(key, opened->header, sender, FrameAddressee::one_device(own),
                                      opened->body);
    const auto all = seal_sync_frame(key, opened->header, sender, FrameAddressee::all_devices(),
                                     opened->body);
    NT_FUZZ_CHECK(std::equal(frame.begin(), frame.end(), mine.begin(), mine.end()) ||
                  std::equal(frame.begin(), frame.end(), all.begin(), all.end()));
}

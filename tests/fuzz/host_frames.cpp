// The browser host's input: any byte stream of frames gives at most one answer frame per
// frame, each a JSON object with "ok" no longer than the browser's limit. The host's own
// fault description agrees with the JSON reader on every body.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/json_read.hpp"
#include "fuzz_target.hpp"
#include "relay/json_fault.hpp"
#include "relay/native_host.hpp"

void fuzz_one(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = nt::fuzz::as_text(data, size);
    // The whole input as one body: the two readers agree, but for a NUL byte, which the
    // tree parser takes for the end of the text and the host refuses as a character.
    const bool fault = nt::relay::describe_json_fault(input).has_value();
    if (input.find('\0') == std::string_view::npos)
        NT_FUZZ_CHECK(fault == !nt::json::parse_json(input).has_value());
    else if (!fault)
        NT_FUZZ_CHECK(nt::json::parse_json(input).has_value());

    std::size_t at = 0;
    std::size_t frames = 0;
    bool well_formed = true;
    // The host's work grows with the number of frames, each parsed and answered (and the
    // answer parsed again here): a mebibyte of empty frames is a quarter of a million of
    // them and runs for seconds under the sanitizers. Past this many answers the input ends.
    constexpr std::size_t k_max_frames = 64;
    nt::relay::HostIo io{[&](char* buffer, std::size_t want) -> long {
                             if (frames >= k_max_frames) return 0;
                             const std::size_t n = std::min(want, input.size() - at);
                             std::memcpy(buffer, input.data() + at, n);
                             at += n;
                             return static_cast<long>(n);
                         },
                         [&](std::string_view frame) {
                             ++frames;
                             if (frame.size() < 4 || frame.size() - 4 > nt::relay::k_max_frame_bytes)
                                 well_formed = false;
                             auto body = nt::json::parse_json(frame.substr(4));
                             if (!body || !body->is_object() || !body->contains("ok"))
                                 well_formed = false;
                             return true;
                         }};
    nt::relay::serve_native_host(io, std::nullopt,
                                 [](const nlohmann::json& envelope, bool) -> nt::relay::ClientResult<nlohmann::json> {
                                     nlohmann::json reply = nlohmann::json::object();
                                     reply["ok"] = true;
                                     reply["echo"] = envelope;
                                     return reply;
                                 });
    NT_FUZZ_CHECK(well_formed);
    NT_FUZZ_CHECK(frames <= size / 4);
}

#pragma once

// The relay control messages: plain compact JSON text on the relay connection, neither packed
// nor framed, the only messages the relay itself reads and writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sync/codec.hpp"
#include "sync/device_records.hpp"
#include "sync/values.hpp"

namespace nt::sync {

namespace control {
struct Challenge {
    Bytes32 nonce{};
    std::uint64_t time = 0;
    friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Hello {
    DeviceId device{};
    Bytes32 key{};
    std::string name;
    std::string app;
    Bytes64 sig{};
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct Welcome {
    DeviceStatus status = DeviceStatus::pending;
    DeviceId hub{};
    std::uint32_t epoch = 0;
    std::vector<DeviceInfo> devices;
    std::vector<DeviceId> online;
    std::uint64_t time = 0;
    std::optional<StartedOver> started_over;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Presence {
    DeviceId device{};
    bool online = false;
    friend bool operator==(const Presence&, const Presence&) = default;
};
struct Device {
    DeviceInfo device;
    friend bool operator==(const Device&, const Device&) = default;
};
struct Account {
    DeviceId hub{};
    std::uint32_t epoch = 0;
    friend bool operator==(const Account&, const Account&) = default;
};
struct Approve {
    DeviceId device{};
    friend bool operator==(const Approve&, const Approve&) = default;
};
struct Revoke {
    DeviceId device{};
    friend bool operator==(const Revoke&, const Revoke&) = default;
};
struct SetHub {
    DeviceId device{};
    friend bool operator==(const SetHub&, const SetHub&) = default;
};
struct Rename {
    DeviceId device{};
    std::string name;
    friend bool operator==(const Rename&, const Rename&) = default;
};
struct Epoch {
    std::uint32_t epoch = 0;
    friend bool operator==(const Epoch&, const Epoch&) = default;
};
struct StartOver {
    std::string token;
    friend bool operator==(const StartOver&, const StartOver&) = default;
};
struct Error {
    std::string code;
    friend bool operator==(const Error&, const Error&) = default;
};
struct Undeliverable {
    DeviceId to{};
    friend bool operator==(const Undeliverable&, const Undeliverable&) = default;
};
}  // namespace control

using Control =
    std::variant<control::Challenge, control::Hello, control::Welcome, control::Presence,
                 control::Device, control::Account, control::Approve, control::Revoke,
                 control::SetHub, control::Rename, control::Epoch, control::StartOver,
                 control::Error, control::Undeliverable>;

// The tag text of a variant ("challenge", "hello", ...).
std::string_view control_tag(const Control& message);

// `{"t":"<tag>",...}` with the fields in their writing order.
std::string serialize_control_message(const Control& message);

// TooLarge past 65,536 bytes (unread), Malformed for text that is not one object with a
// string `t` or whose fields do not read, UnknownMessage for a tag of no control message.
// Members the variant does not have are skipped.
CodecResult<Control> parse_control_message(std::string_view text);

// Whether a received text is the relay's welcome: only a text holding "welcome" is read.
bool is_relay_welcome(std::string_view text);

}  // namespace nt::sync

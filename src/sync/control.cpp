/*
 * Converts control messages between the Control variant and their JSON text. Writing takes the tag
 * from the variant's index and lets std::visit pick the write_fields overload; reading bounds and
 * parses the text, looks its tag up in k_tags and hands the position found to read_variant, which
 * runs the matching record reader. The order of k_tags, of the variant's alternatives and of the
 * cases in read_variant must therefore agree. The readers are built on first use and then shared.
 */
#include "sync/control.hpp"

#include <array>

namespace nt::sync {

namespace {

using Json = nlohmann::json;
using namespace control;

// Position is meaning here: "rename" is entry 9 because Rename is alternative 9 of Control. The
// array's size follows the variant, so a surplus tag does not compile, but a forgotten one leaves
// an empty entry at the end and swapped ones go unnoticed.
constexpr std::array<std::string_view, std::variant_size_v<Control>> k_tags = {
    "challenge", "hello",  "welcome", "presence", "device",     "account", "approve",
    "revoke",    "set_hub", "rename", "epoch",    "start_over", "error",   "undeliverable"};

// Gives the template a plain function whose address the field tables can take; read_b64 does the
// same for 64 bytes.
json::ReadResult<Bytes32> read_b32(const Json& v) { return decode_fixed_bytes<32>(v); }
json::ReadResult<Bytes64> read_b64(const Json& v) { return decode_fixed_bytes<64>(v); }

// The list reader is built once and handed out by reference; read_id_list wraps it as a plain
// function for use in a field table.
const auto& id_list_reader() {
    static const auto reader = json::list_of(&read_uuid_text);
    return reader;
}

json::ReadResult<std::vector<DeviceId>> read_id_list(const Json& v) { return id_list_reader()(v); }

// One reader per variant, in the order of the variant's alternatives.
template <typename R>
using Reader = json::RecordReader<R>;

// As in the other reader functions, the static is initialized once, on the first call, and the
// language makes that initialization thread-safe. The names here must match the keys that
// write_fields emits for the same struct.
const Reader<Challenge>& challenge_reader() {
    static const Reader<Challenge> r{"Challenge",
                                     {json::field("nonce", &Challenge::nonce, &read_b32),
                                      json::field("time", &Challenge::time)}};
    return r;
}
const Reader<Hello>& hello_reader() {
    static const Reader<Hello> r{"Hello",
                                 {json::field("device", &Hello::device, &read_uuid_text),
                                  json::field("key", &Hello::key, &read_b32),
                                  json::field("name", &Hello::name), json::field("app", &Hello::app),
                                  json::field("sig", &Hello::sig, &read_b64)}};
    return r;
}
// started_over is the one optional member among these tables, matching write_fields, which leaves
// the key out when there is no value.
const Reader<Welcome>& welcome_reader() {
    static const Reader<Welcome> r{
        "Welcome",
        {json::field("status", &Welcome::status, &read_DeviceStatus_from_content),
         json::field("hub", &Welcome::hub, &read_uuid_text), json::field("epoch", &Welcome::epoch),
         json::field("devices", &Welcome::devices, &read_DeviceInfo_list_from_content),
         json::field("online", &Welcome::online, &read_id_list), json::field("time", &Welcome::time),
         json::optional_field("started_over", &Welcome::started_over, &read_StartedOver_record)}};
    return r;
}
const Reader<Presence>& presence_reader() {
    static const Reader<Presence> r{"Presence",
                                    {json::field("device", &Presence::device, &read_uuid_text),
                                     json::field("online", &Presence::online)}};
    return r;
}
// Under "device" this message carries a whole DeviceInfo, while Presence, Rename and others carry
// only an id under the same key.
const Reader<Device>& device_reader() {
    static const Reader<Device> r{
        "Device", {json::field("device", &Device::device, &read_DeviceInfo_from_content)}};
    return r;
}
const Reader<Account>& account_reader() {
    static const Reader<Account> r{"Account", {json::field("hub", &Account::hub, &read_uuid_text),
                                               json::field("epoch", &Account::epoch)}};
    return r;
}
// Serves the messages whose single member is a device id. Each R has its own static reader, so the
// name counts only on the first call for that R and every call for it should pass the same one.
template <typename R>
const Reader<R>& device_only_reader(std::string_view name) {
    static const Reader<R> r{name, {json::field("device", &R::device, &read_uuid_text)}};
    return r;
}
const Reader<Rename>& rename_reader() {
    static const Reader<Rename> r{"Rename", {json::field("device", &Rename::device, &read_uuid_text),
                                             json::field("name", &Rename::name)}};
    return r;
}
const Reader<Epoch>& epoch_reader() {
    static const Reader<Epoch> r{"Epoch", {json::field("epoch", &Epoch::epoch)}};
    return r;
}
const Reader<StartOver>& start_over_reader() {
    static const Reader<StartOver> r{"StartOver", {json::field("token", &StartOver::token)}};
    return r;
}
const Reader<control::Error>& error_reader() {
    static const Reader<control::Error> r{"Error", {json::field("code", &control::Error::code)}};
    return r;
}
const Reader<Undeliverable>& undeliverable_reader() {
    static const Reader<Undeliverable> r{
        "Undeliverable", {json::field("to", &Undeliverable::to, &read_uuid_text)}};
    return r;
}

// Joins the two error types: a record reader's message becomes the text of a Malformed error, and
// a record that reads well is moved into the variant.
template <typename R>
CodecResult<Control> read_as(const Reader<R>& reader, const Json& v) {
    auto r = reader(v);
    if (!r)
        return std::unexpected(CodecError::malformed(std::move(r.error().message)));
    return Control(std::move(*r));
}

// The index is a position in k_tags: the tag "epoch" is found at 10, so case 10 must read an
// Epoch.
CodecResult<Control> read_variant(std::size_t index, const Json& v) {
    switch (index) {
        case 0: return read_as(challenge_reader(), v);
        case 1: return read_as(hello_reader(), v);
        case 2: return read_as(welcome_reader(), v);
        case 3: return read_as(presence_reader(), v);
        case 4: return read_as(device_reader(), v);
        case 5: return read_as(account_reader(), v);
        case 6: return read_as(device_only_reader<Approve>("Approve"), v);
        case 7: return read_as(device_only_reader<Revoke>("Revoke"), v);
        case 8: return read_as(device_only_reader<SetHub>("SetHub"), v);
        case 9: return read_as(rename_reader(), v);
        case 10: return read_as(epoch_reader(), v);
        case 11: return read_as(start_over_reader(), v);
        case 12: return read_as(error_reader(), v);
        // Stands for index 13 but would take any higher one too, so a new alternative needs its
        // own case above it.
        default: return read_as(undeliverable_reader(), v);
    }
}

// Each overload writes only the members, into an object that serialize_control_message has opened
// and already given its t. The order of the calls is the order in the text. std::visit needs an
// overload for every alternative, so leaving one out does not compile.
void write_fields(json::JsonWriter& w, const Challenge& m) {
    w.key("nonce").string(encode_fixed_bytes(m.nonce));
    w.key("time").unsigned_integer(m.time);
}
void write_fields(json::JsonWriter& w, const Hello& m) {
    serialize_uuid_field(w, "device", m.device);
    w.key("key").string(encode_fixed_bytes(m.key));
    w.key("name").string(m.name);
    w.key("app").string(m.app);
    w.key("sig").string(encode_fixed_bytes(m.sig));
}
void write_fields(json::JsonWriter& w, const Welcome& m) {
    // The key is written separately because serialize_device_status adds just the value;
    // serialize_uuid_field takes the key and writes both.
    w.key("status");
    serialize_device_status(w, m.status);
    serialize_uuid_field(w, "hub", m.hub);
    w.key("epoch").unsigned_integer(m.epoch);
    // Both arrays are written even when empty, since the reader lists them as plain fields, not
    // optional ones.
    w.key("devices").begin_array();
    for (const auto& d : m.devices)
        serialize_device_info(w, d);
    w.end_array();
    w.key("online").begin_array();
    for (const auto& id : m.online)
        w.string(uuid_text(id));
    w.end_array();
    w.key("time").unsigned_integer(m.time);
    if (m.started_over) {
        w.key("started_over");
        serialize_started_over(w, *m.started_over);
    }
}
void write_fields(json::JsonWriter& w, const Presence& m) {
    serialize_uuid_field(w, "device", m.device);
    w.key("online").boolean(m.online);
}
void write_fields(json::JsonWriter& w, const Device& m) {
    w.key("device");
    serialize_device_info(w, m.device);
}
void write_fields(json::JsonWriter& w, const Account& m) {
    serialize_uuid_field(w, "hub", m.hub);
    w.key("epoch").unsigned_integer(m.epoch);
}
void write_fields(json::JsonWriter& w, const Approve& m) { serialize_uuid_field(w, "device", m.device); }
void write_fields(json::JsonWriter& w, const Revoke& m) { serialize_uuid_field(w, "device", m.device); }
void write_fields(json::JsonWriter& w, const SetHub& m) { serialize_uuid_field(w, "device", m.device); }
void write_fields(json::JsonWriter& w, const Rename& m) {
    serialize_uuid_field(w, "device", m.device);
    w.key("name").string(m.name);
}
void write_fields(json::JsonWriter& w, const Epoch& m) { w.key("epoch").unsigned_integer(m.epoch); }
void write_fields(json::JsonWriter& w, const StartOver& m) { w.key("token").string(m.token); }
void write_fields(json::JsonWriter& w, const control::Error& m) { w.key("code").string(m.code); }
void write_fields(json::JsonWriter& w, const Undeliverable& m) { serialize_uuid_field(w, "to", m.to); }

}  // namespace

// Needs a variant that holds a value: one left valueless by an exception has index npos, far
// outside the table.
std::string_view control_tag(const Control& message) { return k_tags[message.index()]; }

std::string serialize_control_message(const Control& message) {
    json::JsonWriter w;
    w.reserve(128);
    w.begin_object();
    // The tag goes first, then the members: an Epoch of 7 becomes {"t":"epoch","epoch":7}.
    w.key("t").string(control_tag(message));
    std::visit([&](const auto& m) { write_fields(w, m); }, message);
    w.end_object();
    return w.take();
}

CodecResult<Control> parse_control_message(std::string_view text) {
    // Tested before parsing, so the parser's work is bounded: 65,536 bytes are still read, 65,537
    // are refused.
    if (text.size() > MAX_CONTROL_TEXT_BYTES)
        return std::unexpected(CodecError::too_large());
    auto value = parse_message_text(text);
    if (!value)
        return std::unexpected(CodecError::malformed(std::move(value.error().message)));
    // Here a value that is not an object has no t either.
    if (!value->is_object())
        return std::unexpected(CodecError::malformed("no t"));
    // The value is known to be an object by now, so the only failure left is a t that is absent or
    // not a string.
    const auto tag = NT_TRY(read_message_tag(*value));
    // The first match decides, so tags must be unique. The whole object is passed on, with t still
    // in it.
    for (std::size_t i = 0; i < k_tags.size(); ++i)
        if (k_tags[i] == tag)
            return read_variant(i, *value);
    return std::unexpected(CodecError::unknown_message(tag));
}

bool is_relay_welcome(std::string_view text) {
    // A cheap filter that spares most other texts the parse. It cannot decide alone: a rename to
    // "welcome" gets past it and is turned down by the variant check below.
    if (text.find("welcome") == std::string_view::npos)
        return false;
    const auto message = parse_control_message(text);
    // A text that fails to parse counts as no welcome; its error is dropped.
    return message && std::holds_alternative<Welcome>(*message);
}

}  // namespace nt::sync

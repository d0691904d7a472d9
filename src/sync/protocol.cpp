#include "sync/protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/json_write.hpp"

namespace nt::sync {

namespace {

constexpr std::string_view k_kind_texts[] = {"collection", "tag", "bookmark", "link", "feed"};
constexpr std::string_view k_kind_names[] = {"Collection", "Tag", "Bookmark", "Link", "Feed"};

void append_unsigned(std::string& out, std::uint64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}

// Writes the 38 characters of the quoted id text at `at`; answers the end.
char* write_id_string(char* at, const SyncId& id) {
    constexpr char hex[] = "0123456789abcdef";
    *at++ = '"';
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *at++ = '-';
        *at++ = hex[id[i] >> 4];
        *at++ = hex[id[i] & 0xF];
    }
    *at++ = '"';
    return at;
}

void append_id_string(std::string& out, const SyncId& id) {
    char buf[38];
    out.append(buf, write_id_string(buf, id));
}

char* write_literal(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* write_unsigned(char* at, std::uint64_t value) {
    return std::to_chars(at, at + 20, value).ptr;
}

constexpr char k_base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64_string(std::string& out, const Bytes32& bytes) {
    out.push_back('"');
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(k_base64[(v >> 18) & 63]);
        out.push_back(k_base64[(v >> 12) & 63]);
        out.push_back(k_base64[(v >> 6) & 63]);
        out.push_back(k_base64[v & 63]);
    }
    // 32 bytes leave two: three characters and one "=".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(k_base64[(v >> 18) & 63]);
    out.push_back(k_base64[(v >> 12) & 63]);
    out.push_back(k_base64[(v >> 6) & 63]);
    out.push_back('=');
    out.push_back('"');
}

// Strict standard base64 of exactly 32 bytes: the one text the writer produces for them.
json::ReadResult<Bytes32> decode_strict_bytes32(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size() / 4 * 3);
    if (text.size() % 4 != 0)
        return std::unexpected(json::ReadError{"Invalid padding"});
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int data = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            const char* at = c == '\0' ? nullptr : std::strchr(k_base64, c);
            if (at != nullptr) {
                if (data != j)  // data after "="
                    return std::unexpected(json::ReadError{"Invalid padding"});
                v = (v << 6) | static_cast<std::uint32_t>(at - k_base64);
                ++data;
            } else if (c == '=' && i + 4 == text.size() && j >= 2) {
                v <<= 6;
            } else {
                return std::unexpected(json::ReadError{
                    "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) +
                    ", offset " + std::to_string(i + j) + "."});
            }
        }
        if (data < 4 && (v & ((1u << (24 - 8 * (data - 1))) - 1)) != 0)
            return std::unexpected(json::ReadError{"Invalid last symbol"});
        const int bytes = data - 1;
        for (int b = 0; b < bytes; ++b)
            decoded.push_back(static_cast<char>((v >> (16 - 8 * b)) & 0xFF));
    }
    if (decoded.size() != 32) {
        return std::unexpected(
            json::ReadError{std::to_string(decoded.size()) + " bytes, expected 32"});
    }
    Bytes32 out{};
    std::copy(decoded.begin(), decoded.end(), reinterpret_cast<char*>(out.data()));
    std::fill(decoded.begin(), decoded.end(), '\0');
    return out;
}

json::ReadResult<Bytes32> read_bytes32(const nlohmann::json& value) {
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "a base64 string"));
    return decode_strict_bytes32(value.get_ref<const std::string&>());
}

json::ReadResult<SyncId> read_id(const nlohmann::json& value) {
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "UUID parsing failed"));
    auto id = parse_replica_id(value.get_ref<const std::string&>());
    if (!id)
        return std::unexpected(json::ReadError{"UUID parsing failed: " + id.error()});
    return *id;
}

const json::RecordReader<RosterEntry>& roster_entry_reader() {
    static const json::RecordReader<RosterEntry> reader{
        "RosterEntry",
        {json::field("id", &RosterEntry::id, &read_id),
         json::field("key", &RosterEntry::key, &read_bytes32)}};
    return reader;
}

const json::RecordReader<Roster>& roster_reader() {
    static const json::RecordReader<Roster> reader{
        "Roster",
        {json::field("hub", &Roster::hub, &read_id),
         json::field("devices", &Roster::devices,
                     json::list_of([](const nlohmann::json& v) { return roster_entry_reader()(v); }))}};
    return reader;
}

}  // namespace

std::string_view entity_kind_text(EntityKind kind) {
    return k_kind_texts[static_cast<std::size_t>(kind)];
}

std::string_view entity_kind_display_name(EntityKind kind) {
    return k_kind_names[static_cast<std::size_t>(kind)];
}

std::optional<EntityKind> entity_kind_from_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(k_kind_texts); ++i)
        if (k_kind_texts[i] == text)
            return static_cast<EntityKind>(i);
    return std::nullopt;
}

std::optional<EntityKind> entity_kind_from_number(int number) {
    if (number < 0 || number > 4)
        return std::nullopt;
    return static_cast<EntityKind>(number);
}

// ---- Writing ----------------------------------------------------------------------------

void serialize_sync_value(const nlohmann::json& value, std::string& out) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
        case T::discarded:
            out.append("null");
            return;
        case T::boolean:
            out.append(value.get<bool>() ? "true" : "false");
            return;
        case T::number_unsigned:
            append_unsigned(out, value.get<std::uint64_t>());
            return;
        case T::number_integer: {
            char buf[24];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
            (void)ec;
            out.append(buf, end);
            return;
        }
        case T::number_float:
            json::write_json_real(out, value.get<double>());
            return;
        case T::string:
            json::write_json_string_value(out, value.get_ref<const std::string&>());
            return;
        case T::array:
        case T::object:
        case T::binary:
            out.append(json::write_json_value_compact(value));
            return;
    }
}

void serialize_clock(const Clock& clock, std::string& out) {
    // At most 7 + 20 + 11 + 38 + 11 + 20 + 1 characters, written in one go.
    char buf[112];
    char* at = write_literal(buf, "{\"hlc\":");
    at = write_unsigned(at, clock.hlc);
    at = write_literal(at, ",\"replica\":");
    at = write_id_string(at, clock.replica);
    at = write_literal(at, ",\"counter\":");
    at = write_unsigned(at, clock.counter);
    *at++ = '}';
    out.append(buf, at);
}

void serialize_sync_group(const Group& group, std::string& out) {
    out.append("{\"entity\":\"");
    out.append(entity_kind_text(group.entity));
    out.append("\",\"uid\":");
    append_id_string(out, group.uid);
    if (!group.fields.empty()) {
        out.append(",\"fields\":[");
        // The fields of one record mostly share a clock: its text is written once and
        // copied after that.
        const Clock* last_clock = nullptr;
        std::size_t clock_at = 0, clock_size = 0;
        for (const auto& change : group.fields) {
            if (last_clock != nullptr)
                out.push_back(',');
            out.append("{\"field\":");
            json::write_json_string_value(out, change.field);
            out.append(",\"value\":");
            serialize_sync_value(change.value, out);
            out.append(",\"clock\":");
            if (last_clock != nullptr && *last_clock == change.clock) {
                out.append(out, clock_at, clock_size);
            } else {
                clock_at = out.size();
                serialize_clock(change.clock, out);
                clock_size = out.size() - clock_at;
                last_clock = &change.clock;
            }
            out.push_back('}');
        }
        out.push_back(']');
    }
    if (group.gone) {
        out.append(",\"gone\":{\"clock\":");
        serialize_clock(group.gone->clock, out);
        out.append(",\"merged_into\":");
        if (group.gone->merged_into)
            append_id_string(out, *group.gone->merged_into);
        else
            out.append("null");
        out.push_back('}');
    }
    out.push_back('}');
}

void serialize_version_vector(const VersionVector& vector, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& [replica, counter] : vector) {
        if (!first)
            out.push_back(',');
        first = false;
        append_id_string(out, replica);
        out.push_back(':');
        append_unsigned(out, counter);
    }
    out.push_back('}');
}

// ---- Clock order and vectors ------------------------------------------------------------

bool clock_is_greater(const Clock& a, const Clock& b) {
    if (a.hlc != b.hlc)
        return a.hlc > b.hlc;
    return a.replica > b.replica;
}

void merge_version_vector_max(VersionVector& into, const VersionVector& from) {
    for (const auto& [replica, counter] : from) {
        auto [it, added] = into.try_emplace(replica, counter);
        if (!added && it->second < counter)
            it->second = counter;
    }
}

std::uint64_t vector_counter_of(const VersionVector& vector, const ReplicaId& replica) {
    const auto it = vector.find(replica);
    return it == vector.end() ? 0 : it->second;
}

bool vector_covers_clock(const VersionVector& vector, const Clock& clock) {
    return clock.counter <= vector_counter_of(vector, clock.replica);
}

// ---- Roster -----------------------------------------------------------------------------

void serialize_roster_entry(const RosterEntry& entry, std::string& out) {
    out.append("{\"id\":");
    append_id_string(out, entry.id);
    out.append(",\"key\":");
    append_base64_string(out, entry.key);
    out.push_back('}');
}

void serialize_roster(const Roster& roster, std::string& out) {
    out.append("{\"hub\":");
    append_id_string(out, roster.hub);
    out.append(",\"devices\":[");
    bool first = true;
    for (const auto& entry : roster.devices) {
        if (!first)
            out.push_back(',');
        first = false;
        serialize_roster_entry(entry, out);
    }
    out.append("]}");
}

std::string roster_json_text(const Roster& roster) {
    std::string out;
    out.reserve(60 + roster.devices.size() * 100);
    serialize_roster(roster, out);
    return out;
}

std::optional<Bytes32> decode_base64_bytes32(std::string_view text) {
    auto r = decode_strict_bytes32(text);
    if (!r)
        return std::nullopt;
    return *r;
}

json::ReadResult<Roster> parse_json_Roster(std::string_view text) {
    return json::read_json_text(text, roster_reader());
}

void upsert_roster_entry(std::vector<RosterEntry>& devices, const DeviceId& id,
                         const Bytes32& key) {
    remove_roster_entry(devices, id);
    devices.push_back(RosterEntry{id, key});
    std::sort(devices.begin(), devices.end(),
              [](const RosterEntry& a, const RosterEntry& b) { return a.id < b.id; });
}

void remove_roster_entry(std::vector<RosterEntry>& devices, const DeviceId& id) {
    std::erase_if(devices, [&](const RosterEntry& e) { return e.id == id; });
}

}  // namespace nt::sync

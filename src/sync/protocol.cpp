/*
 * Holds the building blocks of replication: compact field values, the JSON text of change groups,
 * clocks and version vectors, the order that decides between two clocks, and the device roster
 * with the bytes its signature covers. The writers append to a string the caller owns, so nested
 * records build up in one buffer without intermediate trees for the common values. A roster is
 * read through a single record reader, whether it comes as text or as a parsed value. SyncValue
 * manages its own heap memory, and its type and size bytes decide how the other fourteen are read
 * and freed.
 */
#include "sync/protocol.hpp"

#include "sync/identity.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/json_write.hpp"
#include "sync/values.hpp"

namespace nt::sync {

namespace {

// Both tables are indexed by the number of the EntityKind, so their order must follow the enum. A
// new kind also needs the upper bound in entity_kind_from_number raised.
constexpr std::string_view k_kind_texts[] = {"collection", "tag", "bookmark", "link", "feed"};
constexpr std::string_view k_kind_names[] = {"Collection", "Tag", "Bookmark", "Link", "Feed"};

void append_unsigned(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion always fits and its error code can
    // be ignored.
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
        // Hyphens go before bytes 4, 6, 8 and 10, which groups the digits 8-4-4-4-12. With 32
        // digits, 4 hyphens and 2 quotes that makes 38 characters; a byte 0xAF becomes "af".
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *at++ = '-';
        *at++ = hex[id[i] >> 4];
        *at++ = hex[id[i] & 0xF];
    }
    *at++ = '"';
    return at;
}

void append_id_string(std::string& out, const SyncId& id) {
    // Exactly the length write_id_string produces; there is no terminating zero.
    char buf[38];
    out.append(buf, write_id_string(buf, id));
}

char* write_literal(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// The caller must leave 20 free bytes at the position, enough for any 64-bit value.
char* write_unsigned(char* at, std::uint64_t value) {
    return std::to_chars(at, at + 20, value).ptr;
}

void append_base64_string(std::string& out, const Bytes32& bytes) {
    // Base64 text contains nothing that JSON would escape, so plain quotes are enough.
    out.push_back('"');
    out.append(encode_fixed_bytes(bytes));
    out.push_back('"');
}

json::ReadResult<Bytes32> read_bytes32(const nlohmann::json& value) {
    return decode_fixed_bytes<32>(value);
}

json::ReadResult<SyncId> read_id(const nlohmann::json& value) { return read_uuid_text(value); }

const json::RecordReader<RosterEntry>& roster_entry_reader() {
    static const json::RecordReader<RosterEntry> reader{
        "RosterEntry",
        {json::field("id", &RosterEntry::id, &read_id),
         json::field("key", &RosterEntry::key, &read_bytes32)}};
    return reader;
}

json::ReadResult<Bytes64> read_bytes64(const nlohmann::json& value) {
    return decode_fixed_bytes<64>(value);
}

// An unsigned roster is written with hub and devices alone, which is why the other four members
// are read as defaulted fields.
const json::RecordReader<Roster>& roster_reader() {
    static const json::RecordReader<Roster> reader{
        "Roster",
        {json::field("hub", &Roster::hub, &read_id),
         json::field("devices", &Roster::devices,
                     json::list_of([](const nlohmann::json& v) { return roster_entry_reader()(v); })),
         json::defaulted_field("version", &Roster::version),
         json::defaulted_field("epoch", &Roster::epoch),
         json::defaulted_field("by", &Roster::by, json::optional_of(&read_id)),
         json::defaulted_field("sig", &Roster::sig, json::optional_of(&read_bytes64))}};
    return reader;
}

}  // namespace

// Does no range check: a number from outside has to pass entity_kind_from_number before it is used
// as a kind.
std::string_view entity_kind_text(EntityKind kind) {
    return k_kind_texts[static_cast<std::size_t>(kind)];
}

std::string_view entity_kind_display_name(EntityKind kind) {
    return k_kind_names[static_cast<std::size_t>(kind)];
}

// The match is exact, case included: "tag" is found, the display name "Tag" is not.
std::optional<EntityKind> entity_kind_from_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(k_kind_texts); ++i)
        if (k_kind_texts[i] == text)
            return static_cast<EntityKind>(i);
    return std::nullopt;
}

std::optional<EntityKind> entity_kind_from_number(int number) {
    // Checked while still an int, because the enum is one byte wide: 256 would otherwise narrow to
    // 0 and pass for a collection.
    if (number < 0 || number > 4)
        return std::nullopt;
    return static_cast<EntityKind>(number);
}

// ---- Field values ----------------------------------------------------------------------

SyncValue::SyncValue(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
        case T::discarded:
            return;
        case T::boolean:
            type_ = Type::boolean;
            put(value.get<bool>());
            return;
        case T::number_integer:
            type_ = Type::integer;
            put(value.get<std::int64_t>());
            return;
        case T::number_unsigned:
            type_ = Type::unsigned_integer;
            put(value.get<std::uint64_t>());
            return;
        case T::number_float:
            type_ = Type::real;
            put(value.get<double>());
            return;
        case T::string:
            set_text(value.get_ref<const std::string&>());
            return;
        case T::array:
        case T::object:
        case T::binary:
            // The value owns this copy of the tree until release deletes it.
            put(new nlohmann::json(value));
            type_ = Type::other;
            return;
    }
}

// Overwrites the bytes without freeing anything, so it may run only on a value that owns no block
// or tree. The constructors are its only callers.
void SyncValue::set_text(std::string_view text) {
    type_ = Type::text;
    if (text.size() <= sizeof bytes_) {
        std::memcpy(bytes_, text.data(), text.size());
        small_size_ = static_cast<std::uint8_t>(text.size());
        return;
    }
    // One block: the length, then the bytes.
    char* block = new char[sizeof(std::size_t) + text.size()];
    const std::size_t size = text.size();
    std::memcpy(block, &size, sizeof size);
    std::memcpy(block + sizeof size, text.data(), size);
    put(block);
    // 0xFF cannot be mistaken for a length, as texts kept in place stop at 14 bytes.
    small_size_ = k_heap_text;
}

// Frees what the type and size bytes say is owned, then makes the value null, so a second call
// does nothing.
void SyncValue::release() noexcept {
    if (type_ == Type::text && small_size_ == k_heap_text)
        delete[] load<char*>();
    else if (type_ == Type::other)
        delete load<nlohmann::json*>();
    type_ = Type::null;
    small_size_ = 0;
}

// Texts and trees are duplicated so that no two values own the same memory. For the remaining
// types the raw bytes are the whole value, and small_size_ stays 0 because only texts use it.
SyncValue::SyncValue(const SyncValue& other) {
    if (other.type_ == Type::text)
        set_text(other.text());
    else if (other.type_ == Type::other) {
        put(new nlohmann::json(*other.tree()));
        type_ = Type::other;
    } else {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        type_ = other.type_;
    }
}

SyncValue::SyncValue(SyncValue&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    small_size_ = other.small_size_;
    type_ = other.type_;
    // The pointer now belongs to this value; leaving the other one null keeps its destructor from
    // freeing the same memory.
    other.type_ = Type::null;
    other.small_size_ = 0;
}

SyncValue& SyncValue::operator=(const SyncValue& other) {
    if (this != &other) {
        // The copy is made before the old content is touched, so a failed allocation leaves this
        // value as it was.
        SyncValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SyncValue& SyncValue::operator=(SyncValue&& other) noexcept {
    if (this != &other) {
        // The old block or tree must go before its pointer is overwritten. On self-assignment this
        // would destroy the very content to be kept, hence the test above.
        release();
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        small_size_ = other.small_size_;
        type_ = other.type_;
        other.type_ = Type::null;
        other.small_size_ = 0;
    }
    return *this;
}

// Integers beyond 2^53 can lose their last digits here: 9007199254740993 becomes 9007199254740992.
// Equality therefore compares through to_json instead.
double SyncValue::number() const {
    switch (type_) {
        case Type::integer: return static_cast<double>(integer());
        case Type::unsigned_integer: return static_cast<double>(unsigned_integer());
        case Type::real: return load<double>();
        default: return 0.0;
    }
}

// The view points into this object for a short text and into its block for a long one, so it must
// not outlive the value or be used after an assignment or a move.
std::string_view SyncValue::text() const {
    if (type_ != Type::text)
        return {};
    if (small_size_ != k_heap_text)
        return {reinterpret_cast<const char*>(bytes_), small_size_};
    const char* block = load<const char*>();
    std::size_t size;
    std::memcpy(&size, block, sizeof size);
    return {block + sizeof size, size};
}

nlohmann::json SyncValue::to_json() const {
    switch (type_) {
        case Type::null: return nullptr;
        case Type::boolean: return boolean();
        case Type::integer: return integer();
        case Type::unsigned_integer: return unsigned_integer();
        case Type::real: return load<double>();
        case Type::text: return std::string(text());
        case Type::other: return *tree();
    }
    return nullptr;
}

bool operator==(const SyncValue& a, const SyncValue& b) {
    using T = SyncValue::Type;
    // Comes before the type test so that the integer 1, the unsigned 1 and the real 1.0 are equal.
    // A boolean is not a number here, so true and 1 differ.
    if (a.is_number() && b.is_number())
        return a.to_json() == b.to_json();
    if (a.type_ != b.type_)
        return false;
    switch (a.type_) {
        case T::null: return true;
        case T::boolean: return a.boolean() == b.boolean();
        case T::text: return a.text() == b.text();
        case T::other: return *a.tree() == *b.tree();
        default: return false;
    }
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
            // The longest signed value, the minimum, takes 20 characters with its sign.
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

// Handles the common types directly, without building a JSON tree, and passes lists and objects to
// the overload above. Both overloads must give the same text for the same value.
void serialize_sync_value(const SyncValue& value, std::string& out) {
    using T = SyncValue::Type;
    switch (value.type()) {
        case T::null:
            out.append("null");
            return;
        case T::boolean:
            out.append(value.boolean() ? "true" : "false");
            return;
        case T::unsigned_integer:
            append_unsigned(out, value.unsigned_integer());
            return;
        case T::integer: {
            char buf[24];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.integer());
            (void)ec;
            out.append(buf, end);
            return;
        }
        case T::real:
            json::write_json_real(out, value.number());
            return;
        case T::text:
            json::write_json_string_value(out, value.text());
            return;
        case T::other:
            serialize_sync_value(*value.tree(), out);
            return;
    }
}

void serialize_clock(const Clock& clock, std::string& out) {
    // At most 7 + 20 + 11 + 38 + 11 + 20 + 1 characters, written in one go.
    char buf[112];
    // The writes below check no bounds. A new or renamed member means adding up the maximum again
    // and comparing it with the buffer size.
    char* at = write_literal(buf, "{\"hlc\":");
    at = write_unsigned(at, clock.hlc);
    at = write_literal(at, ",\"replica\":");
    at = write_id_string(at, clock.replica);
    at = write_literal(at, ",\"counter\":");
    at = write_unsigned(at, clock.counter);
    *at++ = '}';
    out.append(buf, at);
}

// An empty field list and an absent deletion are left out altogether, so a group with neither
// consists of entity and uid.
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
            // The pointer is set from the first change on, so it also tells whether a comma is
            // due.
            if (last_clock != nullptr)
                out.push_back(',');
            out.append("{\"field\":");
            json::write_json_string_value(out, change.field);
            out.append(",\"value\":");
            serialize_sync_value(change.value, out);
            out.append(",\"clock\":");
            // Only the latest clock is remembered. For clocks A, A, B, A the text is written,
            // copied, written and written again. The comparison includes the counter, so changes
            // that differ only there do not share a text.
            if (last_clock != nullptr && *last_clock == change.clock) {
                // Copies a part of the string onto its own end, which std::string supports. The
                // place is kept as an offset because growing the string may move its buffer.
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
        // Within a deletion the member is always present, as null when no record took over.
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
    // The map iterates in ascending id order, so equal vectors give identical text.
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
    // Strictly greater, so two clocks with the same hlc and replica beat each other in neither
    // direction, even if their counters differ.
    return a.replica > b.replica;
}

void merge_version_vector_max(VersionVector& into, const VersionVector& from) {
    for (const auto& [replica, counter] : from) {
        // Inserts a missing replica, and otherwise raises the counter but never lowers it. Merging
        // {A: 3, B: 7} into {A: 5} gives {A: 5, B: 7}.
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
    // One counter stands for every change up to it: an entry of 7 covers counters 7 and below but
    // not 8. For an unknown replica the entry counts as 0, so any counter from 1 up is uncovered.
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
    out.push_back(']');
    // The signature decides about all four members. A roster without one loses a version, epoch or
    // signer set on it when it is written.
    if (roster.sig) {
        out.append(",\"version\":");
        out.append(std::to_string(roster.version));
        out.append(",\"epoch\":");
        out.append(std::to_string(roster.epoch));
        out.append(",\"by\":");
        append_id_string(out, roster.by.value_or(DeviceId{}));
        out.append(",\"sig\":\"");
        out.append(encode_fixed_bytes(*roster.sig));
        out.push_back('"');
    }
    out.push_back('}');
}

// These are the bytes the signature covers, so signer and verifier must build them identically.
// Numbers and ids have fixed widths and the entry count precedes the entries, so the layout needs
// no separators. Entries go in as listed: the same devices in another order give other bytes. The
// signature itself is not included.
std::vector<std::uint8_t> roster_transcript(const Roster& roster) {
    std::vector<std::uint8_t> out(k_roster_label.begin(), k_roster_label.end());
    out.reserve(out.size() + 36 + roster.devices.size() * 48);
    // Appends the lowest `bytes` bytes of the value, highest first: 258 in 4 bytes becomes 0, 0,
    // 1, 2.
    auto number = [&](std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    number(roster.version, 8);
    number(roster.epoch, 4);
    const DeviceId by = roster.by.value_or(DeviceId{});
    out.insert(out.end(), by.begin(), by.end());
    out.insert(out.end(), roster.hub.begin(), roster.hub.end());
    number(roster.devices.size(), 4);
    for (const auto& e : roster.devices) {
        out.insert(out.end(), e.id.begin(), e.id.end());
        out.insert(out.end(), e.key.begin(), e.key.end());
    }
    return out;
}

std::string roster_json_text(const Roster& roster) {
    std::string out;
    out.reserve(60 + roster.devices.size() * 100);
    serialize_roster(roster, out);
    return out;
}

std::optional<Bytes32> decode_base64_bytes32(std::string_view text) {
    // The decoder takes a JSON value, so the text is wrapped in one; the reason for a failure is
    // dropped and only nullopt remains.
    auto r = decode_fixed_bytes<32>(nlohmann::json(std::string(text)));
    if (!r)
        return std::nullopt;
    return *r;
}

json::ReadResult<Roster> parse_json_Roster(std::string_view text) {
    return json::read_json_text(text, roster_reader(), k_sync_text_rules);
}

// Shares its reader with parse_json_Roster, so a change to the roster's members reaches both. The
// text rules do not apply here, as the parsing is already done.
json::ReadResult<Roster> read_Roster_from_content(const nlohmann::json& value) {
    return roster_reader()(value);
}

void upsert_roster_entry(std::vector<RosterEntry>& devices, const DeviceId& id,
                         const Bytes32& key) {
    // Removing first leaves at most one entry per id, even if the list held duplicates. The id and
    // key must not refer to elements of this list, because the removal shifts or destroys them
    // before they are used below.
    remove_roster_entry(devices, id);
    devices.push_back(RosterEntry{id, key});
    std::sort(devices.begin(), devices.end(),
              [](const RosterEntry& a, const RosterEntry& b) { return a.id < b.id; });
}

void remove_roster_entry(std::vector<RosterEntry>& devices, const DeviceId& id) {
    // The remaining entries keep their order, so a sorted list needs no new sort.
    std::erase_if(devices, [&](const RosterEntry& e) { return e.id == id; });
}

}  // namespace nt::sync

#pragma once

// The change records that travel between replicas, the clock order and the version vector
// operations both the change store and the session use, and the device roster the library
// keeps in sync_meta.

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "sync/replica_id.hpp"

namespace nt::sync {

// A record uid, a replica id or a device id: 16 bytes, compared as unsigned big-endian.
using SyncId = ReplicaId;
using DeviceId = ReplicaId;
using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// The kinds of record a change group is about; the numbers are the entity numbers of
// sync_clock.
enum class EntityKind : std::uint8_t { collection = 0, tag = 1, bookmark = 2, link = 3, feed = 4 };

// "collection", "tag", "bookmark", "link", "feed".
std::string_view entity_kind_text(EntityKind kind);
// "Collection", "Tag", "Bookmark", "Link", "Feed": the names error texts use.
std::string_view entity_kind_display_name(EntityKind kind);
std::optional<EntityKind> entity_kind_from_text(std::string_view text);
std::optional<EntityKind> entity_kind_from_number(int number);

// When and where one change was made. The counter identifies the change within its
// replica; it never takes part in the clock order.
struct Clock {
    std::uint64_t hlc = 0;
    ReplicaId replica{};
    std::uint64_t counter = 0;
    friend bool operator==(const Clock&, const Clock&) = default;
};

// A field's value as a change carries it. The largest batches hold a few hundred thousand
// of these, so the common forms (null, a boolean, a number, a text) are kept in 16 bytes:
// texts of up to 14 bytes in place, longer ones in one exactly sized block. Anything else a
// peer may send (a list, an object) is kept as a tree of its own.
class SyncValue {
  public:
    enum class Type : std::uint8_t { null, boolean, integer, unsigned_integer, real, text, other };

    SyncValue() noexcept = default;
    SyncValue(std::nullptr_t) noexcept {}
    SyncValue(bool v) noexcept : type_(Type::boolean) { put(v); }
    template <typename I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
    SyncValue(I v) noexcept {
        if constexpr (std::is_signed_v<I>) {
            type_ = Type::integer;
            put(static_cast<std::int64_t>(v));
        } else {
            type_ = Type::unsigned_integer;
            put(static_cast<std::uint64_t>(v));
        }
    }
    SyncValue(double v) noexcept : type_(Type::real) { put(v); }
    SyncValue(std::string_view text) { set_text(text); }
    SyncValue(const char* text) { set_text(text); }
    SyncValue(const std::string& text) { set_text(text); }
    // Keeps the JSON library's types: a negative integer, a non-negative one, a real.
    SyncValue(const nlohmann::json& value);

    SyncValue(const SyncValue& other);
    SyncValue(SyncValue&& other) noexcept;  // leaves other null
    SyncValue& operator=(const SyncValue& other);
    SyncValue& operator=(SyncValue&& other) noexcept;
    ~SyncValue() { release(); }

    Type type() const { return type_; }
    bool is_null() const { return type_ == Type::null; }
    bool is_boolean() const { return type_ == Type::boolean; }
    bool is_number() const {
        return type_ == Type::integer || type_ == Type::unsigned_integer || type_ == Type::real;
    }
    bool is_string() const { return type_ == Type::text; }

    // False for any other type: its bytes are no bool (a text's first letter, a pointer).
    bool boolean() const { return type_ == Type::boolean && bytes_[0] != 0; }
    std::int64_t integer() const { return load<std::int64_t>(); }
    std::uint64_t unsigned_integer() const { return load<std::uint64_t>(); }
    // Any number as a double, as the JSON library converts it.
    double number() const;
    // The text of a text value, empty for any other.
    std::string_view text() const;
    // The tree of a list or object, null for the other types.
    const nlohmann::json* tree() const { return type_ == Type::other ? load<nlohmann::json*>() : nullptr; }

    nlohmann::json to_json() const;

    // The JSON library's equality: numbers compare by value across their types, a NaN
    // equals nothing.
    friend bool operator==(const SyncValue& a, const SyncValue& b);

  private:
    static constexpr std::uint8_t k_heap_text = 0xFF;
    alignas(8) unsigned char bytes_[14]{};
    std::uint8_t small_size_ = 0;
    Type type_ = Type::null;

    template <typename T>
    void put(T v) noexcept {
        static_assert(sizeof(T) <= sizeof bytes_);
        std::memcpy(bytes_, &v, sizeof v);
    }
    template <typename T>
    T load() const noexcept {
        T v;
        std::memcpy(&v, bytes_, sizeof v);
        return v;
    }
    void set_text(std::string_view text);
    void release() noexcept;
};
static_assert(sizeof(SyncValue) == 16);

// One changed field of a record, with its value after the change. For a link group the
// field is a tag's uid as text and the value whether the bookmark has the tag.
struct FieldChange {
    std::string field;
    SyncValue value;
    Clock clock;
    friend bool operator==(const FieldChange&, const FieldChange&) = default;
};

// The deletion of a record; merged_into names the record that took its place.
struct Gone {
    Clock clock;
    std::optional<SyncId> merged_into;
    friend bool operator==(const Gone&, const Gone&) = default;
};

// The changes of one record (for links: of one bookmark's tags).
struct Group {
    EntityKind entity = EntityKind::collection;
    SyncId uid{};
    std::vector<FieldChange> fields;
    std::optional<Gone> gone;
    friend bool operator==(const Group&, const Group&) = default;
};

// The highest change counter seen per replica, kept in ascending id order.
using VersionVector = std::map<ReplicaId, std::uint64_t>;

// ---- Writing ----------------------------------------------------------------------------

// Compact JSON, as the changes message carries it. Writing into memory cannot fail.
void serialize_clock(const Clock& clock, std::string& out);
void serialize_sync_group(const Group& group, std::string& out);
// One member per replica in ascending id order; an empty vector is "{}".
void serialize_version_vector(const VersionVector& vector, std::string& out);
// A free JSON value in the compact form: object members in ascending byte order of their
// keys, shortest round-trip doubles, non-finite numbers as null.
void serialize_sync_value(const nlohmann::json& value, std::string& out);
void serialize_sync_value(const SyncValue& value, std::string& out);

// ---- Clock order and vectors ------------------------------------------------------------

// Whether a wins over b: the greater hlc, else the greater replica id; equal clocks do not
// win, and the counter never counts.
bool clock_is_greater(const Clock& a, const Clock& b);

// Raises into, entry by entry, so that it covers from; entries only into has are kept.
void merge_version_vector_max(VersionVector& into, const VersionVector& from);

// The vector's counter for the replica, 0 when it has no entry.
std::uint64_t vector_counter_of(const VersionVector& vector, const ReplicaId& replica);

// Whether the vector already includes the change the clock identifies (a counter of 0 is
// always covered).
bool vector_covers_clock(const VersionVector& vector, const Clock& clock);
// The same test under the name the change store uses.
inline bool clock_is_covered(const VersionVector& vector, const Clock& clock) {
    return vector_covers_clock(vector, clock);
}

// ---- Devices ----------------------------------------------------------------------------

// A device's place in the group.
enum class DeviceStatus : std::uint8_t { pending = 0, active = 1, revoked = 2 };

// One device of the account as the relay knows it.
struct DeviceInfo {
    DeviceId id{};
    std::string name;
    Bytes32 key{};  // its Ed25519 public key
    DeviceStatus status = DeviceStatus::pending;
    std::uint64_t last_seen = 0;  // milliseconds since 1970 on the relay's clock
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// ---- Roster -----------------------------------------------------------------------------

// One member of the group with its Ed25519 public key.
struct RosterEntry {
    DeviceId id{};
    Bytes32 key{};
    friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

// The hub's list of members. Where this system builds one, entries are unique by id and in
// ascending id order; two rosters are equal when they hold the same entries in order.
struct Roster {
    DeviceId hub{};
    std::vector<RosterEntry> devices;
    // A hub signs every roster it sends with its identity key, over `roster_transcript`: the
    // members take a roster only when it is newer than theirs and signed by the hub theirs
    // names, so no member and no relay can slip another hub or key into it. `epoch` is the
    // newest key epoch when it was signed; a removal's roster names the epoch that shuts the
    // removed device out. A roster a device built for itself (pairing) has no signature and
    // version 0. `by` is the hub that signed: the hub itself, or the hub before it in the
    // roster that hands the role over. The four are written only when `sig` is set.
    std::uint64_t version = 0;
    std::uint32_t epoch = 0;
    std::optional<DeviceId> by;
    std::optional<Bytes64> sig;
    friend bool operator==(const Roster&, const Roster&) = default;
};

// roster label || version || epoch || by || hub || count || (id || key) per entry, numbers
// big-endian; `by` all zero when unset.
std::vector<std::uint8_t> roster_transcript(const Roster& roster);

void serialize_roster_entry(const RosterEntry& entry, std::string& out);
// {"hub":...,"devices":[...]}: the text the library keeps under the key "roster".
void serialize_roster(const Roster& roster, std::string& out);
std::string roster_json_text(const Roster& roster);

// Reads a stored roster text in one pass: unknown members are skipped, a member repeated
// within one object is refused, and only white space may follow the value.
json::ReadResult<Roster> parse_json_Roster(std::string_view text);
// The same record from a value already parsed (the session's roster message).
json::ReadResult<Roster> read_Roster_from_content(const nlohmann::json& value);

// The 32 bytes of their one canonical standard base64 text (padded, no stray bits).
std::optional<Bytes32> decode_base64_bytes32(std::string_view text);

// Puts (id, key) into the list: an entry of the same id is replaced and the list sorted by
// id again.
void upsert_roster_entry(std::vector<RosterEntry>& devices, const DeviceId& id, const Bytes32& key);
// Removes every entry of that id; a missing id changes nothing.
void remove_roster_entry(std::vector<RosterEntry>& devices, const DeviceId& id);

}  // namespace nt::sync

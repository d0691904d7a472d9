/*
 * Converts the sync records between memory and JSON text: settings, notices, known devices, the
 * stored key and the account service's answer about the hub. Parsing goes through read_text with a
 * record reader that ties each JSON name to a member, and the serializers write the same names by
 * hand, so a renamed field has to change on both sides. It also keeps the notice list in order and
 * bounds the times it accepts. No file is opened here; callers pass text in and get text back.
 */
#include "sync_service/files.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/time.hpp"
#include "sync/replica_id.hpp"

namespace nt::sync_service {

namespace {

using Json = nlohmann::json;
using namespace nt::json;

// The JSON parser would skip a byte-order mark; these files never carry one, so a text that
// starts with it is not ours.
constexpr std::string_view k_bom = "\xEF\xBB\xBF";

// The parse functions below share this entry, so the mark check and the sync text rules apply to
// them alike. The mark must be tested before the parser runs, and the refusal is worded like a
// parse failure at the first character.
template <typename Reader>
ReadResult<reader_value_t<Reader>> read_text(std::string_view text, const Reader& reader) {
    if (text.starts_with(k_bom))
        return std::unexpected(ReadError{"expected value at line 1 column 1"});
    return read_json_text_by_tree(text, reader, sync::k_sync_text_rules);
}

ReadResult<Time> read_time(const Json& value) { return read_datetime_utc(value); }

ReadResult<DeviceId> read_device_id(const Json& value) { return sync::read_uuid_text(value); }

// The reader is a function-local static: it is built at the first call, with thread-safe
// initialization, and shared by later calls. The other reader functions work the same way.
const RecordReader<SyncSettings>& settings_reader() {
    static const RecordReader<SyncSettings> reader{
        "SyncSettings",
        {
            defaulted_field("enabled", &SyncSettings::enabled),
            optional_field("last_sync_at", &SyncSettings::last_sync_at, &read_time),
            defaulted_field("rejoining", &SyncSettings::rejoining),
        }};
    return reader;
}

const RecordReader<DeviceAdded>& device_added_reader() {
    static const RecordReader<DeviceAdded> reader{
        "DeviceAdded",
        {
            field("id", &DeviceAdded::id),
            field("device", &DeviceAdded::device),
            field("name", &DeviceAdded::name),
            optional_field("by_name", &DeviceAdded::by_name),
            field("at", &DeviceAdded::at, &read_time),
        }};
    return reader;
}

const RecordReader<StartedOver>& started_over_reader() {
    static const RecordReader<StartedOver> reader{
        "StartedOver",
        {
            field("id", &StartedOver::id),
            field("by", &StartedOver::by),
            optional_field("by_name", &StartedOver::by_name),
            field("at", &StartedOver::at, &read_time),
        }};
    return reader;
}

// The "kind" value picks the record reader, and its result is wrapped in the variant. The two tags
// must stay equal to those write_notice writes, or saved notices could not be read back.
ReadResult<SyncNotice> read_notice(const Json& value) {
    static const InternallyTaggedReader<SyncNotice> reader{
        "SyncNotice",
        "kind",
        {
            TaggedChoice<SyncNotice>{"device_added",
                                     [](const Json& v) -> ReadResult<SyncNotice> {
                                         return SyncNotice(NT_TRY(device_added_reader()(v)));
                                     }},
            TaggedChoice<SyncNotice>{"started_over",
                                     [](const Json& v) -> ReadResult<SyncNotice> {
                                         return SyncNotice(NT_TRY(started_over_reader()(v)));
                                     }},
        }};
    return reader(value);
}

// An id given twice ends up once in the set. One element that is not a valid id fails the whole
// list.
ReadResult<std::set<DeviceId>> read_id_set(const Json& value) {
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    std::set<DeviceId> out;
    for (const auto& element : value)
        out.insert(NT_TRY(read_device_id(element)));
    return out;
}

// Keeps the order of the file, which is newest first as push_notice builds it. The length is not
// cut here; that happens at the next push.
ReadResult<std::vector<SyncNotice>> read_notice_list(const Json& value) {
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<SyncNotice> out;
    for (const auto& element : value)
        out.push_back(NT_TRY(read_notice(element)));
    return out;
}

// The known set is optional so that "never recorded" and "recorded, but empty" stay apart: the
// writer gives null for the first and [] for the second.
const RecordReader<Notices>& notices_reader() {
    static const RecordReader<Notices> reader{
        "Notices",
        {
            defaulted_field("list", &Notices::list, &read_notice_list),
            optional_field("known", &Notices::known, &read_id_set),
            optional_field("started_over_epoch", &Notices::started_over_epoch, &read_u32),
        }};
    return reader;
}

const RecordReader<PeerFacts>& peer_facts_reader() {
    static const RecordReader<PeerFacts> reader{
        "PeerFacts",
        {
            optional_field("platform", &PeerFacts::platform),
            optional_field("app", &PeerFacts::app),
            optional_field("last_sync_at", &PeerFacts::last_sync_at, &read_time),
        }};
    return reader;
}

// The keys are device ids and the values their facts. A single key that is not an id, or a single
// bad value, fails the whole map instead of being skipped.
ReadResult<Peers> read_peer_map(const Json& value) {
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "a map"));
    Peers out;
    // Of a key given twice the tree keeps the later value, as the file's rule asks.
    for (const auto& [key, facts] : value.items()) {
        auto id = sync::parse_replica_id(key);
        if (!id)
            return std::unexpected(ReadError{"UUID parsing failed: " + id.error()});
        // Two keys spelled differently can parse to the same id; the one visited last then
        // replaces the other.
        out.insert_or_assign(*id, NT_TRY(peer_facts_reader()(facts)));
    }
    return out;
}

// Stands for the file's outer object, whose "devices" member holds the map.
// parse_json_sync_devices_file unwraps it, so callers see only the map.
struct PeersFile {
    Peers devices;
};

const RecordReader<PeersFile>& peers_reader() {
    static const RecordReader<PeersFile> reader{
        "Peers", {defaulted_field("devices", &PeersFile::devices, &read_peer_map)}};
    return reader;
}

const RecordReader<StoredKey>& stored_key_reader() {
    static const RecordReader<StoredKey> reader{
        "StoredKey",
        {
            field("v", &StoredKey::v, &read_u32),
            optional_field("account", &StoredKey::account),
            field("epoch", &StoredKey::epoch, &read_u32),
            field("key", &StoredKey::key),
        }};
    return reader;
}

const RecordReader<AccountHub>& account_hub_reader() {
    static const RecordReader<AccountHub> reader{
        "AccountHub",
        {
            field("id", &AccountHub::id, &read_device_id),
            field("name", &AccountHub::name),
            optional_field("online", &AccountHub::online, &read_bool),
            optional_field("last_seen", &AccountHub::last_seen, &read_u64),
        }};
    return reader;
}

// The hub is optional, so an answer without one is still a valid answer.
const RecordReader<AccountAnswer>& account_answer_reader() {
    static const RecordReader<AccountAnswer> reader{
        "AccountAnswer",
        {optional_field("hub", &AccountAnswer::hub,
                        [](const Json& v) { return account_hub_reader()(v); })}};
    return reader;
}

// An unset time is written as null rather than left out, so the key is there in either case.
void optional_time(json::JsonWriter& w, const std::optional<Time>& at) {
    if (at)
        w.string(format_sync_time(*at));
    else
        w.null();
}

}  // namespace

// Works for every kind of notice because each alternative has an id member. The reference points
// into the notice, so it must not outlive it or be kept across a change to the list.
const std::string& notice_id(const SyncNotice& notice) {
    return std::visit([](const auto& n) -> const std::string& { return n.id; }, notice);
}

// Puts the notice first and removes an older one with the same id. With a, b, c in the list,
// pushing a new b gives b, a, c, so a repeated event moves up instead of appearing twice.
void push_notice(Notices& notices, SyncNotice notice) {
    const std::string id = notice_id(notice);
    std::erase_if(notices.list, [&](const SyncNotice& n) { return notice_id(n) == id; });
    notices.list.insert(notices.list.begin(), std::move(notice));
    // Cutting from the back drops the notices that were pushed longest ago.
    if (notices.list.size() > k_max_notices)
        notices.list.resize(k_max_notices);
}

std::string format_sync_time(Time at) { return format_datetime_utc(at); }

// Both bounds are themselves valid: 253'402'300'799'999 is accepted, while one millisecond more
// would be the year 10000 and gives nullopt. Zero is the start of 1970, and negative values are
// earlier times.
std::optional<Time> time_from_unix_millis(std::int64_t millis) {
    // 0000-01-01 to 9999-12-31T23:59:59.999Z.
    constexpr std::int64_t lowest = -62'167'219'200'000;
    constexpr std::int64_t highest = 253'402'300'799'999;
    if (millis < lowest || millis > highest)
        return std::nullopt;
    // The range is checked before this conversion, so an extreme input never reaches the cast.
    return Time(std::chrono::duration_cast<Time::duration>(std::chrono::milliseconds(millis)));
}

json::ReadResult<SyncSettings> parse_json_sync_settings(std::string_view text) {
    return read_text(text, settings_reader());
}

json::ReadResult<Notices> parse_json_sync_notices_file(std::string_view text) {
    return read_text(text, notices_reader());
}

json::ReadResult<Peers> parse_json_sync_devices_file(std::string_view text) {
    auto file = NT_TRY(read_text(text, peers_reader()));
    return std::move(file.devices);
}

json::ReadResult<StoredKey> parse_json_StoredKey(std::string_view text) {
    return read_text(text, stored_key_reader());
}

json::ReadResult<AccountAnswer> parse_json_AccountAnswer(std::string_view text) {
    return read_text(text, account_answer_reader());
}

// The else branch relies on there being only two kinds of notice. With a third alternative,
// std::get would throw for it, so a new kind needs its own branch here and its own tag in
// read_notice.
void write_notice(json::JsonWriter& w, const SyncNotice& notice) {
    w.begin_object();
    if (const auto* added = std::get_if<DeviceAdded>(&notice)) {
        w.key("kind").string("device_added");
        w.key("id").string(added->id);
        w.key("device").string(added->device);
        w.key("name").string(added->name);
        w.key("by_name").optional_string(added->by_name);
        w.key("at").string(format_sync_time(added->at));
    } else {
        const auto& over = std::get<StartedOver>(notice);
        w.key("kind").string("started_over");
        w.key("id").string(over.id);
        w.key("by").string(over.by);
        w.key("by_name").optional_string(over.by_name);
        w.key("at").string(format_sync_time(over.at));
    }
    w.end_object();
}

// The caller gets the text and has to store it; parse_json_sync_settings reads the same three
// names back.
std::string serialize_sync_settings(const SyncSettings& settings) {
    json::JsonWriter w(json::Layout::pretty);
    w.begin_object();
    w.key("enabled").boolean(settings.enabled);
    w.key("last_sync_at");
    optional_time(w, settings.last_sync_at);
    w.key("rejoining").boolean(settings.rejoining);
    w.end_object();
    return w.take();
}

std::string serialize_sync_notices_file(const Notices& notices) {
    json::JsonWriter w(json::Layout::pretty);
    w.begin_object();
    w.key("list").begin_array();
    for (const auto& notice : notices.list)
        write_notice(w, notice);
    w.end_array();
    w.key("known");
    // An empty set takes this branch and becomes [], while a set that was never recorded becomes
    // null below. Merging the two would lose that difference at the next load.
    if (notices.known) {
        w.begin_array();
        for (const auto& id : *notices.known)
            w.string(sync::uuid_text(id));
        w.end_array();
    } else {
        w.null();
    }
    w.key("started_over_epoch");
    if (notices.started_over_epoch)
        w.unsigned_integer(*notices.started_over_epoch);
    else
        w.null();
    w.end_object();
    return w.take();
}

// Each device becomes an object under the text form of its id, which read_peer_map parses back. A
// device without any facts is still written, with three nulls, so it is not lost.
std::string serialize_sync_devices_file(const Peers& peers) {
    json::JsonWriter w(json::Layout::pretty);
    w.begin_object();
    w.key("devices").begin_object();
    for (const auto& [id, facts] : peers) {
        w.key(sync::uuid_text(id)).begin_object();
        w.key("platform").optional_string(facts.platform);
        w.key("app").optional_string(facts.app);
        w.key("last_sync_at");
        optional_time(w, facts.last_sync_at);
        w.end_object();
    }
    w.end_object();
    w.end_object();
    return w.take();
}

// An unset account is written as null, and the reader accepts the field as optional. The other
// three fields are required when the text is read back.
std::string serialize_StoredKey(const StoredKey& key) {
    json::JsonWriter w(json::Layout::pretty);
    w.begin_object();
    w.key("v").unsigned_integer(key.v);
    w.key("account").optional_string(key.account);
    w.key("epoch").unsigned_integer(key.epoch);
    w.key("key").string(key.key);
    w.end_object();
    return w.take();
}

}  // namespace nt::sync_service

#include "sync/sync_messages.hpp"

#include <algorithm>
#include <array>

#include "core/json_write.hpp"
#include "sync/values.hpp"

namespace nt::sync {

namespace {

using Json = nlohmann::json;
template <typename R>
using Reader = json::RecordReader<R>;

constexpr std::string_view k_collection_fields[] = {"name", "color", "icon", "position", "parent"};
constexpr std::string_view k_tag_fields[] = {"name"};
constexpr std::string_view k_bookmark_fields[] = {
    "url",        "title",       "description", "image_url",  "favicon_url",      "notes",
    "is_favorite", "collection", "triaged_at",  "deleted_at", "source",           "source_name",
    "created_at", "reading_at",  "reading_progress", "read_at", "site_name"};
constexpr std::string_view k_feed_fields[] = {"url", "title", "destination"};
constexpr std::string_view k_group_keys[] = {"entity", "uid", "fields", "gone"};
constexpr std::string_view k_field_keys[] = {"field", "value", "clock"};
constexpr std::string_view k_clock_keys[] = {"hlc", "replica", "counter"};
constexpr std::string_view k_gone_keys[] = {"clock", "merged_into"};

std::string_view text_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get_ref<const std::string&>();
}

CodecResult<void> check_clock_member(const Json& holder) {
    const auto it = holder.find("clock");
    if (it == holder.end())
        return {};
    NT_TRY(expect_object(*it));
    return check_known_keys(*it, k_clock_keys, "clock");
}

bool field_allowed(std::string_view entity, std::string_view field) {
    auto in = [&](std::span<const std::string_view> names) {
        return std::find(names.begin(), names.end(), field) != names.end();
    };
    if (entity == "collection") return in(k_collection_fields);
    if (entity == "tag") return in(k_tag_fields);
    if (entity == "bookmark") return in(k_bookmark_fields);
    if (entity == "feed") return in(k_feed_fields);
    return parse_replica_id(field).has_value();  // link: a tag's uid
}

json::ReadResult<SyncId> read_id(const Json& v) { return read_uuid_text(v); }

const Reader<Clock>& clock_reader() {
    static const Reader<Clock> r{"Clock",
                                 {json::field("hlc", &Clock::hlc),
                                  json::field("replica", &Clock::replica, &read_id),
                                  json::field("counter", &Clock::counter)}};
    return r;
}

json::ReadResult<Json> read_any(const Json& v) { return v; }

const Reader<FieldChange>& field_change_reader() {
    static const Reader<FieldChange> r{"FieldChange",
                                       {json::field("field", &FieldChange::field),
                                        json::field("value", &FieldChange::value, &read_any),
                                        json::field("clock", &FieldChange::clock, &read_Clock_from_content)}};
    return r;
}

const Reader<Gone>& gone_reader() {
    static const Reader<Gone> r{"Gone",
                                {json::field("clock", &Gone::clock, &read_Clock_from_content),
                                 json::optional_field("merged_into", &Gone::merged_into, &read_id)}};
    return r;
}

const Reader<Group>& group_reader() {
    static const Reader<Group> r{
        "Group",
        {json::field("entity", &Group::entity, &read_EntityKind_from_content),
         json::field("uid", &Group::uid, &read_id),
         json::defaulted_field("fields", &Group::fields, json::list_of(&read_FieldChange_from_content)),
         json::optional_field("gone", &Group::gone, &read_Gone_from_content)}};
    return r;
}

json::ReadResult<std::vector<Group>> read_groups(const Json& v) {
    static const auto reader = json::list_of(&read_Group_from_content);
    return reader(v);
}

const Reader<session::Hello>& hello_reader() {
    static const Reader<session::Hello> r{
        "Hello",
        {json::field("proto", &session::Hello::proto), json::field("schema", &session::Hello::schema),
         json::field("vector", &session::Hello::vector, &read_VersionVector_from_content),
         json::field("hub", &session::Hello::hub), json::field("platform", &session::Hello::platform),
         json::field("app", &session::Hello::app)}};
    return r;
}
const Reader<session::Pull>& pull_reader() {
    static const Reader<session::Pull> r{
        "Pull", {json::field("vector", &session::Pull::vector, &read_VersionVector_from_content)}};
    return r;
}
const Reader<session::Changes>& changes_reader() {
    static const Reader<session::Changes> r{
        "Changes",
        {json::field("groups", &session::Changes::groups, &read_groups),
         json::field("covers", &session::Changes::covers, &read_VersionVector_from_content),
         json::field("last", &session::Changes::last)}};
    return r;
}
const Reader<session::Ack>& ack_reader() {
    static const Reader<session::Ack> r{
        "Ack", {json::field("vector", &session::Ack::vector, &read_VersionVector_from_content)}};
    return r;
}
const Reader<session::HubAnswer>& hub_answer_reader() {
    static const Reader<session::HubAnswer> r{"HubAnswer",
                                              {json::field("allow", &session::HubAnswer::allow)}};
    return r;
}
const Reader<session::Error>& error_reader() {
    static const Reader<session::Error> r{
        "Error", {json::field("code", &session::Error::code, &read_PeerErrorCode_from_content)}};
    return r;
}

constexpr std::array<std::string_view, std::variant_size_v<SyncMessage>> k_tags = {
    "hello", "pull", "changes", "ack", "roster", "hub_request", "hub_answer", "error"};

const std::vector<std::string_view>& allowed_members(std::size_t index) {
    static const std::array<std::vector<std::string_view>, std::variant_size_v<SyncMessage>> k = {{
        {"t", "proto", "schema", "vector", "hub", "platform", "app"},
        {"t", "vector"},
        {"t", "groups", "covers", "last"},
        {"t", "vector"},
        {"t", "hub", "devices"},
        {"t"},
        {"t", "allow"},
        {"t", "code"},
    }};
    return k[index];
}

template <typename T, typename R>
CodecResult<SyncMessage> read_as(const R& reader, const Json& v) {
    auto r = reader(v);
    if (!r)
        return std::unexpected(CodecError::malformed(std::move(r.error().message)));
    return SyncMessage(T(std::move(*r)));
}

void write_vector(std::string& out, std::string_view name, const VersionVector& v) {
    out += ",\"";
    out += name;
    out += "\":";
    serialize_version_vector(v, out);
}

void write_members(std::string& out, const session::Hello& m) {
    out += ",\"proto\":" + std::to_string(m.proto);
    out += ",\"schema\":" + std::to_string(m.schema);
    write_vector(out, "vector", m.vector);
    out += m.hub ? ",\"hub\":true" : ",\"hub\":false";
    out += ",\"platform\":";
    json::write_json_string_value(out, m.platform);
    out += ",\"app\":";
    json::write_json_string_value(out, m.app);
}
void write_members(std::string& out, const session::Pull& m) { write_vector(out, "vector", m.vector); }
void write_members(std::string& out, const session::Changes& m) {
    out += ",\"groups\":[";
    for (std::size_t i = 0; i < m.groups.size(); ++i) {
        if (i) out.push_back(',');
        serialize_sync_group(m.groups[i], out);
    }
    out.push_back(']');
    write_vector(out, "covers", m.covers);
    out += m.last ? ",\"last\":true" : ",\"last\":false";
}
void write_members(std::string& out, const session::Ack& m) { write_vector(out, "vector", m.vector); }
void write_members(std::string& out, const Roster& m) {
    // The roster's own text with its opening brace taken off.
    std::string roster;
    serialize_roster(m, roster);
    out.push_back(',');
    out.append(roster, 1);
    out.pop_back();
}
void write_members(std::string&, const session::HubRequest&) {}
void write_members(std::string& out, const session::HubAnswer& m) {
    out += m.allow ? ",\"allow\":true" : ",\"allow\":false";
}
void write_members(std::string& out, const session::Error& m) {
    out += ",\"code\":";
    json::write_json_string_value(out, peer_error_code_text(m.code));
}


// Parser events of a `changes` text turned into its groups as they come. Any event the
// well-formed message would not have stops the parse (the general route then decides).
class ChangesEvents {
  public:
    using string_t = Json::string_t;

    session::Changes out;

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) {
        if (top().where == Where::top && top().key == k_last) {
            out.last = v;
            return true;
        }
        return value(Json(v));
    }
    // As the tree builder: "-0" is a real number.
    bool number_integer(Json::number_integer_t v) { return value(v == 0 ? Json(-0.0) : Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) {
        auto& f = top();
        if (f.where == Where::clock) {
            Clock& c = clock_target();
            (f.key == k_hlc ? c.hlc : c.counter) = v;
            return f.key == k_hlc || f.key == k_counter;
        }
        if (f.where == Where::covers) {
            out.covers.emplace(cover_id_, v);
            return true;
        }
        return value(Json(v));
    }
    bool number_float(Json::number_float_t v, const string_t&) { return value(Json(v)); }
    bool binary(Json::binary_t&) { return false; }
    bool string(string_t& v) {
        auto& f = top();
        switch (f.where) {
            case Where::top:
                return f.key == k_t && v == "changes";
            case Where::group: {
                auto& g = out.groups.back();
                if (f.key == k_entity) {
                    const auto kind = entity_kind_from_text(v);
                    if (!kind)
                        return false;
                    g.entity = *kind;
                    entity_ = std::move(v);
                    return true;
                }
                if (f.key != k_uid)
                    return false;
                const auto id = parse_replica_id(v);
                if (!id)
                    return false;
                g.uid = *id;
                return true;
            }
            case Where::field:
                if (f.key == k_field) {
                    out.groups.back().fields.back().field = std::move(v);
                    return true;
                }
                return value(Json(std::move(v)));
            case Where::clock: {
                if (f.key != k_replica)
                    return false;
                const auto id = parse_replica_id(v);
                if (!id)
                    return false;
                clock_target().replica = *id;
                return true;
            }
            case Where::gone: {
                if (f.key != k_merged_into)
                    return false;
                const auto id = parse_replica_id(v);
                if (!id)
                    return false;
                out.groups.back().gone->merged_into = *id;
                return true;
            }
            default:
                return false;
        }
    }

    bool start_object(std::size_t) {
        if (stack_.empty())
            return push(Where::top);
        auto& f = top();
        switch (f.where) {
            case Where::top:
                return f.key == k_covers && push(Where::covers);
            case Where::groups:
                out.groups.emplace_back();
                return push(Where::group);
            case Where::group:
                if (f.key != k_gone)
                    return false;
                out.groups.back().gone.emplace();
                return push(Where::gone);
            case Where::fields:
                out.groups.back().fields.emplace_back();
                return push(Where::field);
            case Where::field:
                return f.key == k_clock && push(Where::clock);
            case Where::gone:
                return f.key == k_gone_clock && push(Where::clock);
            default:
                return false;
        }
    }
    bool end_object() {
        const Frame f = top();
        stack_.pop_back();
        switch (f.where) {
            case Where::top: return f.seen == (k_t | k_groups | k_covers | k_last);
            case Where::group: {
                if ((f.seen & (k_entity | k_uid)) != (k_entity | k_uid))
                    return false;
                for (const auto& change : out.groups.back().fields)
                    if (!field_allowed(entity_, change.field))
                        return false;
                return true;
            }
            case Where::field: return f.seen == (k_field | k_value | k_clock);
            case Where::clock: return f.seen == (k_hlc | k_replica | k_counter);
            case Where::gone: return (f.seen & k_gone_clock) != 0;
            default: return true;  // covers
        }
    }
    bool start_array(std::size_t) {
        if (stack_.empty())
            return false;
        auto& f = top();
        if (f.where == Where::top && f.key == k_groups)
            return push(Where::groups);
        if (f.where == Where::group && f.key == k_fields)
            return push(Where::fields);
        return false;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool key(string_t& k) {
        auto& f = top();
        unsigned bit = 0;
        switch (f.where) {
            case Where::top:
                bit = k == "t" ? k_t : k == "groups" ? k_groups : k == "covers" ? k_covers : k == "last" ? k_last : 0;
                break;
            case Where::group:
                bit = k == "entity" ? k_entity : k == "uid" ? k_uid : k == "fields" ? k_fields : k == "gone" ? k_gone : 0;
                break;
            case Where::field:
                bit = k == "field" ? k_field : k == "value" ? k_value : k == "clock" ? k_clock : 0;
                break;
            case Where::clock:
                bit = k == "hlc" ? k_hlc : k == "replica" ? k_replica : k == "counter" ? k_counter : 0;
                break;
            case Where::gone:
                bit = k == "clock" ? k_gone_clock : k == "merged_into" ? k_merged_into : 0;
                break;
            case Where::covers: {
                // Two spellings of one id would leave it to the general route's order.
                const auto id = parse_replica_id(k);
                if (!id || out.covers.contains(*id))
                    return false;
                cover_id_ = *id;
                return true;
            }
            default:
                return false;
        }
        if (bit == 0 || (f.seen & bit) != 0)
            return false;
        f.seen |= bit;
        f.key = bit;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  private:
    enum class Where : std::uint8_t { top, groups, group, fields, field, clock, gone, covers };
    // Each object's keys as bits (bits of different objects may share values).
    static constexpr unsigned k_t = 1, k_groups = 2, k_covers = 4, k_last = 8;
    static constexpr unsigned k_entity = 1, k_uid = 2, k_fields = 4, k_gone = 8;
    static constexpr unsigned k_field = 1, k_value = 2, k_clock = 4;
    static constexpr unsigned k_hlc = 1, k_replica = 2, k_counter = 4;
    static constexpr unsigned k_gone_clock = 1, k_merged_into = 2;

    struct Frame {
        Where where;
        unsigned seen = 0;
        unsigned key = 0;
    };
    std::vector<Frame> stack_;
    std::string entity_;
    SyncId cover_id_{};

    Frame& top() { return stack_.back(); }
    bool push(Where w) {
        stack_.push_back(Frame{w});
        return true;
    }
    // The clock being read: a field change's or the group's gone.
    Clock& clock_target() {
        const Where parent = stack_[stack_.size() - 2].where;
        auto& g = out.groups.back();
        return parent == Where::gone ? g.gone->clock : g.fields.back().clock;
    }
    // A field change's value; scalars only, nested values are left to the general route.
    bool value(Json&& v) {
        auto& f = top();
        if (f.where != Where::field || f.key != k_value)
            return false;
        out.groups.back().fields.back().value = std::move(v);
        return true;
    }
};
}  // namespace

std::string_view platform_name() { return "linux"; }

CodecResult<void> validate_change_groups(std::span<const nlohmann::json> groups) {
    for (const auto& group : groups) {
        NT_TRY(expect_object(group));
        NT_TRY(check_known_keys(group, k_group_keys, "group"));
        const std::string_view entity = text_member(group, "entity");
        if (entity != "tag" && entity != "feed" && entity != "link" && entity != "bookmark" &&
            entity != "collection")
            return std::unexpected(CodecError::unknown_field("entity " + std::string(entity)));
        if (const auto fields = group.find("fields"); fields != group.end() && fields->is_array()) {
            for (const auto& change : *fields) {
                NT_TRY(expect_object(change));
                NT_TRY(check_known_keys(change, k_field_keys, "field"));
                NT_TRY(check_clock_member(change));
                const std::string_view field = text_member(change, "field");
                if (!field_allowed(entity, field))
                    return std::unexpected(CodecError::unknown_field(std::string(entity) + "." +
                                                                     std::string(field)));
            }
        }
        if (const auto gone = group.find("gone"); gone != group.end() && !gone->is_null()) {
            NT_TRY(expect_object(*gone));
            NT_TRY(check_known_keys(*gone, k_gone_keys, "gone"));
            NT_TRY(check_clock_member(*gone));
        }
    }
    return {};
}

json::ReadResult<Clock> read_Clock_from_content(const nlohmann::json& value) {
    return clock_reader()(value);
}
json::ReadResult<FieldChange> read_FieldChange_from_content(const nlohmann::json& value) {
    return field_change_reader()(value);
}
json::ReadResult<Gone> read_Gone_from_content(const nlohmann::json& value) {
    return gone_reader()(value);
}
json::ReadResult<Group> read_Group_from_content(const nlohmann::json& value) {
    return group_reader()(value);
}

json::ReadResult<EntityKind> read_EntityKind_from_content(const nlohmann::json& value) {
    static constexpr std::string_view k_names[] = {"collection", "tag", "bookmark", "link", "feed"};
    if (!value.is_string())
        return std::unexpected(json::invalid_type(value, "string or map"));
    const auto kind = entity_kind_from_text(value.get_ref<const std::string&>());
    if (!kind)
        return std::unexpected(json::unknown_variant(value.get_ref<const std::string&>(), k_names));
    return *kind;
}

json::ReadResult<VersionVector> read_VersionVector_from_content(const nlohmann::json& value) {
    if (!value.is_object())
        return std::unexpected(json::invalid_type(value, "a map"));
    VersionVector out;
    for (const auto& [key, counter] : value.items()) {
        auto id = read_uuid_text(Json(key));
        if (!id)
            return std::unexpected(std::move(id.error()));
        out[*id] = NT_TRY(json::read_u64(counter));
    }
    return out;
}

std::string_view sync_message_tag(const SyncMessage& message) { return k_tags[message.index()]; }

std::string sync_message_json(const SyncMessage& message) {
    std::string out;
    out.reserve(128);
    out += "{\"t\":\"";
    out += sync_message_tag(message);
    out += '"';
    std::visit([&](const auto& m) { write_members(out, m); }, message);
    out += '}';
    return out;
}

CodecResult<std::vector<std::uint8_t>> pack_sync_message(const SyncMessage& message) {
    return pack_json_text(sync_message_json(message));
}

CodecResult<SyncMessage> read_sync_message(const nlohmann::json& value) {
    const auto tag = NT_TRY(read_message_tag(value));
    std::size_t index = k_tags.size();
    for (std::size_t i = 0; i < k_tags.size(); ++i)
        if (k_tags[i] == tag)
            index = i;
    if (index == k_tags.size())
        return std::unexpected(CodecError::unknown_message(tag));
    NT_TRY(check_known_keys(value, allowed_members(index), tag));
    switch (index) {
        case 0: {
            auto message = NT_TRY(read_as<session::Hello>(hello_reader(), value));
            const auto& hello = std::get<session::Hello>(message);
            if (!is_platform_token(hello.platform))
                return std::unexpected(CodecError::malformed("hello.platform " + quoted_form(hello.platform)));
            if (!is_clean_short_text(hello.app))
                return std::unexpected(CodecError::malformed("hello.app " + quoted_form(hello.app)));
            return message;
        }
        case 1: return read_as<session::Pull>(pull_reader(), value);
        case 2: {
            if (const auto groups = value.find("groups"); groups != value.end() && groups->is_array())
                NT_TRY(validate_change_groups(groups->get_ref<const Json::array_t&>()));
            return read_as<session::Changes>(changes_reader(), value);
        }
        case 3: return read_as<session::Ack>(ack_reader(), value);
        case 4: {
            if (const auto devices = value.find("devices"); devices != value.end() && devices->is_array()) {
                static constexpr std::string_view k_entry_keys[] = {"id", "key"};
                for (const auto& entry : *devices) {
                    NT_TRY(expect_object(entry));
                    NT_TRY(check_known_keys(entry, k_entry_keys, "roster.devices"));
                }
            }
            auto roster = read_Roster_from_content(value);
            if (!roster)
                return std::unexpected(CodecError::malformed(std::move(roster.error().message)));
            return SyncMessage(std::move(*roster));
        }
        case 5: return SyncMessage(session::HubRequest{});
        case 6: return read_as<session::HubAnswer>(hub_answer_reader(), value);
        default: return read_as<session::Error>(error_reader(), value);
    }
}

std::optional<session::Changes> read_changes_text_directly(std::string_view text) {
    static constexpr std::string_view k_opening = "{\"t\":\"changes\"";
    if (!text.starts_with(k_opening))
        return std::nullopt;
    ChangesEvents events;
    try {
        if (!Json::sax_parse(text.data(), text.data() + text.size(), &events, Json::input_format_t::json, true,
                             false))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(events.out);
}

CodecResult<SyncMessage> unpack_sync_message(std::span<const std::uint8_t> body,
                                             std::size_t* text_bytes) {
    const auto text = NT_TRY(inflate_body_text(body, MAX_INFLATED_BODY_BYTES));
    if (text_bytes)
        *text_bytes = text.size();
    // Batches are most of what arrives and by far the largest; a tree of one costs more to
    // build and free than the reading itself.
    if (auto changes = read_changes_text_directly(text))
        return SyncMessage(std::move(*changes));
    auto value = parse_message_text(text);
    if (!value)
        return std::unexpected(CodecError::malformed(std::move(value.error().message)));
    return read_sync_message(*value);
}

}  // namespace nt::sync

/*
 * Makes, reads, writes and renews the device identity, and takes an account id out of a token. A
 * load parses the text, checks version and device id and opens the key; it ends in a good
 * identity, in damage (the file is set aside and a new identity written) or in an error that
 * leaves the file where it is. Above that sits one slot in SyncState, guarded by identity_mutex,
 * whose `kept` flag says that the file holds the slot's identity. peek_device_identity may fill
 * the slot from memory alone; ensure_device_identity later writes that same identity, so a device
 * id already shown stays the same.
 */
#include "sync_service/identity.hpp"

#include <sodium.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "records/base64.hpp"
#include "sync/session_types.hpp"
#include "sync_service/state.hpp"

namespace nt::sync_service {

namespace fs = std::filesystem;

namespace {

struct Stored {
    std::uint32_t v = 0;
    std::string device;
    std::string key;
    std::string name;
};

// Built once, at the first call; the language makes that first construction safe between threads.
const json::RecordReader<Stored>& stored_reader() {
    static const json::RecordReader<Stored> reader{
        "Stored",
        {
            json::field("v", &Stored::v, &json::read_u32),
            json::field("device", &Stored::device),
            json::field("key", &Stored::key),
            json::field("name", &Stored::name),
        }};
    return reader;
}

std::optional<Stored> parse_stored(std::string_view text) {
    // nlohmann's parser skips a leading UTF-8 byte order mark, so text that starts with one is
    // refused here, before it is parsed.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    auto parsed = json::read_json_text_by_tree(
        text,
        [](const nlohmann::json& value) -> json::ReadResult<Stored> {
            // An array reaches the record reader only with exactly four elements, one for each
            // member of Stored; three or five are refused by length.
            if (value.is_array() && value.size() != 4)
                return std::unexpected(json::invalid_length(value.size(), "4 elements"));
            return stored_reader()(value);
        },
        sync::k_sync_text_rules);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

// Null unless the bytes have the exact document length and hold a readable Ed25519 pair.
// check_stored leans on this twice: to tell a plain key from a protected one, and to check what
// the protection gave back.
std::shared_ptr<const sync::IdentityDocument> document_of(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != sync::k_identity_document_bytes || !sync::ed25519_keypair_from_pkcs8(bytes))
        return nullptr;
    auto doc = std::make_shared<sync::IdentityDocument>();
    std::memcpy(doc->data(), bytes.data(), bytes.size());
    return doc;
}

// sodium_memzero is not optimised away as a plain memset before a free may be. The string keeps
// its length; only its bytes become zero.
void wipe(std::string& bytes) {
    sodium_memzero(bytes.data(), bytes.size());
}

// The outcome decides the file's fate in load_identity_file: invalid has it set aside and
// replaced, unavailable leaves it in place for a later try.
enum class Reading { valid, invalid, unavailable };

struct ReadIdentity {
    Reading outcome = Reading::invalid;
    DeviceIdentity identity;
    bool plain_form = false;
    std::string unavailable_reason;
};

// `out` starts as invalid, so every early return that does not set another outcome means damage.
ReadIdentity check_stored(const Stored& stored, DataProtection& protection) {
    ReadIdentity out;
    if (stored.v != 1)
        return out;
    auto id = sync::parse_replica_id(stored.device);
    if (!id || *id == sync::DeviceId{})
        return out;
    auto raw = records::decode_base64(stored.key);
    if (!raw)
        return out;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw->data()),
                                              raw->size());
    auto doc = document_of(bytes);
    // The plain form is tried first. Bytes that are no key document are taken as protected and
    // handed to the protection.
    if (doc) {
        out.plain_form = true;
    } else {
        auto opened = protection.unprotect(ProtectedUse::device_key, bytes);
        if (!opened) {
            wipe(*raw);
            // Only an unavailable protection is singled out here; another failure to open leaves
            // the outcome invalid, and the file is then replaced.
            if (opened.error().kind == UnprotectError::Kind::unavailable) {
                out.outcome = Reading::unavailable;
                out.unavailable_reason = opened.error().message;
            }
            return out;
        }
        doc = document_of(*opened);
        // document_of has made its own copy by now, so the opened bytes can go whether or not they
        // were a document.
        sodium_memzero(opened->data(), opened->size());
    }
    // In the plain form these bytes are the private key itself. The failed unprotect above returns
    // early and so wipes them for itself.
    wipe(*raw);
    if (!doc)
        return out;
    out.outcome = Reading::valid;
    out.identity = DeviceIdentity{std::move(doc), device_name_or_default(stored.name), *id};
    return out;
}

// A random version 4 UUID. Ids must differ between devices, so the process ends rather than go on
// without random bytes.
sync::DeviceId new_device_id() {
    sync::DeviceId id{};
    if (!sync::system_random_bytes(id.data(), id.size())) {
        std::fputs("could not retrieve random bytes for uuid: the system random source failed\n",
                   stderr);
        std::abort();
    }
    // The high four bits of byte 6 become the version and the top two of byte 8 the variant: 0xAB
    // turns into 0x4B, and 0xFF into 0xBF.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    return id;
}

// Reads the file as it lies: none when it does not exist.
std::expected<std::optional<std::string>, std::error_code> read_identity_text(const fs::path& path) {
    // Text in a broken encoding comes back as an error. It is turned into a text that cannot
    // parse, so that the load treats it as damage and not as a failed read.
    auto text = read_text_if_present(path);
    if (!text && text.error() == std::errc::illegal_byte_sequence)
        return std::optional<std::string>(std::string("\xFF"));  // not JSON: set aside
    return text;
}

}  // namespace

// The suffixes go in a fixed order: "studio.lan.local" becomes "studio", but "studio.local.lan"
// becomes "studio.local", since ".local" is not looked for again.
std::string computer_name_from(std::string_view host) {
    std::string_view name = trim_white_space(host);
    while (name.ends_with(".local"))
        name.remove_suffix(6);
    while (name.ends_with(".lan"))
        name.remove_suffix(4);
    if (name.empty())
        return "Computer";
    return std::string(name);
}

std::string computer_name() {
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host) != 0)
        return computer_name_from("");
    // POSIX leaves it open whether a name that was cut short ends in a zero byte, so the last byte
    // is set before the buffer is read as a C string.
    host[HOST_NAME_MAX] = '\0';
    const std::string_view text(host);
    // A host name that is not UTF-8 counts as empty and gives "Computer".
    return computer_name_from(utf8::is_valid(text) ? text : std::string_view());
}

std::string device_name_or_default(std::string_view proposed) {
    const std::string_view trimmed = trim_white_space(proposed);
    return sync::clip_device_name(trimmed.empty() ? computer_name() : std::string(trimmed));
}

// Touches no file: the caller decides whether the identity is saved. An empty proposal takes the
// computer's name.
DeviceIdentity new_device_identity(std::string_view proposed) {
    auto doc = sync::generate_ed25519_pkcs8();
    if (!doc) {
        std::fputs("the system random source works\n", stderr);
        std::abort();
    }
    auto shared = std::make_shared<sync::IdentityDocument>();
    std::memcpy(shared->data(), doc->data(), doc->size());
    return DeviceIdentity{std::move(shared), device_name_or_default(proposed), new_device_id()};
}

// key_document must not be null. The key is protected before the write, so a protection that fails
// leaves the present file as it was.
IdentityResult<void> save_identity_file(const DeviceIdentity& identity, const fs::path& path,
                                        DataProtection& protection) {
    auto sealed = protection.protect(
        ProtectedUse::device_key,
        std::span<const std::uint8_t>(identity.key_document->data(), identity.key_document->size()));
    if (!sealed)
        return std::unexpected(IdentityError{std::move(sealed.error())});
    json::JsonWriter w(json::Layout::pretty);
    w.begin_object();
    w.key("v").unsigned_integer(1);
    w.key("device").string(sync::uuid_text(identity.device_id));
    w.key("key").string(records::encode_base64(*sealed));
    w.key("name").string(identity.name);
    w.end_object();
    if (auto written = write_json_file(path, w.text(), WriteMode::durable, FileAccess::secret);
        !written)
        return std::unexpected(IdentityError{written.error().message()});
    return {};
}

IdentityResult<DeviceIdentity> load_identity_file(const fs::path& path, DataProtection& protection) {
    auto text = read_identity_text(path);
    if (!text)
        return std::unexpected(IdentityError{text.error().message()});
    if (*text) {
        if (auto stored = parse_stored(**text)) {
            auto read = check_stored(*stored, protection);
            if (read.outcome == Reading::valid) {
                // A key written plain (by a run that could not protect it) is protected now,
                // not at some later write that may never come.
                if (read.plain_form)
                    static_cast<void>(save_identity_file(
                        DeviceIdentity{read.identity.key_document, stored->name,
                                       read.identity.device_id},
                        path, protection));
                return std::move(read.identity);
            }
            // The store could not open the key now: a read error, tried again later. Only
            // what does not parse or fails authentication is damage.
            if (read.outcome == Reading::unavailable)
                return std::unexpected(IdentityError{read.unavailable_reason});
        }
        // Reached for text that does not parse or check, not for a missing file or an unavailable
        // protection. It comes before the save below, which writes to the same path.
        set_aside_damaged(path);
    }
    DeviceIdentity fresh = new_device_identity("");
    // When this fails the new identity is dropped with the error, and a later load makes a
    // different one.
    NT_TRY(save_identity_file(fresh, path, protection));
    return fresh;
}

DeviceIdentity peek_device_identity(SyncState& state) {
    std::lock_guard hold(state.identity_mutex);
    auto& slot = state.identity_slot;
    if (slot.identity)
        return *slot.identity;
    std::error_code ec;
    const bool exists = fs::exists(state.identity_path, ec);
    // exists also answers false on an error, so `ec` is checked too: only a file known to be
    // missing leads to an identity made in memory.
    if (!exists && !ec) {
        slot.identity = new_device_identity("");
        slot.kept = false;
        return *slot.identity;
    }
    auto loaded = load_identity_file(state.identity_path, *state.protection);
    if (!loaded)
        return new_device_identity("");
    slot.identity = *loaded;
    slot.kept = true;
    return *slot.identity;
}

IdentityResult<DeviceIdentity> ensure_device_identity(SyncState& state) {
    std::lock_guard hold(state.identity_mutex);
    auto& slot = state.identity_slot;
    if (slot.identity && slot.kept)
        return *slot.identity;
    // Moving out of an optional leaves it engaged, hence the reset. From here a failure leaves the
    // slot empty, and the next call goes to the file.
    std::optional<DeviceIdentity> unkept = std::move(slot.identity);
    slot.identity.reset();
    slot.kept = false;
    if (unkept) {
        std::error_code ec;
        const bool exists = fs::exists(state.identity_path, ec);
        // If a file has appeared since the identity was made, the file wins and the unkept
        // identity is dropped.
        if (!exists && !ec) {
            NT_TRY(save_identity_file(*unkept, state.identity_path, *state.protection));
            slot.identity = std::move(unkept);
            slot.kept = true;
            return *slot.identity;
        }
    }
    auto loaded = NT_TRY(load_identity_file(state.identity_path, *state.protection));
    slot.identity = loaded;
    slot.kept = true;
    return loaded;
}

IdentityResult<void> save_device_identity(SyncState& state, DeviceIdentity identity) {
    // Written under the identity lock, so that a rename and a renewal cannot cross: the
    // file and the held identity always name the same device.
    std::lock_guard hold(state.identity_mutex);
    // The slot changes only after the write has succeeded, so a failed save leaves the earlier
    // identity in use.
    NT_TRY(save_identity_file(identity, state.identity_path, *state.protection));
    state.identity_slot.identity = std::move(identity);
    state.identity_slot.kept = true;
    return {};
}

IdentityResult<void> renew_revoked_identity(SyncState& state) {
    bool revoked = false;
    {
        // live_mutex is released before the identity functions take identity_mutex, so the two are
        // not held together here.
        std::lock_guard hold(state.live_mutex);
        revoked = state.live.stop_reason == StopReason::Revoked;
    }
    if (!revoked)
        return {};
    // Only the name is carried over; the key pair and the device id are new.
    const DeviceIdentity current = peek_device_identity(state);
    return save_device_identity(state, new_device_identity(current.name));
}

std::optional<std::string> account_id_from_token(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    std::string_view piece = token.substr(first + 1);
    // A second dot is not required: "a.b" and "a.b.c" both give "b".
    if (const auto second = piece.find('.'); second != std::string_view::npos)
        piece = piece.substr(0, second);
    while (piece.ends_with('='))
        piece.remove_suffix(1);
    // URL-safe alphabet without padding, turned into the standard padded form.
    std::string standard(piece);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
        else if (c == '+' || c == '/')
            return std::nullopt;
    }
    // One character left over carries 6 bits, too few for a byte, so no padding could make such a
    // length valid.
    if (standard.size() % 4 == 1)
        return std::nullopt;
    // Six characters get "==" and seven get "=".
    while (standard.size() % 4 != 0)
        standard += '=';
    auto bytes = records::decode_base64(standard);
    if (!bytes)
        return std::nullopt;
    auto value = json::parse_json(*bytes);
    if (!value || !value->is_object())
        return std::nullopt;
    const auto it = value->find("sub");
    if (it == value->end() || !it->is_string())
        return std::nullopt;
    auto sub = it->get<std::string>();
    if (sub.empty() || sub.find('\0') != std::string::npos)
        return std::nullopt;
    return sub;
}

}  // namespace nt::sync_service

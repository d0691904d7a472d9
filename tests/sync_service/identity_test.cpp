// The device identity file: what reads, what is set aside, what the name becomes, the key's
// protection, and the account id of a token.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/base64.hpp"
#include "sync_service/identity.hpp"
#include "sync_service_support.hpp"

namespace nt::sync_service {
namespace {

using namespace testing;

// Base64 of the key document as it is, without protection: the plain form that a load accepts and
// then seals.
std::string plain_key_text(const DeviceIdentity& identity) {
    return records::encode_base64(std::span<const unsigned char>(identity.key_document->data(),
                                                                 identity.key_document->size()));
}

// The parts are joined without escaping, so none may hold a quote or backslash; v goes in bare, as
// a JSON number.
std::string identity_text(std::string_view v, std::string_view device, std::string_view key,
                          std::string_view name) {
    return "{\"v\":" + std::string(v) + ",\"device\":\"" + std::string(device) + "\",\"key\":\"" +
           std::string(key) + "\",\"name\":\"" + std::string(name) + "\"}";
}

constexpr std::string_view k_device = "5b8c1f3e-2d4a-4e6f-9a1b-3c5d7e9f0a2b";

TEST(SyncIdentity, DamagedFilesAreSetAsideAndReplaced) {
    auto keys = std::make_shared<MemoryKeyStore>();
    auto protection = make_sync_protection(keys, {});
    const DeviceIdentity good = new_device_identity("Desk");
    std::string random83(83, '\x11');
    const std::string garbage = records::encode_base64(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(random83.data()), 83));
    const std::string sealed_garbage = records::encode_base64(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>("NTP1xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), 45));
    // The texts fail at different points: the format number, the all-zero id, the base64 text, the
    // bytes beneath sound base64, missing members, JSON, UTF-8, and text after the object.
    const std::string cases[] = {
        identity_text("2", k_device, plain_key_text(good), "Desk"),
        identity_text("1", "00000000-0000-0000-0000-000000000000", plain_key_text(good), "Desk"),
        identity_text("1", k_device, "not base64!", "Desk"),
        identity_text("1", k_device, plain_key_text(good) + "=", "Desk"),
        identity_text("1", k_device, garbage, "Desk"),
        identity_text("1", k_device, sealed_garbage, "Desk"),
        "{\"v\":1}",
        "not json",
        "\xFF\xFE",
        identity_text("1", k_device, plain_key_text(good), "Desk") + " x",
    };
    for (const auto& text : cases) {
        const fs::path folder = fresh_folder("damaged");
        write_file(folder / "sync-device.json", text);
        auto loaded = load_identity_file(folder / "sync-device.json", *protection);
        ASSERT_TRUE(loaded) << text;
        EXPECT_EQ(read_file(folder / "sync-device.json.damaged"), text);
        // Nothing is carried over from a damaged file, even where its id and name are readable:
        // the id is new and the name is the computer's, not Desk.
        EXPECT_NE(sync::uuid_text(loaded->device_id), k_device) << text;
        EXPECT_EQ(loaded->name, computer_name());
        // The replacement is already on disk when the load returns, so the next run finds the same
        // id.
        const auto written = nlohmann::json::parse(read_file(folder / "sync-device.json"));
        EXPECT_EQ(written["device"], sync::uuid_text(loaded->device_id));
    }
}

TEST(SyncIdentity, PlainFormIsReadAndProtectedAtOnce) {
    const fs::path folder = fresh_folder("plain");
    auto keys = std::make_shared<MemoryKeyStore>();
    auto protection = make_sync_protection(keys, {});
    const DeviceIdentity good = new_device_identity("Desk");
    // The array form of the record reads too.
    write_file(folder / "sync-device.json",
               "[1,\"" + std::string(k_device) + "\",\"" + plain_key_text(good) + "\",\"Desk\"]");
    auto loaded = load_identity_file(folder / "sync-device.json", *protection);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(sync::uuid_text(loaded->device_id), k_device);
    EXPECT_EQ(loaded->name, "Desk");
    const auto written = nlohmann::json::parse(read_file(folder / "sync-device.json"));
    EXPECT_EQ(written["device"], k_device);
    // The load itself rewrote the file: same id, but the key no longer stands there in its plain
    // form.
    EXPECT_NE(written["key"], plain_key_text(good));
    EXPECT_FALSE(fs::exists(folder / "sync-device.json.damaged"));
    // The protected form reads back as the same key.
    auto again = load_identity_file(folder / "sync-device.json", *protection);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key_document->bytes(), good.key_document->bytes());
}

TEST(SyncIdentity, StoredNamesAreReadButNotRewritten) {
    auto keys = std::make_shared<MemoryKeyStore>();
    auto protection = make_sync_protection(keys, {});
    const DeviceIdentity good = new_device_identity("Desk");
    // 127 letters and the two-unit character make 129 code units. The character cannot be cut in
    // half, so it goes whole and 127 are left, not 128.
    std::string long_name(127, 'n');
    long_name += "\xF0\x9F\x98\x80";  // above U+FFFF: two code units, one too many
    const std::pair<std::string, std::string> cases[] = {
        {"", computer_name()},
        {" \t \n", computer_name()},
        {long_name, std::string(127, 'n')},
    };
    for (const auto& [stored, read] : cases) {
        const fs::path folder = fresh_folder("names");
        DeviceIdentity with_name{good.key_document, stored, *sync::parse_replica_id(k_device)};
        ASSERT_TRUE(save_identity_file(with_name, folder / "sync-device.json", *protection));
        const std::string before = read_file(folder / "sync-device.json");
        auto loaded = load_identity_file(folder / "sync-device.json", *protection);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->name, read);
        // The substitute name exists only in the loaded identity; the stored one stays as it was.
        EXPECT_EQ(read_file(folder / "sync-device.json"), before);
    }
}

TEST(SyncIdentity, ALockedStoreIsNoDamage) {
    SyncApp app(fresh_folder("locked"));
    auto kept = ensure_device_identity(*app.state);
    ASSERT_TRUE(kept);
    const std::string before = read_file(app.folder / "sync-device.json");

    // A later run whose secret store cannot be read now.
    app.keys->unavailable = true;
    // A new protection object, since the one in app has already used the store and could answer
    // without asking it again.
    auto protection = make_sync_protection(app.keys, {});
    auto loaded = load_identity_file(app.folder / "sync-device.json", *protection);
    // An unreadable store says nothing about the file, so the load fails and neither replaces the
    // file nor sets it aside.
    EXPECT_FALSE(loaded);
    EXPECT_EQ(read_file(app.folder / "sync-device.json"), before);
    EXPECT_FALSE(fs::exists(app.folder / "sync-device.json.damaged"));

    // A second app on the same folder, with a key store of its own that holds the same key but
    // does not answer yet.
    SyncApp later(app.folder);
    later.keys->unavailable = true;
    later.keys->key = app.keys->key;
    // Peeking still gives an identity to show, with a different id, while ensuring fails; neither
    // may write, or the kept id would be lost.
    const DeviceIdentity shown = peek_device_identity(*later.state);
    EXPECT_NE(shown.device_id, kept->device_id);
    EXPECT_FALSE(ensure_device_identity(*later.state));
    EXPECT_EQ(read_file(app.folder / "sync-device.json"), before);
    // Once the store answers again, the kept id is back.
    later.keys->unavailable = false;
    auto back = ensure_device_identity(*later.state);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device_id, kept->device_id);
}

TEST(SyncIdentity, RenewalAfterRevocationKeepsTheName) {
    SyncApp app(fresh_folder("renew"));
    auto kept = ensure_device_identity(*app.state);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(save_device_identity(*app.state, DeviceIdentity{kept->key_document, "Den", kept->device_id}));
    // Without a stop for revocation the call succeeds and changes nothing.
    ASSERT_TRUE(renew_revoked_identity(*app.state));
    EXPECT_EQ(peek_device_identity(*app.state).device_id, kept->device_id);
    {
        // The block ends the lock before the renewal is called, so the renewal is free to take
        // live_mutex itself.
        std::lock_guard hold(app.state->live_mutex);
        app.state->live.stop_reason = StopReason::Revoked;
    }
    ASSERT_TRUE(renew_revoked_identity(*app.state));
    const DeviceIdentity renewed = peek_device_identity(*app.state);
    EXPECT_NE(renewed.device_id, kept->device_id);
    EXPECT_EQ(renewed.name, "Den");
    // The new id has to be on disk as well as in memory, or a restart would bring back the revoked
    // one.
    auto read = load_identity_file(app.folder / "sync-device.json", *app.state->protection);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->device_id, renewed.device_id);
}

TEST(SyncIdentity, ComputerNames) {
    // Trailing .local endings go first, repeated ones too, then .lan. So pc.lan.local becomes
    // pc.lan and then pc, while PC.local.lan only loses .lan and keeps its .local. If nothing is
    // left, the name is Computer.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "Computer"},          {"  \t", "Computer"}, {"OFFICE.local.local", "OFFICE"},
        {"PC.local.lan", "PC.local"}, {"pc.lan.local", "pc"}, {" desk ", "desk"},
        {".local", "Computer"},
    };
    for (const auto& [host, name] : cases)
        EXPECT_EQ(computer_name_from(host), name) << host;
    EXPECT_FALSE(computer_name().empty());
    EXPECT_EQ(device_name_or_default("  Den  "), "Den");
}

TEST(SyncIdentity, AccountIdOfAToken) {
    // Makes the middle piece of a token: base64 in the URL alphabet, with the = padding cut unless
    // padded is set.
    const auto piece = [](std::string_view json, bool padded = false) {
        std::string text = records::encode_base64(std::span<const unsigned char>(
            reinterpret_cast<const unsigned char*>(json.data()), json.size()));
        for (char& c : text)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        if (!padded)
            while (text.ends_with('='))
                text.pop_back();
        return text;
    };
    // Padding and the third piece are optional. The JSON of the second case is 16 bytes, so its
    // piece keeps a == here. No account comes from a sub that is missing, a number, empty or holds
    // a NUL, nor from a piece that is no JSON object.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"h." + piece(R"({"sub":"acct-1","n":"?>"})") + ".s", "acct-1"},
        {"h." + piece(R"({"sub":"acct-2"})", true) + ".s", "acct-2"},
        {"h." + piece(R"({"sub":"acct-3"})"), "acct-3"},
        {"no-dots", std::nullopt},
        {"h." + piece(R"({"other":1})") + ".s", std::nullopt},
        {"h." + piece(R"({"sub":1})") + ".s", std::nullopt},
        {"h." + piece(R"({"sub":""})") + ".s", std::nullopt},
        {"h." + piece(std::string_view("{\"sub\":\"a\\u0000b\"}")) + ".s", std::nullopt},
        {"h.!!!.s", std::nullopt},
        {"h." + piece("[1]") + ".s", std::nullopt},
    };
    for (const auto& [token, account] : cases)
        EXPECT_EQ(account_id_from_token(token), account) << token;
}

}  // namespace
}  // namespace nt::sync_service

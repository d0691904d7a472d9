// The sync report's lines and the account lookup's address and answers.

#include <regex>

#include <gtest/gtest.h>

#include "records/base64.hpp"
#include "sync/replica_id.hpp"
#include "sync_service/account_lookup.hpp"
#include "sync_service/report.hpp"
#include "sync_service/status.hpp"
#include "sync_service_support.hpp"

namespace nt::sync_service {
namespace {

using namespace testing;

// Checks the sync report as text and the account lookup as plain functions. The report tests set
// up a SyncApp on its own folder, change what the report draws on (files, the key store, the
// client slot, the live state) and compare the lines of a newly built report. The lookup tests
// need no app: one turns relay addresses into account addresses, the other turns an HTTP status
// and body into JSON or an error. Shared state is changed under its mutex, in a block that ends
// before the next report is built.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (;;) {
        const auto end = text.find('\n', at);
        // Without a further newline the rest of the text is the last line. "a\nb" gives "a" and
        // "b", and "a\n" gives "a" and an empty line.
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return lines;
        at = end + 1;
    }
}

TEST(SyncReport, FreshInstall) {
    SyncApp app(fresh_folder("report"));
    const std::string report = build_sync_report(app.app());
    // A newline at the end would show up in lines_of as an extra empty line and upset the count
    // below.
    EXPECT_FALSE(report.ends_with('\n'));
    const auto lines = lines_of(report);
    const std::string own = short_device_id(peek_device_identity(*app.state).device_id);
    const std::vector<std::string> fixed = {
        "Noral Tac sync report",
        "app: 1.2.3 on linux",
        "relay: relay.example",
        "service: yes",
        "enabled: false",
        "phase: Off",
        "stop: none",
        "error: None",
        "last close: none",
        "rejoining: false",
    };
    // 10 fixed lines, the seq line, 9 more and one log line make 21. The assertion stops the test
    // here if any are missing, as the code below reads up to index 20.
    ASSERT_EQ(lines.size(), 21u) << report;
    for (std::size_t i = 0; i < fixed.size(); ++i)
        EXPECT_EQ(lines[i], fixed[i]);
    // Matched by its form only, since the number itself isn't fixed by this test.
    EXPECT_TRUE(std::regex_match(lines[10], std::regex(R"(seq: \d+)"))) << lines[10];
    const std::vector<std::string> rest = {
        "this device: " + own + " (Unregistered)",
        "hub: none (this device: false)",
        "key: epoch none, no file",
        "last sync: never",
        "pairing: None",
        "hub change: None",
        "notices: 0",
        "devices: 0 (removed ones too)",
        "log (last 1 lines):",
    };
    // The rest starts after the seq line at index 10 and so fills 11 to 19.
    for (std::size_t i = 0; i < rest.size(); ++i)
        EXPECT_EQ(lines[11 + i], rest[i]);
    // The whole line has to match: two spaces of indent, a time ending in Z, then the text.
    EXPECT_TRUE(std::regex_match(lines[20], std::regex(R"(  \S+Z app 1\.2\.3 on linux started, sync off)")))
        << lines[20];
}

TEST(SyncReport, RelayHosts) {
    // The path and query are left out of the report. Port 443 is dropped for wss, being its
    // default, while 8443 stays; blank text and text that is no address give "none".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "none"},
        {"  ", "none"},
        {"wss://relay.example/v1/sync", "relay.example"},
        {"wss://relay.example:443/v1/sync?x=1", "relay.example"},
        {"wss://relay.example:8443/v1/sync", "relay.example:8443"},
        {"ws://127.0.0.1:9000/base/v1/sync/", "127.0.0.1:9000"},
        {"not a url", "none"},
    };
    for (const auto& [address, host] : cases)
        EXPECT_EQ(relay_host_for_report(address), host) << address;
}

// Takes one app through the states of its key file in turn, then adds a damaged file and a device
// list. Each step builds on the files and state left by the one before.
TEST(SyncReport, KeyFileStatesDevicesAndSetAsideFiles) {
    SyncApp app(fresh_folder("report-key"));
    // Builds a new report at each call, so it sees what was changed since the last. If there is no
    // key line it returns an empty string, which fails the comparison.
    const auto key_line = [&] {
        for (const auto& line : lines_of(build_sync_report(app.app())))
            if (line.starts_with("key: "))
                return line;
        return std::string();
    };
    const std::string plain(32, '\x07');
    const std::string plain_text = records::encode_base64(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(plain.data()), 32));
    // The key is written unsealed here, and the file names the account it belongs to, acct-b.
    write_file(app.folder / "sync-key.json",
               R"({"v":1,"account":"acct-b","epoch":4,"key":")" + plain_text + R"("})");
    // No client is running yet, so there is no account to compare acct-b with.
    EXPECT_EQ(key_line(), "key: epoch none, file of epoch 4, account not known (sync not running)");
    {
        // Puts a client for acct-a in the slot by hand. The same file is now known to be of
        // another account.
        std::lock_guard hold(app.state->client_mutex);
        auto handle = std::make_unique<SyncClientHandle>();
        handle->account_id = "acct-a";
        app.state->client = ClientSlot{std::move(handle), 1};
    }
    EXPECT_EQ(key_line(), "key: epoch none, file of epoch 4, of another account");
    // Seals the same 32 bytes with the app's own protection. The file written from it names no
    // account and is reported as the signed-in account's.
    auto sealed = app.state->protection->protect(
        ProtectedUse::library_key,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.data()), 32));
    ASSERT_TRUE(sealed);
    write_file(app.folder / "sync-key.json",
               R"({"v":1,"epoch":5,"key":")" + records::encode_base64(*sealed) + R"("})");
    EXPECT_EQ(key_line(), "key: epoch none, file of epoch 5, of the signed-in account");
    app.keys->unavailable = true;
    // A second app on the same folder finds the same sealed file, but with its key store
    // unavailable. That is reported as a passing state, unlike a file that doesn't read.
    SyncApp locked(app.folder);
    locked.keys->unavailable = true;
    {
        const auto lines = lines_of(build_sync_report(locked.app()));
        EXPECT_NE(std::ranges::find(lines, "key: epoch none, file there, can't be read now"), lines.end());
    }
    // The key store of this app is still set unavailable, yet the report tells a broken key apart
    // from one it can't open now.
    write_file(app.folder / "sync-key.json", R"({"v":1,"epoch":5,"key":"QUJD"})");
    EXPECT_EQ(key_line(), "key: epoch none, file there, doesn't read");

    write_file(app.folder / "sync-device.json.damaged", "x");
    const sync::DeviceId own = peek_device_identity(*app.state).device_id;
    const sync::DeviceId other = *sync::parse_replica_id("22222222-0000-4000-8000-000000000000");
    {
        std::lock_guard hold(app.state->live_mutex);
        auto& facts = app.state->live.session;
        // Last-seen times are milliseconds since 1970: 1'700'000'000'000 becomes
        // 2023-11-14T22:13:20Z, and 0 is printed as the start of 1970.
        facts.roster = {{other, "Other", {}, sync::DeviceStatus::active, 1'700'000'000'000},
                        {own, "Mine", {}, sync::DeviceStatus::revoked, 0}};
        facts.hub = other;
        facts.online = {other};
        // With an empty reason the report shows the bare code, "last close: 4008".
        facts.last_close = LastClose{4008, ""};
        // The unknown platform is printed as "?", and the version with a space in it as "other".
        app.state->live.device_facts[other] = PeerFacts{std::nullopt, "1.0 beta", std::nullopt};
    }
    const auto lines = lines_of(build_sync_report(app.app()));
    const auto at = std::ranges::find(lines, "set aside (did not read):");
    // The lines after this one are read relative to it, so the test can't go on without it.
    ASSERT_NE(at, lines.end());
    EXPECT_TRUE(std::regex_match(*(at + 1), std::regex(R"(  sync-device\.json\.damaged \S+Z)"))) << *(at + 1);
    EXPECT_EQ(*(at + 2), "devices: 2 (removed ones too)");
    EXPECT_EQ(*(at + 3), "  22222222 - active, hub, online, runs ? other, last seen 2023-11-14T22:13:20Z");
    // No facts were stored for this device: "linux 1.2.3" is what the app says of itself, as in
    // the report's second line.
    EXPECT_EQ(*(at + 4), "  " + short_device_id(own) + " - revoked, this device, offline, runs linux 1.2.3, last seen 1970-01-01T00:00:00Z");
    EXPECT_NE(std::ranges::find(lines, "last close: 4008"), lines.end());
    // The state in brackets follows this device's entry in the roster; with no entry, as in
    // FreshInstall, it is Unregistered.
    EXPECT_NE(std::ranges::find(lines, "this device: " + short_device_id(own) + " (Revoked)"), lines.end());
}

TEST(SyncAccountLookup, Addresses) {
    // wss becomes https and ws becomes http. A path ending in /v1/sync keeps what stands before
    // it, such as /base; the path /other is replaced whole, and query and fragment go. Plain ws is
    // accepted for localhost, [::1] and 127.x addresses, which stay on this computer.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"wss://relay.example/v1/sync", "https://relay.example/v1/account"},
        {"ws://127.0.0.1:9000/base/v1/sync/", "http://127.0.0.1:9000/base/v1/account"},
        {"wss://relay.example/other?q=1#f", "https://relay.example/v1/account"},
        {"ws://localhost/v1/sync", "http://localhost/v1/account"},
        {"ws://[::1]:81/v1/sync", "http://[::1]:81/v1/account"},
        {"ws://127.8.9.10/v1/sync", "http://127.8.9.10/v1/account"},
        // The token would go over a network in plain text.
        {"ws://relay.example/v1/sync", std::nullopt},
        {"ws://10.0.0.1/v1/sync", std::nullopt},
        {"https://relay.example/v1/sync", std::nullopt},
        {"relay.example", std::nullopt},
    };
    for (const auto& [relay, account] : cases) {
        const auto got = sync_account_url(relay);
        EXPECT_EQ(got.has_value(), account.has_value()) << relay;
        // Both are checked so that a mismatch is reported by the line above without reading an
        // empty optional.
        if (got && account) {
            EXPECT_EQ(got->url, *account) << relay;
        }
    }
}

TEST(SyncAccountLookup, Answers) {
    const sync::DeviceId own = *sync::parse_replica_id("11111111-0000-4000-8000-000000000000");
    const std::string hub = R"({"hub":{"id":"22222222-0000-4000-8000-000000000000","name":"Desk","online":true,"last_seen":17}})";
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string answer;  // the JSON, or the error as code/message/detail
    };
    // A hub with this device's own id gives the same nulls as no hub: there is no other main
    // device to name. A hub without "online" or "last_seen" still gives its name. Of the errors,
    // 401 and 426 are invalid_request, while 429 and 503 count as network trouble.
    const Case cases[] = {
        {200, hub, R"({"main_name":"Desk","main_online":true,"main_last_seen":17})"},
        {200, "{}", R"({"main_name":null,"main_online":null,"main_last_seen":null})"},
        {200, R"({"hub":null})", R"({"main_name":null,"main_online":null,"main_last_seen":null})"},
        {200, R"({"hub":{"id":"11111111-0000-4000-8000-000000000000","name":"Me"}})",
         R"({"main_name":null,"main_online":null,"main_last_seen":null})"},
        {200, R"({"hub":{"id":"22222222-0000-4000-8000-000000000000","name":"Desk"}})",
         R"({"main_name":"Desk","main_online":null,"main_last_seen":null})"},
        {401, "", "invalid_request The sync service refused the sign-in signed_out"},
        {426, "", "invalid_request The sync service needs a newer Noral Tac update_needed"},
        {429, "", "network The sync service asks to wait too_many_messages"},
        {503, "", "network The sync service answered 503 service_failed"},
    };
    for (const auto& c : cases) {
        auto got = read_sync_account_answer(c.status, c.body, own);
        if (got) {
            EXPECT_EQ(sync_account_json(*got), c.answer) << c.status << c.body;
        } else {
            // Joins code, message and detail with spaces to match the table. The detail is read
            // without a check, so errors in these cases must carry one.
            EXPECT_EQ(std::string(error_code_name(got.error().code)) + " " + got.error().message + " " +
                          std::string(error_reason_name(*got.error().detail)),
                      c.answer);
        }
    }
    // Status 200 alone is not enough: a hub whose id can't be parsed makes the whole answer an
    // error instead of an answer without a hub.
    auto bad = read_sync_account_answer(200, R"({"hub":{"id":"x"}})", own);
    ASSERT_FALSE(bad);
    // Only the start of the message is compared, so the rest of its wording can change without
    // breaking the test.
    EXPECT_TRUE(bad.error().message.starts_with("The sync service answered ")) << bad.error().message;
    EXPECT_EQ(bad.error().detail, ErrorReason::service_failed);
}

}  // namespace
}  // namespace nt::sync_service

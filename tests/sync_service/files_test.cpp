// The sync state files: what each text reads as, what is written, and the bounds the
// notices keep.

#include <gtest/gtest.h>

#include "sync/replica_id.hpp"
#include "sync_service/files.hpp"

namespace nt::sync_service {
namespace {

sync::DeviceId id_of(std::string_view text) { return *sync::parse_replica_id(text); }

// The two ids differ in the last digit only, so k_a comes before k_b both as text and as a key;
// the order checks below rely on it.
constexpr std::string_view k_a = "0190f3a2-0000-4000-8000-000000000001";
constexpr std::string_view k_b = "0190f3a2-0000-4000-8000-000000000002";

struct SettingsCase {
    std::string_view text;
    // When false, the text must be refused and expected is not looked at.
    bool readable;
    SyncSettings expected;
};

TEST(SyncFiles, SettingsTexts) {
    // This is 2023-11-14T22:13:20.123Z. The case written as 23:13:20.123+01:00 names the same
    // instant, so an offset has to be applied, not dropped.
    const Time at = *time_from_unix_millis(1'700'000'000'123);
    // Missing members take their defaults and unknown ones are skipped, but a null or a string for
    // enabled refuses the text. Only whitespace may follow the object; a byte order mark before it
    // or a repeated member is refused too.
    const SettingsCase cases[] = {
        {"{}", true, {}},
        {R"({"enabled": true})", true, {true, std::nullopt, false}},
        {R"({"enabled": null})", false, {}},
        {R"({"enabled": true, "later": [1, 2]})", true, {true, std::nullopt, false}},
        {R"({"enabled":false,"last_sync_at":"2023-11-14T22:13:20.123Z","rejoining":true})", true,
         {false, at, true}},
        {R"({"enabled":true,"last_sync_at":"2023-11-14T23:13:20.123+01:00"})", true, {true, at, false}},
        {R"({"enabled": true} x)", false, {}},
        {"{\"enabled\": true} \t\r\n", true, {true, std::nullopt, false}},
        {"\xEF\xBB\xBF{\"enabled\": true}", false, {}},
        {R"({"enabled": true, "enabled": false})", false, {}},
        {R"({"enabled": "yes"})", false, {}},
        {R"({"last_sync_at": "yesterday"})", false, {}},
        {"not json", false, {}},
    };
    for (const auto& c : cases) {
        auto read = parse_json_sync_settings(c.text);
        EXPECT_EQ(read.has_value(), c.readable) << c.text;
        if (read && c.readable) {
            EXPECT_EQ(*read, c.expected) << c.text;
        }
    }
}

// Even default values are written out, with two spaces of indent and no newline at the end. A time
// on a whole second has no fraction: 1'700'000'000'000 ms gives 22:13:20Z.
TEST(SyncFiles, WrittenFormsArePrettyWithEveryMember) {
    EXPECT_EQ(serialize_sync_settings({}),
              "{\n  \"enabled\": false,\n  \"last_sync_at\": null,\n  \"rejoining\": false\n}");
    EXPECT_EQ(serialize_sync_settings({true, *time_from_unix_millis(1'700'000'000'000), false}),
              "{\n  \"enabled\": true,\n  \"last_sync_at\": \"2023-11-14T22:13:20Z\",\n"
              "  \"rejoining\": false\n}");
    EXPECT_EQ(serialize_sync_notices_file({}),
              "{\n  \"list\": [],\n  \"known\": null,\n  \"started_over_epoch\": null\n}");
    EXPECT_EQ(serialize_sync_devices_file({}), "{\n  \"devices\": {}\n}");
    EXPECT_EQ(serialize_StoredKey({1, std::nullopt, 3, "QUJD"}),
              "{\n  \"v\": 1,\n  \"account\": null,\n  \"epoch\": 3,\n  \"key\": \"QUJD\"\n}");
}

TEST(SyncFiles, NoticesReadAsAWholeOrNotAtAll) {
    const std::string added =
        R"({"kind":"device_added","id":"device-added-x","device":"x","name":"Laptop","at":"2024-01-02T03:04:05Z"})";
    // The known list holds k_b, k_a, k_a, out of order and with a repeat, and the notice has no
    // by_name.
    auto read = parse_json_sync_notices_file(R"({"list":[)" + added + R"(],"known":[")" +
                                             std::string(k_b) + R"(",")" + std::string(k_a) +
                                             R"(",")" + std::string(k_a) + R"("]})");
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->list.size(), 1u);
    const auto& notice = std::get<DeviceAdded>(read->list[0]);
    EXPECT_EQ(notice.by_name, std::nullopt);
    EXPECT_EQ(read->known, (std::set{id_of(k_a), id_of(k_b)}));
    // Written back with by_name null and known in id order, duplicates gone.
    const std::string written = serialize_sync_notices_file(*read);
    EXPECT_NE(written.find("\"by_name\": null"), std::string::npos);
    EXPECT_LT(written.find(std::string(k_a)), written.find(std::string(k_b)));
    EXPECT_EQ(parse_json_sync_notices_file(written), read);

    // One bad part refuses the whole file: an unknown kind, null for the list, a started_over
    // notice without by, a known entry that is no id, a negative epoch.
    const std::string_view refused[] = {
        R"({"list":[{"kind":"other","id":"a"}]})",
        R"({"list":null})",
        R"({"list":[{"kind":"started_over","id":"s","by_name":null,"at":"2024-01-02T03:04:05Z"}]})",
        R"({"known":["not-a-uuid"]})",
        R"({"started_over_epoch":-1})",
    };
    for (const auto text : refused)
        EXPECT_FALSE(parse_json_sync_notices_file(text)) << text;
}

TEST(SyncFiles, DevicesKeyedByIdInOrder) {
    // k_b is put first in the text, so the order checked after writing comes from the ids and not
    // from the input.
    const std::string text = R"({"devices":{")" + std::string(k_b) +
                             R"(":{"platform":"linux","app":null},")" + std::string(k_a) +
                             R"(":{"last_sync_at":"2024-01-02T03:04:05.5Z"}}})";
    auto read = parse_json_sync_devices_file(text);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ(read->at(id_of(k_b)).platform, "linux");
    const std::string written = serialize_sync_devices_file(*read);
    EXPECT_LT(written.find(std::string(k_a)), written.find(std::string(k_b)));
    // The half second read from .5Z is written with three digits.
    EXPECT_NE(written.find("\"2024-01-02T03:04:05.500Z\""), std::string::npos);
    EXPECT_FALSE(parse_json_sync_devices_file(R"({"devices":{"laptop":{}}})"));
    // The same key twice: the later value.
    auto twice = parse_json_sync_devices_file(R"({"devices":{")" + std::string(k_a) +
                                              R"(":{"app":"1"},")" + std::string(k_a) +
                                              R"(":{"app":"2"}}})");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->at(id_of(k_a)).app, "2");
}

TEST(SyncFiles, NoticeListKeepsTheNewestTwenty) {
    Notices notices;
    const Time at{};
    // Numbers 0 to 20 are pushed, each going to the front; the 21st push drops the oldest,
    // started-over-0, so started-over-1 is last.
    for (int i = 0; i < 21; ++i)
        push_notice(notices, StartedOver{"started-over-" + std::to_string(i), "x", std::nullopt, at});
    ASSERT_EQ(notices.list.size(), 20u);
    EXPECT_EQ(notice_id(notices.list.front()), "started-over-20");
    EXPECT_EQ(notice_id(notices.list.back()), "started-over-1");
    // The id started-over-5 is still in the list. Its old entry gives way to the new one at the
    // front, so the count stays at 20 and nothing else is dropped.
    push_notice(notices, StartedOver{"started-over-5", "y", std::nullopt, at});
    EXPECT_EQ(notices.list.size(), 20u);
    EXPECT_EQ(std::get<StartedOver>(notices.list.front()).by, "y");
    EXPECT_EQ(std::ranges::count_if(notices.list,
                                    [](const SyncNotice& n) { return notice_id(n) == "started-over-5"; }),
              1);
}

TEST(SyncFiles, StoredKeyAndAccountAnswer) {
    // A format number other than 1 is read as it stands, and a missing account is allowed; a
    // missing epoch, checked below, is not.
    auto key = parse_json_StoredKey(R"({"v":7,"epoch":2,"key":"QUJD"})");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->v, 7u);
    EXPECT_EQ(key->account, std::nullopt);
    EXPECT_FALSE(parse_json_StoredKey(R"({"v":1,"key":"QUJD"})"));

    struct Case {
        std::string_view text;
        bool readable;
        bool hub;
    };
    // A null or absent hub is a good answer with no hub. A hub that is given needs both a name and
    // a well-formed id, or the whole answer is refused.
    const Case cases[] = {
        {"{}", true, false},
        {R"({"hub":null})", true, false},
        {R"({"hub":{"id":")" "0190f3a2-0000-4000-8000-000000000001" R"("}})", false, false},
        {R"({"hub":{"id":")" "0190f3a2-0000-4000-8000-000000000001" R"(","name":"Desk"}})", true, true},
        {R"({"hub":{"id":"desk","name":"Desk"}})", false, false},
    };
    for (const auto& c : cases) {
        auto read = parse_json_AccountAnswer(c.text);
        EXPECT_EQ(read.has_value(), c.readable) << c.text;
        if (read) {
            EXPECT_EQ(read->hub.has_value(), c.hub) << c.text;
            if (read->hub) {
                // Neither member is in the text, and both must read as unknown rather than as
                // false or a zero time.
                EXPECT_EQ(read->hub->online, std::nullopt);
                EXPECT_EQ(read->hub->last_seen, std::nullopt);
            }
        }
    }
}

}  // namespace
}  // namespace nt::sync_service

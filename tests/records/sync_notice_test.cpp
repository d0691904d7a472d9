#include "records/sync_notice.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "core/time.hpp"

namespace nt::records {
namespace {

std::string show(const json::ReadResult<SyncNotice>& r) {
    if (!r)
        return r.error().message;
    const auto by = [](const std::optional<std::string>& n) { return n ? *n : "-"; };
    if (const auto* a = std::get_if<SyncNotice::DeviceAdded>(&r->notice))
        return "= added " + a->id + " " + a->device + " " + a->name + " " + by(a->by_name) + " " +
               format_datetime_utc(a->at);
    const auto& s = std::get<SyncNotice::StartedOver>(r->notice);
    return "= started over " + s.id + " " + s.by + " " + by(s.by_name) + " " +
           format_datetime_utc(s.at);
}

constexpr const char* k_unknown_kind =
    "unknown variant `Device_added`, expected `device_added` or `started_over`";

TEST(SyncNoticeReader, ObjectAndArrayForms) {
    struct Case {
        const char* text;
        const char* outcome;
    };
    const Case cases[] = {
        {R"({"kind":"device_added","id":"n1","device":"d2","name":"Laptop",)"
         R"("by_name":"Desk","at":"2025-03-01T08:15:30.250Z"})",
         "= added n1 d2 Laptop Desk 2025-03-01T08:15:30.250Z"},
        {R"({"kind":"device_added","id":"n1","device":"d2","name":"Laptop",)"
         R"("at":"2025-03-01T08:15:30Z"})",
         "= added n1 d2 Laptop - 2025-03-01T08:15:30Z"},
        {R"({"kind":"device_added","id":"n1","device":"d2","name":"Laptop","by_name":null,)"
         R"("at":"2025-03-01T08:15:30Z"})",
         "= added n1 d2 Laptop - 2025-03-01T08:15:30Z"},
        // The tag may stand anywhere; members of the other kind and unknown ones are dropped.
        {R"({"id":"n1","device":"d2","name":"L","by":"d9","extra":[1],"at":"2025-03-01T08:15:30Z",)"
         R"("kind":"device_added"})",
         "= added n1 d2 L - 2025-03-01T08:15:30Z"},
        {R"({"kind":"started_over","id":"n3","by":"d1","by_name":"Phone",)"
         R"("at":"2025-03-01T10:15:30.5+02:00"})",
         "= started over n3 d1 Phone 2025-03-01T08:15:30.500Z"},
        {R"({"kind":"started_over","id":"n3","by":"d1","at":"2025-03-01T03:15:30-05:00"})",
         "= started over n3 d1 - 2025-03-01T08:15:30Z"},
        // Refusals.
        {R"({"kind":"Device_added","id":"n1","device":"d2","name":"L","at":"2025-03-01T08:15:30Z"})",
         k_unknown_kind},
        {R"({"id":"n1","by":"d1","at":"2025-03-01T08:15:30Z"})", "missing field `kind`"},
        {R"({"kind":null,"id":"n1","by":"d1","at":"2025-03-01T08:15:30Z"})",
         "invalid type: null, expected variant identifier"},
        {R"({"kind":"started_over","id":"n3","by":"d1"})", "missing field `at`"},
        {R"({"kind":"started_over","id":"n3","by":"d1","at":1740816930})",
         "invalid type: integer `1740816930`, expected an RFC 3339 formatted date and time "
         "string"},
        {R"({"kind":"started_over","id":"n3","by":"d1","at":null})",
         "invalid type: null, expected an RFC 3339 formatted date and time string"},
        {R"({"kind":"started_over","id":"n3","by":"d1","at":"2025-03-01"})",
         R"(invalid value: string "2025-03-01", expected an RFC 3339 formatted date and time )"
         "string"},
        {R"({"kind":"started_over","id":"n3","at":"2025-03-01T08:15:30Z"})", "missing field `by`"},
        {R"({"kind":"device_added","id":"n1","device":null,"name":"L","at":"2025-03-01T08:15:30Z"})",
         "invalid type: null, expected a string"},
        {R"({"kind":"device_added","id":"n1","device":"d","name":"L","by_name":5,)"
         R"("at":"2025-03-01T08:15:30Z"})",
         "invalid type: integer `5`, expected a string"},
        // The array form holds every member, by_name included.
        {R"(["device_added","n1","d2","Laptop",null,"2025-03-01T08:15:30Z"])",
         "= added n1 d2 Laptop - 2025-03-01T08:15:30Z"},
        {R"(["started_over","n3","d1","Phone","2025-03-01T08:15:30Z"])",
         "= started over n3 d1 Phone 2025-03-01T08:15:30Z"},
        {R"(["device_added","n1","d2","Laptop","2025-03-01T08:15:30Z"])",
         "invalid length 4, expected struct variant SyncNotice::DeviceAdded with 5 elements"},
        {R"(["started_over","n3","d1","2025-03-01T08:15:30Z"])",
         "invalid length 3, expected struct variant SyncNotice::StartedOver with 4 elements"},
        {R"(["started_over","n3","d1",null,"2025-03-01T08:15:30Z",1])",
         "invalid length 5, expected fewer elements in array"},
        {"[]", "missing field `kind`"},
        {R"("device_added")",
         R"(invalid type: string "device_added", expected internally tagged enum SyncNotice)"},
        {"7", "invalid type: integer `7`, expected internally tagged enum SyncNotice"},
    };
    for (const auto& c : cases) {
        const auto tree = json::parse_json(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text;
        EXPECT_EQ(show(deserialize_SyncNotice_from_value(*tree)), c.outcome) << c.text;
    }
}

TEST(SyncNoticeReader, RepeatedMembersAndTheWholeList) {
    struct Case {
        const char* text;
        const char* outcome;
    };
    const Case cases[] = {
        {R"({"kind":"started_over","kind":"started_over","id":"n","by":"d","at":"2025-03-01T08:15:30Z"})",
         "duplicate field `kind`"},
        {R"({"kind":"started_over","id":"n","id":"n","by":"d","at":"2025-03-01T08:15:30Z"})",
         "duplicate field `id`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(json::read_json_text(c.text, &deserialize_SyncNotice_from_value)), c.outcome)
            << c.text;

    // One refused notice refuses the whole list.
    const auto list_reader = json::list_of(&deserialize_SyncNotice_from_value);
    const auto good = json::read_json_text(
        R"([{"kind":"started_over","id":"a","by":"d","at":"2025-03-01T08:15:30Z"},)"
        R"(["started_over","b","d",null,"2025-03-01T08:15:31Z"]])",
        list_reader);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->size(), 2u);
    const auto bad = json::read_json_text(
        R"([{"kind":"started_over","id":"a","by":"d","at":"2025-03-01T08:15:30Z"},)"
        R"({"kind":"Started_over","id":"b","by":"d","at":"2025-03-01T08:15:31Z"}])",
        list_reader);
    EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace nt::records

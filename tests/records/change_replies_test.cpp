#include "records/change_replies.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/bookmark_records.hpp"
#include "records/collection_records.hpp"
#include "records/undo_records.hpp"

namespace nt::records {
namespace {

store::Bookmark small_bookmark() {
    store::Bookmark b;
    b.id = 7;
    b.url = "https://example.com/a";
    b.title = "A";
    b.domain = "example.com";
    b.created_at = "2025-03-01T08:15:30.250Z";
    b.updated_at = "2025-03-02T08:15:30.250Z";
    b.revision = 3;
    return b;
}

TEST(UndoOutcomeJson, EachOutcomeIsTaggedFirst) {
    const std::string bookmark = respond_bookmark(small_bookmark());
    struct Case {
        store::UndoOutcome outcome;
        std::string json;
    };
    const Case cases[] = {
        {store::UndoNothing{}, R"({"outcome":"nothing"})"},
        {store::UndoUndone{store::JournalAction::to_reading, {small_bookmark()}},
         R"({"outcome":"undone","action":"to_reading","bookmarks":[)" + bookmark + "]}"},
        {store::UndoUndone{store::JournalAction::keep, {}},
         R"({"outcome":"undone","action":"keep","bookmarks":[]})"},
        {store::UndoConflict{store::JournalAction::edit, "Now \"quoted\""},
         R"({"outcome":"conflict","action":"edit","title":"Now \"quoted\""})"},
        {store::UndoGone{store::JournalAction::trash, "Gone"},
         R"({"outcome":"gone","action":"trash","title":"Gone"})"},
        {store::UndoNoCollection{store::JournalAction::from_reading, "X"},
         R"({"outcome":"no_collection","action":"from_reading","title":"X"})"},
    };
    for (const auto& [outcome, json] : cases)
        EXPECT_EQ(serialize_undo_outcome(outcome), json);

    const char* names[] = {"keep",         "edit",    "favorite", "move",    "tag",
                           "trash",        "restore", "merge",    "replace", "to_reading",
                           "from_reading", "read",    "unread",   "finished"};
    for (int i = 0; i < 14; ++i) {
        json::JsonWriter w;
        serialize_JournalAction(w, static_cast<store::JournalAction>(i));
        EXPECT_EQ(w.text(), "\"" + std::string(names[i]) + "\"");
    }
}

TEST(ChangeReplyJson, FieldsInOrderWithNulls) {
    const std::string bookmark = respond_bookmark(small_bookmark());
    EXPECT_EQ(serialize_bookmark_command_result({small_bookmark(), std::nullopt}),
              R"({"bookmark":)" + bookmark + R"(,"command":null})");
    EXPECT_EQ(serialize_bookmark_command_result({small_bookmark(), 12}),
              R"({"bookmark":)" + bookmark + R"(,"command":12})");
    EXPECT_EQ(serialize_add_bookmark_result({small_bookmark(), true, false}),
              R"({"bookmark":)" + bookmark + R"(,"restored":true,"existing":false})");
    EXPECT_EQ(serialize_bulk_update_result({5, 0, std::nullopt, std::nullopt}),
              R"({"count":5,"changed":0,"command":null,"collection":null})");
    store::Collection made;
    made.id = 3;
    made.name = "New";
    made.count = 0;
    made.created_at = "2025-03-01T08:15:30.250Z";
    EXPECT_EQ(serialize_bulk_update_result({4294967295u, 2, 9, made}),
              R"({"count":4294967295,"changed":2,"command":9,"collection":)" +
                  respond_create_collection(made) + "}");
    EXPECT_EQ(serialize_merge_duplicates_result({2, 3, std::nullopt, 4}),
              R"({"groups":2,"trashed":3,"title":null,"command":4})");
    EXPECT_EQ(serialize_replace_addresses_result({1, 2, "https://b.example/", std::nullopt}),
              R"({"replaced":1,"skipped":2,"address":"https://b.example/","command":null})");
}

TEST(ChangeReplyJson, CountsFromTheStoreResults) {
    store::Bookmark kept = small_bookmark();
    kept.title = "Kept";
    store::Bookmark other = small_bookmark();
    other.id = 8;
    other.deleted_at = "2026-01-01T00:00:00.000Z";
    const std::vector<store::Bookmark> changed{kept, other};
    const std::vector<store::MergeGroup> one{{7, {8}}};
    auto merged = merge_duplicates_result(one, changed, 5);
    EXPECT_EQ(merged.groups, 1u);
    EXPECT_EQ(merged.trashed, 1u);
    EXPECT_EQ(merged.title, "Kept");
    EXPECT_EQ(merged.command, 5);
    // Two groups given: no title, even when only one of them had others.
    const std::vector<store::MergeGroup> with_empty{{7, {8}}, {9, {}}};
    merged = merge_duplicates_result(with_empty, changed, std::nullopt);
    EXPECT_EQ(merged.groups, 1u);
    EXPECT_EQ(merged.trashed, 1u);
    EXPECT_EQ(merged.title, std::nullopt);
    EXPECT_EQ(merged.command, std::nullopt);

    store::Journaled<store::BulkUpdateOutcome> done;
    done.result.result.count = 3;
    done.result.result.bookmarks = changed;
    done.command = 17;
    const auto bulk = bulk_update_result(done);
    EXPECT_EQ(bulk.count, 3u);
    EXPECT_EQ(bulk.changed, 2u);
    EXPECT_EQ(bulk.command, 17);
}

TEST(MergeGroupReader, ObjectAndArrayFormsAndRefusals) {
    struct Case {
        const char* json;
        std::optional<store::MergeGroup> group;
        const char* error;
    };
    const Case cases[] = {
        {R"({"main":4,"others":[9,12]})", store::MergeGroup{4, {9, 12}}, ""},
        {R"([4,[9,12]])", store::MergeGroup{4, {9, 12}}, ""},
        {R"({"main":4,"others":[],"note":"x"})", store::MergeGroup{4, {}}, ""},
        {R"({"others":[9]})", std::nullopt, "missing field `main`"},
        {R"({"main":4})", std::nullopt, "missing field `others`"},
        {R"([4])", std::nullopt, "invalid length 1, expected struct MergeGroup with 2 elements"},
        {R"([4,[9],1])", std::nullopt, "invalid length 3, expected fewer elements in array"},
        {R"({"main":4.0,"others":[9]})", std::nullopt,
         "invalid type: floating point `4.0`, expected i64"},
        {R"({"main":4,"others":null})", std::nullopt, "invalid type: null, expected a sequence"},
        {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct MergeGroup"},
    };
    for (const auto& [text, group, error] : cases) {
        auto read = deserialize_MergeGroup_from_value(nlohmann::json::parse(text));
        if (group) {
            ASSERT_TRUE(read.has_value()) << text << ": " << read.error().message;
            EXPECT_EQ(*read, *group) << text;
        } else {
            ASSERT_FALSE(read.has_value()) << text;
            EXPECT_EQ(read.error().message, error) << text;
        }
    }
    const auto args = nlohmann::json::parse(R"({"groups":{}})");
    auto list = deserialize_MergeGroup_list_arg(json::CommandArgs::of(args));
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message,
              "invalid args `groups` for command `merge_duplicates`: invalid type: map, expected "
              "a sequence");
    const auto empty = nlohmann::json::parse(R"({"groups":[]})");
    auto none = deserialize_MergeGroup_list_arg(json::CommandArgs::of(empty));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(PageCursorReader, TextAndValueForms) {
    struct Case {
        const char* text;
        std::optional<store::PageCursor> cursor;
    };
    const store::PageCursor plain{"2025-01-01T00:00:00.000Z", 9, std::nullopt};
    const store::PageCursor keyed{"2025-01-01T00:00:00.000Z", 9, "4A"};
    const Case cases[] = {
        {R"({"at":"2025-01-01T00:00:00.000Z","id":9})", plain},
        {R"({"id":9,"key":null,"at":"2025-01-01T00:00:00.000Z","extra":[1]})", plain},
        {" [\"2025-01-01T00:00:00.000Z\",9] \t\r\n", plain},
        {R"(["2025-01-01T00:00:00.000Z",9,"4A"])", keyed},
        {R"(["2025-01-01T00:00:00.000Z"])", std::nullopt},
        {R"(["2025-01-01T00:00:00.000Z",9,"4A",1])", std::nullopt},
        {R"({"at":"2025-01-01T00:00:00.000Z","id":"9"})", std::nullopt},
        {R"({"at":"2025-01-01T00:00:00.000Z","id":9.5})", std::nullopt},
        {R"({"at":"2025-01-01T00:00:00.000Z","id":9223372036854775808})", std::nullopt},
        {R"({"at":"x","id":9,"id":10})", std::nullopt},
        {R"({"id":9})", std::nullopt},
        {R"({"at":"x","id":9} {"at":"x","id":9})", std::nullopt},
        {R"("2025")", std::nullopt},
    };
    for (const auto& [text, cursor] : cases) {
        auto read = parse_json_PageCursor(text);
        ASSERT_EQ(read.has_value(), cursor.has_value()) << text;
        if (cursor) {
            EXPECT_EQ(*read, *cursor) << text;
        }
    }
    // Written and read back.
    json::JsonWriter w;
    serialize_PageCursor(w, keyed);
    EXPECT_EQ(parse_json_PageCursor(w.text()), keyed);

    auto none = value_to_option_PageCursor(nlohmann::json(nullptr));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, std::nullopt);
    auto some = value_to_option_PageCursor(nlohmann::json::parse(R"(["a",1])"));
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ(*some, (store::PageCursor{"a", 1, std::nullopt}));
    EXPECT_FALSE(value_to_option_PageCursor(nlohmann::json(5)).has_value());
}

}  // namespace
}  // namespace nt::records

#include "records/restore_check_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nt::records {
namespace {

std::string written(const RestoreProblem& p) {
    json::JsonWriter w;
    serialize_RestoreProblem(w, p);
    return w.take();
}

TEST(RestoreProblemRecord, TaggedByProblem) {
    using P = RestoreProblem;
    struct Case {
        RestoreProblem problem;
        const char* json;
    };
    const Case cases[] = {
        {{P::NotJson{}}, R"({"problem":"not_json"})"},
        {{P::NotOurs{}}, R"({"problem":"not_ours"})"},
        {{P::Newer{2}}, R"({"problem":"newer","version":2})"},
        {{P::Damaged{RestoreItem::file, 0, RestoreDamage::structure,
                     "invalid type: map, expected a sequence"}},
         R"({"problem":"damaged","item":"file","index":0,"damage":"structure",)"
         R"("detail":"invalid type: map, expected a sequence"})"},
        {{P::Damaged{RestoreItem::bookmark, 3, RestoreDamage::bad_date, "2025-13-01"}},
         R"({"problem":"damaged","item":"bookmark","index":3,"damage":"bad_date",)"
         R"("detail":"2025-13-01"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(written(c.problem), c.json);

    // Every name, in the declared order.
    const std::pair<RestoreDamage, const char*> damages[] = {
        {RestoreDamage::structure, "structure"},
        {RestoreDamage::bad_address, "bad_address"},
        {RestoreDamage::repeated_address, "repeated_address"},
        {RestoreDamage::repeated_uid, "repeated_uid"},
        {RestoreDamage::bad_date, "bad_date"},
        {RestoreDamage::unknown_collection, "unknown_collection"},
        {RestoreDamage::bad_source, "bad_source"},
        {RestoreDamage::missing_name, "missing_name"},
        {RestoreDamage::repeated_name, "repeated_name"},
        {RestoreDamage::unknown_parent, "unknown_parent"},
        {RestoreDamage::loop, "loop"},
    };
    for (const auto& [damage, name] : damages)
        EXPECT_EQ(restore_damage_name(damage), name);
    EXPECT_EQ(restore_item_name(RestoreItem::collection), "collection");
    EXPECT_EQ(restore_item_name(RestoreItem::tag), "tag");
}

TEST(RestorePreviewAndSummary, WrittenInDeclaredOrder) {
    json::JsonWriter preview;
    serialize_RestorePreview(preview, {120, 4, 9, "2025-03-01T08:15:30.250Z", 4294967295u});
    EXPECT_EQ(preview.take(), R"({"bookmarks":120,"collections":4,"tags":9,)"
                              R"("exported_at":"2025-03-01T08:15:30.250Z","current":4294967295})");

    json::JsonWriter merge;
    serialize_RestoreSummary(merge, {5, 2, 1, 7, {}, 0, std::nullopt});
    EXPECT_EQ(merge.take(), R"({"added":5,"in_inbox":2,"in_trash":1,"existing":7,)"
                            R"("collections":[],"tags":0,"backup":null})");
    json::JsonWriter replace;
    serialize_RestoreSummary(replace,
                             {5, 0, 0, 0, {"Work", "Work/\"Old\""}, 3, "noraltac.restore.db"});
    EXPECT_EQ(replace.take(), R"({"added":5,"in_inbox":0,"in_trash":0,"existing":0,)"
                              R"("collections":["Work","Work/\"Old\""],"tags":3,)"
                              R"("backup":"noraltac.restore.db"})");
}

TEST(RestoreModeArg, TwoNames) {
    const std::string prefix = "invalid args `mode` for command `restore_library`: ";
    struct Case {
        const char* args;
        const char* outcome;
    };
    const Case cases[] = {
        {R"({"mode":"merge"})", "= merge"},
        {R"({"mode":{"replace":null}})", "= replace"},
        {R"({"mode":"Merge"})", "unknown variant `Merge`, expected `merge` or `replace`"},
        {R"({"mode":{"replace":true}})",
         "invalid type: boolean `true`, expected unit variant RestoreMode::replace"},
        {R"({"mode":0})", "invalid type: integer `0`, expected string or map"},
        {R"({})", "command restore_library missing required key mode"},
    };
    for (const auto& c : cases) {
        const auto args = *json::parse_json(c.args);
        const auto r = deserialize_restore_library_mode_arg(json::CommandArgs::of(args));
        const std::string want = c.outcome[0] == '=' ? c.outcome : prefix + c.outcome;
        EXPECT_EQ(r ? "= " + std::string(restore_mode_name(*r)) : r.error().message, want)
            << c.args;
    }
}

}  // namespace
}  // namespace nt::records
